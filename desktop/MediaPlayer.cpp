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

} // namespace

// The object on the bus: both MPRIS interfaces and their properties, answered from the player.
class MediaPlayer::Bus : public QDBusVirtualObject {
public:
    explicit Bus(MediaPlayer& player) : player_(player) {}

    QDBusConnection connection = QDBusConnection(QString());
    bool registered = false;

    QString introspect(const QString& path) const override
    {
        return path == kObjectPath ? QString::fromLatin1(kIntrospection) : QString();
    }

    QVariantMap properties(const QString& interface) const
    {
        if (interface == kRoot)
            return {
                {QStringLiteral("CanQuit"), true},
                {QStringLiteral("CanRaise"), true},
                {QStringLiteral("HasTrackList"), false},
                {QStringLiteral("Identity"), QStringLiteral("ヴェルミナ")},
                {QStringLiteral("DesktopEntry"), kDesktopEntry},
                {QStringLiteral("SupportedUriSchemes"), QStringList()},
                {QStringLiteral("SupportedMimeTypes"), QStringList()},
            };
        if (interface == kPlayer)
            return {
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
        return {};
    }

    QString playbackStatus() const
    {
        return player_.playing_ ? QStringLiteral("Playing") : QStringLiteral("Stopped");
    }

    QVariantMap metadata() const
    {
        // Each tone is a track of its own: its number names it, its caption is its title.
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
        const QString member = message.member();
        const QString signature = message.signature();
        if (interface == kProperties)
            return handleProperties(message, connection);
        // Qt answers these itself, from introspect().
        if (interface == QLatin1String("org.freedesktop.DBus.Introspectable") ||
            interface == QLatin1String("org.freedesktop.DBus.Peer"))
            return false;

        // A method of either interface; a call without an interface name finds it by its name.
        const auto reply = [&] { connection.send(message.createReply()); return true; };
        if ((interface.isEmpty() || interface == kRoot) && signature.isEmpty()) {
            if (member == QLatin1String("Raise")) {
                emit player_.raiseRequested();
                return reply();
            }
            if (member == QLatin1String("Quit")) {
                // Answered first: the program may be gone once the request has been acted on.
                reply();
                emit player_.quitRequested();
                return true;
            }
        }
        if (interface.isEmpty() || interface == kPlayer) {
            if (signature.isEmpty()) {
                void (MediaPlayer::*request)() = nullptr;
                if (member == QLatin1String("Play"))
                    request = &MediaPlayer::playRequested;
                else if (member == QLatin1String("Pause"))
                    request = &MediaPlayer::pauseRequested;
                else if (member == QLatin1String("PlayPause"))
                    request = &MediaPlayer::playPauseRequested;
                else if (member == QLatin1String("Stop"))
                    request = &MediaPlayer::stopRequested;
                else if (member == QLatin1String("Next"))
                    request = &MediaPlayer::nextRequested;
                else if (member == QLatin1String("Previous"))
                    request = &MediaPlayer::previousRequested;
                if (request) {
                    emit(player_.*request)();
                    return reply();
                }
            }
            // A tone has no position to move to and no address to open: these do nothing, as MPRIS
            // has them do when CanSeek is false and no URI scheme is supported.
            if ((member == QLatin1String("Seek") && signature == QLatin1String("x")) ||
                (member == QLatin1String("SetPosition") && signature == QLatin1String("ox")) ||
                (member == QLatin1String("OpenUri") && signature == QLatin1String("s")))
                return reply();
        }
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                 QStringLiteral("No method %1.%2 with signature \"%3\"")
                                                     .arg(interface, member, signature)));
        return true;
    }

private:
    bool handleProperties(const QDBusMessage& message, const QDBusConnection& connection)
    {
        const QString member = message.member();
        const QList<QVariant> arguments = message.arguments();
        const auto error = [&](const char* name, const QString& text) {
            connection.send(message.createErrorReply(QString::fromLatin1(name), text));
            return true;
        };
        if (member == QLatin1String("GetAll") && message.signature() == QLatin1String("s")) {
            const QString interface = arguments.at(0).toString();
            if (interface != kRoot && interface != kPlayer && interface != kProperties)
                return error("org.freedesktop.DBus.Error.UnknownInterface",
                             QStringLiteral("No interface %1").arg(interface));
            connection.send(message.createReply(QVariant(properties(interface))));
            return true;
        }
        if ((member == QLatin1String("Get") && message.signature() == QLatin1String("ss")) ||
            (member == QLatin1String("Set") && message.signature() == QLatin1String("ssv"))) {
            const QString interface = arguments.at(0).toString();
            const QString name = arguments.at(1).toString();
            const QVariantMap all = properties(interface);
            const auto found = all.constFind(name);
            if (found == all.constEnd())
                return error("org.freedesktop.DBus.Error.UnknownProperty",
                             QStringLiteral("No property %1 in %2").arg(name, interface));
            if (member == QLatin1String("Get")) {
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(*found))));
                return true;
            }
            // Rate and Volume may be set, and stay 1.0: the tone has one speed, and its loudness is
            // the desktop mixer's to change.
            if (interface == kPlayer && (name == QLatin1String("Rate") || name == QLatin1String("Volume")))
                return connection.send(message.createReply());
            return error("org.freedesktop.DBus.Error.PropertyReadOnly",
                         QStringLiteral("Property %1 of %2 is read-only").arg(name, interface));
        }
        return error("org.freedesktop.DBus.Error.UnknownMethod",
                     QStringLiteral("No method %1 with signature \"%2\"").arg(member, message.signature()));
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
