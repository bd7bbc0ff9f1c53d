#include "app/Program.h"
#include "desktop/Accessibility.h"
#include "runtime/Application.h"

#include <QByteArray>
#include <QtGlobal>

namespace {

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

int main(int, char** argv)
{
    choosePlatform();
    avoidSessionBusAutolaunch();
    // The program takes no command line: Qt sees the program's name and nothing else.
    int argc = 1;
    char* arguments[] = {argv[0], nullptr};
    TApplication application(argc, arguments);
    return runProgram(application);
}
