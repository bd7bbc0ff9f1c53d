#pragma once

#include <QPoint>

class QWidget;

// Puts a window's frame at frameTopLeft for its first showing, as move() does, except that a frame
// that would not fit in the available area of the screen it opens on is moved just enough to fit
// (its top-left corner stays visible if the screen is too small for it). The size is never changed,
// and later showings keep wherever the user left the window. On Wayland the compositor places
// windows and this changes nothing.
void placeAtFirstShowing(QWidget *window, QPoint frameTopLeft);
