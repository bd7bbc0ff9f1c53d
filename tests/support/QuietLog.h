#pragma once

// A passing suite prints no warnings. Each suite calls failOnUnexpectedWarnings() in its init(): a
// warning then fails the test function that caused it, unless the test said it expects it
// (QTest::ignoreMessage), so a new warning cannot hide among old ones.

#include <QRegularExpression>
#include <QString>
#include <QTest>

inline void failOnUnexpectedWarnings()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
}

#ifdef QT_GUI_LIB
#include <QGuiApplication>

namespace quietlog {

inline QtMessageHandler& testLog()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

// What a platform says when it cannot do what a window asked of it.
inline bool platformLimit(const QString& message)
{
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen"))
        return message == QLatin1String("This plugin does not support raise()") ||
               message == QLatin1String("This plugin does not support propagateSizeHints()");
    if (platform == QLatin1String("windows"))
        return message.startsWith(QLatin1String("setGeometry: Unable to set geometry "));
    return false;
}

inline void withoutPlatformLimits(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && platformLimit(message))
        return;
    testLog()(type, context, message);
}

} // namespace quietlog

// For the initTestCase() of a suite whose windows are tested for their own layout and behaviour,
// whatever the platform does with them. The offscreen platform has no stacking and no window manager
// to tell a window's size limits to, and says so each time a window asks for either, as it must on a
// desktop; the suites on Xvfb check what those requests do. Windows keeps a window within the screen
// and says so when a test makes one larger. Only these messages are dropped, and only on their
// platform; everything else still reaches Qt Test (and fails the test). Qt Test puts its own handler
// back when the run ends.
inline void expectPlatformLimits()
{
    if (!quietlog::testLog())
        quietlog::testLog() = qInstallMessageHandler(quietlog::withoutPlatformLimits);
}
#endif
