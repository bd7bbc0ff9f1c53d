#include "desktop/SleepLock.h"

#if VERUMINA_DBUS
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QPointer>
#include <QVariantMap>

namespace {

// One request for the lock, from acquire() to release(). The services answer when they answer, and
// a release may come first: the request then gives back whatever it is granted as soon as it arrives.
// It lives on its own (under the application object) until it has nothing more to wait for, so that a
// lock granted after the SleepLock has gone is still given back.
class Request : public QObject {
public:
    explicit Request(const QString& reason) : QObject(QCoreApplication::instance()), reason_(reason)
    {
        askPortal();
    }

    void release()
    {
        wanted_ = false;
        giveBack();
    }

private:
    // The desktop portal: flag 4 asks to keep the machine from suspending, and nothing else.
    void askPortal()
    {
        QDBusConnection session = QDBusConnection::sessionBus();
        if (!session.isConnected()) {
            askLogind();
            return;
        }
        static unsigned counter = 0;
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                           QStringLiteral("/org/freedesktop/portal/desktop"),
                                                           QStringLiteral("org.freedesktop.portal.Inhibit"),
                                                           QStringLiteral("Inhibit"));
        const QVariantMap options{
            {QStringLiteral("reason"), reason_},
            {QStringLiteral("handle_token"), QStringLiteral("verumina%1").arg(++counter)},
        };
        call << QString() << uint(4) << options;
        await(session.asyncCall(call), [this, session](const QDBusMessage& reply) {
            // No portal, or one without Inhibit: logind is asked instead.
            if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("o")) {
                askLogind();
                return;
            }
            // The handle the portal returned is the request to close: portals before 0.9 made one up
            // rather than building it from handle_token.
            portalHandle_ = qvariant_cast<QDBusObjectPath>(reply.arguments().at(0)).path();
            portalBus_ = session;
            giveBack();
        });
    }

    // logind: a "sleep" inhibitor in block mode, held for as long as its file descriptor is open.
    void askLogind()
    {
        if (!wanted_) {
            deleteLater();
            return;
        }
        QDBusConnection system = QDBusConnection::systemBus();
        if (!system.isConnected()) {
            deleteLater();
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                           QStringLiteral("/org/freedesktop/login1"),
                                                           QStringLiteral("org.freedesktop.login1.Manager"),
                                                           QStringLiteral("Inhibit"));
        call << QStringLiteral("sleep") << QStringLiteral("ヴェルミナ") << reason_ << QStringLiteral("block");
        await(system.asyncCall(call), [this](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("h")) {
                deleteLater();
                return;
            }
            inhibitor_ = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().at(0));
            giveBack();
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

    // Once released: gives back what has been granted and ends, unless an answer is still awaited.
    void giveBack()
    {
        if (wanted_)
            return;
        if (!portalHandle_.isEmpty()) {
            QDBusMessage close = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                                portalHandle_,
                                                                QStringLiteral("org.freedesktop.portal.Request"),
                                                                QStringLiteral("Close"));
            portalBus_.send(close);
            portalHandle_.clear();
            deleteLater();
        } else if (inhibitor_.isValid()) {
            inhibitor_ = QDBusUnixFileDescriptor(); // closing the last descriptor ends the inhibitor
            deleteLater();
        }
    }

    QString reason_;
    bool wanted_ = true;
    QString portalHandle_;
    QDBusConnection portalBus_ = QDBusConnection(QString());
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
