#include "info/Unit2.h"

#include <QKeyEvent>

#include "desktop/ApplicationIcon.h"
#include "desktop/FirstPlacement.h"
#include "desktop/FixedSize.h"
#include "desktop/Fonts.h"
#include "desktop/ShowInFront.h"
#include "desktop/TaskbarHint.h"

namespace {
// The frame's top-left corner on the screen at the first showing.
constexpr QPoint kFirstPosition{494, 177};
} // namespace

TForm2::TForm2(QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    setCharacterHeight(this);
    // Screen readers present a dialog's description with its title; a label as short as this one
    // they leave out (Orca reads only labels of three words or more).
#if QT_CONFIG(accessibility)
    setAccessibleDescription(Label2->text());
#endif

    // Close box and minimise box only; the fixed size in the layout takes resizing and maximising away.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // QDialog centres itself over its parent only if it was never moved; this one opens at a fixed place.
    placeAtFirstShowing(this, kFirstPosition);
    keepFixedSize(this);
    setWindowIcon(applicationIcon()); // every size; the form file holds only the 32-pixel icon
    // Only the main window's close ends the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    if (parent)
        keepOffTaskbar(this);

    connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
}

void TForm2::Show()
{
    showInFront(this);
}

void TForm2::showEvent(QShowEvent *event)
{
    // The label's box follows its text, whatever face the font resolved to. Measuring the text
    // loads the label's face, which nothing else uses: that waits until the dialog is first shown.
    if (!labelSized_) {
        Label2->adjustSize();
        labelSized_ = true;
    }
    QDialog::showEvent(event);
}

void TForm2::Button1Click()
{
    close();
}

void TForm2::keyPressEvent(QKeyEvent *event)
{
    // The dialog has no cancel button: Escape must not reject (and so hide) it as QDialog would.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
