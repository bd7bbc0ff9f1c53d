#pragma once

class QWidget;

// Keeps a secondary top-level window off the task bar and the pager: the application has one
// task-bar button, the main window's. Call once, before the window is first shown; the hint is
// written again before every later showing, since window managers drop it when a window is hidden.
// Does nothing on platforms other than X11.
void keepOffTaskbar(QWidget *window);

// Shows a secondary window the way its menu command does: visible with the position, size and window
// state it had when last hidden, in front of the application's other windows, and active. A
// minimised window is left minimised.
void showInFront(QWidget *window);
