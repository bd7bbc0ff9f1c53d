#include "tests/support/ProgramWindow.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

// Where the main window's frame is laid out to open, on a screen at scale 1.
static constexpr QPoint kLaidOutFrame(479, 108);

QString runTool(const QString& program, const QStringList& arguments, int timeoutMs)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished(timeoutMs);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString xdotool(const QStringList& arguments)
{
    return runTool(QStringLiteral("xdotool"), arguments);
}

OnScreen onScreen(const QString& window)
{
    const QString info = runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
    const QString extents = runTool(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_FRAME_EXTENTS")});
    const auto number = [&info](const char* label) {
        const QRegularExpressionMatch m = QRegularExpression(QLatin1String(label) + QStringLiteral(":\\s+(-?\\d+)")).match(info);
        return m.hasMatch() ? m.captured(1).toInt() : -100000;
    };
    const QRegularExpressionMatch e =
        QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")).match(extents);
    if (!info.contains(QLatin1String("IsViewable")) || !e.hasMatch())
        return {};
    const QRect client(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                       number("Height"));
    return {client, client.adjusted(-e.captured(1).toInt(), -e.captured(3).toInt(), e.captured(2).toInt(),
                                    e.captured(4).toInt())};
}

bool ProgramWindow::find(pid_t program, int timeoutMs)
{
    pid = program;
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QTest::qWait(50);
        if (id.isEmpty()) {
            id = xdotool({"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", "^ヴェルミナ$"})
                     .split(QLatin1Char('\n'))
                     .first();
            continue;
        }
        // The program maps its window where it expects the frame to be and moves it once the window
        // manager has framed it; a click aimed before that move lands beside its mark.
        const OnScreen placed = onScreen(id);
        geometry = QStringLiteral("frame %1,%2 %3x%4")
                       .arg(placed.frame.x())
                       .arg(placed.frame.y())
                       .arg(placed.frame.width())
                       .arg(placed.frame.height());
        if (!placed.frame.isValid() || placed.frame.topLeft() != kLaidOutFrame)
            continue;
        menuHeight = placed.client.height() - 102; // the client area below the menu bar
        return menuHeight > 0;
    }
    return false;
}

void ProgramWindow::click(int x, int y)
{
    xdotool({"mousemove", "--window", id, QString::number(x), QString::number(y + menuHeight)});
    xdotool({"click", "1"});
}

// Keys typed before the drop-down menu is shown would go to the main window: Return would press 再生.
// So the keys wait until the program has mapped the menu: its only window that the window manager
// does not manage (override-redirect). Qt makes a new X window for the menu each time it opens.
static bool menuShown(pid_t pid, int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QStringList shown = xdotool({"search", "--all", "--onlyvisible", "--pid", QString::number(pid)})
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString& window : shown) {
            if (runTool(QStringLiteral("xwininfo"), {"-id", window}).contains(QLatin1String("Override Redirect State: yes")))
                return true;
        }
        QTest::qWait(20);
    }
    return false;
}

bool ProgramWindow::openSettingsItem(int item)
{
    xdotool({"windowactivate", "--sync", id});
    xdotool({"mousemove", "--window", id, "16", QString::number(menuHeight / 2)});
    xdotool({"click", "1"});
    if (!menuShown(pid))
        return false;
    QStringList keys{"key"};
    for (int i = 0; i < item; ++i)
        keys << QStringLiteral("Down");
    keys << QStringLiteral("Return");
    xdotool(keys);
    return true;
}

void ProgramWindow::closeByKey()
{
    // Typed on the keyboard (XTEST), so the window manager's close key handles it. A key sent to the
    // window with --window is a synthetic event that can linger and close the next window given the
    // same X id.
    xdotool({"windowactivate", "--sync", id});
    xdotool({"key", "alt+F4"});
}

bool ProgramWindow::closeByMenu()
{
    xdotool({"mousemove", "--window", id, "16", QString::number(menuHeight / 2)});
    xdotool({"click", "1"});
    if (!menuShown(pid))
        return false;
    xdotool({"key", "Up", "Return"}); // up from the top wraps to the last item, "終了"
    return true;
}

bool ProgramWindow::waitForWindowNamed(pid_t pid, const QString& pattern, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (!xdotool({"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", pattern}).isEmpty())
            return true;
        QTest::qWait(50);
    }
    return false;
}
