// The application icon: the ICO compiled into the program, and the PNG installed for the desktop.

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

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
    void icoHoldsOne32x32FourBitEntryWithMask();
    void resourceLoadsAsIconAndImage();
    void everyOpaquePixelIsAPaletteColour();
    void transparencyComesFromTheMask();
    void themePngIsTheSameImage();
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
    const QImage png = QImage(QStringLiteral(VERUMINA_ICON_PNG)).convertToFormat(QImage::Format_ARGB32);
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

    // The compiled-in resource and the theme's PNG must both be the script's current drawing.
    QCOMPARE(readAll(out.filePath(QStringLiteral("verumina.ico"))), readAll(icoResource));
    QCOMPARE(readAll(out.filePath(QStringLiteral("verumina.png"))),
             readAll(QStringLiteral(VERUMINA_ICON_PNG)));
}

QTEST_MAIN(IconTest)
#include "tst_icon.moc"
