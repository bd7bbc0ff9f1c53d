#pragma once

// The main window: three tones to choose from, one play/stop button and a menu. The play/stop state
// lives in the controls alone: the button's caption together with whether the tick timer runs.

#include "runtime/Timer.h"
#include "sound/WaveOut.h"
#include "tone/Playback.h"
#include "ui_Unit1.h"

#include <QMainWindow>

enum class TCloseAction { caNone, caHide, caFree, caMinimize };

class TForm1 : public QMainWindow, public Ui::TForm1, private ToneHost {
    Q_OBJECT

public:
    // Plays through the desktop's sound server unless given another wave-output device.
    explicit TForm1(QWidget* parent = nullptr, WaveOutDevice* device = nullptr);
    ~TForm1() override;

    TTimer* Timer1;

    std::optional<FrequencyChoice> selectedFrequency() const override;
    const Playback& playback() const { return playback_; }

    void Button1Click(QObject* Sender);
    void Timer1Timer(QObject* Sender);
    void N3Click(QObject* Sender);
    void N2Click(QObject* Sender);
    void N4Click(QObject* Sender);
    void FormClose(QObject* Sender, TCloseAction& Action);

    // The tone `step` places after `from` in the group's order (before it, for a negative step), round
    // from the last to the first; from no tone, the first (or the last).
    QRadioButton* toneBeside(QRadioButton* from, int step) const;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setTickInterval(unsigned milliseconds) override;
    bool moveInTones(QRadioButton* from, int key);

    Playback playback_;
};

extern TForm1* Form1;
