/*
 * Judges a process's visible, titled top-level windows by asking Win32 about them and turning the
 * answers into lines of text and one verdict. A poll collects the window handles, builds a whole
 * report from them and starts afresh until a report holds or the time runs out, so nothing carries
 * over between rounds. Within a round, the frame, title and caption metrics are taken at the
 * window's own DPI, and the ownership rules are checked last, once the window with the task-bar
 * button is known. The helpers return plain values and share no state.
 */
#include "tests/support/TopLevelWindows.h"

#include <dwmapi.h>

#include <cstdarg>
#include <cstdio>

namespace {

std::string utf8(const std::wstring& text)
{
    // WideCharToMultiByte treats a length of zero as an error, so empty text is answered here.
    if (text.empty())
        return {};
    // The first call measures and the second converts. With an explicit input length no terminator
    // is counted, so the string's size is exactly the UTF-8 bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), result.data(), size, nullptr, nullptr);
    return result;
}

std::string format(const char* pattern, ...)
{
    // vsnprintf bounds the text to 1023 bytes and a terminator; a longer line is cut.
    char buffer[1024];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(buffer, sizeof buffer, pattern, arguments);
    va_end(arguments);
    return buffer;
}

std::wstring titleOf(HWND window)
{
    // One more than the length, as GetWindowTextW also writes a terminator. It returns the
    // characters copied without it, so the resize drops the terminator and follows a title that
    // became shorter between the two calls.
    std::wstring title(size_t(GetWindowTextLengthW(window)) + 1, L'\0');
    title.resize(size_t(GetWindowTextW(window, title.data(), int(title.size()))));
    return title;
}

// Carries the wanted process into the enumeration callback and the matches back out.
struct Search {
    DWORD processId;
    std::vector<HWND> windows;
};

BOOL CALLBACK collect(HWND window, LPARAM data)
{
    auto* search = reinterpret_cast<Search*>(data);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (processId == search->processId && IsWindowVisible(window) && GetWindowTextLengthW(window) > 0)
        search->windows.push_back(window);
    // TRUE keeps the enumeration going; FALSE would end it at this window.
    return TRUE;
}

std::vector<HWND> shownWindows(DWORD processId)
{
    // EnumWindows returns after its last callback, so a local can safely be passed by address.
    Search search{processId, {}};
    EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
    return search.windows;
}

// The frame as the user sees it: where the desktop window manager draws the frames, GetWindowRect
// counts the invisible resize borders too.
RECT frameOf(HWND window)
{
    RECT frame{};
    // The fallback also covers a call that succeeds but leaves an empty rectangle.
    if (FAILED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame)) ||
        IsRectEmpty(&frame))
        GetWindowRect(window, &frame);
    return frame;
}

// The structure's size must be set before the call, which uses it to tell which layout the caller
// has.
NONCLIENTMETRICSW metricsAt(UINT dpi)
{
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi);
    return metrics;
}

int textWidth(const std::wstring& text, const LOGFONTW& face)
{
    HDC dc = GetDC(nullptr);
    HFONT font = CreateFontIndirectW(&face);
    // The old font is selected back before the new one is deleted, because GDI objects must not be
    // deleted while a device context holds them.
    HGDIOBJ previous = SelectObject(dc, font);
    SIZE extent{};
    GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &extent);
    SelectObject(dc, previous);
    DeleteObject(font);
    ReleaseDC(nullptr, dc);
    return int(extent.cx);
}

// What the title bar leaves the title: the frame's width less both borders, the icon with its
// margins, and the caption buttons (close; minimise and maximise together where either is there).
// Counting the whole border where only a line of it is drawn errs on the side of "cut".
int freeForTitle(HWND window, const RECT& frame, UINT dpi)
{
    // For example, with a frame 400 px wide, a border of 4 + 4, an icon of 16 + 2 * 2 and captions
    // buttons 36 px wide, a window with a minimise box keeps 400 - 16 - 20 - 108 = 256 px; with
    // the close button alone it keeps 328.
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    const int border = GetSystemMetricsForDpi((style & WS_THICKFRAME) ? SM_CXSIZEFRAME : SM_CXFIXEDFRAME, dpi) +
                       GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
    const int icon = GetSystemMetricsForDpi(SM_CXSMICON, dpi) + 2 * GetSystemMetricsForDpi(SM_CXEDGE, dpi);
    const int buttons = metricsAt(dpi).iCaptionWidth * ((style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) ? 3 : 1);
    return int(frame.right - frame.left) - 2 * border - icon - buttons;
}

// Left, top, then width and height: a rectangle from 10,20 to 110,70 reads "10,20 100x50".
std::string describe(const RECT& r)
{
    return format("%ld,%ld %ldx%ld", r.left, r.top, r.right - r.left, r.bottom - r.top);
}

} // namespace

namespace {

// A broken rule clears the verdict but does not stop the report, so the remaining windows are
// still described.
TopLevelReport reportOn(const std::vector<HWND>& windows, int expected)
{
    TopLevelReport report;
    bool holds = int(windows.size()) == expected;
    if (!holds)
        report.lines.push_back(format("%d windows shown where %d were expected", int(windows.size()), expected));

    HWND withButton = nullptr;
    int buttons = 0;
    for (HWND window : windows) {
        const HWND owner = GetWindow(window, GW_OWNER);
        const LONG extended = GetWindowLongW(window, GWL_EXSTYLE);
        const bool appWindow = extended & WS_EX_APPWINDOW;
        const bool toolWindow = extended & WS_EX_TOOLWINDOW;
        // An owned dialog gets no button unless it is marked WS_EX_APPWINDOW, and that mark also
        // outweighs WS_EX_TOOLWINDOW.
        const bool button = appWindow || (!owner && !toolWindow);
        if (button) {
            withButton = window;
            ++buttons;
        }

        const UINT dpi = GetDpiForWindow(window);
        const RECT frame = frameOf(window);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        // The nearest monitor is used, so a window lying wholly off screen still has a work area
        // to be compared with.
        GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
        const RECT& work = monitor.rcWork;
        const bool inside = frame.left >= work.left && frame.top >= work.top && frame.right <= work.right &&
                            frame.bottom <= work.bottom;

        const std::wstring title = titleOf(window);
        const int titleWidth = textWidth(title, metricsAt(dpi).lfCaptionFont);
        const int free = freeForTitle(window, frame, dpi);
        const bool fits = titleWidth <= free;
        const std::string ownerTitle = owner ? format("\"%s\"", utf8(titleOf(owner)).c_str()) : "none";

        // The pattern is C varargs: strings go in as c_str(), whose temporaries last until the
        // call is done.
        report.lines.push_back(format(
            "\"%s\" at %u dpi: owner %s, WS_EX_APPWINDOW %s, WS_EX_TOOLWINDOW %s: task-bar button %s; "
            "frame %s in the work area %s: %s; title %d px of %d free: %s",
            utf8(title).c_str(), dpi, ownerTitle.c_str(),
            appWindow ? "yes" : "no", toolWindow ? "yes" : "no", button ? "yes" : "no", describe(frame).c_str(),
            describe(work).c_str(), inside ? "inside" : "OUTSIDE", titleWidth, free, fits ? "fits" : "CUT"));
        holds = holds && inside && fits;
    }
    // The one button is the main window's, and the main window owns every other.
    if (buttons != 1 || GetWindow(withButton, GW_OWNER)) {
        report.lines.push_back(format("%d windows get a task-bar button where only the main window should", buttons));
        holds = false;
    }
    for (HWND window : windows) {
        if (window != withButton && GetWindow(window, GW_OWNER) != withButton) {
            report.lines.push_back(format("\"%s\" is not owned by the main window", utf8(titleOf(window)).c_str()));
            holds = false;
        }
    }

    // For the reader of the report alone: this line has no part in the verdict.
    const UINT dpi = GetDpiForSystem();
    const NONCLIENTMETRICSW metrics = metricsAt(dpi);
    report.lines.push_back(format("system: %u dpi; faces: caption \"%s\", menu \"%s\", message \"%s\"", dpi,
                                  utf8(metrics.lfCaptionFont.lfFaceName).c_str(),
                                  utf8(metrics.lfMenuFont.lfFaceName).c_str(),
                                  utf8(metrics.lfMessageFont.lfFaceName).c_str()));
    report.holds = holds;
    return report;
}

} // namespace

TopLevelReport checkTopLevelWindows(DWORD processId, int expected, int timeoutMs)
{
    // Polled until the rules hold or the time is up: a window's frame may still change once it is
    // shown (under wine its borders come with the window manager's frame).
    const ULONGLONG start = GetTickCount64();
    // Done once before the clock is consulted, so a timeout of 0 still yields a full report.
    TopLevelReport report = reportOn(shownWindows(processId), expected);
    while (!report.holds && GetTickCount64() - start < ULONGLONG(timeoutMs)) {
        Sleep(50);
        report = reportOn(shownWindows(processId), expected);
    }
    return report;
}
