#pragma once

class QWidget;

// Shows a secondary window the way its menu command does: visible with the position, size and window
// state it had when last hidden, in front of the application's other windows, and active. A
// minimised window is left minimised. On Wayland the compositor decides: Qt asks for the activation
// (xdg-activation) where the compositor offers it; elsewhere the window is at least shown.
void showInFront(QWidget *window);
