#include "tests/support/ProgramWindow.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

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

bool ProgramWindow::find(pid_t pid, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QString lastGeometry;
    while (!deadline.hasExpired()) {
        QTest::qWait(50);
        if (id.isEmpty()) {
            id = xdotool({"search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", "^ヴェルミナ$"})
                     .split(QLatin1Char('\n'))
                     .first();
            continue;
        }
        if (!runTool(QStringLiteral("xprop"), {"-id", id, "_NET_FRAME_EXTENTS"}).contains(QLatin1Char('=')))
            continue;
        geometry = xdotool({"getwindowgeometry", "--shell", id});
        if (geometry != lastGeometry) {
            lastGeometry = geometry;
            continue;
        }
        for (const QString& line : geometry.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("HEIGHT=")))
                menuHeight = line.mid(7).toInt() - 102; // the client area below the menu bar
        }
        return menuHeight > 0;
    }
    return false;
}

void ProgramWindow::click(int x, int y)
{
    xdotool({"mousemove", "--window", id, QString::number(x), QString::number(y + menuHeight)});
    xdotool({"click", "1"});
}

void ProgramWindow::openSettingsItem(int item)
{
    xdotool({"windowactivate", "--sync", id});
    xdotool({"mousemove", "--window", id, "16", QString::number(menuHeight / 2)});
    xdotool({"click", "1"});
    QTest::qWait(150);
    QStringList keys{"key"};
    for (int i = 0; i < item; ++i)
        keys << QStringLiteral("Down");
    keys << QStringLiteral("Return");
    xdotool(keys);
}

void ProgramWindow::closeByKey()
{
    // Typed on the keyboard (XTEST), so the window manager's close key handles it. A key sent to the
    // window with --window is a synthetic event that can linger and close the next window given the
    // same X id.
    xdotool({"windowactivate", "--sync", id});
    xdotool({"key", "alt+F4"});
}

void ProgramWindow::closeByMenu()
{
    xdotool({"mousemove", "--window", id, "16", QString::number(menuHeight / 2)});
    xdotool({"click", "1"});
    QTest::qWait(100);
    xdotool({"key", "Up", "Return"}); // up from the top wraps to the last item, "終了"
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
