// What Windows makes of a running program's top-level windows (tests/support/TopLevelWindows.h): the
// task-bar buttons, the work area, the titles, the system's DPI and faces. scripts/test-windows runs
// it under wine beside the installed program.
//
//   window_check PROGRAM COUNT    PROGRAM: the executable's file name (verumina.exe); COUNT: how many
//                                 windows it is to show (waited for up to 20 s)
//
// Prints one line per window and one for the system; exit code 0 when the rules hold.

#include "tests/support/TopLevelWindows.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

DWORD processOf(const std::wstring& executable)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, executable.c_str()) == 0)
            found = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: window_check PROGRAM COUNT\n", stderr);
        return 2;
    }
    // Coordinates in the monitor's own pixels, as a program aware of the DPI (Qt's are) sees them;
    // an unaware one would be shown them scaled to 96 dpi.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    const std::string name = argv[1];
    const DWORD processId = processOf(std::wstring(name.begin(), name.end()));
    if (!processId) {
        std::fprintf(stderr, "no process %s\n", name.c_str());
        return 1;
    }
    const TopLevelReport report = checkTopLevelWindows(processId, std::atoi(argv[2]), 20000);
    for (const std::string& line : report.lines)
        std::printf("%s\n", line.c_str());
    return report.holds ? 0 : 1;
}
