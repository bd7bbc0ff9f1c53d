#include "platform/Accessibility.h"

#include <QAccessible>
#include <QWidget>

#if VERUMINA_ATSPI
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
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
