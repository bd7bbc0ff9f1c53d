#include "info/Unit3.h"

#if QT_CONFIG(accessibility)
#include <QAccessibleWidget>
#endif
#include <QEvent>
#include <QInputMethodQueryEvent>
#include <QPalette>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

#include "desktop/FirstPlacement.h"
#include "desktop/Fonts.h"
#include "desktop/ShowInFront.h"
#include "desktop/TaskbarHint.h"

namespace {
// The frame's top-left corner on the screen at the first showing.
constexpr QPoint kFirstPosition{605, 141};

#if QT_CONFIG(accessibility)
// A plain QWidget window is only a "filler" to assistive technology; this one is a dialog, so that a
// screen reader says it is a window and reads its description with its title.
QAccessibleInterface *descriptionWindowAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("TForm3") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Dialog);
    return nullptr;
}
#endif
} // namespace

TForm3::TForm3(QWidget *parent)
    : QWidget(parent)
{
#if QT_CONFIG(accessibility)
    // Before anything else is done to the window: Qt keeps the first interface it makes for an
    // object, and from Qt 6.8 on setWindowTitle(), in setupUi(), makes one even while no assistive
    // technology listens. Made before the factory is there, it would be a filler for good.
    static const bool accessibleAsDialog = (QAccessible::installFactory(descriptionWindowAccessible), true);
    Q_UNUSED(accessibleAsDialog)
#endif
    setupUi(this);
    setCharacterHeight(this);

    // A QWidget with a parent would be a child widget; this is a window of its own, with every
    // caption-bar button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    placeAtFirstShowing(this, kFirstPosition);
    // Only the main window's close ends the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    if (parent)
        keepOffTaskbar(this);

    // The selection is shown only while the text box has the focus. Qt paints an unfocused text
    // box's selection with the inactive colours; with no brushes there it paints nothing, and the
    // text stays as it is drawn without a selection.
    QPalette palette = Memo1->palette();
    palette.setBrush(QPalette::Inactive, QPalette::Highlight, QBrush());
    palette.setBrush(QPalette::Inactive, QPalette::HighlightedText, QBrush());
    Memo1->setPalette(palette);

    Memo1->installEventFilter(this);

    // Rows one character height apart, as the text box was sized for: its 232 pixels hold all 18
    // rows. The Japanese faces here have 13-pixel line spacing at this size, which would push the
    // first line out of view at the first showing.
    QTextCursor all(Memo1->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat rows;
    rows.setLineHeight(kCharacterHeight, QTextBlockFormat::FixedHeight);
    all.mergeBlockFormat(rows);
    Memo1->document()->setModified(false);

    // The caret waits at the end of the text, on the empty line after the last one.
    Memo1->moveCursor(QTextCursor::End);
    // A screen reader reads the line at the caret, here the empty one, when the text box takes the
    // focus. As the window's description the text is read from its start when the window opens,
    // before the text box; the caret stays where it is.
#if QT_CONFIG(accessibility)
    setAccessibleDescription(Memo1->toPlainText());
#endif
}

void TForm3::Show()
{
    showInFront(this);
}

bool TForm3::eventFilter(QObject *watched, QEvent *event)
{
    // Qt offers a read-only text box that can be selected with the mouse to the input method, and
    // inserts the text the input method commits: Japanese typed into it would change the text. Tell
    // the input method the box takes no input, and drop whatever arrives regardless.
    if (watched == Memo1) {
        if (event->type() == QEvent::InputMethod) {
            event->ignore();
            return true;
        }
        if (event->type() == QEvent::InputMethodQuery) {
            auto *query = static_cast<QInputMethodQueryEvent *>(event);
            if (query->queries() & Qt::ImEnabled) {
                watched->event(query); // the text box answers the other queries
                query->setValue(Qt::ImEnabled, false);
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}
