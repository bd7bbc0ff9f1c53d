#include "desktop/SleepLock.h"

#if VERUMINA_DBUS
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QPointer>
#include <QVariantMap>

#include <optional>
#include <utility>

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kLogind = QStringLiteral("org.freedesktop.login1");

// The portal answers Inhibit at once, before its backend has said anything: one that has not answered
// in this time is hung, and logind is asked instead.
constexpr int kPortalAnswerMs = 2000;
// logind asks polkit before it grants a lock, which can take a moment on a busy machine.
constexpr int kLogindAnswerMs = 10000;

// One request for the lock, from acquire() to release(): the portal's Inhibit (suspend only) where the
// portal grants it, logind's sleep inhibitor where it does not, never both. A service that leaves the
// bus takes its lock with it, and one that comes (back) on the bus is asked again, so that a restarted
// portal or logind holds the lock again while it is wanted.
//
// The services answer when they answer, and a release may come first: the request then gives back
// whatever it is granted as soon as it arrives. It lives on its own (under the application object)
// until it has nothing more to wait for, so that a lock granted after the SleepLock has gone is still
// given back.
class Request : public QObject {
    Q_OBJECT

public:
    explicit Request(const QString& reason) : QObject(QCoreApplication::instance()), reason_(reason)
    {
        if (session_.isConnected()) {
            portalWatcher_ =
                new QDBusServiceWatcher(kPortal, session_, QDBusServiceWatcher::WatchForOwnerChange, this);
            connect(portalWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                    &Request::portalOwnerChanged);
        } else {
            portalRefused_ = true;
        }
        decide();
    }

    void release()
    {
        if (!wanted_)
            return;
        wanted_ = false;
        // The services' comings and goings no longer matter; the watchers go while the buses are
        // surely still there.
        delete portalWatcher_;
        delete logindWatcher_;
        dropPortalRequest(true);
        inhibitor_ = QDBusUnixFileDescriptor(); // closing the last descriptor ends the inhibitor
        decide();
    }

private slots:
    // The portal's backend has answered, on the Request the portal returned (or is about to return).
    void portalResponse(const QDBusMessage& signal)
    {
        if (signal.path() != responsePath_ || signal.signature() != QLatin1String("ua{sv}"))
            return;
        const uint response = signal.arguments().at(0).toUInt();
        if (askingPortal_) {
            // Before the program knows which portal holds the request: kept until it does.
            early_ = {signal.service(), response};
            return;
        }
        // Anyone on the bus may send a signal: only the portal that holds the request is heard.
        if (signal.service() == portalOwner_)
            followResponse(response);
    }

private:
    // What to hold, once no answer is awaited: the portal's lock unless this portal refused it (or
    // there is none), otherwise logind's unless logind cannot give it now.
    void decide()
    {
        if (askingPortal_ || askingLogind_)
            return;
        if (!wanted_) {
            deleteLater();
            return;
        }
        if (!portalHandle_.isEmpty())
            return;
        if (!portalRefused_) {
            inhibitor_ = QDBusUnixFileDescriptor(); // a portal has come back: never both locks
            askPortal();
        } else if (!inhibitor_.isValid() && !logindFailed_) {
            askLogind();
        }
    }

    void portalOwnerChanged(const QString&, const QString& oldOwner, const QString& newOwner)
    {
        ++portalGeneration_;
        if (!portalHandle_.isEmpty() && oldOwner == portalOwner_)
            dropPortalRequest(false); // gone with the portal
        // A portal that has left refuses; one that has come is asked, whatever the last one said.
        portalRefused_ = newOwner.isEmpty();
        decide();
    }

    void logindOwnerChanged(const QString&, const QString& oldOwner, const QString& newOwner)
    {
        ++logindGeneration_;
        // The bus tells of every change of hands in order, each before any answer sent after it: the
        // logind that granted the lock is the one that owned the name when its answer came, and the next
        // owner to leave is that one. One that kept the lock over its restart lets it go.
        if (inhibitor_.isValid() && !oldOwner.isEmpty())
            inhibitor_ = QDBusUnixFileDescriptor();
        logindFailed_ = newOwner.isEmpty();
        decide();
    }

    // The desktop portal: flag 4 asks to keep the machine from suspending, and nothing else. The backend
    // answers later, as the Request's Response signal, which is listened for before the call so that it
    // cannot be missed: the Request is on the path that the portal documents for the handle_token.
    void askPortal()
    {
        static unsigned counter = 0;
        const QString token = QStringLiteral("verumina%1").arg(++counter);
        QString sender = session_.baseService().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString expected = QStringLiteral("%1/request/%2/%3").arg(kPortalPath, sender, token);
        listenAt(expected);

        QDBusMessage call = QDBusMessage::createMethodCall(kPortal, kPortalPath,
                                                           QStringLiteral("org.freedesktop.portal.Inhibit"),
                                                           QStringLiteral("Inhibit"));
        const QVariantMap options{
            {QStringLiteral("reason"), reason_},
            {QStringLiteral("handle_token"), token},
        };
        call << QString() << uint(4) << options;
        askingPortal_ = true;
        early_.reset();
        const unsigned generation = portalGeneration_;
        const auto answered = [this, expected, generation](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("o")) {
                askingPortal_ = false;
                early_.reset();
                // No portal, one without Inhibit, or one that did not answer in time: if that one
                // grants it yet, the request it makes then is closed as soon as it is made.
                if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply"))
                    sendClose(expected);
                listenAt(QString());
                // Unless another portal has come meanwhile, which is asked in turn.
                if (generation == portalGeneration_)
                    portalRefused_ = true;
                decide();
                return;
            }
            // Portals before 0.9 made up the handle rather than building it from handle_token: the
            // Response comes where the handle says, and one heard on the path foreseen was not for it.
            const QString handle = qvariant_cast<QDBusObjectPath>(reply.arguments().at(0)).path();
            if (handle != expected)
                early_.reset();
            listenAt(handle);
            askPortalOwner(handle);
        };
        await(session_.asyncCall(call, kPortalAnswerMs), answered);
    }

    // Which portal holds the request just returned, for telling its Response from anyone else's
    // signal. A reply does not tell its sender (from Qt 6.8 at the latest, QDBusMessage::service() is
    // empty for one), so the bus is asked who owns the portal's name: the portal that answered, unless
    // the name has changed hands since, which the watcher has been told of by the time the bus answers.
    void askPortalOwner(const QString& handle)
    {
        const unsigned generation = portalGeneration_;
        const QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"))
            << kPortal;
        await(session_.asyncCall(call), [this, handle, generation](const QDBusMessage& reply) {
            askingPortal_ = false;
            const auto early = std::exchange(early_, std::nullopt);
            if (generation != portalGeneration_ || reply.type() != QDBusMessage::ReplyMessage ||
                reply.signature() != QLatin1String("s")) {
                // The portal that answered has left the bus, and its request with it; a portal that
                // has come since is asked in turn.
                listenAt(QString());
                decide();
                return;
            }
            portalHandle_ = handle;
            portalOwner_ = reply.arguments().at(0).toString();
            if (!wanted_)
                dropPortalRequest(true);
            else if (early && early->first == portalOwner_)
                followResponse(early->second);
            decide();
        });
    }

    // 0: granted, and the Request is the lock until it is closed. Portals before 1.6 send no Response
    // at all, so silence is no refusal. Anything else (2 from a backend that cannot keep the machine
    // awake, as the GTK one outside GNOME) is a refusal, whenever it comes.
    void followResponse(uint response)
    {
        if (response == 0 || portalHandle_.isEmpty())
            return;
        dropPortalRequest(true);
        portalRefused_ = true;
        decide();
    }

    // logind: a "sleep" inhibitor in block mode, held for as long as its file descriptor is open.
    void askLogind()
    {
        QDBusConnection system = QDBusConnection::systemBus();
        if (!system.isConnected())
            return;
        if (!logindWatcher_) {
            logindWatcher_ =
                new QDBusServiceWatcher(kLogind, system, QDBusServiceWatcher::WatchForOwnerChange, this);
            connect(logindWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                    &Request::logindOwnerChanged);
        }
        QDBusMessage call = QDBusMessage::createMethodCall(kLogind, QStringLiteral("/org/freedesktop/login1"),
                                                           QStringLiteral("org.freedesktop.login1.Manager"),
                                                           QStringLiteral("Inhibit"));
        call << QStringLiteral("sleep") << QStringLiteral("ヴェルミナ") << reason_ << QStringLiteral("block");
        askingLogind_ = true;
        const unsigned generation = logindGeneration_;
        await(system.asyncCall(call, kLogindAnswerMs), [this, generation](const QDBusMessage& reply) {
            askingLogind_ = false;
            if (reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QLatin1String("h")) {
                // Given back at once where it is no longer wanted, or a portal has come meanwhile.
                if (wanted_ && portalRefused_)
                    inhibitor_ = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().at(0));
            } else if (generation == logindGeneration_) {
                logindFailed_ = true; // asked again once logind comes (back) on the bus
            }
            decide();
        });
    }

    template <typename Answer> void await(const QDBusPendingCall& call, Answer answer)
    {
        auto* watcher = new QDBusPendingCallWatcher(call, this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [answer](QDBusPendingCallWatcher* w) {
            const QDBusMessage reply = w->reply();
            delete w; // with it goes the reply's copy of a file descriptor
            answer(reply);
        });
    }

    // Listens for the Response on `path` alone (on none when empty). From any sender: naming the
    // portal would have Qt look its owner up with a call that blocks; the sender is checked on arrival.
    void listenAt(const QString& path)
    {
        if (path == responsePath_)
            return;
        const QString response = QStringLiteral("Response");
        const char* slot = SLOT(portalResponse(QDBusMessage));
        if (!responsePath_.isEmpty())
            session_.disconnect(QString(), responsePath_, kPortalRequest, response, this, slot);
        responsePath_ = path;
        if (!path.isEmpty())
            session_.connect(QString(), path, kPortalRequest, response, this, slot);
    }

    // Forgets the portal's request; closes it where `close` (a portal gone from the bus is not told).
    void dropPortalRequest(bool close)
    {
        if (close && !portalHandle_.isEmpty())
            sendClose(portalHandle_);
        portalHandle_.clear();
        if (!askingPortal_)
            listenAt(QString());
    }

    void sendClose(const QString& handle)
    {
        QDBusMessage close =
            QDBusMessage::createMethodCall(kPortal, handle, kPortalRequest, QStringLiteral("Close"));
        close.setAutoStartService(false); // a portal that is not there has nothing to close
        session_.send(close);
    }

    QString reason_;
    bool wanted_ = true;
    QDBusConnection session_ = QDBusConnection::sessionBus();

    QPointer<QDBusServiceWatcher> portalWatcher_;
    unsigned portalGeneration_ = 0; // owner changes seen
    bool askingPortal_ = false;     // from the call until the portal that holds the request is known
    bool portalRefused_ = false; // by the portal now on the bus, or there is none
    QString responsePath_;       // where the Response is listened for
    QString portalHandle_;       // the request the portal returned: the lock, unless refused
    QString portalOwner_;        // the unique name of the portal that returned it
    std::optional<std::pair<QString, uint>> early_; // a Response before the portal is known: sender, response

    QPointer<QDBusServiceWatcher> logindWatcher_;
    unsigned logindGeneration_ = 0;
    bool askingLogind_ = false;
    bool logindFailed_ = false; // asked and not granted; asked again once logind comes on the bus
    QDBusUnixFileDescriptor inhibitor_;
};

} // namespace

struct SleepLock::Backend {
    QPointer<Request> request;
};
#else
struct SleepLock::Backend {};
#endif

SleepLock::SleepLock(QObject* parent) : QObject(parent), backend_(new Backend) {}

SleepLock::~SleepLock()
{
    release();
    delete backend_;
}

void SleepLock::acquire(const QString& reason)
{
    if (held_)
        return;
    held_ = true;
#if VERUMINA_DBUS
    backend_->request = new Request(reason);
#else
    Q_UNUSED(reason)
#endif
}

void SleepLock::release()
{
    if (!held_)
        return;
    held_ = false;
#if VERUMINA_DBUS
    if (backend_->request)
        backend_->request->release();
    backend_->request = nullptr;
#endif
}

#if VERUMINA_DBUS
#include "SleepLock.moc"
#endif
