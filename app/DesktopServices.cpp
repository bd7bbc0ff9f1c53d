#include "app/DesktopServices.h"

#include "app/Unit1.h"
#include "desktop/ShowInFront.h"

#include <QRadioButton>

namespace {

const QString kPlay = QStringLiteral("再生");
const QString kStop = QStringLiteral("停止");

} // namespace

DesktopServices::DesktopServices(TForm1& form, QObject* parent) : QObject(parent), form_(&form)
{
    // The window plays while its button offers 停止 and its timer runs. The timer goes first and the
    // caption follows within the same handler, so the state is read again once the handler is done;
    // the close stops the timer alone, which is read at once.
    connect(form.Timer1, &TTimer::enabledChanged, this, [this] {
        followPlaying();
        QMetaObject::invokeMethod(this, &DesktopServices::followPlaying, Qt::QueuedConnection);
    });
    // Connected after the window's own handler, so this runs once the press has been handled.
    connect(form.Button1, &QAbstractButton::clicked, this, &DesktopServices::followPlaying);
    for (QRadioButton* radio : {form.RadioButton1, form.RadioButton2, form.RadioButton3})
        connect(radio, &QAbstractButton::toggled, this, [this](bool checked) {
            // The tone left behind is unchecked first: the new one is told once it is checked, and a
            // tone unchecked with none checked after it (no tone at all) once the change is over.
            if (checked)
                followTone();
            else
                QMetaObject::invokeMethod(this, &DesktopServices::followTone, Qt::QueuedConnection);
        });

    // Each request does what the window's own control does, from the state the window is in.
    connect(&player_, &MediaPlayer::playRequested, this, [this] { press(kPlay); });
    connect(&player_, &MediaPlayer::pauseRequested, this, [this] { press(kStop); });
    connect(&player_, &MediaPlayer::stopRequested, this, [this] { press(kStop); });
    connect(&player_, &MediaPlayer::playPauseRequested, this, [this] { press(QString()); });
    connect(&player_, &MediaPlayer::nextRequested, this, [this] { moveTone(1); });
    connect(&player_, &MediaPlayer::previousRequested, this, [this] { moveTone(-1); });
    connect(&player_, &MediaPlayer::raiseRequested, this, &DesktopServices::raise);
    connect(&player_, &MediaPlayer::quitRequested, this, [this] {
        if (form_)
            form_->N4->trigger(); // 終了
    });

    followTone();
    followPlaying();
}

// The lock goes with the window's last state: none is left behind.
DesktopServices::~DesktopServices() = default;

void DesktopServices::followPlaying()
{
    const bool playing = form_ && form_->Button1->text() == kStop && form_->Timer1->Enabled();
    player_.setPlaying(playing);
    if (playing)
        sleepLock_.acquire(QStringLiteral("トーンを再生しています"));
    else
        sleepLock_.release();
}

void DesktopServices::followTone()
{
    if (!form_)
        return;
    int number = 0;
    for (QRadioButton* radio : {form_->RadioButton1, form_->RadioButton2, form_->RadioButton3}) {
        ++number;
        if (radio->isChecked()) {
            player_.setTrack(number, radio->text());
            return;
        }
    }
    player_.setTrack(0, QString());
}

// Clicks 再生/停止 where it shows `caption` (any caption when empty), as a user's click would.
void DesktopServices::press(const QString& caption)
{
    if (!form_ || (!caption.isEmpty() && form_->Button1->text() != caption))
        return;
    form_->Button1->click();
}

// As an arrow key in the group of tones does: the next tone is checked and plays from the next tick.
// The focus moves along only where it was on the tone left behind.
void DesktopServices::moveTone(int step)
{
    if (!form_)
        return;
    QRadioButton* from = nullptr;
    for (QRadioButton* radio : {form_->RadioButton1, form_->RadioButton2, form_->RadioButton3})
        if (radio->isChecked())
            from = radio;
    QRadioButton* to = form_->toneBeside(from, step);
    const bool focused = from && from->hasFocus();
    to->click();
    if (focused)
        to->setFocus(Qt::TabFocusReason);
}

// A minimised window is restored first: the desktop's request is the user's.
void DesktopServices::raise()
{
    if (!form_)
        return;
    if (form_->isMinimized())
        form_->setWindowState(form_->windowState() & ~Qt::WindowMinimized);
    showInFront(form_);
}
