// Every window on screen at its first showing, whatever the scale (QT_SCALE_FACTOR, set by CTest: 1,
// 1.5 and 2 on the 1280 x 1024 screen of with-x11.sh): where the laid-out frame fits, exactly there;
// where it does not, moved just enough to fit, and never resized. What the window manager did is read
// back from the X server, in its own pixels.

#include "app/Forms.h"
#include "runtime/Application.h"
#include "tests/support/RecordingWaveOut.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

namespace {

QString run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

struct OnScreen {
    QRect client, frame;
};

// The client area on the screen in device pixels, from xwininfo, and the frame around it from the
// extents the window manager publishes. Invalid until the window is mapped and framed.
OnScreen onScreen(const QWidget* window)
{
    const QString id = QString::number(window->winId());
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    const QString extents = run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")});
    const auto number = [&info](const char* label) {
        const QRegularExpressionMatch m = QRegularExpression(QLatin1String(label) + QStringLiteral(":\\s+(-?\\d+)")).match(info);
        return m.hasMatch() ? m.captured(1).toInt() : -100000;
    };
    const QRegularExpressionMatch e =
        QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")).match(extents);
    if (!info.contains(QLatin1String("IsViewable")) || !e.hasMatch())
        return {};
    const QRect client(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                       number("Height"));
    return {client, client.adjusted(-e.captured(1).toInt(), -e.captured(3).toInt(), e.captured(2).toInt(),
                                    e.captured(4).toInt())};
}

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
        OnScreen placed;
        QTRY_VERIFY2_WITH_TIMEOUT(screen.contains((placed = onScreen(window)).frame), qPrintable(describe(placed.frame)),
                                  10000);
        const QRect frame = placed.frame;
        qInfo("frame %s, client %s", qPrintable(describe(frame)), qPrintable(describe(placed.client)));
        // Never resized: the client area is the laid-out one, in this scale's pixels.
        QVERIFY2(std::abs(placed.client.width() - client.width()) <= 1 &&
                     std::abs(placed.client.height() - client.height()) <= 1,
                 qPrintable(describe(placed.client)));

        const QPoint wanted = laidOut * scale;
        if (scale == 1) {
            QCOMPARE(frame.topLeft(), laidOut);
        } else {
            // Along each axis: at the laid-out place, or moved only as far as the screen's edge.
            QVERIFY2(std::abs(frame.left() - wanted.x()) <= 1 || std::abs(frame.right() - screen.right()) <= 2,
                     qPrintable(describe(frame)));
            QVERIFY2(std::abs(frame.top() - wanted.y()) <= 1 || std::abs(frame.bottom() - screen.bottom()) <= 2,
                     qPrintable(describe(frame)));
        }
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
