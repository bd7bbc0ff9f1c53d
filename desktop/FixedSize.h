#pragma once

class QWidget;

// For a window of fixed size: a maximised or full-screen state asked for by anyone (the title bar
// Qt draws on Wayland, the compositor, the program) is withdrawn at once, and the window keeps its
// size. Call once, in the constructor.
void keepFixedSize(QWidget *window);
