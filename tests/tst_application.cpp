// The application layer: what happens to exceptions that escape handlers and ticks, the timer's
// semantics, the quit message, and the application's icon.

#include "desktop/ApplicationIcon.h"
#include "runtime/Application.h"
#include "runtime/Timer.h"
#include "tests/support/QuietLog.h"
#include "sound/TickTime.h"
#include "tests/support/ErrorBoxWatcher.h"

#include <QPushButton>
#include <QTest>

#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

using Thrower = std::function<void()>;
Q_DECLARE_METATYPE(Thrower)

class TestApplication : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        expectPlatformLimits();
        Application->setTitle(QStringLiteral("ヴェルミナ"));
    }
    void init() { failOnUnexpectedWarnings(); }

    void exceptionFromAClickHandler_data()
    {
        QTest::addColumn<Thrower>("thrower");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("text"); // empty with `shown`: a generic, non-empty text
        QTest::newRow("Exception") << Thrower([] { throw Exception(QStringLiteral("読み込めません")); }) << true
                                   << QStringLiteral("読み込めません");
        QTest::newRow("empty Exception") << Thrower([] { throw Exception(); }) << true << QString();
        QTest::newRow("EAbort is silent") << Thrower([] { throw EAbort(QStringLiteral("中止")); }) << false
                                          << QString();
        QTest::newRow("std::exception") << Thrower([] { throw std::runtime_error("disk full"); }) << true
                                        << QString();
        QTest::newRow("not an exception") << Thrower([] { throw 42; }) << true << QString();
    }

    void exceptionFromAClickHandler()
    {
        QFETCH(Thrower, thrower);
        QFETCH(bool, shown);
        QFETCH(QString, text);

        QPushButton button(QStringLiteral("押す"));
        int clicks = 0;
        connect(&button, &QPushButton::clicked, [&] {
            invokeHandler([&] {
                ++clicks;
                thrower();
            });
        });
        button.show();
        ErrorBoxWatcher watcher;
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(clicks, 1);
        QCOMPARE(watcher.boxes.size(), shown ? 1u : 0u);
        if (shown) {
            const ErrorBoxSeen& box = watcher.boxes.front();
            QCOMPARE(box.title, QStringLiteral("ヴェルミナ"));
            QCOMPARE(box.icon, QMessageBox::Critical);
            QVERIFY(box.okOnly);
            QCOMPARE(box.buttons, 1);
            QVERIFY(box.applicationModal);
            if (QTest::currentDataTag() == QByteArray("Exception") ||
                QTest::currentDataTag() == QByteArray("empty Exception"))
                QCOMPARE(box.text, text);
            else
                QVERIFY(!box.text.isEmpty());
            if (QTest::currentDataTag() == QByteArray("std::exception"))
                QVERIFY(box.text.contains(QStringLiteral("disk full")));
        }
        // The program goes on: the next click is handled as ever.
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(clicks, 2);
    }

    void exceptionFromATickKeepsTheTimerRunning()
    {
        TTimer timer;
        timer.setInterval(20);
        int ticks = 0;
        timer.setOnTimer([&](QObject* sender) {
            QCOMPARE(sender, &timer);
            if (++ticks <= 2)
                throw Exception(QStringLiteral("刻み %1").arg(ticks));
        });
        ErrorBoxWatcher watcher;
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 4, 5000);
        QVERIFY(timer.Enabled());
        QVERIFY(timer.remainingTime() >= 0);
        QCOMPARE(watcher.boxes.size(), 2u);
        QCOMPARE(watcher.boxes[0].text, QStringLiteral("刻み 1"));
        QCOMPARE(watcher.boxes[1].text, QStringLiteral("刻み 2"));
    }

    void timerAssignments()
    {
        TTimer timer;
        QCOMPARE(timer.Interval(), 1000u);
        QCOMPARE(timer.remainingTime(), -1); // no handler: nothing to call, nothing runs
        int ticks = 0;
        timer.setOnTimer([&](QObject*) { ++ticks; });
        QVERIFY(timer.remainingTime() > 900);

        timer.setEnabled(false);
        QCOMPARE(timer.remainingTime(), -1);
        timer.setEnabled(true); // false to true: a full interval from now
        QVERIFY(timer.remainingTime() > 900);

        QTest::qWait(150);
        const int before = timer.remainingTime();
        QVERIFY(before <= 860);
        timer.setInterval(1000); // the value it has: the running interval is not restarted
        timer.setEnabled(true);
        QVERIFY(timer.remainingTime() <= before);

        timer.setInterval(4100); // a different value: a full new interval from now
        QVERIFY(timer.remainingTime() > 4000);
        QCOMPARE(ticks, 0);

        timer.setInterval(30);
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, 3000); // and it keeps firing
        timer.setEnabled(false);
        const int stoppedAt = ticks;
        QTest::qWait(100);
        QCOMPARE(ticks, stoppedAt);
    }

    // Each tick runs its advance early and tells the handler the instant it was due: points of a grid
    // counted from the start, which a tick that runs late does not move; restarting from inside a tick
    // counts from that tick's instant.
    void ticksKnowWhenTheyWereDue()
    {
        using namespace std::chrono;
        TTimer timer;
        timer.setEnabled(false);
        timer.setInterval(300);
        timer.setAdvance(100);
        std::vector<tick::Tick> ticks;
        std::vector<tick::Clock::time_point> ranAt;
        timer.setOnTimer([&](QObject*) {
            QVERIFY(tick::current);
            ticks.push_back(*tick::current);
            ranAt.push_back(tick::Clock::now());
            if (ticks.size() == 2)
                std::this_thread::sleep_for(milliseconds(320)); // past the next tick's time to run
            if (ticks.size() == 4)
                timer.setInterval(500);
        });
        const auto before = tick::Clock::now();
        timer.setEnabled(true);
        const auto after = tick::Clock::now();
        QTRY_VERIFY_WITH_TIMEOUT(ticks.size() >= 6, 10000);
        timer.setEnabled(false);
        QVERIFY(!tick::current); // only while a tick runs

        QVERIFY(ticks[0].due >= before + milliseconds(300) && ticks[0].due <= after + milliseconds(300));
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            QCOMPARE(duration_cast<milliseconds>(ticks[i].advance).count(), 100);
            if (i > 0) {
                const auto step = i < 4 ? milliseconds(300) : milliseconds(500);
                QCOMPARE(duration_cast<microseconds>(ticks[i].due - ticks[i - 1].due).count(),
                         duration_cast<microseconds>(step).count());
            }
        }
        // The ticks ran early; the one held up ran late, yet still before its instant, which did not move.
        QVERIFY(ranAt[0] < ticks[0].due && ranAt[1] < ticks[1].due && ranAt[2] < ticks[2].due);
        QVERIFY(ranAt[2] > ticks[2].due - milliseconds(100));
    }

    void quitMessageEndsTheLoopAfterTheHandler()
    {
        bool handlerFinished = false;
        QTimer::singleShot(0, [&] {
            PostQuit(0);
            handlerFinished = true; // the loop ends only after this handler has returned
        });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(handlerFinished);
    }

    // The application's icon is set once the loop runs, so windows shown from then on without an
    // icon of their own (the description window, error boxes) carry every size of it.
    void windowsShownLaterCarryTheApplicationIcon()
    {
        QList<QSize> sizes;
        QTimer::singleShot(0, [&] {
            QWidget later;
            later.show();
            sizes = later.windowIcon().availableSizes();
            PostQuit(0);
        });
        Application->Run();
        QCOMPARE(sizes, applicationIcon().availableSizes());
        QCOMPARE(sizes.size(), 7);
    }
};

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
