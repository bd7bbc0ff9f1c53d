#include "desktop/MediaPlayer.h"

#if VERUMINA_DBUS
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#endif

#if VERUMINA_DBUS
namespace {

const QString kObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kRoot = QStringLiteral("org.mpris.MediaPlayer2");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kBusName = QStringLiteral("org.mpris.MediaPlayer2.verumina");
// The installed desktop file, without its ".desktop" (resources/).
const QString kDesktopEntry = QStringLiteral("org.verumina.verumina");

// Both interfaces as the object implements them. Written out rather than generated, so that the
// annotations say which properties announce their changes: Position is read when wanted, as MPRIS
// has it, and the constant ones never change.
const char kIntrospection[] = R"(  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek">
      <arg name="Offset" type="x" direction="in"/>
    </method>
    <method name="SetPosition">
      <arg name="TrackId" type="o" direction="in"/>
      <arg name="Position" type="x" direction="in"/>
    </method>
    <method name="OpenUri">
      <arg name="Uri" type="s" direction="in"/>
    </method>
    <signal name="Seeked">
      <arg name="Position" type="x"/>
    </signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read">
      <annotation name="org.qtproject.QtDBus.QtTypeName" value="QVariantMap"/>
    </property>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
  </interface>
)";

// The standard D-Bus errors the object answers with.
const QString kInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
const QString kUnknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
const QString kUnknownInterface = QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface");
const QString kUnknownProperty = QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty");
const QString kPropertyReadOnly = QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly");

// A name a client sent, as an error message repeats it: a client may send anything, of any length.
QString shown(const QString& name)
{
    constexpr qsizetype kLongest = 80;
    return name.size() <= kLongest ? name : name.left(kLongest) + QStringLiteral("…");
}

} // namespace

// The object on the bus: both MPRIS interfaces and their properties, answered from the player. Whatever
// a client sends is answered, with the error D-Bus or MPRIS names where it cannot be done, and changes
// nothing but what a request of the player's may change.
class MediaPlayer::Bus : public QDBusVirtualObject {
public:
    explicit Bus(MediaPlayer& player) : player_(player) {}

    QDBusConnection connection = QDBusConnection(QString());
    bool registered = false;

    QString introspect(const QString& path) const override
    {
        return path == kObjectPath ? QString::fromLatin1(kIntrospection) : QString();
    }

    // The properties of `interface`; of both interfaces where it is empty, as D-Bus lets a client leave
    // it out (no two have the same name); none where the object does not have the interface.
    std::optional<QVariantMap> properties(const QString& interface) const
    {
        if (interface.isEmpty()) {
            QVariantMap both = *properties(kRoot);
            both.insert(*properties(kPlayer));
            return both;
        }
        if (interface == kRoot)
            return QVariantMap{
                {QStringLiteral("CanQuit"), true},
                {QStringLiteral("CanRaise"), true},
                {QStringLiteral("HasTrackList"), false},
                {QStringLiteral("Identity"), QStringLiteral("ヴェルミナ")},
                {QStringLiteral("DesktopEntry"), kDesktopEntry},
                {QStringLiteral("SupportedUriSchemes"), QStringList()},
                {QStringLiteral("SupportedMimeTypes"), QStringList()},
            };
        if (interface == kPlayer)
            return QVariantMap{
                {QStringLiteral("PlaybackStatus"), playbackStatus()},
                {QStringLiteral("Rate"), 1.0},
                {QStringLiteral("Metadata"), metadata()},
                {QStringLiteral("Volume"), 1.0},
                {QStringLiteral("Position"), qlonglong(0)},
                {QStringLiteral("MinimumRate"), 1.0},
                {QStringLiteral("MaximumRate"), 1.0},
                {QStringLiteral("CanGoNext"), true},
                {QStringLiteral("CanGoPrevious"), true},
                {QStringLiteral("CanPlay"), true},
                {QStringLiteral("CanPause"), true},
                {QStringLiteral("CanSeek"), false},
                {QStringLiteral("CanControl"), true},
            };
        // The standard interfaces the object has, without properties.
        if (interface == kProperties || interface == QLatin1String("org.freedesktop.DBus.Introspectable") ||
            interface == QLatin1String("org.freedesktop.DBus.Peer"))
            return QVariantMap();
        return std::nullopt;
    }

    QString playbackStatus() const
    {
        return player_.playing_ ? QStringLiteral("Playing") : QStringLiteral("Stopped");
    }

    QVariantMap metadata() const
    {
        // Each tone is a track of its own: its number names it, its caption is its title. With no tone
        // chosen, MPRIS's own id for no track.
        if (player_.trackNumber_ == 0) {
            const QDBusObjectPath none(QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack"));
            return {{QStringLiteral("mpris:trackid"), QVariant::fromValue(none)}};
        }
        const QDBusObjectPath id(QStringLiteral("/org/verumina/verumina/track/%1").arg(player_.trackNumber_));
        return {{QStringLiteral("mpris:trackid"), QVariant::fromValue(id)},
                {QStringLiteral("xesam:title"), player_.title_}};
    }

    void announce(const QVariantMap& changed)
    {
        if (!registered)
            return;
        QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, kProperties, QStringLiteral("PropertiesChanged"));
        signal << kPlayer << changed << QStringList();
        connection.send(signal);
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.path() != kObjectPath)
            return false;
        const QString interface = message.interface();
        if (interface == kProperties)
            return handleProperties(message, connection);
        // Qt answers these itself, from introspect().
        if (interface == QLatin1String("org.freedesktop.DBus.Introspectable") ||
            interface == QLatin1String("org.freedesktop.DBus.Peer"))
            return false;
        if (!interface.isEmpty() && interface != kRoot && interface != kPlayer)
            return error(message, connection, kUnknownInterface,
                         QStringLiteral("No interface %1 on %2").arg(shown(interface), kObjectPath));

        // A method of either interface; a call without an interface name finds it by its name.
        const QString member = message.member();
        const QString signature = message.signature();
        const bool root = interface.isEmpty() || interface == kRoot;
        const bool player = interface.isEmpty() || interface == kPlayer;
        const auto reply = [&] { return connection.send(message.createReply()); };
        void (MediaPlayer::*request)() = nullptr;
        QString wanted; // the method's signature
        if (root && member == QLatin1String("Raise")) {
            request = &MediaPlayer::raiseRequested;
        } else if (root && member == QLatin1String("Quit")) {
            request = &MediaPlayer::quitRequested;
        } else if (player && member == QLatin1String("Play")) {
            request = &MediaPlayer::playRequested;
        } else if (player && member == QLatin1String("Pause")) {
            request = &MediaPlayer::pauseRequested;
        } else if (player && member == QLatin1String("PlayPause")) {
            request = &MediaPlayer::playPauseRequested;
        } else if (player && member == QLatin1String("Stop")) {
            request = &MediaPlayer::stopRequested;
        } else if (player && member == QLatin1String("Next")) {
            request = &MediaPlayer::nextRequested;
        } else if (player && member == QLatin1String("Previous")) {
            request = &MediaPlayer::previousRequested;
        } else if (player && member == QLatin1String("Seek")) {
            wanted = QStringLiteral("x");
        } else if (player && member == QLatin1String("SetPosition")) {
            wanted = QStringLiteral("ox");
        } else if (player && member == QLatin1String("OpenUri")) {
            wanted = QStringLiteral("s");
        } else {
            const QString where = interface.isEmpty() ? QStringLiteral("the MPRIS interfaces") : interface;
            return error(message, connection, kUnknownMethod,
                         QStringLiteral("No method %1 in %2").arg(shown(member), where));
        }
        if (signature != wanted)
            return error(message, connection, kInvalidArgs,
                         QStringLiteral("%1 takes \"%2\", not \"%3\"").arg(member, wanted, shown(signature)));
        // A tone has no position to move to and no address to open: Seek, SetPosition and OpenUri do
        // nothing, as MPRIS has them do when CanSeek is false and no URI scheme is supported.
        if (!request)
            return reply();
        if (request == &MediaPlayer::quitRequested) {
            // Answered first: the program may be gone once the request has been acted on.
            reply();
            emit player_.quitRequested();
            return true;
        }
        emit(player_.*request)();
        return reply();
    }

private:
    static bool error(const QDBusMessage& message, const QDBusConnection& connection, const QString& name,
                      const QString& text)
    {
        connection.send(message.createErrorReply(name, text));
        return true;
    }

    bool handleProperties(const QDBusMessage& message, const QDBusConnection& connection)
    {
        const QString member = message.member();
        const QString signature = message.signature();
        const QList<QVariant> arguments = message.arguments();
        QString wanted;
        if (member == QLatin1String("Get"))
            wanted = QStringLiteral("ss");
        else if (member == QLatin1String("Set"))
            wanted = QStringLiteral("ssv");
        else if (member == QLatin1String("GetAll"))
            wanted = QStringLiteral("s");
        else
            return error(message, connection, kUnknownMethod,
                         QStringLiteral("No method %1 in %2").arg(shown(member), kProperties));
        if (signature != wanted)
            return error(message, connection, kInvalidArgs,
                         QStringLiteral("%1 takes \"%2\", not \"%3\"").arg(member, wanted, shown(signature)));

        const QString interface = arguments.at(0).toString();
        const std::optional<QVariantMap> all = properties(interface);
        if (!all)
            return error(message, connection, kUnknownInterface,
                         QStringLiteral("No interface %1 on %2").arg(shown(interface), kObjectPath));
        if (member == QLatin1String("GetAll"))
            return connection.send(message.createReply(QVariant(*all)));

        const QString name = arguments.at(1).toString();
        const auto found = all->constFind(name);
        if (found == all->constEnd())
            return error(message, connection, kUnknownProperty,
                         QStringLiteral("No property %1 in %2").arg(shown(name), interface));
        if (member == QLatin1String("Get"))
            return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(*found))));
        const bool writable = (interface.isEmpty() || interface == kPlayer) &&
                              (name == QLatin1String("Rate") || name == QLatin1String("Volume"));
        if (!writable)
            return error(message, connection, kPropertyReadOnly,
                         QStringLiteral("Property %1 of %2 is read-only").arg(name, interface));
        const QVariant value = qvariant_cast<QDBusVariant>(arguments.at(2)).variant();
        if (value.metaType() != QMetaType::fromType<double>())
            return error(message, connection, kInvalidArgs,
                         QStringLiteral("%1 is a double (\"d\")").arg(name));
        setRateOrVolume(name, value.toDouble());
        connection.send(message.createReply());
        // The value in force, where it is not the one asked for: a client's slider shows what holds.
        if (value.toDouble() != 1.0)
            announce({{name, 1.0}});
        return true;
    }

    // Rate and Volume stay 1.0: the tone has one speed, and its loudness is the desktop mixer's to
    // change. A rate of 0.0 acts as Pause, as MPRIS has it.
    void setRateOrVolume(const QString& name, double value)
    {
        if (name == QLatin1String("Rate") && value == 0.0)
            emit player_.pauseRequested();
    }

    MediaPlayer& player_;
};
#else
class MediaPlayer::Bus {};
#endif

MediaPlayer::MediaPlayer(QObject* parent) : QObject(parent)
{
#if VERUMINA_DBUS
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    bus_ = new Bus(*this);
    bus_->connection = bus;
    // The object is there before the name, so that whoever sees the name appear finds the player.
    if (!bus.registerVirtualObject(kObjectPath, bus_))
        return;
    bus_->registered = true;

    // The well-known name first, then one of this process's own, as MPRIS has a second instance do.
    const QString pid = QString::number(QCoreApplication::applicationPid());
    requestName({kBusName, kBusName + QStringLiteral(".instance") + pid});
#endif
}

#if VERUMINA_DBUS
// Asks for the first of `names` without waiting, and for the next one if the bus refuses it. None is
// queued for: a name that is taken stays with its owner.
void MediaPlayer::requestName(QStringList names)
{
    if (names.isEmpty())
        return;
    const QString name = names.takeFirst();
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("RequestName"));
    call << name << uint(4); // DBUS_NAME_FLAG_DO_NOT_QUEUE
    auto* watcher = new QDBusPendingCallWatcher(bus_->connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, name, names](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        // 1: the primary owner now; 4: already it.
        if (!reply.isError() && (reply.value() == 1 || reply.value() == 4)) {
            busName_ = name;
            emit busNameAcquired();
            return;
        }
        requestName(names);
    });
}
#endif

MediaPlayer::~MediaPlayer()
{
#if VERUMINA_DBUS
    if (bus_ && bus_->registered) {
        bus_->connection.unregisterObject(kObjectPath);
        if (!busName_.isEmpty()) {
            QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                               QStringLiteral("/org/freedesktop/DBus"),
                                                               QStringLiteral("org.freedesktop.DBus"),
                                                               QStringLiteral("ReleaseName"));
            call << busName_;
            bus_->connection.send(call);
        }
    }
#endif
    delete bus_;
}

void MediaPlayer::setPlaying(bool playing)
{
    if (playing == playing_)
        return;
    playing_ = playing;
#if VERUMINA_DBUS
    if (bus_)
        bus_->announce({{QStringLiteral("PlaybackStatus"), bus_->playbackStatus()}});
#endif
}

void MediaPlayer::setTrack(int number, const QString& title)
{
    if (number == trackNumber_ && title == title_)
        return;
    trackNumber_ = number;
    title_ = title;
#if VERUMINA_DBUS
    if (bus_)
        bus_->announce({{QStringLiteral("Metadata"), bus_->metadata()}});
#endif
}
