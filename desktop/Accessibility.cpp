#include "desktop/Accessibility.h"

#include <QAccessible>
#include <QWidget>

#if VERUMINA_ATSPI
#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <sys/stat.h>
#include <unistd.h>
#endif

#if VERUMINA_ATSPI && VERUMINA_XCB
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

// Qt 6.4's AT-SPI bridge sends "object:property-change:accessible-name" with the object's own
// reference where the new name belongs. Orca speaks that field as the new name, finds no text in it
// and says nothing, so a press of 再生 was announced as "space" only. The event is sent again over
// the bridge's own connection, the way AT-SPI defines it; a reader that has already heard the name
// (from a Qt that sends it right) takes the second one as no change. Newer Qt sends the name itself;
// the version below is an assumption that tests/tst_accessibility_x11.py checks on every Qt it meets.
#if VERUMINA_ATSPI && QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
#define VERUMINA_REPORT_NAME_CHANGE 1
#endif

void reportNameChange(QWidget *widget)
{
#if VERUMINA_REPORT_NAME_CHANGE
    if (!QAccessible::isActive())
        return;
    // The connection Qt's bridge opened to the accessibility bus, if it did.
    const QDBusConnection bus(QStringLiteral("a11y"));
    if (!bus.isConnected())
        return;
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    if (!accessible || !accessible->isValid())
        return;

    // The bridge's names: an object's path ends in its accessible id, the application is "root".
    const QString prefix = QStringLiteral("/org/a11y/atspi/accessible/");
    QDBusMessage event = QDBusMessage::createSignal(prefix + QString::number(QAccessible::uniqueId(accessible)),
                                                    QStringLiteral("org.a11y.atspi.Event.Object"),
                                                    QStringLiteral("PropertyChange"));
    QDBusArgument application;
    application.beginStructure();
    application << bus.baseService() << QDBusObjectPath(prefix + QStringLiteral("root"));
    application.endStructure();
    event << QStringLiteral("accessible-name") << 0 << 0
          << QVariant::fromValue(QDBusVariant(accessible->text(QAccessible::Name)))
          << QVariant::fromValue(application);
    bus.send(event);
#else
    Q_UNUSED(widget)
#endif
}

#if VERUMINA_ATSPI
namespace {

#if VERUMINA_XCB
// The accessibility bus that at-spi-bus-launcher publishes on the X display's root window, as Qt
// reads it once it is connected to a session bus; empty if there is none.
QByteArray accessibilityBusOfDisplay()
{
    int screenNumber = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screenNumber);
    QByteArray address;
    if (!xcb_connection_has_error(c)) {
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && screens.rem; ++i)
            xcb_screen_next(&screens);
        static constexpr char kName[] = "AT_SPI_BUS";
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(kName), kName), nullptr);
        if (atom && atom->atom != XCB_ATOM_NONE && screens.rem) {
            xcb_get_property_reply_t *property = xcb_get_property_reply(
                c, xcb_get_property(c, 0, screens.data->root, atom->atom, XCB_ATOM_STRING, 0, 128), nullptr);
            if (property) {
                address = QByteArray(static_cast<const char *>(xcb_get_property_value(property)),
                                     xcb_get_property_value_length(property));
                std::free(property);
            }
        }
        std::free(atom);
    }
    xcb_disconnect(c);
    return address;
}
#endif

} // namespace
#endif

void avoidSessionBusAutolaunch()
{
#if VERUMINA_ATSPI
    // libdbus autolaunches only where no address is set, no user bus is found and there is an X
    // display to tie the new bus to.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
        return;
    QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    if (runtimeDir.isEmpty())
        runtimeDir = "/run/user/" + QByteArray::number(uint(getuid()));
    const QByteArray userBus = runtimeDir + "/bus";
    struct stat status;
    if (stat(userBus.constData(), &status) == 0 && S_ISSOCK(status.st_mode))
        return; // the user's bus, which libdbus finds by itself
    // The address libdbus would have tried first: nothing listens there, so the session bus is
    // found missing at once, as it is.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + userBus);
#if VERUMINA_XCB
    // Qt looks for the display's accessibility bus only after it reached a session bus (the way
    // programs run as another user find the screen reader); tell it directly, so that this way
    // stays open without the autolaunched bus. (Qt 6.4.2 takes neither way: its bridge misses the
    // switch-on it is given while it is made. Tried here: without a session bus the program is not
    // seen on the accessibility bus, with autolaunch or without.)
    if (qEnvironmentVariableIsEmpty("AT_SPI_BUS_ADDRESS")) {
        const QByteArray address = accessibilityBusOfDisplay();
        if (!address.isEmpty())
            qputenv("AT_SPI_BUS_ADDRESS", address);
    }
#endif
#endif
}
