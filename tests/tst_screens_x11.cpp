// Every window on screen at its first showing, whatever the scale (QT_SCALE_FACTOR, set by CTest: 1,
// 1.5 and 2 on the 1280 x 1024 screen of with-x11.sh): where the laid-out frame fits, exactly there;
// where it does not, moved just enough to fit, and never resized. What the window manager did is read
// back from the X server, in its own pixels.

#include "app/Forms.h"
#include "runtime/Application.h"
#include "tests/support/ProgramWindow.h"
#include "tests/support/QuietLog.h"
#include "tests/support/RecordingWaveOut.h"

#include <QScreen>
#include <QTest>

namespace {

QString describe(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

} // namespace

class TestScreensX11 : public QObject {
    Q_OBJECT

    RecordingWaveOut wave;
    double scale = 1;

private slots:
    void init() { failOnUnexpectedWarnings(); }
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble();
        QCOMPARE(QGuiApplication::primaryScreen()->devicePixelRatio(), scale);
        qInfo("scale %.2f: the screen is %d x %d logical pixels", scale,
              QGuiApplication::primaryScreen()->geometry().width(), QGuiApplication::primaryScreen()->geometry().height());
    }

    void everyWindowOnScreen_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QPoint>("laidOut");
        QTest::newRow("main window") << "main" << QPoint(479, 108);
        QTest::newRow("version dialog") << "version" << QPoint(494, 177);
        QTest::newRow("description window") << "description" << QPoint(605, 141);
    }

    void everyWindowOnScreen()
    {
        QFETCH(QString, which);
        QFETCH(QPoint, laidOut);
        TForm1 form(nullptr, &wave);
        Form2 = new TForm2(&form);
        Form3 = new TForm3(&form);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.N2->trigger(); // 説明
        form.N3->trigger(); // バージョン情報
        QWidget* window = which == QLatin1String("main") ? static_cast<QWidget*>(&form)
                          : which == QLatin1String("version") ? static_cast<QWidget*>(Form2)
                                                              : static_cast<QWidget*>(Form3);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QSize client = window->size() * scale;

        const QRect screen(0, 0, 1280, 1024);
        const QPoint wanted = laidOut * scale;
        // Along each axis: at the laid-out place, or moved only as far as the screen's edge; at scale 1
        // everything fits, so exactly there.
        const auto inPlace = [&](const QRect& frame) {
            if (!screen.contains(frame))
                return false;
            if (scale == 1)
                return frame.topLeft() == laidOut;
            return (std::abs(frame.left() - wanted.x()) <= 1 || std::abs(frame.right() - screen.right()) <= 2) &&
                   (std::abs(frame.top() - wanted.y()) <= 1 || std::abs(frame.bottom() - screen.bottom()) <= 2);
        };
        // The window is first mapped with the frame it is expected to get and moved once it has its
        // real one, so the window manager may still be carrying out that move: wait for the place itself.
        OnScreen placed;
        QTRY_VERIFY2_WITH_TIMEOUT(inPlace((placed = onScreen(QString::number(window->winId()))).frame), qPrintable(describe(placed.frame)),
                                  10000);
        qInfo("frame %s, client %s", qPrintable(describe(placed.frame)), qPrintable(describe(placed.client)));
        // Never resized: the client area is the laid-out one, in this scale's pixels.
        QVERIFY2(std::abs(placed.client.width() - client.width()) <= 1 &&
                     std::abs(placed.client.height() - client.height()) <= 1,
                 qPrintable(describe(placed.client)));
        Form2 = nullptr; // deleted with the main window
        Form3 = nullptr;
    }
};

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    application.Initialize();
    TestScreensX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screens_x11.moc"
