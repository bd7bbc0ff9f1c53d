#pragma once

#include <QPoint>

class QIcon;
class QWidget;

// Keeps a secondary top-level window off the task bar and the pager: the application has one
// task-bar button, the main window's. Call once, before the window is first shown; the hint is
// written again before every later showing, since window managers drop it when a window is hidden.
// Does nothing on platforms other than X11.
void keepOffTaskbar(QWidget *window);

// Shows a secondary window the way its menu command does: visible with the position, size and window
// state it had when last hidden, in front of the application's other windows, and active. A
// minimised window is left minimised. On Wayland the compositor decides: Qt asks for the activation
// (xdg-activation) where the compositor offers it; elsewhere the window is at least shown.
void showInFront(QWidget *window);

// Puts a window's frame at frameTopLeft for its first showing, as move() does, except that a frame
// that would not fit in the available area of the screen it opens on is moved just enough to fit
// (its top-left corner stays visible if the screen is too small for it). The size is never changed,
// and later showings keep wherever the user left the window. On Wayland the compositor places
// windows and this changes nothing.
void placeAtFirstShowing(QWidget *window, QPoint frameTopLeft);

// For a window of fixed size: a maximised or full-screen state asked for by anyone (the title bar
// Qt draws on Wayland, the compositor, the program) is withdrawn at once, and the window keeps its
// size. Call once, in the constructor.
void keepFixedSize(QWidget *window);

// The program's icon at every size it is drawn in; the 32-pixel image is the 16-colour icon.
QIcon applicationIcon();
