// The sleep lock against the services as they are documented: the desktop portal's Inhibit on the
// session bus (with-session-bus.sh; a python3-dbusmock stand-in, tests/support/inhibit_portal.py)
// and logind's Inhibit on a system bus of the test's own (python3-dbusmock's logind). The program's
// windows are built here; what the services were asked, and what they hold, is read back from them.

#include "app/DesktopServices.h"
#include "app/Forms.h"
#include "tests/support/BusTools.h"
#include "tests/support/QuietLog.h"
#include "tests/support/RecordingWaveOut.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QTest>

#include <memory>

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kLogind = QStringLiteral("org.freedesktop.login1");

struct Call {
    QString method;
    QVariantList arguments;
};

// The calls a dbusmock object has logged (org.freedesktop.DBus.Mock.GetCalls), by method.
QList<Call> loggedCalls(const QDBusConnection& bus, const QString& service, const QString& path, const QString& method)
{
    const QDBusMessage reply = callAndWait(
        bus, QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Mock"),
                                            QStringLiteral("GetCalls")));
    QList<Call> calls;
    if (reply.type() != QDBusMessage::ReplyMessage)
        return calls;
    const auto log = qvariant_cast<QDBusArgument>(reply.arguments().value(0));
    log.beginArray();
    while (!log.atEnd()) {
        quint64 time = 0;
        Call call;
        log.beginStructure();
        log >> time >> call.method;
        log.beginArray();
        while (!log.atEnd()) {
            QDBusVariant argument;
            log >> argument;
            call.arguments << argument.variant();
        }
        log.endArray();
        log.endStructure();
        if (call.method == method)
            calls << call;
    }
    log.endArray();
    return calls;
}

} // namespace

class TestSleepLock : public QObject {
    Q_OBJECT

    PrivateBus systemBus;
    MockService logind;
    std::unique_ptr<MockService> portal;
    RecordingWaveOut wave;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<DesktopServices> desktop;

    // The connections the program itself uses: the services answer each connection's calls in
    // order, so what they say reflects every call the program made on them before.
    QDBusConnection session() const { return QDBusConnection::sessionBus(); }
    QDBusConnection system() const { return QDBusConnection::systemBus(); }

    // Whatever the program had begun to ask has been asked by now: the portal's answer (or the bus
    // saying there is none) has arrived and been handled, and a call to logind that follows it sent.
    void settle()
    {
        callAndWait(session(), busDaemonCall(QStringLiteral("GetId")));
        if (portal)
            portalInhibitions();
        QCoreApplication::processEvents();
    }

    // The portal's inhibitions in force, as "reason/flags".
    QStringList portalInhibitions()
    {
        const QDBusMessage reply = callAndWait(
            session(), QDBusMessage::createMethodCall(kPortal, QStringLiteral("/org/freedesktop/portal/desktop"),
                                                      QStringLiteral("org.verumina.test.PortalStandIn"),
                                                      QStringLiteral("Inhibitions")));
        QStringList found;
        if (reply.type() != QDBusMessage::ReplyMessage)
            return {QStringLiteral("no answer: ") + reply.errorMessage()};
        const auto list = qvariant_cast<QDBusArgument>(reply.arguments().value(0));
        list.beginArray();
        while (!list.atEnd()) {
            QString reason;
            uint flags = 0;
            list.beginStructure();
            list >> reason >> flags;
            list.endStructure();
            found << reason + QLatin1Char('/') + QString::number(flags);
        }
        list.endArray();
        return found;
    }

    // logind's inhibitors in force (ListInhibitors), as "what/who/why/mode".
    QStringList logindInhibitors()
    {
        const QDBusMessage reply = callAndWait(
            system(), QDBusMessage::createMethodCall(kLogind, QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("ListInhibitors")));
        if (reply.type() != QDBusMessage::ReplyMessage)
            return {QStringLiteral("no answer: ") + reply.errorMessage()};
        QStringList found;
        const auto list = qvariant_cast<QDBusArgument>(reply.arguments().value(0));
        list.beginArray();
        while (!list.atEnd()) {
            QString what, who, why, mode;
            uint uid = 0, pid = 0;
            list.beginStructure();
            list >> what >> who >> why >> mode >> uid >> pid;
            list.endStructure();
            found << QStringList{what, who, why, mode}.join(QLatin1Char('/'));
        }
        list.endArray();
        return found;
    }

    // Every lock the program ever asked for, from either service.
    QList<Call> portalRequests()
    {
        return portal ? loggedCalls(session(), kPortal, QStringLiteral("/org/freedesktop/portal/desktop"),
                                    QStringLiteral("Inhibit"))
                      : QList<Call>();
    }
    QList<Call> logindRequests()
    {
        return loggedCalls(system(), kLogind, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("Inhibit"));
    }

    void press() { QTest::mouseClick(form->Button1, Qt::LeftButton); }

private slots:
    void initTestCase()
    {
        expectPlatformLimits();
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "run me in with-session-bus.sh");
        // Before Qt first connects to the system bus: it is this one.
        QVERIFY(systemBus.start());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.address().toUtf8());
        QVERIFY(system().isConnected());
        QVERIFY2(logind.start(kLogind, QStringLiteral("system"), QStringLiteral("logind"), system()),
                 qPrintable(logind.log()));
    }
    void init()
    {
        failOnUnexpectedWarnings();
        // Each test starts with logind's call log empty.
        callAndWait(system(), QDBusMessage::createMethodCall(kLogind, QStringLiteral("/org/freedesktop/login1"),
                                                             QStringLiteral("org.freedesktop.DBus.Mock"),
                                                             QStringLiteral("ClearCalls")));
    }
    void cleanup()
    {
        desktop.reset();
        form.reset();
        Form2 = nullptr;
        Form3 = nullptr;
        portal.reset();
        wave = RecordingWaveOut{};
    }

    void heldWhilePlaying_data()
    {
        QTest::addColumn<bool>("withPortal");
        QTest::addColumn<QString>("end"); // how playing ends
        for (bool withPortal : {true, false}) {
            const char* where = withPortal ? "portal" : "logind";
            for (const char* end : {"stop", "quit", "close", "stop before the answer", "end of the program"})
                QTest::addRow("%s, %s", where, end) << withPortal << QString::fromLatin1(end);
        }
    }

    void heldWhilePlaying()
    {
        QFETCH(bool, withPortal);
        QFETCH(QString, end);
        if (withPortal) {
            portal = std::make_unique<MockService>();
            QVERIFY2(portal->start(kPortal, QStringLiteral("session"),
                                   QStringLiteral(VERUMINA_TESTS_DIR "/support/inhibit_portal.py"), session()),
                     qPrintable(portal->log()));
        }
        form = std::make_unique<TForm1>(nullptr, &wave);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        desktop = std::make_unique<DesktopServices>(*form);

        // Stopped, a tone chosen: nothing is asked for.
        QTest::mouseClick(form->RadioButton3, Qt::LeftButton);
        settle();
        QVERIFY(!desktop->sleepLock().held());
        QCOMPARE(portalRequests().size(), 0);
        QCOMPARE(logindRequests().size(), 0);

        if (end == QLatin1String("stop before the answer")) {
            // Stopped while the service has the request and has not answered: what it grants once it
            // answers is given back.
            MockService& service = withPortal ? *portal : logind;
            service.freeze();
            press();
            // The call is on its way to the portal, or the bus has said there is none and logind has
            // been asked.
            callAndWait(session(), busDaemonCall(QStringLiteral("GetId")));
            QCoreApplication::processEvents();
            press();
            QVERIFY(!desktop->sleepLock().held());
            service.thaw();
            QTRY_COMPARE_WITH_TIMEOUT(withPortal ? portalRequests().size() : logindRequests().size(), 1, 10000);
        } else {
            press();
            QVERIFY(desktop->sleepLock().held());
            if (withPortal) {
                QTRY_COMPARE_WITH_TIMEOUT(portalInhibitions().size(), 1, 10000);
                const QString inhibition = portalInhibitions().constFirst();
                QVERIFY2(inhibition.endsWith(QLatin1String("/4")), qPrintable(inhibition));
                QVERIFY(!inhibition.startsWith(QLatin1Char('/'))); // a reason is given
            } else {
                QTRY_COMPARE_WITH_TIMEOUT(logindInhibitors().size(), 1, 10000);
                QVERIFY2(logindInhibitors().constFirst().startsWith(QStringLiteral("sleep/ヴェルミナ/")),
                         qPrintable(logindInhibitors().constFirst()));
                QVERIFY(logindInhibitors().constFirst().endsWith(QLatin1String("/block")));
            }
            if (end == QLatin1String("stop")) {
                press();
            } else if (end == QLatin1String("quit")) {
                QDBusConnection client =
                    QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("client"));
                QTRY_VERIFY_WITH_TIMEOUT(!desktop->player().busName().isEmpty(), 10000);
                QTimer::singleShot(0, this, [client] {
                    QDBusConnection(client).asyncCall(QDBusMessage::createMethodCall(
                        QStringLiteral("org.mpris.MediaPlayer2.verumina"), QStringLiteral("/org/mpris/MediaPlayer2"),
                        QStringLiteral("org.mpris.MediaPlayer2"), QStringLiteral("Quit")));
                });
                QCOMPARE(QApplication::exec(), 0);
                QDBusConnection::disconnectFromBus(QStringLiteral("client"));
            } else if (end == QLatin1String("close")) {
                QTimer::singleShot(0, form.get(), [this] { form->close(); });
                QCOMPARE(QApplication::exec(), 0);
            } else {
                desktop.reset(); // the program ends while it plays
            }
            if (desktop)
                QVERIFY(!desktop->sleepLock().held());
        }
        // Given back, and nothing taken anew.
        QTRY_COMPARE_WITH_TIMEOUT(portal ? portalInhibitions() : QStringList(), QStringList(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(logindInhibitors(), QStringList(), 10000);
        settle();
        const QList<Call> asked = withPortal ? portalRequests() : logindRequests();
        QCOMPARE(asked.size(), 1);
        if (withPortal) {
            QCOMPARE(asked[0].arguments.value(1).toUInt(), 4u); // suspend, and nothing else
            QCOMPARE(logindRequests().size(), 0);
        } else {
            QCOMPARE(asked[0].arguments.value(0).toString(), QStringLiteral("sleep"));
            QCOMPARE(asked[0].arguments.value(3).toString(), QStringLiteral("block"));
        }
    }

    // Played again after a stop: a lock for each time it plays, never two at once.
    void takenAgainOnEachPlay()
    {
        form = std::make_unique<TForm1>(nullptr, &wave);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        desktop = std::make_unique<DesktopServices>(*form);
        for (int round = 0; round < 3; ++round) {
            press();
            QTRY_COMPARE_WITH_TIMEOUT(logindInhibitors().size(), 1, 10000);
            press();
            QTRY_COMPARE_WITH_TIMEOUT(logindInhibitors(), QStringList(), 10000);
        }
        settle();
        QCOMPARE(logindRequests().size(), 3);
    }
};

QTEST_MAIN(TestSleepLock)
#include "tst_sleeplock.moc"
