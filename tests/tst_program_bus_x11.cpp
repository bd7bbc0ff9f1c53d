// The built program on a desktop that lacks what it offers itself to, or has it taken: no session bus,
// no portal or logind, its bus name owned by another. Clicked from outside the process as a user
// clicks it, heard through the test sound server: it starts, plays, ends with 0 and prints nothing.
// Where the services are there, the desktop sees it play.

#include "tests/support/BusTools.h"
#include "tests/support/ProgramWindow.h"
#include "tests/support/QuietLog.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneBytes.h"

#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kName = QStringLiteral("org.mpris.MediaPlayer2.verumina");

// How the desktop around the program is set up.
enum class Desktop {
    NoBuses,            // neither a session bus nor a system bus
    BusesWithoutServices, // a session bus without a portal, a system bus without logind
    NameTaken,          // the player's bus name owned by another client
    Everything,         // a portal stand-in on the session bus, logind's on the system bus
};

} // namespace

Q_DECLARE_METATYPE(Desktop)

class TestProgramBus : public QObject {
    Q_OBJECT

private slots:
    void init() { failOnUnexpectedWarnings(); }
    void initTestCase()
    {
        QVERIFY2(SoundServer::shared().captured() > 0, "the test sound server is not running");
    }

    void startsPlaysAndEndsSilently_data()
    {
        QTest::addColumn<Desktop>("desktop");
        QTest::newRow("no session bus, no system bus") << Desktop::NoBuses;
        QTest::newRow("no portal, no logind") << Desktop::BusesWithoutServices;
        QTest::newRow("bus name taken") << Desktop::NameTaken;
        QTest::newRow("portal and logind") << Desktop::Everything;
    }

    void startsPlaysAndEndsSilently()
    {
        QFETCH(Desktop, desktop);
        SoundServer& sound = SoundServer::shared();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), sound.address());

        PrivateBus sessionBus, systemBus;
        MockService portal, logind;
        QTemporaryDir runtimeDir; // the user's runtime directory, with no bus in it
        QVERIFY(runtimeDir.isValid());
        QDBusConnection session{QString()}, system{QString()};
        if (desktop == Desktop::NoBuses) {
            env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
            env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                       QStringLiteral("unix:path=%1/no-system-bus").arg(runtimeDir.path()));
        } else {
            QVERIFY(sessionBus.start());
            QVERIFY(systemBus.start());
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus.address());
            env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus.address());
            session = QDBusConnection::connectToBus(sessionBus.address(), QStringLiteral("session"));
            system = QDBusConnection::connectToBus(systemBus.address(), QStringLiteral("system"));
            QVERIFY(session.isConnected() && system.isConnected());
        }
        const auto disconnect = qScopeGuard([] {
            QDBusConnection::disconnectFromBus(QStringLiteral("session"));
            QDBusConnection::disconnectFromBus(QStringLiteral("system"));
        });
        if (desktop == Desktop::NameTaken)
            QCOMPARE(session.interface()->registerService(kName).value(), QDBusConnectionInterface::ServiceRegistered);
        if (desktop == Desktop::Everything) {
            // The stand-ins reach their buses through the environment, as the program does.
            qputenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.address().toUtf8());
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.address().toUtf8());
            QVERIFY2(portal.start(QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("session"),
                                  QStringLiteral(VERUMINA_TESTS_DIR "/support/inhibit_portal.py"), session),
                     qPrintable(portal.log()));
            QVERIFY2(logind.start(QStringLiteral("org.freedesktop.login1"), QStringLiteral("system"),
                                  QStringLiteral("logind"), system),
                     qPrintable(logind.log()));
        }

        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VERUMINA_BINARY), {});
        const auto end = qScopeGuard([&program] {
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished(5000);
            }
        });
        ProgramWindow window;
        QVERIFY2(window.find(pid_t(program.processId()), 20000), qPrintable(window.geometry));
        window.chooseRadio(1);
        const qint64 pressedAt = sound.captured();
        window.pressPlayStop();
        QVERIFY(sound.waitForSound(pressedAt, 16000, 10000));
        const QByteArray heard = sound.capture(*sound.waitForSound(pressedAt, 16000, 1000), 16000);
        QCOMPARE(heard, toneBytes(FrequencyChoice::MidAlpha));

        if (desktop != Desktop::NoBuses) {
            // The player is there under the name it could have.
            const QString name = desktop == Desktop::NameTaken
                                     ? kName + QStringLiteral(".instance") + QString::number(program.processId())
                                     : kName;
            QTRY_VERIFY_WITH_TIMEOUT(nameHasOwner(session, name), 10000);
            QProcessEnvironment clientEnv = QProcessEnvironment::systemEnvironment();
            clientEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus.address());
            const ToolRun status = runClient(QStringLiteral("playerctl"),
                                             {QStringLiteral("--player=") + name.mid(kName.size() - 8),
                                              QStringLiteral("status")},
                                             clientEnv);
            QCOMPARE(status.out, QStringLiteral("Playing"));
        }
        if (desktop == Desktop::Everything) {
            // The portal was asked for the lock (suspend only) when it began to play, and logind not.
            QTRY_VERIFY_WITH_TIMEOUT(portal.log().contains(QLatin1String("Inhibit \"\" 4 ")), 10000);
            QVERIFY(!portal.log().contains(QLatin1String(" Close")));
            QVERIFY(!logind.log().contains(QLatin1String("Inhibit ")));
        }

        window.closeByKey();
        QVERIFY(program.waitForFinished(15000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(program.readAllStandardError()), QString());
        QCOMPARE(QString::fromUtf8(program.readAllStandardOutput()), QString());
        if (desktop == Desktop::Everything) // given back when the window closed
            QTRY_VERIFY_WITH_TIMEOUT(portal.log().contains(QLatin1String(" Close")), 10000);
    }

    // The desktop's media controls on the built program: Raise brings back the minimised window on
    // an X11 window manager, Play plays the chosen tone, Quit ends the program with 0.
    void raisePlayAndQuitFromTheBus()
    {
        SoundServer& sound = SoundServer::shared();
        PrivateBus sessionBus;
        QVERIFY(sessionBus.start());
        QDBusConnection session = QDBusConnection::connectToBus(sessionBus.address(), QStringLiteral("session"));
        const auto disconnect = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("session")); });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), sound.address());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus.address());
        QTemporaryDir runtimeDir;
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                   QStringLiteral("unix:path=%1/no-system-bus").arg(runtimeDir.path()));
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VERUMINA_BINARY), {});
        const auto end = qScopeGuard([&program] {
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished(5000);
            }
        });
        ProgramWindow window;
        QVERIFY2(window.find(pid_t(program.processId()), 20000), qPrintable(window.geometry));
        QTRY_VERIFY_WITH_TIMEOUT(nameHasOwner(session, kName), 10000);
        const auto request = [&session](const QString& interface, const QString& method) {
            return callAndWait(session, QDBusMessage::createMethodCall(kName, QStringLiteral("/org/mpris/MediaPlayer2"),
                                                                       interface, method))
                .type();
        };

        xdotool({QStringLiteral("windowminimize"), QStringLiteral("--sync"), window.id});
        QVERIFY(!onScreen(window.id).client.isValid());
        QCOMPARE(request(QStringLiteral("org.mpris.MediaPlayer2"), QStringLiteral("Raise")), QDBusMessage::ReplyMessage);
        QTRY_VERIFY_WITH_TIMEOUT(onScreen(window.id).client.isValid(), 10000);

        const qint64 from = sound.captured();
        QCOMPARE(request(QStringLiteral("org.mpris.MediaPlayer2.Player"), QStringLiteral("Play")),
                 QDBusMessage::ReplyMessage);
        const std::optional<qint64> onset = sound.waitForSound(from, 16000, 10000);
        QVERIFY(onset);
        QCOMPARE(sound.capture(*onset, 16000), toneBytes(FrequencyChoice::Alpha3)); // the tone chosen at start

        // Nonsense from a client is refused, and the program plays on without a word (read at its end).
        const QString player = QStringLiteral("org.mpris.MediaPlayer2.Player");
        const auto v = [](const QVariant& value) { return QVariant::fromValue(QDBusVariant(value)); };
        const QList<std::pair<QString, QVariantList>> nonsense{
            {QStringLiteral("Set"), {player, QStringLiteral("Volume"), v(QStringLiteral("loud"))}},
            {QStringLiteral("Set"), {player, QStringLiteral("PlaybackStatus"), v(1)}},
            {QStringLiteral("Get"), {QStringLiteral("org.example.Nothing"), QString(100000, QLatin1Char('x'))}},
            {QStringLiteral("Get"), {player}},
        };
        for (const auto& [method, arguments] : nonsense) {
            QDBusMessage call = QDBusMessage::createMethodCall(kName, QStringLiteral("/org/mpris/MediaPlayer2"),
                                                               QStringLiteral("org.freedesktop.DBus.Properties"),
                                                               method);
            call.setArguments(arguments);
            QCOMPARE(callAndWait(session, call).type(), QDBusMessage::ErrorMessage);
        }
        QCOMPARE(program.state(), QProcess::Running);
        QProcessEnvironment clientEnv = QProcessEnvironment::systemEnvironment();
        clientEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus.address());
        const QStringList statusQuery{QStringLiteral("--player=verumina"), QStringLiteral("status")};
        QCOMPARE(runClient(QStringLiteral("playerctl"), statusQuery, clientEnv).out, QStringLiteral("Playing"));

        QCOMPARE(request(QStringLiteral("org.mpris.MediaPlayer2"), QStringLiteral("Quit")), QDBusMessage::ReplyMessage);
        QVERIFY(program.waitForFinished(15000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(program.readAllStandardError()), QString());
        QCOMPARE(QString::fromUtf8(program.readAllStandardOutput()), QString());
    }
};

QTEST_GUILESS_MAIN(TestProgramBus)
#include "tst_program_bus_x11.moc"
