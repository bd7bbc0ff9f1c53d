#pragma once

class QWidget;

// Tells assistive technology that the widget's accessible name (a button's caption) has changed, so
// that a screen reader speaks the new one. Qt announces the change itself; this makes up for what
// Qt 6.4's AT-SPI bridge leaves out of that announcement. Does nothing while no assistive
// technology is listening, and needs no D-Bus session.
void reportNameChange(QWidget *widget);
