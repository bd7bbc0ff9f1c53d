#pragma once

// What Windows itself makes of a process's top-level windows, read through the Win32 API alone: which
// of them get a task-bar button, whether each lies within the work area of its monitor, whether its
// title fits its title bar, and the system's DPI and faces. Windows only; no Qt.

#include <windows.h>

#include <string>
#include <vector>

struct TopLevelReport {
    std::vector<std::string> lines; // one per window, then the system's DPI and faces (UTF-8)
    bool holds = false;             // the rules of checkTopLevelWindows() hold
};

// Describes the visible top-level windows with a title that the process shows, and the system's DPI
// and faces, and checks that there are `expected` of them and that (waited for up to timeoutMs)
//  - exactly one window gets a task-bar button, an unowned one (the main window), and every other is
//    owned by it and not marked WS_EX_APPWINDOW: the Shell gives a button to every visible window
//    that is unowned and not a tool window, or marked WS_EX_APPWINDOW;
//  - every window's frame lies within the work area of the monitor it is on;
//  - every title fits the free part of its title bar, measured in the caption face at the window's
//    DPI, as Windows lays the bar out (borders, the icon, the caption buttons).
TopLevelReport checkTopLevelWindows(DWORD processId, int expected, int timeoutMs);
