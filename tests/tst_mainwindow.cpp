// The main window against a recording wave device: its controls, the play/stop toggle driven by real
// clicks, the tick's timing read from the timer, the close, and start-up with its failures.

#include "tests/support/ToneBytes.h"
#include "tests/support/QuietLog.h"
#include "app/Forms.h"
#include "app/Program.h"
#include "runtime/Application.h"
#include "tests/support/ErrorBoxWatcher.h"
#include "tests/support/RecordingWaveOut.h"

#include <QMenuBar>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <optional>

namespace {

// Drives one main window through Qt's event system and checks what reaches a wave device that
// records its calls. For each test function and data row, init() empties the shared wave log and
// then builds a TForm1 on it; cleanup() deletes the window and clears the global pointers to the
// information windows. Presses go to Button1, which starts or stops Timer1; the ticks open,
// prepare and write tones on the device, and the tests read names, bytes and due times back from
// wave.calls. Tests that need a device behaving differently build their own device and window, and
// the start-up tests let runProgram() create the program's windows.
QString codePoints(std::initializer_list<char32_t> points)
{
    QString s;
    // The length of 1 is needed because &c points at a single code point with no terminating zero
    // after it. 0x518D, 0x751F thus gives the two-character string 再生.
    for (char32_t c : points)
        s += QString::fromUcs4(&c, 1);
    return s;
}

const QString kPlay = codePoints({0x518D, 0x751F});  // 再生
const QString kStop = codePoints({0x505C, 0x6B62});  // 停止


// Counts exact matches of the call's name, so an empty log gives 0. The cast to int lets QCOMPARE
// take the result beside a plain number, as it wants both sides of one type.
int count(const RecordingWaveOut& wave, const QString& name)
{
    return int(std::count_if(wave.calls.begin(), wave.calls.end(),
                             [&](const WaveCall& c) { return c.name == name; }));
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

    RecordingWaveOut wave;
    // Declared after wave and so destroyed before it: the window was handed a pointer to wave and
    // may still call it while it is being closed.
    std::unique_ptr<TForm1> form;

    // The click is handled before mouseClick returns, so a test can check the caption and the
    // timer right after a press.
    void press() { QTest::mouseClick(form->Button1, Qt::LeftButton); }

private slots:
    void initTestCase() { expectPlatformLimits(); }
    void init()
    {
        failOnUnexpectedWarnings();
        // Assigned in place while no window exists: the address handed to the window stays the
        // same, and no call of an earlier test is left in the log.
        wave = RecordingWaveOut{};
        form = std::make_unique<TForm1>(nullptr, &wave);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }
    void cleanup()
    {
        // This runs after a failed test too, so the clearing belongs here and not at the end of
        // the tests that create the windows.
        form.reset(); // the information windows go with it
        // Where a test made these windows as children of the form, they have just been deleted
        // with it, and the globals would be left dangling.
        Form2 = nullptr;
        Form3 = nullptr;
    }

    void atStart()
    {
        QCOMPARE(form->windowTitle(), codePoints({0x30F4, 0x30A7, 0x30EB, 0x30DF, 0x30CA}));
        QCOMPARE(form->Button1->text(), kPlay);
        QVERIFY(!form->RadioButton1->isChecked());
        QVERIFY(form->RadioButton2->isChecked());
        QVERIFY(!form->RadioButton3->isChecked());
        for (QRadioButton* r : {form->RadioButton1, form->RadioButton2, form->RadioButton3})
            QVERIFY(r->isEnabled());
        QVERIFY(!form->Timer1->Enabled());
        // The first tone comes after 1000 ms; the first tick then changes the interval to 4100.
        // The literal is unsigned to match the type Interval() returns.
        QCOMPARE(form->Timer1->Interval(), 1000u);
        // -1 is what a stopped timer reports; a running one reports 0 or more. Other tests here
        // tell the two states apart the same way.
        QCOMPARE(form->Timer1->remainingTime(), -1);
        QCOMPARE(form->selectedFrequency(), FrequencyChoice::Alpha3);
        QVERIFY(wave.calls.empty());
        QCOMPARE(form->playback().heldStream(), nullptr);
    }

    void controls_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        QTest::newRow("Button1") << "Button1" << QRect(136, 32, 59, 35) << kPlay;
        QTest::newRow("RadioButton1") << "RadioButton1" << QRect(16, 16, 89, 17)
                                      << codePoints({0x30DF, 0x30C3, 0x30C9, 0x03B1, '(', '1', '0', 'H', 'z', ')'});
        // The 3 after α is the full-width digit U+FF13, while the digits in the parentheses are
        // ASCII. An ordinary '3' in its place would fail the comparison.
        QTest::newRow("RadioButton2") << "RadioButton2" << QRect(16, 44, 89, 17)
                                      << codePoints({0x03B1, 0xFF13, '(', '1', '2', 'H', 'z', ')'});
        QTest::newRow("RadioButton3") << "RadioButton3" << QRect(16, 72, 89, 17)
                                      << codePoints({0x03B1, 0xFF11, '(', '8', 'H', 'z', ')'});
    }

    void controls()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        // Searching for QAbstractButton finds the push button and the radio buttons alike. A name
        // that matches nothing gives null, which the next check stops before it is used.
        auto* button = form->findChild<QAbstractButton*>(name);
        QVERIFY(button);
        // Radio buttons may be wider than laid out, so that no caption is cut off in the substitute face.
        QCOMPARE(button->pos(), geometry.topLeft());
        QCOMPARE(button->height(), geometry.height());
        if (qobject_cast<QRadioButton*>(button)) {
            QVERIFY(button->width() >= geometry.width());
            QVERIFY(button->width() >= button->sizeHint().width());
            // right() is x + width - 1. As laid out that is 16 + 89 - 1 = 104, so a radio button
            // may grow to a width of 120, where right() is 135, before it reaches the button at
            // 136.
            QVERIFY(button->geometry().right() < 136); // clear of the play/stop button
        } else {
            QCOMPARE(button->width(), geometry.width());
        }
        QCOMPARE(button->text(), caption);
        QCOMPARE(button->parentWidget(), form->ClientArea);
        // QFontInfo tells the size of the font really used, which can differ from the one asked
        // for.
        QCOMPARE(QFontInfo(button->font()).pixelSize(), 12);
    }

    void windowAndMenu()
    {
        QCOMPARE(form->ClientArea->size(), QSize(229, 102));
        QCOMPARE(form->ClientArea->y(), form->MainMenu1->height()); // right below the menu bar
        QCOMPARE(form->minimumSize(), form->maximumSize());          // no resizing
        QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(!form->windowIcon().isNull());

        QCOMPARE(form->MainMenu1->actions().size(), 1);
        QCOMPARE(form->N1->title(), codePoints({0x8A2D, 0x5B9A}));
        const QList<QAction*> items = form->N1->actions();
        QCOMPARE(items.size(), 3);
        QCOMPARE(items[0], form->N2);
        QCOMPARE(items[1], form->N3);
        QCOMPARE(items[2], form->N4);
        QCOMPARE(form->N2->text(), codePoints({0x8AAC, 0x660E}));
        QCOMPARE(form->N3->text(), codePoints({0x30D0, 0x30FC, 0x30B8, 0x30E7, 0x30F3, 0x60C5, 0x5831}));
        QCOMPARE(form->N4->text(), codePoints({0x7D42, 0x4E86}));
        for (QAction* item : items)
            QVERIFY(!item->text().contains(QLatin1Char('&'))); // no access keys
    }

    void tabOrderReachesOnlyTheCheckedRadioButton()
    {
        // Keyboard focus needs an active window, and activation may arrive later through the event
        // loop; hence the waiting comparison before the first key.
        form->activateWindow();
        form->Button1->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), form->Button1);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form->RadioButton2);
        // Tab from the radio group goes round to the button again, so the group is a single stop
        // and its two unchecked members are skipped.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form->Button1);

        QTest::mouseClick(form->RadioButton3, Qt::LeftButton);
        QVERIFY(form->RadioButton3->isChecked());
        form->Button1->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form->RadioButton3);
        // Clicking the checked one leaves it checked: exactly one is always checked.
        QTest::mouseClick(form->RadioButton3, Qt::LeftButton);
        QVERIFY(form->RadioButton3->isChecked());
        QVERIFY(!form->RadioButton1->isChecked() && !form->RadioButton2->isChecked());
    }

    void toggle_data()
    {
        QTest::addColumn<int>("presses");
        QTest::addColumn<bool>("playing");
        // An odd count ends in playing: three presses are 再生, 停止, 再生.
        for (int presses = 1; presses <= 5; ++presses)
            QTest::addRow("%d presses", presses) << presses << (presses % 2 == 1);
    }

    void toggle()
    {
        QFETCH(int, presses);
        QFETCH(bool, playing);
        for (int i = 0; i < presses; ++i)
            press();
        QCOMPARE(form->Button1->text(), playing ? kStop : kPlay);
        QCOMPARE(form->Timer1->Enabled(), playing);
        QCOMPARE(form->Timer1->remainingTime() >= 0, playing);
        // The presses all fall within the first 1000 ms, before a tick is due, so any call in the
        // log would have come from the button.
        QVERIFY(wave.calls.empty()); // the button never touches the sound itself
    }

    void foreignCaptionChangesNothing()
    {
        // What a press does depends on the caption it finds. One trailing space makes this caption
        // neither 再生 nor 停止, so the press must leave both caption and timer alone.
        form->Button1->setText(kPlay + QLatin1Char(' '));
        press();
        QCOMPARE(form->Button1->text(), kPlay + QLatin1Char(' '));
        QVERIFY(!form->Timer1->Enabled());
    }

    void firstTickComesOneIntervalAfterThePress()
    {
        press();
        // The 100 ms below the full interval allow for the time between the press and this
        // reading.
        QVERIFY(form->Timer1->remainingTime() > 900);
        QVERIFY(form->Timer1->remainingTime() <= 1000);
        QTRY_VERIFY_WITH_TIMEOUT(count(wave, "write") == 1, 3000); // the real tick
        QCOMPARE(form->Timer1->Interval(), 4100u);
        // The next one is due 4100 ms after this one was, counted from the tick's own due instant: the
        // check may come well after the tick on a busy machine.
        const std::optional<tick::Clock::time_point> tickDue = wave.calls.back().tickDue;
        QVERIFY(tickDue);
        const tick::Clock::time_point now = tick::Clock::now();
        // Example: the tick was due at T and this runs at T + 30 with 4070 ms remaining, so the
        // next is due at T + 4100, however late the check is. The 2 ms of tolerance below cover
        // rounding and the gap between the two readings.
        const auto nextDue = now + std::chrono::milliseconds(form->Timer1->remainingTime());
        const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(nextDue - *tickDue);
        QVERIFY2(std::abs(apart.count() - 4100) <= 2, qPrintable(QString::number(apart.count())));

        press(); // stop: the tone in progress is left alone
        QCOMPARE(form->Timer1->remainingTime(), -1);
        QCOMPARE(count(wave, "reset"), 0);
        press(); // start again: a full 4100 ms
        // The interval set by the first tick outlives the stop; starting again does not go back to
        // 1000.
        QVERIFY(form->Timer1->remainingTime() > 4000);
        QVERIFY(form->Timer1->remainingTime() <= 4100);
    }

    // With a device that wants its tones ahead of time, the tick runs that much early. 停止 before the
    // tick's due instant takes its tone back, as the tick would not have come yet, if the device can
    // still take all of it back; otherwise, as after the due instant, the tone plays to its end.
    void stopTakesBackAToneNotYetDue_data()
    {
        QTest::addColumn<bool>("beforeItsTime");
        QTest::addColumn<bool>("withdrawable");
        QTest::addColumn<QStringList>("callsAfterWrite");
        const QStringList released{QStringLiteral("withdraw"), QStringLiteral("reset"), QStringLiteral("unprepare"),
                                   QStringLiteral("close")};
        QTest::newRow("before the tick is due") << true << true << released;
        QTest::newRow("before, but on its way already") << true << false << QStringList{QStringLiteral("withdraw")};
        // Once the due instant has passed, the device is not even asked to withdraw, so the list
        // is empty although it could have taken the tone back.
        QTest::newRow("after") << false << true << QStringList();
    }

    void stopTakesBackAToneNotYetDue()
    {
        QFETCH(bool, beforeItsTime);
        QFETCH(bool, withdrawable);
        QFETCH(QStringList, callsAfterWrite);
        RecordingWaveOut early;
        // The first tick is due 1000 ms after the press but runs at about 200, which leaves some
        // 800 ms in which to press 停止 before the due instant.
        early.lead = 800;
        early.withdrawable = withdrawable;
        // Declared after the device it uses, so the window goes first and can still release its
        // stream.
        TForm1 window(nullptr, &early);
        QTest::mouseClick(window.Button1, Qt::LeftButton); // 再生
        QTRY_VERIFY_WITH_TIMEOUT(count(early, "write") == 1, 3000);
        const tick::Clock::time_point due = *early.calls.back().tickDue;
        // Makes sure the row tests what it says: on a machine so slow that the due instant has
        // already passed, it fails here and not in the call list.
        if (beforeItsTime)
            QVERIFY(tick::Clock::now() < due);
        else
            QTRY_VERIFY_WITH_TIMEOUT(tick::Clock::now() > due, 3000);
        QTest::mouseClick(window.Button1, Qt::LeftButton); // 停止
        QCOMPARE(window.Timer1->remainingTime(), -1);
        QCOMPARE(window.Button1->text(), kPlay);
        // Takes what follows the write. With open, prepare, write, withdraw the write is at index
        // 2, so mid(3) leaves just withdraw.
        QCOMPARE(early.names().mid(early.names().indexOf(QStringLiteral("write")) + 1), callsAfterWrite);
        // The full release has four calls and leaves no stream; with one call or none the tone
        // plays on, so the stream must still be held.
        QCOMPARE(window.playback().heldStream() != nullptr, callsAfterWrite.size() < 2);
    }

    void stopBeforeTheFirstTickKeeps1000()
    {
        // Start, stop, start, with no tick in between: the change to 4100 ms is made by the tick,
        // so the second start waits 1000 ms again.
        press();
        press();
        press();
        QVERIFY(form->Timer1->remainingTime() > 900);
        QVERIFY(form->Timer1->remainingTime() <= 1000);
    }

    void tickPlaysTheCheckedChoice_data()
    {
        QTest::addColumn<QString>("radio");
        QTest::addColumn<FrequencyChoice>("choice");
        QTest::newRow("RadioButton1") << "RadioButton1" << FrequencyChoice::MidAlpha;
        QTest::newRow("RadioButton2") << "RadioButton2" << FrequencyChoice::Alpha3;
        QTest::newRow("RadioButton3") << "RadioButton3" << FrequencyChoice::Alpha1;
    }

    void tickPlaysTheCheckedChoice()
    {
        QFETCH(QString, radio);
        QFETCH(FrequencyChoice, choice);
        // Calling the handler directly plays a tone without waiting for the timer.
        form->Timer1Timer(form->Timer1); // a tone of the start-up choice is playing ...
        QTest::mouseClick(form->findChild<QRadioButton*>(radio), Qt::LeftButton);
        QCOMPARE(count(wave, "reset"), 0); // ... and the new choice does not interrupt it
        form->Timer1Timer(form->Timer1);
        // The first tick logged open, prepare and write, so mid(3) begins at the second one. The
        // old stream must be reset, unprepared and closed before the next is opened, and this
        // holds even when the choice has not changed.
        QCOMPARE(wave.names().mid(3), (QStringList{"reset", "unprepare", "close", "open", "prepare", "write"}));
        QCOMPARE(wave.calls.back().data, toneBytes(choice));
    }

    void exceptionInATickIsShownAndTheTimerGoesOn()
    {
        struct ThrowingOpen : RecordingWaveOut {
            int opens = 0;
            MMRESULT waveOutOpen(HWAVEOUT* h, UINT id, const WAVEFORMATEX* f, DWORD_PTR c, DWORD_PTR i,
                                 DWORD fl) override
            {
                // Fails the first open alone; the later ones go to the recording device, so the
                // window can play once the error has been shown.
                if (++opens == 1)
                    throw Exception(QStringLiteral("デバイスがありません"));
                return RecordingWaveOut::waveOutOpen(h, id, f, c, i, fl);
            }
        } throwing;
        TForm1 window(nullptr, &throwing);
        Application->setTitle(QStringLiteral("ヴェルミナ"));
        // Must exist before the timer starts, since it collects the error boxes the ticks bring
        // up.
        ErrorBoxWatcher watcher;
        window.Timer1->setInterval(20); // quicker ticks; the path is the real timer's
        QTest::mouseClick(window.Button1, Qt::LeftButton);
        // A second open proves that the timer ticked again after the exception. The limit leaves
        // room even for a second tick a whole 4100 ms after the first.
        QTRY_VERIFY_WITH_TIMEOUT(throwing.opens >= 2, 5000);
        QCOMPARE(watcher.boxes.size(), 1u);
        QCOMPARE(watcher.boxes[0].text, QStringLiteral("デバイスがありません"));
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("ヴェルミナ"));
        QVERIFY(window.Timer1->Enabled());
        QCOMPARE(window.Button1->text(), kStop);
    }

    void menuShowsTheInformationWindowsBesideIt()
    {
        // init() makes the main window alone, so the information windows are created here, as its
        // children, for cleanup() to delete with it.
        Form2 = new TForm2(form.get());
        Form3 = new TForm3(form.get());
        press(); // playing
        form->Timer1Timer(form->Timer1);
        const int remaining = form->Timer1->remainingTime();

        form->N2->trigger();
        form->N2->trigger(); // a second time: the same window, never a second one
        form->N3->trigger();
        QVERIFY(Form3->isVisible());
        QVERIFY(Form2->isVisible());
        int descriptions = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            descriptions += qobject_cast<TForm3*>(w) && w->isVisible();
        QCOMPARE(descriptions, 1);
        QVERIFY(!Form2->isModal() && !Form3->isModal());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);

        // Playback went on untouched, and the main window still answers.
        QVERIFY(form->Timer1->Enabled());
        // Had opening a window restarted the timer, the remaining time would have jumped back up
        // to the full interval.
        QVERIFY(form->Timer1->remainingTime() <= remaining);
        QCOMPARE(count(wave, "reset"), 0);
        press();
        QCOMPARE(form->Button1->text(), kPlay);
        QTest::mouseClick(form->RadioButton1, Qt::LeftButton);
        QVERIFY(form->RadioButton1->isChecked());

        // Closing either only hides it.
        QTest::mouseClick(Form2->Button1, Qt::LeftButton);
        QVERIFY(!Form2->isVisible());
        Form3->close();
        QVERIFY(!Form3->isVisible());
        QVERIFY(form->isVisible());
    }

    void close_data()
    {
        QTest::addColumn<bool>("byMenu");
        QTest::addColumn<bool>("played");
        QTest::addColumn<bool>("othersShown");
        QTest::newRow("close box, playing") << false << true << false;
        QTest::newRow("menu, playing") << true << true << false;
        QTest::newRow("close box, nothing played") << false << false << false;
        QTest::newRow("menu, other windows shown") << true << true << true;
    }

    void close()
    {
        QFETCH(bool, byMenu);
        QFETCH(bool, played);
        QFETCH(bool, othersShown);
        if (othersShown) {
            (Form2 = new TForm2(form.get()))->Show();
            (Form3 = new TForm3(form.get()))->Show();
        }
        if (played) {
            press();
            form->Timer1Timer(form->Timer1);
        }
        // Drops the calls of the tone just started, so that the log holds what closing does and
        // nothing else.
        wave.clear();
        // Queued so that it runs inside exec(): a request to quit made before the loop starts
        // would have no effect. The cast discards the bool from close(), as both branches of the
        // conditional must be void.
        QTimer::singleShot(0, [&] { byMenu ? form->N4->trigger() : void(form->close()); });
        QCOMPARE(QApplication::exec(), 0); // the loop ends although other windows may be visible
        QVERIFY(!form->isVisible());
        QVERIFY(!form->Timer1->Enabled());
        QCOMPARE(form->playback().heldStream(), nullptr);
        if (played)
            QCOMPARE(wave.names(), (QStringList{"reset", "unprepare", "close"}));
        else
            QVERIFY(wave.calls.empty());
    }

    void startUp()
    {
        // Runs once the loop in runProgram() has started, when the three windows exist. Form1 is
        // the program's own window, apart from the form init() built, and closing it last is what
        // lets runProgram() return.
        QTimer::singleShot(0, [] {
            QVERIFY(Form1 && Form1->isVisible());
            QVERIFY(Form2 && !Form2->isVisible());
            QVERIFY(Form3 && !Form3->isVisible());
            QCOMPARE(Form2->parentWidget(), Form1);
            QCOMPARE(Form3->parentWidget(), Form1);
            QCOMPARE(Application->MainForm(), Form1);
            QCOMPARE(Application->Title(), QStringLiteral("ヴェルミナ"));
            Form1->close();
        });
        QCOMPARE(runProgram(*Application), 0);
    }

    void startUpFailure_data()
    {
        QTest::addColumn<int>("failAt"); // 1 to 3: after creating that window
        QTest::addColumn<bool>("isException");
        QTest::newRow("Exception after Form1") << 1 << true;
        QTest::newRow("Exception after Form3") << 3 << true;
        QTest::newRow("int after Form2") << 2 << false;
    }

    void startUpFailure()
    {
        QFETCH(int, failAt);
        QFETCH(bool, isException);
        int created = 0;
        QWidget* main = nullptr;
        // Called after each window is created. It holds references to locals of this test, which
        // is why it is taken off again right after runProgram() returns.
        Application->formCreated = [&](QWidget* window) {
            if (!main)
                main = window;
            if (++created == failAt) {
                if (isException)
                    throw Exception(QStringLiteral("起動できません"));
                // Something thrown that is not an Exception carries no message, so the box is
                // expected with an empty text but with the same title and icon.
                throw 42;
            }
        };
        ErrorBoxWatcher watcher;
        const int result = runProgram(*Application);
        Application->formCreated = nullptr;
        QCOMPARE(result, 0);
        // Creation stops at the failure: with failAt 2, the third window is never made.
        QCOMPARE(created, failAt);
        QVERIFY(main && !main->isVisible()); // the loop never ran, the main window was never shown
        QCOMPARE(watcher.boxes.size(), 1u);
        QCOMPARE(watcher.boxes[0].text, isException ? QStringLiteral("起動できません") : QString());
        QCOMPARE(watcher.boxes[0].title, QStringLiteral("ヴェルミナ"));
        QCOMPARE(watcher.boxes[0].icon, QMessageBox::Critical);
    }
};

int main(int argc, char** argv)
{
    // Must come before the test object: widgets need an application object, and the tests reach
    // this one through Application. Being declared first, it is also destroyed last.
    TApplication application(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
