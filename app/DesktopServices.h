#pragma once

// What the desktop sees of the main window: the media player that media keys and the desktop's media
// controls reach, and the lock that keeps the machine awake while it plays. Requests from the desktop
// go through the same controls and handlers as a user's click; what the window shows (its button's
// caption with its timer, its chosen tone) is followed whatever changed it.

#include "desktop/MediaPlayer.h"
#include "desktop/SleepLock.h"

#include <QObject>
#include <QPointer>

class QRadioButton;
class TForm1;

class DesktopServices : public QObject {
    Q_OBJECT

public:
    explicit DesktopServices(TForm1& form, QObject* parent = nullptr);
    ~DesktopServices() override;

    MediaPlayer& player() { return player_; }
    const SleepLock& sleepLock() const { return sleepLock_; }

private:
    void followPlaying();
    void followTone();
    void press(const QString& caption);
    void moveTone(int step);
    void raise();

    QPointer<TForm1> form_;
    MediaPlayer player_;
    SleepLock sleepLock_;
};
