// The application layer: what happens to exceptions that escape handlers and ticks, the timer's
// semantics, and the quit message.

#include "platform/Application.h"
#include "platform/Timer.h"
#include "tests/support/ErrorBoxWatcher.h"

#include <QPushButton>
#include <QTest>

#include <functional>
#include <stdexcept>

using Thrower = std::function<void()>;
Q_DECLARE_METATYPE(Thrower)

class TestApplication : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { Application->setTitle(QStringLiteral("ヴェルミナ")); }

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
};

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
