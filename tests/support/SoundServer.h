#pragma once

// A private sound server for one test, run by soundserver.sh in a directory of its own, with a raw
// capture of its null sink. Everything it starts is ended by PID when the object goes.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <optional>

class SoundServer {
public:
    // The server that the test command started, if it did (VERUMINA_SOUND_DIR); otherwise a new one.
    static SoundServer& shared();

    explicit SoundServer(QString kind = QStringLiteral("pulseaudio"));
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    bool start();      // the server, its null sink and the capture; false if any of them failed
    QString startError() const { return startError_; } // why the last start failed, as the script said
    void stop();
    // The server the program talks to (pulseaudio, or pipewire-pulse) is killed as if it crashed; the
    // capture goes with it, and for pipewire the rest of the stack too, so that start() begins afresh.
    void killServer();
    void freeze(); // SIGSTOP: the server the program talks to hangs
    void thaw();

    QString address() const { return QStringLiteral("unix:%1/native").arg(dir_); }
    QString directory() const { return dir_; }
    QString kind() const { return kind_; }
    QString log() const;

    // Playback streams the server holds open right now, or -1 if it did not answer.
    int playbackStreams() const;

    qint64 captured() const; // bytes in the capture so far
    QByteArray capture(qint64 from, qint64 length) const;
    // Waits until the capture past `from` holds a non-silent byte followed by `length - 1` more bytes;
    // returns the offset of that byte.
    std::optional<qint64> waitForSound(qint64 from, qint64 length, int timeoutMs = 8000) const;
    // Waits until the capture holds `size` bytes.
    bool waitForSize(qint64 size, int timeoutMs = 8000) const;

private:
    bool run(const QString& command, QByteArray* output = nullptr, QByteArray* errors = nullptr) const;
    qint64 pidOf(const QString& name) const;

    QString kind_;
    QTemporaryDir temp_;
    QString dir_;
    QString startError_;
    bool owned_ = true;
};

// Sets PULSE_SERVER for this process; a layer created afterwards connects there.
void useSoundServer(const SoundServer& server);
