// The three windows at their first showing on the windows platform, at the DPI the session runs at:
// CTest runs this at wine's 96 dpi, scripts/test-windows again at 120 and 144 (125 % and 150 %, set
// through wine's LogPixels). As Windows sees them (tests/support/TopLevelWindows.h): one task-bar
// button, the main window's; every frame within the work area, at its laid-out place unless that
// takes it past an edge; every title within its title bar. As Qt draws them: every caption within the
// place its control draws it in, every row of the description in view, a glyph for every letter, in
// the face asked for or one of its substitutes. The faces the texts are drawn in are printed.

#include "app/Forms.h"
#include "runtime/Application.h"
#include "tests/support/RecordingWaveOut.h"
#include "tests/support/TopLevelWindows.h"

#include <QAbstractTextDocumentLayout>
#include <QGlyphRun>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRawFont>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <cstdlib>
#include <memory>

namespace {

// The place a control's style draws its caption in.
QRect captionPlace(QWidget* control)
{
    if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const bool radio = qobject_cast<QRadioButton*>(button);
        return button->style()->subElementRect(radio ? QStyle::SE_RadioButtonContents : QStyle::SE_PushButtonContents,
                                               &option, button);
    }
    return control->contentsRect();
}

QString textOf(QWidget* control)
{
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        return button->text();
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->text();
    return {};
}

// The faces a text is drawn in, and whether every letter found a glyph in one of them.
struct Drawn {
    QStringList faces;
    bool everyGlyph = true;
};

Drawn drawnIn(const QString& text, const QFont& font)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
        line.setLineWidth(1e6);
    layout.endLayout();
    Drawn drawn;
    const QList<QGlyphRun> runs = layout.glyphRuns();
    for (const QGlyphRun& run : runs) {
        const QString face = run.rawFont().familyName();
        if (!drawn.faces.contains(face))
            drawn.faces << face;
        drawn.everyGlyph = drawn.everyGlyph && !run.glyphIndexes().contains(0);
    }
    return drawn;
}

} // namespace

class TestScreensWindows : public QObject {
    Q_OBJECT

    RecordingWaveOut wave;
    std::unique_ptr<TForm1> form;

    QWidget* window(const QString& which) const
    {
        if (which == QLatin1String("main"))
            return form.get();
        return which == QLatin1String("version") ? static_cast<QWidget*>(Form2) : static_cast<QWidget*>(Form3);
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("windows"));
        const UINT dpi = GetDpiForSystem();
        const QScreen* screen = QGuiApplication::primaryScreen();
        // Qt scales by the monitor's DPI in steps of 1/96, not rounded to whole steps.
        QCOMPARE(screen->devicePixelRatio(), dpi / 96.0);
        qInfo("%u dpi: the screen is %d x %d logical pixels", dpi, screen->geometry().width(),
              screen->geometry().height());

        form = std::make_unique<TForm1>(nullptr, &wave);
        Form2 = new TForm2(form.get());
        Form3 = new TForm3(form.get());
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->N2->trigger(); // 説明
        form->N3->trigger(); // バージョン情報
        QVERIFY(QTest::qWaitForWindowExposed(Form3));
        QVERIFY(QTest::qWaitForWindowExposed(Form2));
    }

    void cleanupTestCase()
    {
        form.reset(); // the information windows go with it
        Form2 = nullptr;
        Form3 = nullptr;
    }

    void asWindowsSeesThem()
    {
        const TopLevelReport report = checkTopLevelWindows(GetCurrentProcessId(), 3, 10000);
        for (const std::string& line : report.lines)
            qInfo("%s", line.c_str());
        QVERIFY(report.holds);
    }

    void atLaidOutPlaces_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QPoint>("laidOut");
        QTest::newRow("main window") << "main" << QPoint(479, 108);
        QTest::newRow("version dialog") << "version" << QPoint(494, 177);
        QTest::newRow("description window") << "description" << QPoint(605, 141);
    }

    void atLaidOutPlaces()
    {
        // The frame as Windows has it, in the monitor's pixels: along each axis at the laid-out place,
        // or moved only as far as the work area's edge.
        QFETCH(QString, which);
        QFETCH(QPoint, laidOut);
        // Waited for: under wine the frame gains its borders a moment after the window is shown.
        const auto handle = reinterpret_cast<HWND>(window(which)->winId());
        const qreal ratio = GetDpiForWindow(handle) / 96.0;
        const QPoint wanted(qRound(laidOut.x() * ratio), qRound(laidOut.y() * ratio));
        RECT frame{};
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        const auto placed = [&] {
            GetWindowRect(handle, &frame);
            GetMonitorInfoW(MonitorFromWindow(handle, MONITOR_DEFAULTTONEAREST), &monitor);
            return (std::abs(frame.left - wanted.x()) <= 1 || frame.right == monitor.rcWork.right) &&
                   (std::abs(frame.top - wanted.y()) <= 1 || frame.bottom == monitor.rcWork.bottom);
        };
        QTRY_VERIFY2_WITH_TIMEOUT(placed(), qUtf8Printable(QStringLiteral("frame at %1,%2, laid out at %3,%4")
                                                                .arg(frame.left)
                                                                .arg(frame.top)
                                                                .arg(wanted.x())
                                                                .arg(wanted.y())),
                                  5000);
    }

    void captionsFit_data()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("main window") << "main";
        QTest::newRow("version dialog") << "version";
    }

    void captionsFit()
    {
        QFETCH(QString, which);
        QWidget* const shown = window(which);
        int captions = 0;
        const auto controls = shown->findChildren<QWidget*>();
        for (QWidget* control : controls) {
            const QString text = textOf(control);
            if (text.isEmpty() || !control->isVisible() || control->window() != shown)
                continue;
            const QRect place = captionPlace(control);
            const QFontMetrics metrics(control->font());
            const QSize needed(metrics.horizontalAdvance(text), metrics.height());
            QVERIFY2(needed.width() <= place.width() && needed.height() <= place.height(),
                     qUtf8Printable(QStringLiteral("\"%1\" needs %2 x %3 and has %4 x %5")
                                    .arg(text)
                                    .arg(needed.width())
                                    .arg(needed.height())
                                    .arg(place.width())
                                    .arg(place.height())));
            ++captions;
        }
        QCOMPARE(captions, which == QLatin1String("main") ? 4 : 2);
        if (which == QLatin1String("main")) {
            // The menu's title in the bar, not pushed into an overflow button.
            const QRect item = form->MainMenu1->actionGeometry(form->N1->menuAction());
            QVERIFY(form->MainMenu1->rect().contains(item));
            QVERIFY(item.width() >= QFontMetrics(form->MainMenu1->font()).horizontalAdvance(form->N1->title()));
        }
    }

    void descriptionRowsInView()
    {
        // Every line of the text on one row (none wrapped), and every row within the text box.
        QTextDocument* document = Form3->Memo1->document();
        int rows = 0;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            QCOMPARE(block.layout()->lineCount(), 1);
            ++rows;
        }
        QCOMPARE(rows, 18); // 17 lines and the empty one the caret waits on
        QVERIFY2(document->documentLayout()->documentSize().height() <= Form3->Memo1->viewport()->height(),
                 qUtf8Printable(QStringLiteral("%1 of %2 pixels")
                                .arg(document->documentLayout()->documentSize().height())
                                .arg(Form3->Memo1->viewport()->height())));
    }

    void faces_data()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("main window") << "main";
        QTest::newRow("version dialog") << "version";
        QTest::newRow("description window") << "description";
    }

    void faces()
    {
        QFETCH(QString, which);
        QWidget* const shown = window(which);
        QList<QPair<QString, QFont>> texts;
        const auto controls = shown->findChildren<QWidget*>();
        for (QWidget* control : controls) {
            if (!textOf(control).isEmpty() && control->isVisible() && control->window() == shown)
                texts.append({textOf(control), control->font()});
        }
        if (which == QLatin1String("description"))
            texts.append({Form3->Memo1->toPlainText(), Form3->Memo1->font()});
        if (which == QLatin1String("main")) {
            for (QAction* item : {form->N1->menuAction(), form->N2, form->N3, form->N4})
                texts.append({item->text(), item == form->N1->menuAction() ? form->MainMenu1->font() : form->N1->font()});
        }
        QVERIFY(!texts.isEmpty());
        for (const auto& [text, font] : texts) {
            const Drawn drawn = drawnIn(text, font);
            qInfo("\"%s\": \"%s\" %d px, drawn in %s", qUtf8Printable(text.section(QLatin1Char('\n'), 0, 0)),
                  qUtf8Printable(font.family()), QFontInfo(font).pixelSize(), qUtf8Printable(drawn.faces.join(QStringLiteral(", "))));
            QVERIFY2(drawn.everyGlyph, qUtf8Printable(text));
            // The windows' own faces are the ones asked for, or where those are missing their
            // substitutes (installFontSubstitutes); the menus are in the system's face.
            const QStringList allowed = QStringList{font.family()} + QFont::substitutes(font.family());
            if (QFont::substitutes(font.family()).isEmpty())
                continue;
            for (const QString& face : drawn.faces)
                QVERIFY2(allowed.contains(face, Qt::CaseInsensitive), qUtf8Printable(face + QStringLiteral(" for ") + text));
        }
    }
};

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    application.Initialize();
    TestScreensWindows test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screens_windows.moc"
