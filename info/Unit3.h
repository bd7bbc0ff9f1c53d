#pragma once

#include <QWidget>

#include "ui_Unit3.h"

// The description window: a fixed text about the alpha band and the tones this program plays, to
// read, select and copy but not to change. Not modal; closing only hides it, so position, size,
// caret and selection are as the user left them at the next showing.
class TForm3 : public QWidget, public Ui_TForm3 {
    Q_OBJECT

public:
    // With the main window as parent the window is its own top-level window that minimises and
    // restores with the main window and has no task-bar button. Created hidden.
    explicit TForm3(QWidget *parent = nullptr);

    // Shows the window in front and active; see showInFront().
    void Show();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
