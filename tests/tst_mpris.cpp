// The main window as the desktop's media controls see it: the program's windows built here, their
// player on a session bus of the test's own (with-session-bus.sh), and a real MPRIS client, playerctl,
// run beside them. What a request does is read back from the window, from playerctl, from the signals
// on the bus and, in one case, from the sound server's sink.

#include "app/DesktopServices.h"
#include "app/Forms.h"
#include "tests/support/BusTools.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/QuietLog.h"
#include "tests/support/RecordingWaveOut.h"
#include "tests/support/SoundServer.h"
#include "tests/support/ToneBytes.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFileInfo>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTest>

#include <cmath>
#include <limits>
#include <memory>

namespace {

const QString kPlay = QStringLiteral("再生");
const QString kStop = QStringLiteral("停止");
const QString kPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kRootInterface = QStringLiteral("org.mpris.MediaPlayer2");
const QString kName = QStringLiteral("org.mpris.MediaPlayer2.verumina");

QRadioButton* tone(TForm1& form, int number)
{
    QRadioButton* const tones[] = {form.RadioButton1, form.RadioButton2, form.RadioButton3};
    return tones[number - 1];
}

int checkedTone(TForm1& form)
{
    for (int number = 1; number <= 3; ++number)
        if (tone(form, number)->isChecked())
            return number;
    return 0;
}

// A property as the bus hands it over: a dictionary comes as a D-Bus argument still to be read.
QVariant plain(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        return plain(qvariant_cast<QDBusVariant>(value).variant());
    if (value.userType() == QMetaType::QVariantMap) {
        QVariantMap map = value.toMap();
        for (auto& v : map)
            v = plain(v);
        return map;
    }
    if (value.userType() == qMetaTypeId<QDBusArgument>()) {
        const auto argument = qvariant_cast<QDBusArgument>(value);
        if (argument.currentSignature() == QLatin1String("a{sv}")) {
            QVariantMap map;
            argument >> map;
            for (auto& v : map)
                v = plain(v);
            return map;
        }
    }
    return value;
}

// Waits, with the event loop running (the window's timer plays the tones), until the sink has
// received a non-silent byte past `from` and `length - 1` bytes after it; returns where it began.
std::optional<qint64> soundAfter(const SoundServer& sound, qint64 from, qint64 length, int timeoutMs = 10000)
{
    std::optional<qint64> start;
    qint64 scanned = from;
    const auto heard = [&] {
        if (!start) {
            const QByteArray chunk = sound.capture(scanned, sound.captured() - scanned);
            for (qsizetype i = 0; i < chunk.size() && !start; ++i)
                if (quint8(chunk[i]) != 0x80)
                    start = scanned + i;
            scanned += chunk.size();
        }
        return start && sound.captured() >= *start + length;
    };
    return QTest::qWaitFor(heard, timeoutMs) ? start : std::nullopt;
}

} // namespace

class TestMpris : public QObject {
    Q_OBJECT

    RecordingWaveOut wave;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<DesktopServices> desktop;
    // A connection of its own, as another program on the desktop has: it sees the player's signals as
    // every client does.
    QDBusConnection observer = QDBusConnection(QString());
    // Each PropertiesChanged of the player's interface: the properties it names, with their values.
    QList<QVariantMap> changes;

    // The program's main window and what the desktop sees of it, once the player has its name.
    bool start(WaveOutDevice* device)
    {
        form = std::make_unique<TForm1>(nullptr, device);
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            return false;
        desktop = std::make_unique<DesktopServices>(*form);
        if (!QTest::qWaitFor([this] { return !desktop->player().busName().isEmpty(); }, 10000))
            return false;
        // What the player announced while it started is no part of a test.
        settle();
        changes.clear();
        return true;
    }

    ToolRun playerctl(const QStringList& arguments)
    {
        return runClient(QStringLiteral("playerctl"), QStringList{QStringLiteral("--player=verumina")} + arguments);
    }
    QString status() { return playerctl({QStringLiteral("status")}).out; }
    QString title() { return playerctl({QStringLiteral("metadata"), QStringLiteral("xesam:title")}).out; }

    QDBusMessage method(const QString& interface, const QString& name, const QVariantList& arguments = {})
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kName, kPath, interface, name);
        call.setArguments(arguments);
        return callAndWait(observer, call);
    }

    QVariantMap allProperties(const QString& interface)
    {
        const QDBusMessage reply =
            method(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"), {interface});
        return plain(reply.arguments().value(0)).toMap();
    }

    // Everything the player sent before now has reached the observer: the player answers in order.
    void settle() { allProperties(kPlayerInterface); }

public slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&)
    {
        if (interface == kPlayerInterface)
            changes.append(plain(changed).toMap());
    }

private slots:
    void initTestCase()
    {
        expectPlatformLimits();
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "run me in with-session-bus.sh");
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("playerctl")).isEmpty(), "playerctl is not installed");
        observer = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("observer"));
        QVERIFY(observer.isConnected());
        QVERIFY(observer.connect(QString(), kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                 QStringLiteral("PropertiesChanged"), this,
                                 SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
    }
    void init() { failOnUnexpectedWarnings(); }
    void cleanup()
    {
        desktop.reset();
        form.reset();
        Form2 = nullptr;
        Form3 = nullptr;
        wave = RecordingWaveOut{};
        changes.clear();
    }

    void playerctlFindsThePlayer()
    {
        QVERIFY(start(&wave));
        QCOMPARE(desktop->player().busName(), kName);
        const ToolRun players = runClient(QStringLiteral("playerctl"), {QStringLiteral("--list-all")});
        QCOMPARE(players.code, 0);
        QVERIFY2(players.out.split(QLatin1Char('\n')).contains(QStringLiteral("verumina")), qPrintable(players.out));
        QCOMPARE(status(), QStringLiteral("Stopped"));
        QCOMPARE(title(), form->RadioButton2->text());
        const QVariantMap metadata = allProperties(kPlayerInterface).value(QStringLiteral("Metadata")).toMap();
        QCOMPARE(qvariant_cast<QDBusObjectPath>(metadata.value(QStringLiteral("mpris:trackid"))).path(),
                 QStringLiteral("/org/verumina/verumina/track/2"));
    }

    void whatTheDesktopIsTold()
    {
        QVERIFY(start(&wave));
        const QVariantMap root = allProperties(kRootInterface);
        QCOMPARE(root.value(QStringLiteral("Identity")).toString(), QStringLiteral("ヴェルミナ"));
        // The desktop file that the package installs, by its name without ".desktop".
        const QString entry = root.value(QStringLiteral("DesktopEntry")).toString();
        QVERIFY2(QFileInfo::exists(QStringLiteral(VERUMINA_RESOURCES_DIR "/") + entry + QStringLiteral(".desktop")),
                 qPrintable(entry));
        QCOMPARE(root.value(QStringLiteral("CanQuit")), QVariant(true));
        QCOMPARE(root.value(QStringLiteral("CanRaise")), QVariant(true));
        QCOMPARE(root.value(QStringLiteral("HasTrackList")), QVariant(false));
        QCOMPARE(root.value(QStringLiteral("SupportedUriSchemes")).toStringList(), QStringList());
        QCOMPARE(root.value(QStringLiteral("SupportedMimeTypes")).toStringList(), QStringList());

        const QVariantMap player = allProperties(kPlayerInterface);
        for (const char* name : {"CanPlay", "CanPause", "CanControl", "CanGoNext", "CanGoPrevious"})
            QVERIFY2(player.value(QLatin1String(name)) == QVariant(true), name);
        QCOMPARE(player.value(QStringLiteral("CanSeek")), QVariant(false));
        for (const char* name : {"Rate", "MinimumRate", "MaximumRate", "Volume"})
            QVERIFY2(player.value(QLatin1String(name)) == QVariant(1.0), name);
        QCOMPARE(player.value(QStringLiteral("Position")), QVariant(qlonglong(0)));
        QCOMPARE(player.value(QStringLiteral("PlaybackStatus")).toString(), QStringLiteral("Stopped"));

        // What the object says of itself matches what it answers.
        const QDBusMessage xml =
            method(QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
        const QString introspection = xml.arguments().value(0).toString();
        for (const QString& part :
             {QStringLiteral("<interface name=\"org.mpris.MediaPlayer2\">"),
              QStringLiteral("<interface name=\"org.mpris.MediaPlayer2.Player\">"),
              QStringLiteral("<property name=\"Metadata\" type=\"a{sv}\" access=\"read\">"),
              QStringLiteral("<method name=\"PlayPause\"/>")})
            QVERIFY2(introspection.contains(part), qPrintable(part + QLatin1Char('\n') + introspection));
        // A tone has no position: seeking and opening are accepted and change nothing.
        QCOMPARE(method(kPlayerInterface, QStringLiteral("Seek"), {qlonglong(1000000)}).type(),
                 QDBusMessage::ReplyMessage);
        QCOMPARE(method(kPlayerInterface, QStringLiteral("OpenUri"), {QStringLiteral("file:///tmp/x.wav")}).type(),
                 QDBusMessage::ReplyMessage);
        settle();
        QCOMPARE(changes, QList<QVariantMap>());
        QCOMPARE(form->Button1->text(), kPlay);
    }

    void requests_data()
    {
        QTest::addColumn<QString>("command"); // playerctl's
        QTest::addColumn<int>("fromTone");
        QTest::addColumn<bool>("fromPlaying");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("toTone");
        QTest::addColumn<QStringList>("announced");
        const QStringList none, status{QStringLiteral("PlaybackStatus")}, metadata{QStringLiteral("Metadata")};
        const QString playing = QStringLiteral("Playing"), stopped = QStringLiteral("Stopped");
        QTest::newRow("Play, stopped") << "play" << 2 << false << playing << 2 << status;
        QTest::newRow("Play, playing") << "play" << 2 << true << playing << 2 << none;
        QTest::newRow("Pause, stopped") << "pause" << 2 << false << stopped << 2 << none;
        QTest::newRow("Pause, playing") << "pause" << 2 << true << stopped << 2 << status;
        QTest::newRow("PlayPause, stopped") << "play-pause" << 2 << false << playing << 2 << status;
        QTest::newRow("PlayPause, playing") << "play-pause" << 2 << true << stopped << 2 << status;
        QTest::newRow("Stop, stopped") << "stop" << 2 << false << stopped << 2 << none;
        QTest::newRow("Stop, playing") << "stop" << 2 << true << stopped << 2 << status;
        QTest::newRow("Next, stopped") << "next" << 2 << false << stopped << 3 << metadata;
        QTest::newRow("Next, playing") << "next" << 2 << true << playing << 3 << metadata;
        QTest::newRow("Next from the last, playing") << "next" << 3 << true << playing << 1 << metadata;
        QTest::newRow("Previous, stopped") << "previous" << 2 << false << stopped << 1 << metadata;
        QTest::newRow("Previous, playing") << "previous" << 2 << true << playing << 1 << metadata;
        QTest::newRow("Previous from the first, stopped") << "previous" << 1 << false << stopped << 3 << metadata;
    }

    void requests()
    {
        QFETCH(QString, command);
        QFETCH(int, fromTone);
        QFETCH(bool, fromPlaying);
        QFETCH(QString, status);
        QFETCH(int, toTone);
        QFETCH(QStringList, announced);
        QVERIFY(start(&wave));
        QTest::mouseClick(tone(*form, fromTone), Qt::LeftButton);
        if (fromPlaying)
            QTest::mouseClick(form->Button1, Qt::LeftButton);
        // What the window shows is what the desktop is told.
        QCOMPARE(this->status(), fromPlaying ? QStringLiteral("Playing") : QStringLiteral("Stopped"));
        QCOMPARE(title(), tone(*form, fromTone)->text());
        settle();
        changes.clear();

        const ToolRun run = playerctl({command});
        QVERIFY2(run.code == 0, qPrintable(run.err));
        settle();

        const bool playing = status == QLatin1String("Playing");
        QCOMPARE(form->Button1->text(), playing ? kStop : kPlay);
        QCOMPARE(form->Timer1->Enabled(), playing);
        QCOMPARE(checkedTone(*form), toTone);
        QCOMPARE(this->status(), status);
        QCOMPARE(title(), tone(*form, toTone)->text());

        QStringList names;
        for (const QVariantMap& change : std::as_const(changes))
            names += change.keys();
        QCOMPARE(names, announced);
        if (announced.contains(QStringLiteral("PlaybackStatus")))
            QCOMPARE(changes.constFirst().value(QStringLiteral("PlaybackStatus")).toString(), status);
        if (announced.contains(QStringLiteral("Metadata"))) {
            const QVariantMap metadata = changes.constFirst().value(QStringLiteral("Metadata")).toMap();
            QCOMPARE(metadata.value(QStringLiteral("xesam:title")).toString(), tone(*form, toTone)->text());
            QCOMPARE(qvariant_cast<QDBusObjectPath>(metadata.value(QStringLiteral("mpris:trackid"))).path(),
                     QStringLiteral("/org/verumina/verumina/track/%1").arg(toTone));
        }
    }

    // What a client may send that the player cannot do, or that is no request at all, while it plays:
    // each is answered with the error D-Bus or MPRIS names for it, or done as MPRIS says; the value in
    // force is announced where a client asked for another; the program prints nothing and plays as its
    // window says; and playerctl is still in control afterwards.
    void badRequests_data()
    {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<QString>("error"); // none: answered with success
        QTest::addColumn<bool>("playing");  // afterwards
        QTest::addColumn<QList<QVariantMap>>("announced");

        const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
        const QString unknown = QStringLiteral("org.example.Nothing");
        const QString invalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
        const QString readOnly = QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly");
        const QString unknownInterface = QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface");
        const QString unknownProperty = QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty");
        const QString unknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
        const QString get = QStringLiteral("Get"), set = QStringLiteral("Set");
        const auto v = [](const QVariant& value) { return QVariant::fromValue(QDBusVariant(value)); };
        const QString player = kPlayerInterface, root = kRootInterface;
        const QString rate = QStringLiteral("Rate"), volume = QStringLiteral("Volume");
        const QString huge = QString(1000000, QLatin1Char('x'));
        const QList<QVariantMap> none;
        const QList<QVariantMap> rateInForce{{{rate, 1.0}}}, volumeInForce{{{volume, 1.0}}};
        const QList<QVariantMap> paused{{{QStringLiteral("PlaybackStatus"), QStringLiteral("Stopped")}},
                                        {{rate, 1.0}}};
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double infinity = std::numeric_limits<double>::infinity();

        // Values of the wrong type, and properties that cannot be set.
        QTest::newRow("Volume as a string")
            << properties << set << QVariantList{player, volume, v("loud")} << invalidArgs << true << none;
        QTest::newRow("Rate as a string")
            << properties << set << QVariantList{player, rate, v("fast")} << invalidArgs << true << none;
        QTest::newRow("Volume as an integer")
            << properties << set << QVariantList{player, volume, v(1)} << invalidArgs << true << none;
        QTest::newRow("Volume as a list")
            << properties << set << QVariantList{player, volume, v(QStringList{"1.0"})} << invalidArgs << true
            << none;
        QTest::newRow("Rate in a variant in a variant")
            << properties << set << QVariantList{player, rate, v(v(0.0))} << invalidArgs << true << none;
        QTest::newRow("Volume as a very long string")
            << properties << set << QVariantList{player, volume, v(huge)} << invalidArgs << true << none;
        QTest::newRow("PlaybackStatus set")
            << properties << set << QVariantList{player, "PlaybackStatus", v("Paused")} << readOnly << true
            << none;
        QTest::newRow("Metadata set")
            << properties << set << QVariantList{player, "Metadata", v(QVariantMap{{"xesam:title", "x"}})}
            << readOnly << true << none;
        QTest::newRow("Position set")
            << properties << set << QVariantList{player, "Position", v(qlonglong(1))} << readOnly << true
            << none;
        QTest::newRow("Identity set")
            << properties << set << QVariantList{root, "Identity", v("x")} << readOnly << true << none;
        QTest::newRow("CanQuit set, as a string")
            << properties << set << QVariantList{root, "CanQuit", v("no")} << readOnly << true << none;

        // Interfaces and properties the object does not have.
        QTest::newRow("Get from an unknown interface")
            << properties << get << QVariantList{unknown, volume} << unknownInterface << true << none;
        QTest::newRow("Set on an unknown interface")
            << properties << set << QVariantList{unknown, volume, v(0.5)} << unknownInterface << true << none;
        QTest::newRow("GetAll of an unknown interface")
            << properties << QStringLiteral("GetAll") << QVariantList{unknown} << unknownInterface << true
            << none;
        QTest::newRow("Get from a very long interface name")
            << properties << get << QVariantList{huge, volume} << unknownInterface << true << none;
        QTest::newRow("Get an unknown property")
            << properties << get << QVariantList{player, "Loudness"} << unknownProperty << true << none;
        QTest::newRow("Set an unknown property")
            << properties << set << QVariantList{player, "Loudness", v(0.5)} << unknownProperty << true
            << none;
        QTest::newRow("Get the other interface's property")
            << properties << get << QVariantList{root, volume} << unknownProperty << true << none;
        QTest::newRow("Get a very long property name")
            << properties << get << QVariantList{player, huge} << unknownProperty << true << none;
        QTest::newRow("Get without an interface name")
            << properties << get << QVariantList{QString(), volume} << QString() << true << none;

        // Calls that do not fit a method, and methods there are not.
        QTest::newRow("Get without a property name")
            << properties << get << QVariantList{player} << invalidArgs << true << none;
        QTest::newRow("Set without a value")
            << properties << set << QVariantList{player, volume} << invalidArgs << true << none;
        QTest::newRow("Play with an argument")
            << player << QStringLiteral("Play") << QVariantList{"now"} << invalidArgs << true << none;
        QTest::newRow("Pause with an argument")
            << player << QStringLiteral("Pause") << QVariantList{1} << invalidArgs << true << none;
        QTest::newRow("Seek by a string")
            << player << QStringLiteral("Seek") << QVariantList{"far"} << invalidArgs << true << none;
        QTest::newRow("an unknown method")
            << player << QStringLiteral("Rewind") << QVariantList{} << unknownMethod << true << none;
        QTest::newRow("an unknown Properties method")
            << properties << QStringLiteral("Reset") << QVariantList{player} << unknownMethod << true << none;
        QTest::newRow("Stop of an unknown interface")
            << unknown << QStringLiteral("Stop") << QVariantList{} << unknownInterface << true << none;
        QTest::newRow("a very long address to open")
            << player << QStringLiteral("OpenUri") << QVariantList{QStringLiteral("file:///") + huge}
            << QString() << true << none;

        // Rates and volumes: a rate of 0.0 acts as Pause (which is 停止 here); the others the player
        // cannot use, and says what holds.
        QTest::newRow("Rate 0.0") << properties << set << QVariantList{player, rate, v(0.0)} << QString()
                                  << false << paused;
        QTest::newRow("Rate -0.0") << properties << set << QVariantList{player, rate, v(-0.0)} << QString()
                                   << false << paused;
        QTest::newRow("Rate 1.0, as it is")
            << properties << set << QVariantList{player, rate, v(1.0)} << QString() << true << none;
        QTest::newRow("Rate 2.0") << properties << set << QVariantList{player, rate, v(2.0)} << QString()
                                  << true << rateInForce;
        QTest::newRow("Rate -1.0") << properties << set << QVariantList{player, rate, v(-1.0)} << QString()
                                   << true << rateInForce;
        QTest::newRow("Rate NaN") << properties << set << QVariantList{player, rate, v(nan)} << QString()
                                  << true << rateInForce;
        QTest::newRow("Rate infinite") << properties << set << QVariantList{player, rate, v(infinity)}
                                       << QString() << true << rateInForce;
        QTest::newRow("Volume -0.5") << properties << set << QVariantList{player, volume, v(-0.5)}
                                     << QString() << true << volumeInForce;
        QTest::newRow("Volume 0.5") << properties << set << QVariantList{player, volume, v(0.5)} << QString()
                                    << true << volumeInForce;
        QTest::newRow("Volume 2.0") << properties << set << QVariantList{player, volume, v(2.0)} << QString()
                                    << true << volumeInForce;
        QTest::newRow("Volume NaN") << properties << set << QVariantList{player, volume, v(nan)} << QString()
                                    << true << volumeInForce;
    }

    void badRequests()
    {
        QFETCH(QString, interface);
        QFETCH(QString, member);
        QFETCH(QVariantList, arguments);
        QFETCH(QString, error);
        QFETCH(bool, playing);
        QFETCH(QList<QVariantMap>, announced);
        QVERIFY(start(&wave));
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        settle();
        changes.clear();

        OutputCapture output;
        const QDBusMessage reply = method(interface, member, arguments);
        settle();
        const QByteArray printed = output.finish();
        QCOMPARE(printed, QByteArray());

        if (error.isEmpty()) {
            QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        } else {
            QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
            QCOMPARE(reply.errorName(), error);
            // Says what is wrong, without repeating a megabyte a client sent.
            QVERIFY(!reply.errorMessage().isEmpty());
            QVERIFY2(reply.errorMessage().size() < 300, qPrintable(reply.errorMessage().left(300)));
        }
        QCOMPARE(changes, announced);

        // The window plays as the desktop is told, and what the desktop is told holds.
        QCOMPARE(form->Button1->text(), playing ? kStop : kPlay);
        QCOMPARE(form->Timer1->Enabled(), playing);
        QCOMPARE(status(), playing ? QStringLiteral("Playing") : QStringLiteral("Stopped"));
        const QVariantMap player = allProperties(kPlayerInterface);
        QCOMPARE(player.value(QStringLiteral("Rate")), QVariant(1.0));
        QCOMPARE(player.value(QStringLiteral("Volume")), QVariant(1.0));
        QCOMPARE(checkedTone(*form), 2);

        const ToolRun run = playerctl({QStringLiteral("play-pause")});
        QVERIFY2(run.code == 0, qPrintable(run.err));
        QCOMPARE(form->Button1->text(), playing ? kPlay : kStop);
        QCOMPARE(status(), playing ? QStringLiteral("Stopped") : QStringLiteral("Playing"));
    }

    // With no tone checked, the player is on MPRIS's own "no track", and back on a tone once one is.
    void noToneIsNoTrack()
    {
        QVERIFY(start(&wave));
        QRadioButton* chosen = tone(*form, checkedTone(*form));
        chosen->setAutoExclusive(false);
        chosen->setChecked(false);
        chosen->setAutoExclusive(true);
        QCOMPARE(checkedTone(*form), 0);
        QTRY_COMPARE(changes.size(), 1);
        const QVariantMap metadata = changes[0].value(QStringLiteral("Metadata")).toMap();
        QCOMPARE(metadata.keys(), QStringList{QStringLiteral("mpris:trackid")});
        QCOMPARE(qvariant_cast<QDBusObjectPath>(metadata.value(QStringLiteral("mpris:trackid"))).path(),
                 QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack"));
        const QVariantMap read = allProperties(kPlayerInterface).value(QStringLiteral("Metadata")).toMap();
        QCOMPARE(read, metadata);

        QCOMPARE(playerctl({QStringLiteral("next")}).code, 0);
        QCOMPARE(checkedTone(*form), 1);
        QCOMPARE(title(), tone(*form, 1)->text());
        settle();
        QCOMPARE(changes.size(), 2);
        const QVariantMap next = changes[1].value(QStringLiteral("Metadata")).toMap();
        QCOMPARE(qvariant_cast<QDBusObjectPath>(next.value(QStringLiteral("mpris:trackid"))).path(),
                 QStringLiteral("/org/verumina/verumina/track/1"));
    }

    // The window's own button and arrow keys, seen by the desktop as they happen.
    void windowChangesAreSeen()
    {
        QVERIFY(start(&wave));
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QCOMPARE(status(), QStringLiteral("Playing"));
        tone(*form, 2)->setFocus();
        QTest::keyClick(tone(*form, 2), Qt::Key_Down);
        QCOMPARE(title(), tone(*form, 3)->text());
        QTest::keyClick(form->Button1, Qt::Key_Space);
        QCOMPARE(status(), QStringLiteral("Stopped"));
        settle();
        QCOMPARE(changes.size(), 3);
        QCOMPARE(changes[0].value(QStringLiteral("PlaybackStatus")).toString(), QStringLiteral("Playing"));
        QCOMPARE(changes[1].value(QStringLiteral("Metadata")).toMap().value(QStringLiteral("xesam:title")).toString(),
                 tone(*form, 3)->text());
        QCOMPARE(changes[2].value(QStringLiteral("PlaybackStatus")).toString(), QStringLiteral("Stopped"));
    }

    // The requests make the sound the button makes: the checked tone a second after Play, the next
    // tone from the next tick after Next, and Pause lets the tone that sounds play to its end, as 停止
    // does, and nothing after it.
    void soundIsTheButtons()
    {
        SoundServer& sound = SoundServer::shared();
        QVERIFY2(sound.captured() > 0, "the test sound server is not running");
        useSoundServer(sound);
        QVERIFY(start(nullptr)); // the desktop's sound server, as the program plays
        QTest::mouseClick(form->RadioButton1, Qt::LeftButton);

        const qint64 from = sound.captured();
        QCOMPARE(playerctl({QStringLiteral("play")}).code, 0);
        std::optional<qint64> onset = soundAfter(sound, from, 16000);
        QVERIFY(onset);
        QCOMPARE(sound.capture(*onset, 16000), toneBytes(FrequencyChoice::MidAlpha));

        // A tick that ran (early, by the layer's lead) while the request was on its way has written its
        // tone already, the one before Next; ticks and requests take turns on the one thread.
        const ToneStream* written = form->playback().heldStream();
        QCOMPARE(playerctl({QStringLiteral("next")}).code, 0);
        QCOMPARE(checkedTone(*form), 2);
        const bool tickedMeanwhile = form->playback().heldStream() != written;
        onset = soundAfter(sound, *onset + 16000, 16000);
        QVERIFY(onset);
        if (tickedMeanwhile && sound.capture(*onset, 16000) == toneBytes(FrequencyChoice::MidAlpha)) {
            onset = soundAfter(sound, *onset + 16000, 16000);
            QVERIFY(onset);
        }
        QCOMPARE(sound.capture(*onset, 16000), toneBytes(FrequencyChoice::Alpha3));

        // Paused while the following tone sounds: it is heard whole, and then only silence.
        onset = soundAfter(sound, *onset + 16000, 800);
        QVERIFY(onset);
        QCOMPARE(playerctl({QStringLiteral("pause")}).code, 0);
        QCOMPARE(form->Button1->text(), kPlay);
        const qint64 end = *onset + 16000;
        // Past where the next tone would have begun.
        QVERIFY(QTest::qWaitFor([&] { return sound.captured() >= end + 32800; }, 15000));
        QCOMPARE(sound.capture(*onset, 16000), toneBytes(FrequencyChoice::Alpha3));
        const QByteArray after = sound.capture(end, 32800);
        QCOMPARE(after.count(char(0x80)), after.size());
    }

    void raiseRestoresTheWindow()
    {
        QVERIFY(start(&wave));
        form->showMinimized();
        QTRY_VERIFY(form->isMinimized());
        QCOMPARE(method(kRootInterface, QStringLiteral("Raise")).type(), QDBusMessage::ReplyMessage);
        QTRY_VERIFY(!form->isMinimized());
        QVERIFY(form->isVisible());
    }

    // Quit ends the program as 終了 does: the loop ends, the timer stops and the desktop is told.
    void quitEndsTheProgram()
    {
        QVERIFY(start(&wave));
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QCOMPARE(status(), QStringLiteral("Playing"));
        QTimer::singleShot(0, this, [this] {
            observer.asyncCall(QDBusMessage::createMethodCall(kName, kPath, kRootInterface, QStringLiteral("Quit")));
        });
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!form->isVisible());
        QVERIFY(!form->Timer1->Enabled());
        QCOMPARE(form->playback().heldStream(), nullptr);
        QVERIFY(!desktop->player().playing());
        QVERIFY(!desktop->sleepLock().held());
    }

    // A second copy takes a name of its own; with both names taken, it is not seen and says nothing.
    void nameTaken()
    {
        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("other"));
        QVERIFY(other.isConnected());
        QCOMPARE(other.interface()->registerService(kName).value(), QDBusConnectionInterface::ServiceRegistered);
        QVERIFY(start(&wave));
        const QString instance =
            kName + QStringLiteral(".instance") + QString::number(QCoreApplication::applicationPid());
        QCOMPARE(desktop->player().busName(), instance);
        const ToolRun players = runClient(QStringLiteral("playerctl"), {QStringLiteral("--list-all")});
        QVERIFY2(players.out.split(QLatin1Char('\n')).contains(instance.mid(kName.size() - 8)),
                 qPrintable(players.out));
        cleanup();

        QCOMPARE(other.interface()->registerService(instance).value(), QDBusConnectionInterface::ServiceRegistered);
        form = std::make_unique<TForm1>(nullptr, &wave);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        desktop = std::make_unique<DesktopServices>(*form);
        // The player asks for its second name once the first is refused; the bus answers a connection's
        // calls in order, so after two more answers both requests have been refused and handled.
        for (int round = 0; round < 2; ++round)
            callAndWait(QDBusConnection::sessionBus(), busDaemonCall(QStringLiteral("GetId")));
        QVERIFY(desktop->player().busName().isEmpty());
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QCOMPARE(form->Button1->text(), kStop);
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        QCOMPARE(form->Button1->text(), kPlay);
        QDBusConnection::disconnectFromBus(QStringLiteral("other"));
    }
};

QTEST_MAIN(TestMpris)
#include "tst_mpris.moc"
