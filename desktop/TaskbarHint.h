#pragma once

class QWidget;

// Keeps a secondary top-level window off the task bar and the pager: the application has one
// task-bar button, the main window's. Call once, before the window is first shown; the hint is
// written again before every later showing, since window managers drop it when a window is hidden.
// Does nothing on platforms other than X11.
void keepOffTaskbar(QWidget *window);
