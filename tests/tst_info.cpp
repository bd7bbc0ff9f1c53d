// The version dialog and the description window on the offscreen platform: texts, keys, the read-only
// text box, selection and copy, wrapping. Window-manager behaviour is in tst_info_x11.

#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QImage>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

#include "desktop/Fonts.h"
#include "info/Unit2.h"
#include "info/Unit3.h"
#include "tests/support/QuietLog.h"

namespace {

// Expected texts. Everything that has a look-alike (full-width digits and signs, U+3000, U+30FB,
// U+30FC, U+FF5E, Greek letters, brackets, CJK punctuation) is written as an escape, so a wrong
// character in a form cannot hide behind one that looks the same; a trailing space is "\x20".
const QString kDialogCaption = QString::fromUtf16(u"バ\u30FCジョン情報");
const QString kVersionLabel = QString::fromUtf16(u"ヴェルミナ\uFF0B\u03B1\u3000Ver.0.9.2");
const QString kDescriptionCaption = QString::fromUtf16(u"ヴェルミナ\u3000説明");
// The letters are full-width but the space between the two words is the plain U+0020. A family
// name must match in every character to select the font, so the two kinds may not be exchanged.
const QString kSansFamily = QString::fromUtf16(u"\uFF2D\uFF33 \uFF30ゴシック");
const QString kSerifFamily = QString::fromUtf16(u"\uFF2D\uFF33 \uFF30明朝");

const char16_t *const kDescriptionLines[] = {
    u"ドイツの精神科医ラザ\u30FCク氏が\uFF11\uFF19\uFF12\uFF14年に周波数\uFF11\uFF10Hz前後の正弦波様の電位変化を発見\u3001",
    u"これが脳波の始まりです\u3002",
    u"",
    u"脳波は\u300C\u03B1\uFF08アルファ\uFF09波\u300D\u300C\u03B2\uFF08ベ\u30FCタ\uFF09波\u300D\u300C\u03B8\uFF08シ\u30FCタ\uFF09波\u300Dとあり\u3001",
    u"\u03B1波は\uFF13種類に分かれています \u3002",
    u"",
    u"9Hz\uFF5E11Hz \u03B1波\uFF08ミッド\u03B1\uFF09 集中力(大) 天才の領域\x20",
    u"11Hz\uFF5E13Hz \u03B1波\uFF08\u03B1\uFF13\uFF09 集中力(中)  落ち着いてる人の領域\x20",
    u"7Hz\uFF5E9Hz \u03B1波\uFF08\u03B1\uFF11\uFF09 集中力(小) 眠りかけの領域\x20",
    u"",
    u"ちなみに\u3001\u03B2波は日常生活\u3002\u03B8波は深い睡眠状態の領域です\u3002",
    u"",
    u"当ソフトは\u3001",
    u"\u30FBミッド\u03B1\u300010Hz\u3000正弦波",
    u"\u30FB\u03B1\uFF13\u300012Hz\u3000正弦波",
    u"\u30FB\u03B1\uFF11\u30008Hz\u3000正弦波",
    u"に設定しています\u3002",
    u"", // the line break after the last line opens an empty one
};
// Eighteen: seventeen lines of text, blank ones included, and the empty one after the last line
// break. The text therefore has kLineCount - 1 line breaks, and the last block has the number
// kLineCount - 1.
constexpr int kLineCount = int(std::size(kDescriptionLines));

// Lines are numbered from 1, so number must lie in 1..kLineCount; 7 reads index 6.
QString descriptionLine(int number)
{
    return QString::fromUtf16(kDescriptionLines[number - 1]);
}

// Compared as code points, so a failure names the character that differs.
QList<uint> codePoints(const QString &text)
{
    return text.toUcs4();
}

// Converts the line number, counted from 1, to Qt's block number, counted from 0. A number past
// the end gives an invalid block, whose text is empty just like a blank line's, so callers need to
// know the block count is right.
QString blockText(const QTextEdit *memo, int lineNumber)
{
    return memo->document()->findBlockByNumber(lineNumber - 1).text();
}

// Rows of text on screen, laying out every block at the current width first.
int visualRows(const QTextEdit *memo)
{
    int rows = 0;
    QTextDocument *document = memo->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // Called for its effect: the layout works lazily, and until it has reached a block, that
        // block's line count may be missing or belong to an earlier width.
        document->documentLayout()->blockBoundingRect(block);
        rows += block.layout()->lineCount();
    }
    return rows;
}

// Width in pixels of the widest row after wrapping. It uses naturalTextWidth(), the space the text
// really takes, because a line's width() is only the space it was given and would show no
// overflow.
qreal widestRow(const QTextEdit *memo)
{
    qreal widest = 0;
    QTextDocument *document = memo->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        document->documentLayout()->blockBoundingRect(block);
        const QTextLayout *layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i)
            widest = std::max(widest, layout->lineAt(i).naturalTextWidth());
    }
    return widest;
}

// Largest difference in red, green or blue at one pixel; alpha is left out. Pixels (10, 20, 30)
// and (12, 20, 90) give 60. Images of unequal size count as wholly different, 255, so they cannot
// pass a test for likeness.
int largestColourDifference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return 255;
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return largest;
}

// A cursor made from a block stands at its first character with no selection, so setting it also
// drops whatever was selected before.
void placeCaretAtLineStart(QTextEdit *memo, int lineNumber)
{
    QTextCursor cursor(memo->document()->findBlockByNumber(lineNumber - 1));
    memo->setTextCursor(cursor);
}

// Shows either form through its own Show(), which QWidget does not have, and waits until the
// window is active, as keyboard focus depends on that. The window must be a TForm2 or a TForm3,
// since whatever is not the first is cast to the second without a check. Returns false if
// activation times out.
bool showActive(QWidget *window)
{
    if (auto *dialog = qobject_cast<TForm2 *>(window))
        dialog->Show();
    else
        static_cast<TForm3 *>(window)->Show();
    return QTest::qWaitForWindowActive(window);
}

} // namespace

// Each test builds its own windows, so tests do not depend on one another's forms; what they share
// is the application, with its fonts and clipboard. A function named with _data fills the table
// for the test of the same name, which then runs once per row.
class TestInfo : public QObject {
    Q_OBJECT

private slots:
    // As start-up does, before any window is made.
    void initTestCase()
    {
        expectPlatformLimits();
        installFontSubstitutes();
    }
    // Runs before every test function and, for tests with a table, before every row.
    void init() { failOnUnexpectedWarnings(); }
    void fixedTexts_data();
    void fixedTexts();
    void descriptionLines_data();
    void descriptionLines();
    void fonts_data();
    void fonts();
    void dialogLayout_data();
    void dialogLayout();
    void dialogFocusAndDefault();
    void dialogKeys_data();
    void dialogKeys();
    void closingOnlyHides_data();
    void closingOnlyHides();
    void windowsBelongToTheirParent_data();
    void windowsBelongToTheirParent();
    void caretAtEndOnFirstShowing();
    void wholeTextInViewAsLaidOut();
    void memoIgnoresEdits_data();
    void memoIgnoresEdits();
    void memoIgnoresInputMethodText();
    void keyboardSelectionCopies_data();
    void keyboardSelectionCopies();
    void mouseSelectionCopies();
    void keyboardMovesThroughHiddenText();
    void noScrollBarsAndMemoFillsClient_data();
    void noScrollBarsAndMemoFillsClient();
    void wrappingFollowsWidth();
    void selectionHiddenWithoutFocus();
    void stateKeptAcrossHideAndShow();
};

void TestInfo::fixedTexts_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("expected");
    QTest::newRow("dialog caption") << "dialog caption" << kDialogCaption;
    QTest::newRow("version label") << "version label" << kVersionLabel;
    QTest::newRow("OK button") << "OK button" << QStringLiteral("OK");
    QTest::newRow("description caption") << "description caption" << kDescriptionCaption;
}

void TestInfo::fixedTexts()
{
    QFETCH(QString, which);
    QFETCH(QString, expected);
    TForm2 dialog;
    TForm3 description;
    // Both forms are read without being shown, so their texts must already be set by the
    // constructors. The keys have to match the first column of fixedTexts_data().
    const QMap<QString, QString> actual{
        {"dialog caption", dialog.windowTitle()},
        {"version label", dialog.Label2->text()},
        {"OK button", dialog.Button1->text()},
        {"description caption", description.windowTitle()},
    };
    // value() returns an empty string for an unknown key, so a misspelt row name is caught here
    // and not reported as a missing text.
    QVERIFY(actual.contains(which));
    QCOMPARE(codePoints(actual.value(which)), codePoints(expected));
}

void TestInfo::descriptionLines_data()
{
    QTest::addColumn<int>("lineNumber");
    QTest::addColumn<QString>("expected");
    // One row per line, so a wrong character fails under its own line number and the other lines
    // are still compared.
    for (int n = 1; n <= kLineCount; ++n)
        QTest::addRow("line %d", n) << n << descriptionLine(n);
}

void TestInfo::descriptionLines()
{
    QFETCH(int, lineNumber);
    QFETCH(QString, expected);
    TForm3 description;
    // Seventeen lines, each ended by a line break: eighteen blocks, the last one empty.
    QCOMPARE(description.Memo1->document()->blockCount(), kLineCount);
    QCOMPARE(codePoints(blockText(description.Memo1, lineNumber)), codePoints(expected));
}

void TestInfo::fonts_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QString>("family");
    QTest::addColumn<bool>("bold");
    QTest::newRow("version dialog") << "version dialog" << kSansFamily << false;
    QTest::newRow("Label2") << "Label2" << kSerifFamily << true;
    QTest::newRow("Button1") << "Button1" << kSansFamily << false;
    QTest::newRow("description window") << "description window" << kSansFamily << false;
    QTest::newRow("Memo1") << "Memo1" << kSansFamily << false;
}

void TestInfo::fonts()
{
    QFETCH(QString, widget);
    QFETCH(QString, family);
    QFETCH(bool, bold);
    TForm2 dialog;
    TForm3 description;
    // Every name used in fonts_data() must be a key here, because a missing one yields a null
    // pointer and font() is then called on it.
    const QMap<QString, QWidget *> widgets{
        {"version dialog", &dialog},  {"Label2", dialog.Label2},       {"Button1", dialog.Button1},
        {"description window", &description}, {"Memo1", description.Memo1},
    };
    const QFont font = widgets.value(widget)->font();
    // QFont::family() returns the name asked for, even when a substitute does the drawing, so this
    // holds on machines that lack the font.
    QCOMPARE(codePoints(font.family()), codePoints(family));
    QCOMPARE(font.bold(), bold);
    QCOMPARE(font.italic(), false);
    // pixelSize() is -1 for a font set in points, so this also checks that the size was given in
    // pixels.
    QCOMPARE(font.pixelSize(), 12);
    // QFontInfo describes the font actually matched, so the substitute too must come out at 12
    // pixels.
    QCOMPARE(QFontInfo(font).pixelSize(), 12);
}

void TestInfo::dialogLayout_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("client area") << "client area" << QRect(0, 0, 244, 130);
    // The rectangle is x, y, width, height: the button ends at 160 + 65 = 225 and 96 + 25 = 121,
    // which leaves 19 pixels to its right and 9 below it in the 244 x 130 client area.
    QTest::newRow("Button1") << "Button1" << QRect(160, 96, 65, 25);
}

void TestInfo::dialogLayout()
{
    QFETCH(QString, widget);
    QFETCH(QRect, geometry);
    TForm2 dialog;
    const QMap<QString, QRect> actual{{"client area", dialog.rect()}, {"Button1", dialog.Button1->geometry()}};
    QCOMPARE(actual.value(widget), geometry);
    // Equal minimum and maximum sizes are what keep the dialog from being resized.
    QCOMPARE(dialog.minimumSize(), QSize(244, 130));
    QCOMPARE(dialog.maximumSize(), QSize(244, 130));
}

void TestInfo::dialogFocusAndDefault()
{
    TForm2 dialog;
    QVERIFY(!dialog.isVisible());

    // findChildren() searches all levels, so any widget added later that accepts focus makes this
    // list differ. With the button as the only one, Tab has nowhere else to go.
    QList<QWidget *> focusTakers;
    for (QWidget *child : dialog.findChildren<QWidget *>()) {
        if (child->focusPolicy() != Qt::NoFocus)
            focusTakers << child;
    }
    QCOMPARE(focusTakers, QList<QWidget *>{dialog.Button1});
    QVERIFY(dialog.Button1->isDefault());

    QVERIFY(showActive(&dialog));
    // Focus arrives with window activation, through events, so it is polled for and not read once.
    QTRY_VERIFY(dialog.Button1->hasFocus());

    // Shown, the label keeps its place and has grown to its text, so no glyph is clipped. (It is
    // sized at the first showing, not before: measuring loads the label's face.)
    QCOMPARE(dialog.Label2->pos(), QPoint(16, 16));
    // Measured with the label's own font, which differs from the dialog's in family and weight.
    const QFontMetrics metrics(dialog.Label2->font());
    QVERIFY(dialog.Label2->width() >= metrics.horizontalAdvance(kVersionLabel));
    QVERIFY(dialog.Label2->height() >= metrics.height());
}

void TestInfo::dialogKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("pressesOK");
    QTest::newRow("Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers() << true;
    // A real keypad Enter carries KeypadModifier, and QDialog checks modifiers before it presses
    // the default button, so the row sends the modifier as well.
    QTest::newRow("Enter on the keypad") << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << true;
    QTest::newRow("Space") << int(Qt::Key_Space) << Qt::KeyboardModifiers() << true;
    // A plain QDialog rejects itself on Escape. This one must stay open, with no click and no
    // rejected() signal.
    QTest::newRow("Escape") << int(Qt::Key_Escape) << Qt::KeyboardModifiers() << false;
}

void TestInfo::dialogKeys()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, pressesOK);
    TForm2 dialog;
    QVERIFY(showActive(&dialog));
    QTRY_VERIFY(dialog.Button1->hasFocus());
    // The spies are attached once the dialog is active, so they count only what the key press
    // below causes.
    QSignalSpy clicks(dialog.Button1, &QPushButton::clicked);
    QSignalSpy rejections(&dialog, &QDialog::rejected);

    // Sent to the widget with focus, as a real key would be, so that a key the button leaves alone
    // travels on to the dialog.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), modifiers);

    QCOMPARE(clicks.count(), pressesOK ? 1 : 0);
    QCOMPARE(dialog.isVisible(), !pressesOK);
    if (!pressesOK)
        QCOMPARE(rejections.count(), 0);
}

void TestInfo::closingOnlyHides_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<bool>("viaOK");
    QTest::newRow("version dialog, OK") << "version" << true;
    QTest::newRow("version dialog, close") << "version" << false;
    QTest::newRow("description window, close") << "description" << false;
}

void TestInfo::closingOnlyHides()
{
    QFETCH(QString, window);
    QFETCH(bool, viaOK);
    QWidget parent;
    // The form belongs to parent and is destroyed with it at the end of the test. QPointer turns
    // null if the form is deleted earlier, which is how the check further down notices a window
    // that did not merely hide.
    QPointer<QWidget> form = window == "version" ? static_cast<QWidget *>(new TForm2(&parent))
                                                 : static_cast<QWidget *>(new TForm3(&parent));
    QVERIFY(showActive(form));

    // Only a row for the version dialog may set viaOK, because the cast below assumes a TForm2.
    if (viaOK)
        QTest::mouseClick(static_cast<TForm2 *>(form.data())->Button1, Qt::LeftButton);
    else
        QVERIFY(form->close());

    QVERIFY(!form->isVisible());
    // deleteLater() only posts an event. Delivering such events here destroys a form that asked
    // for deletion, so it cannot look as if it had survived.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!form.isNull());
    // And it comes back as the same window.
    QVERIFY(showActive(form));
}

void TestInfo::windowsBelongToTheirParent_data()
{
    QTest::addColumn<QString>("window");
    QTest::newRow("version dialog") << "version";
    QTest::newRow("description window") << "description";
}

void TestInfo::windowsBelongToTheirParent()
{
    QFETCH(QString, window);
    QWidget parent;
    QWidget *form = window == "version" ? static_cast<QWidget *>(new TForm2(&parent))
                                        : static_cast<QWidget *>(new TForm3(&parent));
    // A widget can have a parent and still be a window of its own: the parent owns it and it stays
    // a separate top-level window.
    QVERIFY(form->isWindow());
    QCOMPARE(form->windowType(), Qt::Dialog);
    QCOMPARE(form->parentWidget(), &parent);
    QVERIFY(!form->isVisible());
    // With this attribute off, the form does not count when Qt decides whether the last window has
    // closed and the application should quit.
    QVERIFY(!form->testAttribute(Qt::WA_QuitOnClose));
    QVERIFY(!form->testAttribute(Qt::WA_DeleteOnClose));
    // Showing the main window must not bring its secondary windows along.
    parent.show();
    // Waiting for exposure gives a form that was wrongly shown along with its parent time to
    // appear before it is checked.
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QVERIFY(!form->isVisible());
}

void TestInfo::caretAtEndOnFirstShowing()
{
    TForm3 description;
    QVERIFY(showActive(&description));
    QTRY_VERIFY(description.Memo1->hasFocus());
    const QTextCursor cursor = description.Memo1->textCursor();
    QVERIFY(!cursor.hasSelection());
    // characterCount() includes the separator that ends the last block, so the last caret position
    // is one less. An empty document has a count of 1 and its caret at 0.
    QCOMPARE(cursor.position(), description.Memo1->document()->characterCount() - 1);
    QCOMPARE(cursor.blockNumber(), kLineCount - 1);
    QVERIFY(cursor.block().text().isEmpty());
}

void TestInfo::wholeTextInViewAsLaidOut()
{
    TForm3 description;
    QVERIFY(showActive(&description));
    QTextEdit *memo = description.Memo1;
    QCOMPARE(memo->size(), QSize(521, 232));
    // All eighteen rows, one character height apart, fit: nothing to scroll to, first line in view.
    QCOMPARE(visualRows(memo), kLineCount);
    QTextDocument *document = memo->document();
    // Stops at the last block, which has no successor, so seventeen distances are compared. At 12
    // pixels each, eighteen rows take 216 of the box's 232 pixels, which leaves 16 for frame and
    // margins together.
    for (QTextBlock block = document->begin(); block.next().isValid(); block = block.next()) {
        const QAbstractTextDocumentLayout *layout = document->documentLayout();
        QCOMPARE(layout->blockBoundingRect(block.next()).top() - layout->blockBoundingRect(block).top(), 12.0);
    }
    QCOMPARE(memo->verticalScrollBar()->maximum(), 0);
    QVERIFY(memo->viewport()->rect().contains(memo->cursorRect(QTextCursor(document->begin()))));
    // Without an argument cursorRect() is that of the caret, which stands on the last line after
    // the first showing. Together with the line above, both ends of the text are in view.
    QVERIFY(memo->viewport()->rect().contains(memo->cursorRect()));
}

void TestInfo::memoIgnoresEdits_data()
{
    // A key press, or with no key, typed text.
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("typed");
    const Qt::KeyboardModifiers none;
    // Key 0 marks the one row that sends text; the others leave typed empty.
    QTest::newRow("typing") << 0 << none << QString::fromUtf16(u"abc \u30A2");
    QTest::newRow("Return") << int(Qt::Key_Return) << none << QString();
    QTest::newRow("Enter") << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << QString();
    QTest::newRow("Tab") << int(Qt::Key_Tab) << none << QString();
    QTest::newRow("Delete") << int(Qt::Key_Delete) << none << QString();
    QTest::newRow("Backspace") << int(Qt::Key_Backspace) << none << QString();
    QTest::newRow("Ctrl+V paste") << int(Qt::Key_V) << Qt::KeyboardModifiers(Qt::ControlModifier) << QString();
    QTest::newRow("Shift+Insert paste") << int(Qt::Key_Insert) << Qt::KeyboardModifiers(Qt::ShiftModifier) << QString();
    QTest::newRow("Ctrl+X cut") << int(Qt::Key_X) << Qt::KeyboardModifiers(Qt::ControlModifier) << QString();
    QTest::newRow("Shift+Delete cut") << int(Qt::Key_Delete) << Qt::KeyboardModifiers(Qt::ShiftModifier) << QString();
    QTest::newRow("Ctrl+Z undo") << int(Qt::Key_Z) << Qt::KeyboardModifiers(Qt::ControlModifier) << QString();
}

void TestInfo::memoIgnoresEdits()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, typed);
    TForm3 description;
    QVERIFY(showActive(&description));
    QTRY_VERIFY(description.Memo1->hasFocus());
    const QString before = description.Memo1->toPlainText();
    // Serves two purposes: it is what a paste would insert, and, since it differs from the
    // selected text, it reveals a cut that copied.
    QApplication::clipboard()->setText(QStringLiteral("pasted"));

    // With a selection in the middle of a line, each of these would replace or remove text.
    QTextCursor cursor(description.Memo1->document()->findBlockByNumber(6));
    cursor.setPosition(cursor.position() + 3);
    cursor.setPosition(cursor.position() + 5, QTextCursor::KeepAnchor);
    description.Memo1->setTextCursor(cursor);
    if (key != 0)
        QTest::keyClick(description.Memo1, Qt::Key(key), modifiers);
    for (const QChar ch : typed) // keyClicks() takes ASCII only; kana arrive as text-carrying key events too
        QTest::sendKeyEvent(QTest::Click, description.Memo1, Qt::Key_unknown, QString(ch), {});

    QCOMPARE(description.Memo1->toPlainText(), before);
    // Equal text alone would not reveal an edit that was made and then taken back; the modified
    // flag can.
    QVERIFY(!description.Memo1->document()->isModified());
    // A cut that removed nothing must not have copied either.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("pasted"));
}

void TestInfo::memoIgnoresInputMethodText()
{
    TForm3 description;
    QVERIFY(showActive(&description));
    QTRY_VERIFY(description.Memo1->hasFocus());
    const QString before = description.Memo1->toPlainText();

    // Japanese input arrives from the input method. Qt's platform input contexts first ask the focus
    // object, by a query event, whether it takes input at all; then the converted text is committed.
    QCOMPARE(QApplication::focusObject(), description.Memo1);
    QInputMethodQueryEvent query(Qt::ImEnabled | Qt::ImCursorRectangle);
    QCoreApplication::sendEvent(description.Memo1, &query);
    // The answer false tells an input context to leave the text box alone, so no conversion is
    // started for it.
    QCOMPARE(query.value(Qt::ImEnabled).toBool(), false);
    // Only the question about input is answered no; other queries, such as the caret's place, must
    // still get a usable reply.
    QVERIFY(query.value(Qt::ImCursorRectangle).toRect().isValid());

    // Sent straight to the text box, past the query, because the box must drop committed text even
    // when an input context delivers it all the same.
    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf16(u"\u3042"));
    QCoreApplication::sendEvent(description.Memo1, &commit);
    QCOMPARE(description.Memo1->toPlainText(), before);
}

void TestInfo::keyboardSelectionCopies_data()
{
    QTest::addColumn<int>("lineNumber");
    for (int n : {1, 7, 8, 9, 14})
        QTest::addRow("line %d", n) << n;
}

void TestInfo::keyboardSelectionCopies()
{
    QFETCH(int, lineNumber);
    TForm3 description;
    description.resize(900, 300); // wide enough that no line wraps, so End is the line's end
    QVERIFY(showActive(&description));
    QTRY_VERIFY(description.Memo1->hasFocus());
    // Cleared so that text left by an earlier row or test cannot pass for this copy.
    QApplication::clipboard()->clear();

    placeCaretAtLineStart(description.Memo1, lineNumber);
    QTest::keyClick(description.Memo1, Qt::Key_End, Qt::ShiftModifier);
    QTest::keyClick(description.Memo1, Qt::Key_C, Qt::ControlModifier);
    // The trailing spaces of lines 7 to 9 are part of the text and so of the copy.
    QCOMPARE(codePoints(QApplication::clipboard()->text()), codePoints(descriptionLine(lineNumber)));

    // Shift+Down from the start of a line takes in its line break as well.
    placeCaretAtLineStart(description.Memo1, lineNumber);
    QTest::keyClick(description.Memo1, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(description.Memo1, Qt::Key_C, Qt::ControlModifier);
    // In the document the break is a paragraph separator; copied as plain text it must arrive as
    // an ordinary newline.
    QCOMPARE(QApplication::clipboard()->text(), descriptionLine(lineNumber) + u'\n');
}

void TestInfo::mouseSelectionCopies()
{
    TForm3 description;
    description.resize(900, 300);
    QVERIFY(showActive(&description));
    QApplication::clipboard()->clear();
    QTextEdit *memo = description.Memo1;

    const QTextBlock line7 = memo->document()->findBlockByNumber(6);
    QTextCursor start(line7);
    QTextCursor end(line7);
    end.movePosition(QTextCursor::EndOfBlock);
    // cursorRect() is in viewport coordinates, which is why the mouse events below go to the
    // viewport and not to the text box, whose frame would shift them.
    const QPoint from = memo->cursorRect(start).center() + QPoint(1, 0);
    const QPoint to = memo->cursorRect(end).center() + QPoint(20, 0); // past the end of the row
    QTest::mousePress(memo->viewport(), Qt::LeftButton, {}, from);
    // The selection follows moves made while the button is down, so the pointer goes by way of the
    // midpoint, as a hand would drag it.
    QTest::mouseMove(memo->viewport(), (from + to) / 2);
    QTest::mouseMove(memo->viewport(), to);
    QTest::mouseRelease(memo->viewport(), Qt::LeftButton, {}, to);

    QCOMPARE(codePoints(memo->textCursor().selectedText()), codePoints(descriptionLine(7)));
    QTest::keyClick(memo, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(codePoints(QApplication::clipboard()->text()), codePoints(descriptionLine(7)));
    // The drag must only select: the text still has its seventeen line breaks.
    QCOMPARE(memo->toPlainText().count(u'\n'), kLineCount - 1);
}

void TestInfo::keyboardMovesThroughHiddenText()
{
    TForm3 description;
    description.resize(300, 80); // far too small for the text
    QVERIFY(showActive(&description));
    QTextEdit *memo = description.Memo1;
    QScrollBar *scroll = memo->verticalScrollBar();
    // Confirms that some text really is hidden; otherwise the checks on scrolling below would have
    // nothing to show.
    QVERIFY(scroll->maximum() > 0);

    // The caret starts at the end, so the end is what is in view.
    const QRect view = memo->viewport()->rect();
    QVERIFY(view.contains(memo->cursorRect()));
    QVERIFY(scroll->value() > 0);
    QTest::keyClick(memo, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(memo->textCursor().position(), 0);
    QVERIFY(view.contains(memo->cursorRect()));
    QVERIFY(scroll->value() < scroll->maximum() / 2);
    // Down moves by rows on screen, so a wrapped line takes several presses. A hundred is more
    // than enough to get to the end, where further presses leave the caret on the last line.
    for (int i = 0; i < 100; ++i)
        QTest::keyClick(memo, Qt::Key_Down);
    QCOMPARE(memo->textCursor().blockNumber(), kLineCount - 1);
    QVERIFY(view.contains(memo->cursorRect()));
    QVERIFY(scroll->value() > 0);
}

void TestInfo::noScrollBarsAndMemoFillsClient_data()
{
    QTest::addColumn<QSize>("client");
    QTest::newRow("as laid out") << QSize(521, 232);
    QTest::newRow("smallest allowed") << QSize(1, 1);
    QTest::newRow("narrow and tall") << QSize(120, 700);
    QTest::newRow("wide and short") << QSize(1200, 1);
    QTest::newRow("large") << QSize(1200, 900);
}

void TestInfo::noScrollBarsAndMemoFillsClient()
{
    QFETCH(QSize, client);
    TForm3 description;
    QVERIFY(showActive(&description));
    description.resize(client);
    // The text box is resized through events after the window, hence the polling.
    QTRY_COMPARE(description.Memo1->geometry(), description.rect());
    // The window goes no smaller than its text box's frame.
    QCOMPARE(description.size(), client.expandedTo(description.minimumSizeHint()));
    QVERIFY(!description.Memo1->verticalScrollBar()->isVisible());
    QVERIFY(!description.Memo1->horizontalScrollBar()->isVisible());
    // Never sideways: a wrapped text box has nothing to scroll to horizontally.
    QCOMPARE(description.Memo1->horizontalScrollBar()->maximum(), 0);
}

void TestInfo::wrappingFollowsWidth()
{
    TForm3 description;
    QVERIFY(showActive(&description));
    QTextEdit *memo = description.Memo1;
    // Rows the text takes at a given window width, or -1 if a row sticks out. No comparison below
    // accepts -1 as a good result, so an overflow fails the test as well.
    const auto rowsAtWidth = [&](int width) {
        description.resize(width, 232);
        // Lets the new size reach the text box before its viewport is measured.
        QCoreApplication::processEvents();
        // Every row ends at the box's right edge or before it.
        const qreal available = memo->viewport()->width() - 2 * memo->document()->documentMargin();
        // Text widths are fractional, so half a pixel over is put down to rounding.
        if (widestRow(memo) > available + 0.5) {
            qWarning() << "a row is" << widestRow(memo) << "wide in" << available;
            return -1;
        }
        return visualRows(memo);
    };

    const int laidOut = rowsAtWidth(521);
    const int narrow = rowsAtWidth(200);
    const int wide = rowsAtWidth(1200);
    QVERIFY(laidOut >= kLineCount);
    QVERIFY2(narrow > laidOut, qPrintable(QString("%1 rows narrow, %2 as laid out").arg(narrow).arg(laidOut)));
    // Wide enough, every line is one row.
    QCOMPARE(wide, kLineCount);
    // And back: the text wraps anew.
    QCOMPARE(rowsAtWidth(200), narrow);
}

void TestInfo::selectionHiddenWithoutFocus()
{
    TForm3 description;
    QVERIFY(showActive(&description));
    QTextEdit *memo = description.Memo1;
    QTRY_VERIFY(memo->hasFocus());
    const QTextCursor caretAtEnd = memo->textCursor();
    // A new cursor stands at position 0; moving to the end with the anchor kept selects the whole
    // text.
    QTextCursor selection(memo->document());
    selection.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);

    // The three pictures are taken in this order so that one thing changes at a time: first the
    // focus goes, then the selection.
    memo->setTextCursor(selection);
    const QImage focusedWithSelection = memo->grab().toImage();
    memo->clearFocus();
    QTRY_VERIFY(!memo->hasFocus());
    const QImage unfocusedWithSelection = memo->grab().toImage();
    memo->setTextCursor(caretAtEnd);
    const QImage unfocusedWithoutSelection = memo->grab().toImage();

    // Text is shaped in runs split at the selection's ends, which moves a few anti-aliased edge
    // pixels by a shade or two; a visible highlight differs by far more.
    QVERIFY(largestColourDifference(focusedWithSelection, unfocusedWithoutSelection) > 64);
    // The check above shows that a focused selection is visible at all. Without it, this one would
    // also pass for a text box that never paints a highlight.
    QCOMPARE_LE(largestColourDifference(unfocusedWithSelection, unfocusedWithoutSelection), 16);
    // Hidden, not lost.
    memo->setTextCursor(selection);
    memo->setFocus();
    QTRY_VERIFY(memo->hasFocus());
    QVERIFY(memo->textCursor().hasSelection());
}

void TestInfo::stateKeptAcrossHideAndShow()
{
    QWidget parent;
    auto *description = new TForm3(&parent);
    // Small enough that the text cannot fit, which gives the scroll bar a range to keep a position
    // in.
    description->resize(330, 90);
    QVERIFY(showActive(description));
    description->move(100, 120);
    QTextEdit *memo = description->Memo1;
    QTextCursor cursor(memo->document()->findBlockByNumber(3));
    cursor.setPosition(cursor.position() + 2);
    cursor.setPosition(cursor.position() + 9, QTextCursor::KeepAnchor);
    memo->setTextCursor(cursor);
    // Set after the cursor, because setTextCursor() scrolls to bring the caret into view. Halfway
    // differs from both the top and the end, where a reset view would land.
    memo->verticalScrollBar()->setValue(memo->verticalScrollBar()->maximum() / 2);
    const int scroll = memo->verticalScrollBar()->value();
    const QRect geometry = description->geometry();
    QVERIFY(scroll > 0);

    QVERIFY(description->close());
    QVERIFY(!description->isVisible());
    // The first showing puts the caret at the end; this second one must not do so again.
    QVERIFY(showActive(description));

    QCOMPARE(description->geometry(), geometry);
    // Anchor and position are compared separately, so the selection must keep its direction as
    // well as its extent.
    QCOMPARE(memo->textCursor().anchor(), cursor.anchor());
    QCOMPARE(memo->textCursor().position(), cursor.position());
    QCOMPARE(memo->verticalScrollBar()->value(), scroll);
}

// Supplies main(), which creates the application object and runs the slots. The .moc file included
// after it is needed because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestInfo)
#include "tst_info.moc"
