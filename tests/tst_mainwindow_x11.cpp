// The main window on a real X server with a window manager: where it opens, the size of its client
// area, what the window manager lets the user do with it, and the faces its text is drawn in.

#include "app/Forms.h"
#include "runtime/Application.h"
#include "tests/support/QuietLog.h"
#include "tests/support/RecordingWaveOut.h"

#include <QFontInfo>
#include <QGlyphRun>
#include <QMenu>
#include <QProcess>
#include <QRawFont>
#include <QTest>
#include <QTextLayout>

namespace {

QString xprop(WId window, const QString& property)
{
    QProcess p;
    p.start(QStringLiteral("xprop"), {"-id", QString::number(window), property});
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Whether the X server shows the window (minimised or hidden windows are unmapped).
bool mapped(QWidget* window)
{
    QProcess p;
    p.start(QStringLiteral("xwininfo"), {"-id", QString::number(window->winId())});
    p.waitForFinished(5000);
    return p.readAllStandardOutput().contains("IsViewable");
}

// Shows and activates a window and waits until Qt takes it for active. The window manager handles
// requests in the order they come, and Qt the events it gets: by then the window manager has done
// whatever it does with an earlier request of the test's, and Qt has seen what came of it.
bool activated(QWidget* window)
{
    window->show();
    window->raise();
    window->activateWindow();
    return QTest::qWaitFor([window] { return window->isActiveWindow(); }, 10000);
}

} // namespace

class TestMainWindowX11 : public QObject {
    Q_OBJECT

    RecordingWaveOut wave;

private slots:
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb")); }
    void init() { failOnUnexpectedWarnings(); }

    void placeAndSize()
    {
        TForm1 form(nullptr, &wave);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTRY_COMPARE(form.frameGeometry().topLeft(), QPoint(479, 108));
        QVERIFY(form.frameGeometry() != form.geometry()); // a real frame around the client
        const QPoint client = form.ClientArea->mapToGlobal(QPoint(0, 0));
        QCOMPARE(client, form.geometry().topLeft() + QPoint(0, form.MainMenu1->height()));
        QCOMPARE(form.ClientArea->size(), QSize(229, 102));
        QCOMPARE(form.geometry().size(), QSize(229, 102 + form.MainMenu1->height()));
    }

    void windowManagerAllowsNoResizeOrMaximise()
    {
        TForm1 form(nullptr, &wave);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QString actions;
        QTRY_VERIFY((actions = xprop(form.winId(), QStringLiteral("_NET_WM_ALLOWED_ACTIONS"))).contains("CLOSE"));
        QVERIFY2(actions.contains(QLatin1String("_NET_WM_ACTION_MINIMIZE")), qPrintable(actions));
        QVERIFY2(!actions.contains(QLatin1String("_NET_WM_ACTION_MAXIMIZE")), qPrintable(actions));
        QVERIFY2(!actions.contains(QLatin1String("_NET_WM_ACTION_RESIZE")), qPrintable(actions));

        // Asking for more anyway changes nothing, and the window does not take itself for maximised.
        QWidget other;
        other.setGeometry(100, 500, 200, 100);
        form.showMaximized();
        QVERIFY(activated(&other));
        QCOMPARE(form.ClientArea->size(), QSize(229, 102));
        QCOMPARE(form.geometry().size(), QSize(229, 102 + form.MainMenu1->height()));
        QVERIFY(!form.isMaximized());
        QVERIFY(!(form.windowHandle()->windowStates() & Qt::WindowMaximized));
        form.showFullScreen();
        QVERIFY(activated(&form));
        QCOMPARE(form.geometry().size(), QSize(229, 102 + form.MainMenu1->height()));
        QVERIFY(!form.isFullScreen());
    }

    void informationWindowsMinimiseWithTheMainWindow()
    {
        TForm1 form(nullptr, &wave);
        Form2 = new TForm2(&form);
        Form3 = new TForm3(&form);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.N2->trigger();
        QVERIFY(QTest::qWaitForWindowExposed(Form3));
        QTRY_VERIFY(Form3->isActiveWindow());
        form.N3->trigger();
        QTRY_VERIFY(Form2->isActiveWindow());
        form.N2->trigger(); // the shown window only comes to the front again
        QTRY_VERIFY(Form3->isActiveWindow());
        QVERIFY(Form2->isVisible());

        form.showMinimized();
        QTRY_VERIFY(!mapped(Form3) && !mapped(Form2));
        form.showNormal();
        QTRY_VERIFY(mapped(Form3) && mapped(Form2) && mapped(&form));
        Form2 = nullptr; // deleted with the main window
        Form3 = nullptr;
    }

    void proportionalJapaneseFaces()
    {
        TForm1 form(nullptr, &wave);
        const QFontInfo info(form.Button1->font());
        qInfo("button face: %s", qPrintable(info.family()));
        QVERIFY2(!info.fixedPitch(), qPrintable(info.family()));
        QVERIFY2(info.family().contains(QLatin1String("IPAPGothic")) ||
                     info.family().contains(QLatin1String("Noto Sans CJK")) ||
                     info.family() == QStringLiteral("ＭＳ Ｐゴシック"),
                 qPrintable(info.family()));
        QCOMPARE(info.pixelSize(), 12);
        for (QRadioButton* radio : {form.RadioButton1, form.RadioButton2, form.RadioButton3}) {
            QVERIFY2(radio->width() >= radio->sizeHint().width(), qPrintable(radio->text())); // nothing cut off
            QVERIFY(radio->geometry().right() < form.Button1->x());
        }
    }

    // The drop-down menu is drawn in the desktop's font; its Japanese letters come from the face the
    // window already uses, not from a second, fixed-pitch one read in for them.
    void menuJapaneseInTheWindowsFace()
    {
        TForm1 form(nullptr, &wave);
        QMenu* menu = form.N1;
        QVERIFY(menu);
        for (QAction* item : menu->actions()) {
            QTextLayout layout(item->text(), menu->font());
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            for (const QGlyphRun& run : layout.glyphRuns()) {
                const QString face = run.rawFont().familyName();
                QVERIFY2(!face.contains(QLatin1String("IPAGothic")), qPrintable(item->text() + QLatin1String(": ") + face));
            }
        }
    }
};

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    application.Initialize();
    TestMainWindowX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow_x11.moc"
