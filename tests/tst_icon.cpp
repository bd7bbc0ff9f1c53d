// The application icon: the ICO compiled into the program, and the PNGs and the SVG installed for the
// desktop, which must all show the same picture.

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "desktop/ApplicationIcon.h"
#include "tests/support/QuietLog.h"

namespace {

const QString icoResource = QStringLiteral(":/verumina.ico");

// The standard 16-colour VGA palette; the icon may use these colours and no others.
const QList<QRgb> vgaPalette = {
    qRgb(0x00, 0x00, 0x00), qRgb(0x80, 0x00, 0x00), qRgb(0x00, 0x80, 0x00), qRgb(0x80, 0x80, 0x00),
    qRgb(0x00, 0x00, 0x80), qRgb(0x80, 0x00, 0x80), qRgb(0x00, 0x80, 0x80), qRgb(0xC0, 0xC0, 0xC0),
    qRgb(0x80, 0x80, 0x80), qRgb(0xFF, 0x00, 0x00), qRgb(0x00, 0xFF, 0x00), qRgb(0xFF, 0xFF, 0x00),
    qRgb(0x00, 0x00, 0xFF), qRgb(0xFF, 0x00, 0xFF), qRgb(0x00, 0xFF, 0xFF), qRgb(0xFF, 0xFF, 0xFF),
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

int u16(const QByteArray &b, int at) { return qFromLittleEndian<quint16>(b.constData() + at); }
int u32(const QByteArray &b, int at) { return int(qFromLittleEndian<quint32>(b.constData() + at)); }

// Layout of the one entry: directory (6), entry (16), bitmap header (40), palette (16 x 4),
// 4-bit pixels (32 rows of 16 bytes), AND mask (32 rows of 4 bytes), rows bottom first.
constexpr int entryAt = 6, headerAt = 22, paletteAt = 62, pixelsAt = 126, maskAt = 638, icoSize = 766;

const QList<int> pngSizes = {16, 24, 32, 48, 64, 128, 256};

QString pngPath(const QString &dir, int size)
{
    return QStringLiteral("%1/verumina-%2.png").arg(dir).arg(size);
}

// Mean difference per channel (0..255) of two images brought down to 8 x 8, premultiplied so that
// the colour under a transparent pixel does not count. At that size the edges, sharp in the 16-colour
// image and smooth in the others, weigh little against the picture.
double pictureDistance(const QImage &a, const QImage &b)
{
    const auto small = [](const QImage &image) {
        return image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
            .scaled(8, 8, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    };
    const QImage x = small(a), y = small(b);
    double sum = 0;
    for (int row = 0; row < 8; ++row) {
        for (int column = 0; column < 8; ++column) {
            const QRgb p = x.pixel(column, row), q = y.pixel(column, row);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) +
                   std::abs(qAlpha(p) - qAlpha(q));
        }
    }
    return sum / (8 * 8 * 4);
}

bool maskBit(const QByteArray &ico, int x, int y)
{
    const int row = 31 - y;
    const auto byte = static_cast<quint8>(ico[maskAt + row * 4 + x / 8]);
    return byte & (0x80 >> (x % 8));
}

} // namespace

class IconTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { failOnUnexpectedWarnings(); }
    void icoHoldsOne32x32FourBitEntryWithMask();
    void resourceLoadsAsIconAndImage();
    void everyOpaquePixelIsAPaletteColour();
    void transparencyComesFromTheMask();
    void themePngIsTheSameImage();
    void everySizeShowsTheSamePicture_data();
    void everySizeShowsTheSamePicture();
    void windowsCarryEverySize();
    void committedFilesAreWhatTheScriptDraws();
};

void IconTest::icoHoldsOne32x32FourBitEntryWithMask()
{
    const QByteArray ico = readAll(icoResource);
    QCOMPARE(ico.size(), icoSize);

    QCOMPARE(u16(ico, 0), 0); // reserved
    QCOMPARE(u16(ico, 2), 1); // an icon, not a cursor
    QCOMPARE(u16(ico, 4), 1); // one image

    QCOMPARE(static_cast<quint8>(ico[entryAt]), 32);
    QCOMPARE(static_cast<quint8>(ico[entryAt + 1]), 32);
    QCOMPARE(static_cast<quint8>(ico[entryAt + 2]), 16); // colours
    QCOMPARE(u16(ico, entryAt + 6), 4);                   // bits per pixel
    QCOMPARE(u32(ico, entryAt + 8), icoSize - headerAt);
    QCOMPARE(u32(ico, entryAt + 12), headerAt);

    QCOMPARE(u32(ico, headerAt), 40);     // BITMAPINFOHEADER
    QCOMPARE(u32(ico, headerAt + 4), 32); // width
    QCOMPARE(u32(ico, headerAt + 8), 64); // height of pixels and mask together
    QCOMPARE(u16(ico, headerAt + 14), 4);
    QCOMPARE(u32(ico, headerAt + 16), 0); // uncompressed

    for (int i = 0; i < 16; ++i) {
        const int at = paletteAt + 4 * i;
        const QRgb stored = qRgb(static_cast<quint8>(ico[at + 2]), static_cast<quint8>(ico[at + 1]),
                                 static_cast<quint8>(ico[at]));
        QCOMPARE(stored, vgaPalette[i]);
    }

    int masked = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            masked += maskBit(ico, x, y);
    QVERIFY2(masked > 0 && masked < 32 * 32, "the mask must hide some pixels, not all");
}

void IconTest::resourceLoadsAsIconAndImage()
{
    const QIcon icon(icoResource);
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(32, 32)});
    QCOMPARE(icon.pixmap(32, 32).size(), QSize(32, 32));

    const QImage image(icoResource);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(32, 32));
    QVERIFY(image.hasAlphaChannel());
}

void IconTest::everyOpaquePixelIsAPaletteColour()
{
    const QImage image = QImage(icoResource).convertToFormat(QImage::Format_ARGB32);
    QSet<QRgb> used;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const QRgb p = image.pixel(x, y);
            QVERIFY2(qAlpha(p) == 0 || qAlpha(p) == 255,
                     qPrintable(QStringLiteral("pixel %1,%2 is partly transparent").arg(x).arg(y)));
            if (qAlpha(p) == 255) {
                QVERIFY2(vgaPalette.contains(qRgb(qRed(p), qGreen(p), qBlue(p))),
                         qPrintable(QStringLiteral("pixel %1,%2 is #%3, not a palette colour")
                                        .arg(x)
                                        .arg(y)
                                        .arg(p & 0xFFFFFF, 6, 16, QLatin1Char('0'))));
                used.insert(p);
            }
        }
    }
    QVERIFY(used.size() <= 16);
    QVERIFY2(used.size() >= 3, "a picture, not a blot");
}

void IconTest::transparencyComesFromTheMask()
{
    const QByteArray ico = readAll(icoResource);
    QCOMPARE(ico.size(), icoSize);
    const QImage image = QImage(icoResource).convertToFormat(QImage::Format_ARGB32);

    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            QVERIFY2(maskBit(ico, x, y) == (qAlpha(image.pixel(x, y)) == 0),
                     qPrintable(QStringLiteral("pixel %1,%2").arg(x).arg(y)));

    // A round badge: the corners show the desktop, the middle does not.
    for (const QPoint corner : {QPoint(0, 0), QPoint(31, 0), QPoint(0, 31), QPoint(31, 31)})
        QCOMPARE(qAlpha(image.pixel(corner)), 0);
    QCOMPARE(qAlpha(image.pixel(16, 16)), 255);
}

void IconTest::themePngIsTheSameImage()
{
    const QImage ico = QImage(icoResource).convertToFormat(QImage::Format_ARGB32);
    const QImage png = QImage(pngPath(QStringLiteral(VERUMINA_ICON_DIR), 32)).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(png.size(), QSize(32, 32));

    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const QRgb a = ico.pixel(x, y), b = png.pixel(x, y);
            // Under a transparent pixel the colour is nobody's business.
            const bool same = qAlpha(a) == qAlpha(b) && (qAlpha(a) == 0 || a == b);
            QVERIFY2(same, qPrintable(QStringLiteral("pixel %1,%2: ico #%3, png #%4")
                                          .arg(x)
                                          .arg(y)
                                          .arg(a, 8, 16, QLatin1Char('0'))
                                          .arg(b, 8, 16, QLatin1Char('0'))));
        }
    }
}

void IconTest::everySizeShowsTheSamePicture_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("size");
    for (int size : pngSizes)
        QTest::addRow("%d px", size) << pngPath(QStringLiteral(VERUMINA_ICON_DIR), size) << size;
    QTest::newRow("svg") << QStringLiteral(VERUMINA_ICON_DIR "/verumina.svg") << 0;
}

void IconTest::everySizeShowsTheSamePicture()
{
    QFETCH(QString, file);
    QFETCH(int, size);
    QImage image;
    if (size > 0) {
        image = QImage(file);
        QCOMPARE(image.size(), QSize(size, size));
        QVERIFY(image.hasAlphaChannel());
    } else {
        // Drawn by the same library that desktops and the AppStream tools use for SVG icons.
        QTemporaryDir out;
        const QString png = out.filePath(QStringLiteral("svg.png"));
        QProcess render;
        render.start(QStringLiteral("rsvg-convert"), {QStringLiteral("-w"), QStringLiteral("128"), QStringLiteral("-h"),
                                                      QStringLiteral("128"), QStringLiteral("-o"), png, file});
        QVERIFY2(render.waitForStarted(), "rsvg-convert (librsvg2-bin) is needed to draw the SVG");
        QVERIFY(render.waitForFinished(30000));
        QCOMPARE(render.exitCode(), 0);
        image = QImage(png);
        QCOMPARE(image.size(), QSize(128, 128));
    }

    // The 16-colour image is the picture; a smooth drawing of it at another size differs from it
    // only at the edges, while the picture mirrored is told apart at once.
    const QImage reference(icoResource);
    const double distance = pictureDistance(image, reference);
    const double mirrored = pictureDistance(image.mirrored(true, false), reference);
    qInfo("mean difference per channel from the 32-pixel image: %.1f (mirrored: %.1f)", distance, mirrored);
    QVERIFY2(distance < 10, qPrintable(QString::number(distance)));
    QVERIFY2(mirrored > 20, qPrintable(QString::number(mirrored)));
}

void IconTest::windowsCarryEverySize()
{
    const QIcon icon = applicationIcon();
    QList<QSize> expected;
    for (int size : pngSizes)
        expected << QSize(size, size);
    QList<QSize> sizes = icon.availableSizes();
    std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
    QCOMPARE(sizes, expected);
    // The 32-pixel one is the 16-colour icon itself.
    QCOMPARE(icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32),
             QImage(icoResource).convertToFormat(QImage::Format_ARGB32));
    // Drawn for a screen at 2x, a 32-pixel icon takes the 64-pixel image rather than a blown-up one.
    QImage sharp = icon.pixmap(QSize(32, 32), 2.0).toImage().convertToFormat(QImage::Format_ARGB32);
    sharp.setDevicePixelRatio(1);
    QCOMPARE(sharp, QImage(pngPath(QStringLiteral(VERUMINA_ICON_DIR), 64)).convertToFormat(QImage::Format_ARGB32));
}

void IconTest::committedFilesAreWhatTheScriptDraws()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    QProcess draw;
    draw.start(QStringLiteral("python3"), {QStringLiteral(VERUMINA_ICON_SCRIPT), out.path()});
    QVERIFY2(draw.waitForStarted(), "python3 is needed to redraw the icon");
    QVERIFY(draw.waitForFinished(60000));
    QVERIFY2(draw.exitStatus() == QProcess::NormalExit && draw.exitCode() == 0,
             draw.readAllStandardError().constData());

    // The compiled-in resource and the theme's images must all be the script's current drawing.
    QCOMPARE(readAll(out.filePath(QStringLiteral("verumina.ico"))), readAll(icoResource));
    QStringList files{QStringLiteral("verumina.svg")};
    for (int size : pngSizes)
        files << QStringLiteral("verumina-%1.png").arg(size);
    for (const QString &file : files) {
        const QByteArray drawn = readAll(out.filePath(QStringLiteral("icons/") + file));
        QVERIFY2(!drawn.isEmpty(), qPrintable(file));
        QVERIFY2(drawn == readAll(QStringLiteral(VERUMINA_ICON_DIR "/") + file), qPrintable(file));
    }
}

QTEST_MAIN(IconTest)
#include "tst_icon.moc"
