#include "desktop/ShowInFront.h"

#include <QWidget>

void showInFront(QWidget *window)
{
    if (window->isMinimized()) {
        // X11 window managers restore an iconic window that is asked to become active, so a
        // minimised window is only mapped again (still minimised) if it was hidden.
        if (!window->isVisible())
            window->show();
        return;
    }
    window->show(); // keeps the position, size and state it was hidden with
    window->raise();
    // On Wayland, Qt asks the compositor through xdg-activation where it has it.
    window->activateWindow();
}
