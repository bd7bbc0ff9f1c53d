#pragma once

// The built program's main window on an X server with a window manager, driven from outside the
// process as a user drives it: found by the program's process id, clicked and typed at through xdotool
// (XTEST, as from a mouse and a keyboard). The tests that run the built program and the benchmarks
// drive it with this.

#include <QRect>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// Runs a command and returns what it printed, trimmed; waits at most timeoutMs for it to end.
QString runTool(const QString& program, const QStringList& arguments, int timeoutMs = 10000);
QString xdotool(const QStringList& arguments);

// A window's client area on the screen in device pixels, as the X server has it, and the frame around
// it from the extents the window manager publishes. Both invalid until it is mapped and framed.
struct OnScreen {
    QRect client, frame;
};
OnScreen onScreen(const QString& window);

class ProgramWindow {
public:
    // Waits until the main window of `pid` is mapped, framed by the window manager and in its laid-out
    // place (the screen at scale 1), so that a click lands where it is aimed.
    bool find(pid_t pid, int timeoutMs = 20000);

    // A click at a point of the laid-out client area, below the menu bar.
    void click(int x, int y);
    void pressPlayStop() { click(136 + 30, 32 + 17); }
    void chooseRadio(int index) { click(16 + 8, 16 + 28 * (index - 1) + 8); }
    // Opens the menu 設定 and chooses its item-th entry (1: 説明, 2: バージョン情報); false if the menu
    // did not open.
    bool openSettingsItem(int item);
    void closeByKey();
    bool closeByMenu(); // 設定 → 終了; false if the menu did not open
    // Waits until a window of `pid` whose name matches `pattern` is shown.
    bool waitForWindowNamed(pid_t pid, const QString& pattern, int timeoutMs = 10000);

    QString id;
    pid_t pid = 0;
    int menuHeight = 0;
    QString geometry; // where the window last was, for a message when find() fails
};
