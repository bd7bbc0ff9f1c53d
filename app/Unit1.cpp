#include "app/Unit1.h"

#include "app/Forms.h"
#include "desktop/Accessibility.h"
#include "desktop/ApplicationIcon.h"
#include "desktop/FirstPlacement.h"
#include "desktop/FixedSize.h"
#include "desktop/Fonts.h"
#include "runtime/Application.h"
#include "sound/WaveOut.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenuBar>
#include <QRadioButton>
#include <QShortcut>

#include <algorithm>

TForm1* Form1 = nullptr;

namespace {

// Exact comparisons: a caption that is neither text leaves everything as it is.
const QString kPlay = QStringLiteral("再生");
const QString kStop = QStringLiteral("停止");

// A key typed on its own: no modifier but the keypad's, and not a repeat of a held key.
bool plainKey(const QKeyEvent* key)
{
    return !key->isAutoRepeat() && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

} // namespace

TForm1::TForm1(QWidget* parent, WaveOutDevice* device)
    : QMainWindow(parent), playback_(device ? *device : platformWaveOut())
{
    setupUi(this);
    setCharacterHeight(this);

    // A fixed single frame with a system menu and a minimise box: no maximising, no resizing.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // The client area below the menu bar is the laid-out 229 x 102.
    const QSize client(229, 102);
    ClientArea->setFixedSize(client);
    setFixedSize(client.width(), client.height() + MainMenu1->sizeHint().height());
    keepFixedSize(this);
    placeAtFirstShowing(this, {479, 108});
    setWindowIcon(applicationIcon()); // every size; the form file holds only the 32-pixel icon

    // Only the checked radio button is reached with Tab; the arrow keys move within the group.
    for (QRadioButton* radio : {RadioButton1, RadioButton2, RadioButton3}) {
        // The laid-out width fits the caption in the original face; the substitute faces and this
        // style's wider indicator need a few pixels more, and there is room before the button.
        radio->resize(std::max(radio->width(), radio->sizeHint().width()), radio->height());
        const auto followChecked = [radio](bool checked) {
            radio->setFocusPolicy(checked ? Qt::StrongFocus : Qt::ClickFocus);
        };
        followChecked(radio->isChecked());
        connect(radio, &QRadioButton::toggled, radio, followChecked);
        radio->installEventFilter(this);
    }
    // Enter presses the focused button as Space does, whatever the platform theme says (Qt's
    // generic theme leaves Enter to default buttons only).
    Button1->installEventFilter(this);
    // F10 opens the menu, as on Windows and GTK desktops (Alt works through Qt already).
    auto* menuKey = new QShortcut(QKeySequence(Qt::Key_F10), this);
    connect(menuKey, &QShortcut::activated, this, [this] { MainMenu1->setActiveAction(N1->menuAction()); });

    Timer1 = new TTimer(this);
    Timer1->setEnabled(false);
    Timer1->setAdvance(playback_.leadMs());
    Timer1->setOnTimer([this](QObject* sender) { Timer1Timer(sender); });

    connect(Button1, &QPushButton::clicked, this, [this] { invokeHandler([this] { Button1Click(Button1); }); });
    connect(N2, &QAction::triggered, this, [this] { invokeHandler([this] { N2Click(N2); }); });
    connect(N3, &QAction::triggered, this, [this] { invokeHandler([this] { N3Click(N3); }); });
    connect(N4, &QAction::triggered, this, [this] { invokeHandler([this] { N4Click(N4); }); });
}

TForm1::~TForm1() = default;

std::optional<FrequencyChoice> TForm1::selectedFrequency() const
{
    if (RadioButton1->isChecked())
        return FrequencyChoice::MidAlpha;
    if (RadioButton2->isChecked())
        return FrequencyChoice::Alpha3;
    if (RadioButton3->isChecked())
        return FrequencyChoice::Alpha1;
    return std::nullopt;
}

void TForm1::setTickInterval(unsigned milliseconds)
{
    Timer1->setInterval(milliseconds);
}

void TForm1::Button1Click(QObject*)
{
    // The timer is switched before the caption, so a timer that fails to start leaves "再生" standing.
    if (Button1->text() == kStop) {
        Timer1->setEnabled(false);
        // A tone already sounding plays out; one written ahead of its time never starts.
        playback_.withdrawToneNotYetDue();
        Button1->setText(kPlay);
        reportNameChange(Button1);
        return;
    }
    if (Button1->text() == kPlay) {
        Timer1->setEnabled(true);
        Button1->setText(kStop);
        reportNameChange(Button1);
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QMainWindow::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (!plainKey(key))
        return QMainWindow::eventFilter(watched, event);

    if (watched == Button1 && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
        Button1->click();
        return true;
    }
    if (auto* radio = qobject_cast<QRadioButton*>(watched); radio && moveInTones(radio, key->key()))
        return true;
    return QMainWindow::eventFilter(watched, event);
}

// The tones are one group in the order they are laid out: Down and Right go to the next, Up and Left
// to the previous, round from the last to the first, checking the tone they land on. (Qt moves by
// geometry instead, and Right from the middle tone went up.)
bool TForm1::moveInTones(QRadioButton* from, int key)
{
    int step = 0;
    if (key == Qt::Key_Down || key == Qt::Key_Right)
        step = 1;
    else if (key == Qt::Key_Up || key == Qt::Key_Left)
        step = -1;
    if (step == 0 || (from != RadioButton1 && from != RadioButton2 && from != RadioButton3))
        return false;
    QRadioButton* to = toneBeside(from, step);
    // Checked before it takes the focus, so that it is announced as the chosen tone.
    to->click();
    to->setFocus(Qt::TabFocusReason);
    return true;
}

QRadioButton* TForm1::toneBeside(QRadioButton* from, int step) const
{
    QRadioButton* const tones[] = {RadioButton1, RadioButton2, RadioButton3};
    const int count = int(std::size(tones));
    const auto at = std::find(std::begin(tones), std::end(tones), from);
    if (at == std::end(tones))
        return tones[step >= 0 ? 0 : count - 1];
    return tones[((int(at - std::begin(tones)) + step) % count + count) % count];
}

void TForm1::Timer1Timer(QObject*)
{
    playback_.Timer1Timer(*this);
}

void TForm1::N2Click(QObject*)
{
    if (Form3)
        Form3->Show();
}

void TForm1::N3Click(QObject*)
{
    if (Form2)
        Form2->Show();
}

void TForm1::N4Click(QObject*)
{
    close();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    TCloseAction action = TCloseAction::caHide;
    invokeHandler([&] { FormClose(this, action); });
    if (action == TCloseAction::caNone) {
        event->ignore();
        return;
    }
    event->accept();
    // Closing the main window ends the application whatever the action says.
    PostQuit(0);
}

void TForm1::FormClose(QObject*, TCloseAction&)
{
    Timer1->setEnabled(false);
    playback_.releaseToneStream();
    PostQuit(0);
}
