#include "app/Program.h"
#include "desktop/Accessibility.h"
#include "runtime/Application.h"

#include "verumina_version.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>
#include <string_view>

namespace {

enum class Request { Window, Help, Version };

// Whether the command line asks for the usage text or the version rather than the window; the first
// of them that is given counts, and nothing after "--" is an option. Read from the bare arguments,
// before Qt is started at all: the application object would connect to a display (or abort for want
// of one) as it is made, and these two must work on a console with no display.
Request requestOf(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--")
            break;
        if (argument == "--help" || argument == "-h")
            return Request::Help;
        if (argument == "--version" || argument == "-v")
            return Request::Version;
    }
    return Request::Window;
}

constexpr char kUsage[] = "Usage: verumina [--help | --version]\n"
                          "\n"
                          "ヴェルミナ plays a sub-audio sine tone of the alpha band through the desktop's\n"
                          "sound server: two seconds of tone every 4.1 seconds, chosen and started in its\n"
                          "window, whose interface is in Japanese.\n"
                          "\n"
                          "Options:\n"
                          "  -h, --help     print this text and exit\n"
                          "  -v, --version  print the program's name and version and exit\n"
                          "\n"
                          "Any other argument is ignored.\n";

constexpr char kVersion[] = "ヴェルミナ " VERUMINA_VERSION_TEXT "\n";

// Where the user has not chosen a platform, X11 comes first: in a Wayland session with XWayland the
// windows then open at their laid-out places, stay off the task bar and minimise together, none of
// which a Wayland client may do. Wayland is the fallback. Without an X display the order is turned
// round, since a failed X connection prints warnings before Qt tries the next platform.
// Elsewhere (Windows) Qt has one platform of its own.
void choosePlatform()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return;
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? QByteArrayLiteral("wayland;xcb")
                                                                     : QByteArrayLiteral("xcb;wayland"));
#endif
}

} // namespace

int main(int argc, char** argv)
{
    // On Windows the program has no console, so the text goes nowhere unless stdout was redirected;
    // it still ends at once, with no window.
    switch (requestOf(argc, argv)) {
    case Request::Help:
        std::fputs(kUsage, stdout);
        return 0;
    case Request::Version:
        std::fputs(kVersion, stdout);
        return 0;
    case Request::Window:
        break;
    }
    choosePlatform();
    avoidSessionBusAutolaunch();
    // Beyond those two the program takes no command line: Qt sees the program's name and nothing else.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    TApplication application(qtArgc, qtArgv);
    return runProgram(application);
}
