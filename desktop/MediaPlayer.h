#pragma once

// The program as a media player on the desktop's session bus (MPRIS 2.2), so that media keys, the
// desktop's media controls and `playerctl` reach it: requests come out as signals, and the owner says
// what is playing with the setters; each change is announced on the bus.
//
// Knows nothing of the program's windows. Where there is no session bus (or on a system without
// D-Bus), or both of its bus names are taken, it sits there silently and nobody sees it.

#include <QObject>
#include <QString>
#include <QStringList>

class MediaPlayer : public QObject {
    Q_OBJECT

public:
    explicit MediaPlayer(QObject* parent = nullptr);
    ~MediaPlayer() override;

    bool playing() const { return playing_; }
    void setPlaying(bool playing);

    // The track the player is on: `number` names it on the bus (mpris:trackid), `title` is shown.
    QString title() const { return title_; }
    int trackNumber() const { return trackNumber_; }
    void setTrack(int number, const QString& title);

    // The bus name the player got, once the bus has granted it; empty until then and without a bus.
    QString busName() const { return busName_; }

signals:
    void playRequested();
    void pauseRequested();
    void playPauseRequested();
    void stopRequested();
    void nextRequested();
    void previousRequested();
    void raiseRequested();
    void quitRequested();
    // The bus has granted the name (busName()).
    void busNameAcquired();

private:
    class Bus;
    void requestName(QStringList names);

    bool playing_ = false;
    int trackNumber_ = 0;
    QString title_;
    QString busName_;
    Bus* bus_ = nullptr;
};
