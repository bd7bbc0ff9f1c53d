#pragma once

// A private sound server for one test, run by soundserver.sh in a directory of its own, with a raw
// capture of its null sink. Everything it starts is ended by PID when the object goes.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "sound/WaveOut.h"

#include <memory>
#include <optional>
#include <vector>

class SoundServer {
public:
    // The server that the test command started, if it did (VERUMINA_SOUND_DIR); otherwise a new one.
    static SoundServer& shared();

    // `kind`: pulseaudio, pipewire, or video-pipewire (PipeWire for video only, no audio sink, beside a
    // PulseAudio that plays the sound; see soundserver.sh). `rate`: the PipeWire graph's rate; at 8000 Hz
    // (the tone's) the capture holds the tone's exact bytes.
    explicit SoundServer(QString kind = QStringLiteral("pulseaudio"), int rate = 8000);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    bool start();      // the server, its null sink and the capture; false if any of them failed
    QString startError() const { return startError_; } // why the last start failed, as the script said
    void stop();
    // The server the program talks to (pulseaudio, or pipewire-pulse) is killed as if it crashed; the
    // capture goes with it, and for pipewire the rest of the stack too, so that start() begins afresh.
    void killServer();
    void freeze(); // SIGSTOP: the server the program talks to hangs (pipewire itself, natively)
    void thaw();
    // The process freeze() stops, or 0 if it is not running.
    qint64 programsServerPid() const { return pidOf(programsServer()); }
    // The same for the PipeWire daemon itself, whoever talks to it (pipewire and video-pipewire).
    void freezePipeWire();
    void thawPipeWire();
    // The latency the capture asks for, from the next start on (0: the script's default). On PipeWire
    // the graph runs at the smallest latency any stream asks for, the capture's included.
    void setCaptureLatency(int milliseconds) { captureMs_ = milliseconds; }
    // What the capture asks for now (the script's default: 200 ms on PipeWire, 1 ms on PulseAudio).
    int captureLatencyMs() const { return captureMs_ > 0 ? captureMs_ : kind_ == QLatin1String("pipewire") ? 200 : 1; }
    // Without the capture the server works only for the clients being measured; the capture appended
    // after a restart goes on from the bytes it held.
    bool stopCapture();
    bool startCapture();
    // The null sink, the server's only one, goes (the capture with it) and comes back as the default,
    // with the capture appending again.
    bool removeSink();
    bool addSink();
    // A second null sink that no capture hears, made the default; then the null sink made the default
    // again, as a user choosing another output does (streams that follow the default move with it; this
    // returns once they all play there); then the second sink gone.
    bool addSpareSink();
    bool makeToneSinkDefault();
    bool removeSpareSink();
    // PipeWire only: an output as users' outputs are (tests/support/slow_sink.cpp), "slow", made the
    // default. Streams linked to it see a delay of `latencyMs` (pw_time.delay, and the pulse latency
    // through pipewire-pulse) and are heard that much later. It drives its own graph; after a pause of
    // at least `suspendAfterMs` (counted from its start, too) its first cycle comes `wakeMs` after the
    // graph started it. Returns once every playback stream plays there. From then on captured(),
    // capture(), waitForSound() and waitForSize() read its record (DIR/slow.raw, 8 kHz u8 as the null
    // sink's capture): byte offset / 8000 = seconds since slowSinkStartNs(); a cycle that starts at
    // clock time T lands at the offset of T + latency; 0x80 wherever nothing played. It grows in real
    // time, at most 50 ms behind. At an 8 kHz graph its bytes are exactly what the streams mixed.
    bool useSlowSink(int latencyMs, int wakeMs = 0, int suspendAfterMs = 0);
    // The null sink made the default again (returns once every stream plays there), slow_sink ended,
    // and the capture is the null sink's again.
    bool stopSlowSink();
    bool usingSlowSink() const { return slowSink_; }
    // CLOCK_MONOTONIC nanoseconds of the slow sink record's first byte (0 if it is not running).
    qint64 slowSinkStartNs() const;
    // What it did, one line each: "start ACTIVATED_NS FIRST_CYCLE_NS" (the graph started it; its first
    // cycle came then), "pause NS", "quantum SAMPLES NS" (a cycle of a new length began).
    QStringList slowSinkEvents() const;
    // What slow_sink said on stderr: nothing unless something failed (samples that came after the
    // record had passed their time, a graph it did not drive, a lost connection).
    QString slowSinkLog() const;
    // The cycles the graph missed between two instants (CLOCK_MONOTONIC nanoseconds), one line each,
    // with the time since `fromNs`: PipeWire's own word for each ("client too slow", "graph not
    // finished", "xrun", naming the node), and slow_sink's ("missed", "late"). Empty on PulseAudio.
    QStringList missedCycles(qint64 fromNs, qint64 toNs) const;
    // Whether the test stack itself missed a cycle between the two instants: the output, or a node that
    // is not the program's. A cycle only the program's own node missed is the program's.
    bool stackMissedCycles(qint64 fromNs, qint64 toNs) const;
    // For a failure message about a hole or a late tone heard between the two instants: whose it was.
    // The cycles missed then, naming each node, or, if none was, that the program handed over what was
    // heard (a hole, or a tone out of its place).
    QString whoseFault(qint64 fromNs, qint64 toNs) const;
    // PipeWire only: another program plays silence on the default output asking for a quantum of
    // `samples` (tests/support/quantum_client.cpp); returns once a cycle of its graph was that long.
    // Its silence changes no sample of what else plays. Stopped, the graph goes back to the quantum
    // the other streams ask for.
    bool startQuantumClient(int samples);
    bool stopQuantumClient();

    // Every process of the server: pulseaudio; or pipewire, pipewire-pulse and wireplumber.
    std::vector<qint64> serverPids() const;

    // The pulse server's address (for video-pipewire, PulseAudio's: libpulse's default socket for a
    // runtime directory of directory()).
    QString address() const
    {
        return QStringLiteral("unix:%1/%2").arg(dir_, kind_ == QLatin1String("video-pipewire")
                                                          ? QStringLiteral("pulse/native")
                                                          : QStringLiteral("native"));
    }
    QString directory() const { return dir_; }
    QString kind() const { return kind_; }
    int rate() const { return rate_; }
    QString log() const;

    // Playback streams the server holds open right now, or -1 if it did not answer.
    int playbackStreams() const;
    // The latency each playback stream asks of PipeWire's graph, as "samples/rate" (none on PulseAudio).
    QStringList streamLatencies() const;
    // The null sink's state as the server reports it: RUNNING, IDLE or SUSPENDED (empty if it did not
    // answer).
    QString sinkState() const;

    qint64 captured() const; // bytes in the capture so far
    QByteArray capture(qint64 from, qint64 length) const;
    // Waits until the capture past `from` holds a non-silent byte followed by `length - 1` more bytes;
    // returns the offset of that byte.
    std::optional<qint64> waitForSound(qint64 from, qint64 length, int timeoutMs = 8000) const;
    // Waits until the capture holds `size` bytes.
    bool waitForSize(qint64 size, int timeoutMs = 8000) const;

private:
    bool run(const QString& command, QByteArray* output = nullptr, QByteArray* errors = nullptr,
             const QStringList& arguments = {}) const;
    QString capturePath() const;
    qint64 pidOf(const QString& name) const;
    QString programsServer() const;

    QString kind_;
    int rate_ = 8000;
    int captureMs_ = 0;
    QTemporaryDir temp_;
    QString dir_;
    QString startError_;
    bool owned_ = true;
    bool slowSink_ = false;
};

// Sets PULSE_SERVER (and PIPEWIRE_REMOTE) for this process; a layer created afterwards connects there.
void useSoundServer(const SoundServer& server);

// The wave-output backend the sound suites play through: libpulse, or PipeWire's own API where
// VERUMINA_AUDIO=pipewire (as for the program).
std::unique_ptr<WaveOutDevice> makeSoundDevice();
