#pragma once

class QWidget;

// Tells assistive technology that the widget's accessible name (a button's caption) has changed, so
// that a screen reader speaks the new one. Qt announces the change itself; this makes up for what
// Qt 6.4's AT-SPI bridge leaves out of that announcement. Does nothing while no assistive
// technology is listening, and needs no D-Bus session.
void reportNameChange(QWidget *widget);

// Call before the application object is made. Where the desktop has set up no session bus, Qt's
// accessibility layer would have libdbus start one (autolaunch: a fork of dbus-launch, which
// blocks the start) only to look for a screen reader on a bus nobody else uses. This makes that
// lookup fail at once instead, and hands Qt an accessibility bus that the display publishes, if
// any. Where there is a session bus, or on other systems, it does nothing.
void avoidSessionBusAutolaunch();
