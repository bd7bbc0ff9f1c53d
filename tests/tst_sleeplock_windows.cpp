// The sleep lock on Windows, read back in-process: the thread's execution state, as the previous state
// SetThreadExecutionState returns when asked to change nothing. Wine keeps that state (for the whole
// process, where Windows keeps it per thread) but answers CallNtPowerInformation(SystemExecutionState)
// with a constant, so the return value is what can be read here. The lock is held as
// ES_CONTINUOUS | ES_SYSTEM_REQUIRED and nothing else (never ES_DISPLAY_REQUIRED: the screen still
// blanks and locks), and cleared back to ES_CONTINUOUS.

#include "app/DesktopServices.h"
#include "app/Forms.h"
#include "desktop/SleepLock.h"
#include "runtime/Application.h"
#include "tests/support/QuietLog.h"
#include "tests/support/RecordingWaveOut.h"

#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <windows.h>

#include <memory>

namespace {

constexpr EXECUTION_STATE kHeld = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;
constexpr EXECUTION_STATE kCleared = ES_CONTINUOUS;
// Another holder's state on the same thread, which a lock it never took must leave alone.
constexpr EXECUTION_STATE kOthers = ES_CONTINUOUS | ES_DISPLAY_REQUIRED;

// The calling thread's execution state. A call without ES_CONTINUOUS and without a requirement
// changes no lasting state, and returns the one before it.
EXECUTION_STATE executionState()
{
    return SetThreadExecutionState(0);
}

} // namespace

class TestSleepLockWindows : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        failOnUnexpectedWarnings();
        SetThreadExecutionState(kCleared);
        QCOMPARE(executionState(), kCleared);
    }
    void cleanup() { SetThreadExecutionState(kCleared); }

    // A reading that could not tell a held lock from a cleared one would make every check below
    // meaningless: the thread's own calls read back as made.
    void readsBack()
    {
        SetThreadExecutionState(kHeld);
        QCOMPARE(executionState(), kHeld);
        QCOMPARE(executionState(), kHeld); // reading changes nothing
        SetThreadExecutionState(kCleared);
        QCOMPARE(executionState(), kCleared);
    }

    // Steps on one lock, each a letter: a acquire, r release, d the lock destroyed.
    void steps_data()
    {
        QTest::addColumn<EXECUTION_STATE>("before");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<EXECUTION_STATE>("after");
        QTest::addColumn<bool>("held");
        QTest::newRow("acquire") << kCleared << "a" << kHeld << true;
        QTest::newRow("acquire twice") << kCleared << "aa" << kHeld << true;
        QTest::newRow("release") << kCleared << "ar" << kCleared << false;
        QTest::newRow("acquire twice, release once") << kCleared << "aar" << kCleared << false;
        QTest::newRow("release twice") << kCleared << "arr" << kCleared << false;
        QTest::newRow("acquire again") << kCleared << "ara" << kHeld << true;
        QTest::newRow("destroyed while held") << kCleared << "ad" << kCleared << false;
        QTest::newRow("destroyed after release") << kCleared << "ard" << kCleared << false;
        QTest::newRow("over another holder's state") << kOthers << "a" << kHeld << true;
        QTest::newRow("never held, released") << kOthers << "r" << kOthers << false;
        QTest::newRow("never held, destroyed") << kOthers << "d" << kOthers << false;
    }

    void steps()
    {
        QFETCH(EXECUTION_STATE, before);
        QFETCH(QString, steps);
        QFETCH(EXECUTION_STATE, after);
        QFETCH(bool, held);
        SetThreadExecutionState(before);
        auto lock = std::make_unique<SleepLock>();
        QCOMPARE(executionState(), before); // made, not yet taken
        for (QChar step : steps) {
            if (step == u'a')
                lock->acquire(QStringLiteral("playing"));
            else if (step == u'r')
                lock->release();
            else
                lock.reset();
        }
        QCOMPARE(executionState(), after);
        if (lock)
            QCOMPARE(lock->held(), held);
    }

    // Called from another thread, the lock is still set and cleared on the thread that owns it, whose
    // event loop takes the call: under wine a call made on the calling thread would show at once, on
    // Windows never on the owner's thread.
    void fromAnotherThread()
    {
        SleepLock lock;
        std::unique_ptr<QThread> caller(QThread::create([&lock] { lock.acquire(QStringLiteral("playing")); }));
        caller->start();
        QVERIFY(caller->wait(10000));
        QCOMPARE(executionState(), kCleared);
        QTRY_COMPARE(executionState(), kHeld);
        QVERIFY(lock.held());

        caller.reset(QThread::create([&lock] { lock.release(); }));
        caller->start();
        QVERIFY(caller->wait(10000));
        QCOMPARE(executionState(), kHeld);
        QTRY_COMPARE(executionState(), kCleared);
        QVERIFY(!lock.held());
    }

    // The main window holds the lock from 再生 to 停止, and lets it go when it closes, by the close
    // box or by 終了; while stopped, nothing holds it.
    void mainWindow_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("close box") << "close box";
        QTest::newRow("menu") << "menu";
    }

    void mainWindow()
    {
        QFETCH(QString, ending);
        RecordingWaveOut wave;
        auto form = std::make_unique<TForm1>(nullptr, &wave);
        // As the program's start-up ties them together.
        auto desktop = std::make_unique<DesktopServices>(*form);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QCOMPARE(executionState(), kCleared);
        form->RadioButton1->click(); // choosing a tone while stopped takes nothing
        QCOMPARE(executionState(), kCleared);

        QTest::mouseClick(form->Button1, Qt::LeftButton); // 再生
        QCOMPARE(executionState(), kHeld);
        QTest::mouseClick(form->Button1, Qt::LeftButton); // 停止
        QCOMPARE(executionState(), kCleared);
        QTest::mouseClick(form->Button1, Qt::LeftButton); // 再生 again
        QCOMPARE(executionState(), kHeld);

        TForm1* window = form.get();
        QTimer::singleShot(0, [window, ending] {
            ending == QLatin1String("menu") ? window->N4->trigger() : void(window->close());
        });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!form->isVisible());
        QCOMPARE(executionState(), kCleared);
        desktop.reset();
        form.reset();
        QCOMPARE(executionState(), kCleared);
    }
};

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    TestSleepLockWindows test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sleeplock_windows.moc"
