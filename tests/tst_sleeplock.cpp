// The sleep lock against the services as they are documented: the desktop portal's Inhibit on the
// session bus (with-session-bus.sh; a python3-dbusmock stand-in, tests/support/inhibit_portal.py, that
// answers as the portal does with each kind of backend) and logind's Inhibit on a system bus of the
// test's own (python3-dbusmock's logind). The program's windows are built here; what the services were
// asked, and what they hold, is read back from them.

#include "app/DesktopServices.h"
#include "app/Forms.h"
#include "tests/support/BusTools.h"
#include "tests/support/QuietLog.h"
#include "tests/support/RecordingWaveOut.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTest>

#include <memory>

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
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

// The array a reply carries, an element a line as `read` writes it; where no reply came, a line that
// says so.
template <typename Read> QStringList readArray(const QDBusMessage& reply, Read read)
{
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {QStringLiteral("no answer: ") + reply.errorMessage()};
    QStringList found;
    const auto list = qvariant_cast<QDBusArgument>(reply.arguments().value(0));
    list.beginArray();
    while (!list.atEnd())
        found << read(list);
    list.endArray();
    return found;
}

// How long the program waits for the portal's reply to Inhibit (desktop/SleepLock.cpp), with a margin.
constexpr int kPortalAnswerMs = 2000 + 500;

// The portal's answers (inhibit_portal.py) after which it holds the lock itself; logind holds it after
// every other, and where there is no portal.
bool portalHolds(const QString& answer)
{
    return answer == QLatin1String("grant") || answer == QLatin1String("grant silently");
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

    // A call to the portal stand-in's own interface.
    QDBusMessage standIn(const QString& method)
    {
        const QString interface = QStringLiteral("org.verumina.test.PortalStandIn");
        const QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath, interface, method);
        return callAndWait(session(), call);
    }

    // The portal's inhibitions in force, as "reason/flags".
    QStringList portalInhibitions()
    {
        return readArray(standIn(QStringLiteral("Inhibitions")), [](const QDBusArgument& list) {
            QString reason;
            uint flags = 0;
            list.beginStructure();
            list >> reason >> flags;
            list.endStructure();
            return reason + QLatin1Char('/') + QString::number(flags);
        });
    }

    // The portal's request objects still open, granted or not.
    QStringList portalRequestsOpen()
    {
        return readArray(standIn(QStringLiteral("Requests")), [](const QDBusArgument& list) {
            QDBusObjectPath path;
            list >> path;
            return path.path();
        });
    }

    // logind's inhibitors in force (ListInhibitors), as "what/who/why/mode".
    QStringList logindInhibitors()
    {
        const QDBusMessage reply = callAndWait(
            system(), QDBusMessage::createMethodCall(kLogind, QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("ListInhibitors")));
        return readArray(reply, [](const QDBusArgument& list) {
            QString what, who, why, mode;
            uint uid = 0, pid = 0;
            list.beginStructure();
            list >> what >> who >> why >> mode >> uid >> pid;
            list.endStructure();
            return QStringList{what, who, why, mode}.join(QLatin1Char('/'));
        });
    }

    // Every lock the program ever asked for, from either service.
    QList<Call> portalRequests()
    {
        if (!portal)
            return {};
        return loggedCalls(session(), kPortal, kPortalPath, QStringLiteral("Inhibit"));
    }
    QList<Call> logindRequests()
    {
        return loggedCalls(system(), kLogind, QStringLiteral("/org/freedesktop/login1"), QStringLiteral("Inhibit"));
    }

    void press() { QTest::mouseClick(form->Button1, Qt::LeftButton); }

    // The portal stand-in, answering as `answer` says (none where empty).
    bool startPortal(const QString& answer)
    {
        if (answer.isEmpty())
            return true;
        portal = std::make_unique<MockService>();
        const bool started =
            portal->start(kPortal, QStringLiteral("session"),
                          QStringLiteral(VERUMINA_TESTS_DIR "/support/inhibit_portal.py"), session(),
                          QStringLiteral("{\"answer\": \"%1\"}").arg(answer));
        if (!started)
            qWarning("%s", qPrintable(portal->log()));
        return started;
    }

    bool showWindow()
    {
        form = std::make_unique<TForm1>(nullptr, &wave);
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            return false;
        desktop = std::make_unique<DesktopServices>(*form);
        return true;
    }

    // The lock is held by the portal alone, or by logind alone, as a sleep inhibitor in block mode.
    bool heldByPortal()
    {
        const QStringList inhibitions = portalInhibitions();
        return inhibitions.size() == 1 && inhibitions[0].endsWith(QLatin1String("/4")) &&
               !inhibitions[0].startsWith(QLatin1Char('/')) && logindInhibitors().isEmpty();
    }
    bool heldByLogind()
    {
        const QStringList inhibitors = logindInhibitors();
        return inhibitors.size() == 1 && inhibitors[0].startsWith(QStringLiteral("sleep/ヴェルミナ/")) &&
               inhibitors[0].endsWith(QLatin1String("/block")) &&
               (!portal || (portalInhibitions().isEmpty() && portalRequestsOpen().isEmpty()));
    }
    QString holders()
    {
        return QStringLiteral("portal: [%1], its requests: [%2], logind: [%3]")
            .arg(portal ? portalInhibitions().join(QLatin1String(", ")) : QString(),
                 portal ? portalRequestsOpen().join(QLatin1String(", ")) : QString(),
                 logindInhibitors().join(QLatin1String(", ")));
    }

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
        logind.thaw(); // where a test that froze it failed before it thawed it
        desktop.reset();
        form.reset();
        Form2 = nullptr;
        Form3 = nullptr;
        portal.reset();
        wave = RecordingWaveOut{};
    }

    void heldWhilePlaying_data()
    {
        QTest::addColumn<QString>("portalAnswer"); // inhibit_portal.py's; no portal where empty
        QTest::addColumn<QString>("end");           // how playing ends
        const QStringList allEnds{"stop", "quit", "close", "stop before the answer", "end of the program"};
        const QList<std::pair<const char*, QStringList>> rows{
            {"", allEnds},
            {"grant", allEnds},
            {"refuse", allEnds},
            {"grant silently", {"stop", "stop before the answer"}},
            {"refuse later", {"stop", "end of the program"}},
            {"no Inhibit", {"stop", "stop before the answer"}},
            {"never answer", {"stop", "end of the program"}},
        };
        for (const auto& [answer, ends] : rows)
            for (const QString& end : ends)
                QTest::addRow("%s, %s", *answer ? answer : "no portal", qPrintable(end))
                    << QString::fromLatin1(answer) << end;
    }

    void heldWhilePlaying()
    {
        QFETCH(QString, portalAnswer);
        QFETCH(QString, end);
        QVERIFY(startPortal(portalAnswer));
        const bool byPortal = portalHolds(portalAnswer);
        const bool portalLogsCalls = portal && portalAnswer != QLatin1String("no Inhibit");
        QVERIFY(showWindow());

        // Stopped, a tone chosen: nothing is asked for.
        QTest::mouseClick(form->RadioButton3, Qt::LeftButton);
        settle();
        QVERIFY(!desktop->sleepLock().held());
        QCOMPARE(portalRequests().size(), 0);
        QCOMPARE(logindRequests().size(), 0);

        const bool stoppedEarly = end == QLatin1String("stop before the answer");
        if (stoppedEarly) {
            // Stopped while the service asked first has the request and has not answered: what it
            // grants once it answers is given back, and nothing else is asked for.
            MockService& service = portal ? *portal : logind;
            service.freeze();
            press();
            // The call is on its way to the portal, or the bus has said there is none and logind has
            // been asked.
            callAndWait(session(), busDaemonCall(QStringLiteral("GetId")));
            QCoreApplication::processEvents();
            press();
            QVERIFY(!desktop->sleepLock().held());
            service.thaw();
            if (!portal)
                QTRY_COMPARE_WITH_TIMEOUT(logindRequests().size(), 1, 10000);
            else if (portalLogsCalls)
                QTRY_COMPARE_WITH_TIMEOUT(portalRequests().size(), 1, 10000);
            else
                settle(); // the portal has answered the call it has no method for
        } else {
            press();
            QVERIFY(desktop->sleepLock().held());
            if (byPortal)
                QTRY_VERIFY2_WITH_TIMEOUT(heldByPortal(), qPrintable(holders()), 10000);
            else
                QTRY_VERIFY2_WITH_TIMEOUT(heldByLogind(), qPrintable(holders()), 10000);
            if (portalAnswer == QLatin1String("grant silently")) {
                // A portal that says nothing more after its reply has granted the lock: it is still its
                // own once the program's one time limit (for the reply) has long passed.
                QTest::qWait(kPortalAnswerMs);
                QVERIFY2(heldByPortal(), qPrintable(holders()));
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
        // Given back, every request closed, and nothing taken anew.
        QTRY_COMPARE_WITH_TIMEOUT(portal ? portalInhibitions() : QStringList(), QStringList(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(portal ? portalRequestsOpen() : QStringList(), QStringList(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(logindInhibitors(), QStringList(), 10000);
        settle();
        const QList<Call> portalAsked = portalRequests();
        QCOMPARE(portalAsked.size(), portalLogsCalls ? 1 : 0);
        if (!portalAsked.isEmpty())
            QCOMPARE(portalAsked[0].arguments.value(1).toUInt(), 4u); // suspend, and nothing else
        // logind is asked where the portal did not grant it, unless playing had stopped before the
        // portal's answer.
        const QList<Call> logindAsked = logindRequests();
        QCOMPARE(logindAsked.size(), !byPortal && !(portal && stoppedEarly) ? 1 : 0);
        if (!logindAsked.isEmpty()) {
            QCOMPARE(logindAsked[0].arguments.value(0).toString(), QStringLiteral("sleep"));
            QCOMPARE(logindAsked[0].arguments.value(3).toString(), QStringLiteral("block"));
        }
    }

    // A portal or logind that leaves the bus while the program plays, and comes back (an upgrade, a
    // crash, a new session): the lock is held again within a second, by one of them alone.
    void heldAgainAfterARestart_data()
    {
        QTest::addColumn<QString>("portalAnswer");
        QTest::addColumn<bool>("restartPortal"); // or logind
        QTest::newRow("portal that grants, restarted") << "grant" << true;
        QTest::newRow("portal that refuses, restarted") << "refuse" << true;
        QTest::newRow("no portal, logind restarted") << "" << false;
        QTest::newRow("portal that refuses, logind restarted") << "refuse" << false;
    }

    void heldAgainAfterARestart()
    {
        QFETCH(QString, portalAnswer);
        QFETCH(bool, restartPortal);
        QVERIFY(startPortal(portalAnswer));
        const bool byPortal = portalHolds(portalAnswer);
        QVERIFY(showWindow());
        press();
        if (byPortal)
            QTRY_VERIFY2_WITH_TIMEOUT(heldByPortal(), qPrintable(holders()), 10000);
        else
            QTRY_VERIFY2_WITH_TIMEOUT(heldByLogind(), qPrintable(holders()), 10000);

        MockService& service = restartPortal ? *portal : logind;
        QVERIFY2(service.restart(), qPrintable(service.log()));
        // Back on the bus: the program has been told, or is about to be, as it is told by the bus.
        if (byPortal)
            QTRY_VERIFY2_WITH_TIMEOUT(heldByPortal(), qPrintable(holders()), 1000);
        else
            QTRY_VERIFY2_WITH_TIMEOUT(heldByLogind(), qPrintable(holders()), 1000);
        QVERIFY(desktop->sleepLock().held());

        press();
        QTRY_COMPARE_WITH_TIMEOUT(portal ? portalInhibitions() : QStringList(), QStringList(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(logindInhibitors(), QStringList(), 10000);
        settle();
        // A portal that came back was asked again; one that refused and stayed was not.
        if (portal)
            QCOMPARE(portalRequests().size(), 1);
        // logind was asked while a portal was away, and again once one that refuses was back; a restarted
        // logind has logged only the request made after its restart.
        QCOMPARE(logindRequests().size(), restartPortal && !byPortal ? 2 : 1);
    }

    // A portal that comes on the bus only after playing has begun (a session that starts its portal
    // late): the program has been told there is none and has asked logind, whose lock it holds or
    // whose answer is still on its way. The portal is asked then, logind's lock given back first, and
    // taken again where the portal does not grant it.
    void portalThatComesLate_data()
    {
        QTest::addColumn<QString>("portalAnswer");
        QTest::addColumn<bool>("logindAnswering"); // logind's answer is still on its way when it comes
        for (const char* answer : {"grant", "refuse", "never answer"}) {
            QTest::addRow("%s, logind holding", answer) << QString::fromLatin1(answer) << false;
            QTest::addRow("%s, logind answering", answer) << QString::fromLatin1(answer) << true;
        }
    }

    void portalThatComesLate()
    {
        QFETCH(QString, portalAnswer);
        QFETCH(bool, logindAnswering);
        const bool byPortal = portalHolds(portalAnswer);
        QVERIFY(showWindow());
        if (logindAnswering)
            logind.freeze();
        press();
        if (logindAnswering)
            settle(); // the bus has said there is no portal, and logind has been asked
        else
            QTRY_VERIFY2_WITH_TIMEOUT(heldByLogind(), qPrintable(holders()), 10000);
        // On the bus, and the program told so, before logind answers.
        QVERIFY(startPortal(portalAnswer));
        settle();
        if (logindAnswering)
            logind.thaw();
        // logind was asked once before the portal came; its lock (or its answer, once it came) was given
        // back for the portal, and asked for once more where the portal did not grant it.
        const int logindAsked = byPortal ? 1 : 2;
        if (byPortal)
            QTRY_VERIFY2_WITH_TIMEOUT(heldByPortal(), qPrintable(holders()), 10000);
        else
            QTRY_VERIFY2_WITH_TIMEOUT(heldByLogind() && logindRequests().size() == logindAsked,
                                      qPrintable(holders()), 10000);
        QCOMPARE(portalRequests().size(), 1);
        QCOMPARE(logindRequests().size(), logindAsked);

        press();
        QTRY_COMPARE_WITH_TIMEOUT(portalInhibitions(), QStringList(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(portalRequestsOpen(), QStringList(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(logindInhibitors(), QStringList(), 10000);
        settle();
        QCOMPARE(portalRequests().size(), 1);
        QCOMPARE(logindRequests().size(), logindAsked);
    }

    // Anyone on the session bus may send a Response on the program's request: only the portal's own is
    // heard, so another program's refusal does not move the lock.
    void responseFromAnotherIgnored()
    {
        QVERIFY(startPortal(QStringLiteral("grant silently")));
        QVERIFY(showWindow());
        press();
        QTRY_VERIFY2_WITH_TIMEOUT(heldByPortal(), qPrintable(holders()), 10000);
        const QStringList requests = portalRequestsOpen();
        QCOMPARE(requests.size(), 1);

        QDBusConnection stranger =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stranger"));
        QDBusMessage refusal = QDBusMessage::createSignal(
            requests[0], QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        refusal << uint(2) << QVariantMap();
        QVERIFY(stranger.send(refusal));
        // The bus has passed the signal on once it answers the stranger's next call, and the program
        // has handled it once the bus answers the program's own.
        QCOMPARE(callAndWait(stranger, busDaemonCall(QStringLiteral("GetId"))).type(),
                 QDBusMessage::ReplyMessage);
        QDBusConnection::disconnectFromBus(QStringLiteral("stranger"));
        settle();
        QVERIFY2(heldByPortal(), qPrintable(holders()));
        QCOMPARE(logindRequests().size(), 0);

        press();
        QTRY_COMPARE_WITH_TIMEOUT(portalRequestsOpen(), QStringList(), 10000);
    }

    // The stand-in closes the requests of a caller that leaves the bus, as the real portal does.
    void portalDropsTheRequestsOfACallerThatLeaves()
    {
        QVERIFY(startPortal(QStringLiteral("grant")));
        QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath,
                                                           QStringLiteral("org.freedesktop.portal.Inhibit"),
                                                           QStringLiteral("Inhibit"));
        call << QString() << uint(4) << QVariantMap{{QStringLiteral("reason"), QStringLiteral("caller")}};
        const QDBusMessage reply = callAndWait(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("caller")), call);
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(portalInhibitions(), QStringList{QStringLiteral("caller/4")});
        QCOMPARE(portalRequestsOpen().size(), 1);
        // The connection closes with its name, no QDBusConnection holding it any longer.
        QDBusConnection::disconnectFromBus(QStringLiteral("caller"));
        QTRY_COMPARE_WITH_TIMEOUT(portalInhibitions(), QStringList(), 10000);
        QCOMPARE(portalRequestsOpen(), QStringList());
    }

    // Played again after a stop: a lock for each time it plays, never two at once.
    void takenAgainOnEachPlay()
    {
        QVERIFY(showWindow());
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
