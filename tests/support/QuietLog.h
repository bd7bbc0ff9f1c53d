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

inline void withoutOffscreenLimits(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && (message == QLatin1String("This plugin does not support raise()") ||
                                 message == QLatin1String("This plugin does not support propagateSizeHints()")))
        return;
    testLog()(type, context, message);
}

} // namespace quietlog

// For a suite's initTestCase(). The offscreen platform has no stacking and no window manager to tell a
// window's size limits to, and says so each time the windows ask for either, as they must on a
// desktop; the suites on Xvfb check what those requests do. Only these two messages are dropped, and
// only on that platform; everything else still reaches Qt Test (and fails the test). Qt Test puts its
// own handler back when the run ends.
inline void expectOffscreenPlatformLimits()
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen") && !quietlog::testLog())
        quietlog::testLog() = qInstallMessageHandler(quietlog::withoutOffscreenLimits);
}
#endif
