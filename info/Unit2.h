#pragma once

#include <QDialog>

#include "ui_Unit2.h"

class QKeyEvent;
class QShowEvent;

// The version dialog: the program's name and version, and OK. Not modal; closing only hides it, so
// it keeps where the user left it until the program ends.
class TForm2 : public QDialog, public Ui_TForm2 {
    Q_OBJECT

public:
    // With the main window as parent the dialog is its own top-level window that minimises and
    // restores with the main window and has no task-bar button. Created hidden.
    explicit TForm2(QWidget *parent = nullptr);

    // Shows the dialog in front and active; see showInFront().
    void Show();

public slots:
    void Button1Click();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    bool labelSized_ = false;
};
