#include "desktop/ApplicationIcon.h"

#include <QCoreApplication>
#include <QIcon>
#include <QIconEngine>
#include <QImageReader>
#include <QLibraryInfo>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QVariant>
#include <QVersionNumber>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace {

// QIcon::pixmap() asks an engine's scaledPixmap() for a size in device pixels up to Qt 6.7, and from
// Qt 6.8 on for the size in the window's own units with the scale apart. Taken as the Qt the program
// runs on does it, not the one it was built with: a build for Qt 6.4 runs on a newer Qt too.
bool scaledPixmapTakesDevicePixels()
{
    static const bool devicePixels = QLibraryInfo::version() < QVersionNumber(6, 8);
    return devicePixels;
}

// Decodes an image only when it is asked for, and keeps none for good. The window system copies the
// images when a window is made; kept decoded, they would hold a third of a megabyte for as long as the
// program runs. Qt on X11 asks for every size twice as it makes a window, so the largest image, most
// of the decoding, is kept until the event loop next turns; the small ones are decoded again rather
// than left as holes in the heap.
class ImageFilesIconEngine final : public QIconEngine {
public:
    struct Image {
        int side;
        QString path;
        QByteArray format;
    };

    explicit ImageFilesIconEngine(std::vector<Image> images) : images_(std::move(images))
    {
        std::sort(images_.begin(), images_.end(), [](const Image &a, const Image &b) { return a.side < b.side; });
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        const QPixmap image = devicePixmap(rect.size() * scale, mode, state, scale);
        QRect target(QPoint(), image.deviceIndependentSize().toSize());
        target.moveCenter(rect.center());
        painter->drawPixmap(target, image);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        if (images_.empty() || size.isEmpty())
            return QPixmap();
        // The smallest image that fills the size, else the largest there is; never blown up.
        const auto fits = std::find_if(images_.begin(), images_.end(), [size](const Image &image) {
            return image.side >= size.width() && image.side >= size.height();
        });
        QPixmap image = decoded(fits != images_.end() ? *fits : images_.back());
        if (image.width() > size.width() || image.height() > size.height())
            image = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (mode != QIcon::Normal && !image.isNull())
            image = QIcon(image).pixmap(image.size(), 1.0, mode, state); // the greyed form, drawn by Qt
        return image;
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // Taken as a size in the window's units, a 32-pixel icon on a screen at 2x would get the
        // 32-pixel image, drawn blown up, where the 64-pixel one is there.
        return devicePixmap(scaledPixmapTakesDevicePixels() ? size : size * scale, mode, state, scale);
    }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        if (images_.empty())
            return QSize();
        const QSize largest(images_.back().side, images_.back().side);
        return largest.width() > size.width() || largest.height() > size.height()
                   ? largest.scaled(size, Qt::KeepAspectRatio)
                   : largest;
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        QList<QSize> sizes;
        if (mode == QIcon::Normal && state == QIcon::Off) {
            for (const Image &image : images_)
                sizes << QSize(image.side, image.side);
        }
        return sizes;
    }
    bool isNull() override { return images_.empty(); }
    QString key() const override { return QStringLiteral("verumina.ImageFiles"); }
    QIconEngine *clone() const override { return new ImageFilesIconEngine(*this); }

private:
    // For a size in device pixels, an image no larger, marked as drawn for a screen at that scale.
    QPixmap devicePixmap(const QSize &devicePixels, QIcon::Mode mode, QIcon::State state, qreal scale)
    {
        QPixmap image = pixmap(devicePixels, mode, state);
        image.setDevicePixelRatio(scale);
        return image;
    }

    QPixmap decoded(const Image &image)
    {
        const bool largest = image.side == images_.back().side;
        if (largest && !kept_->isNull())
            return *kept_;
        // Read as what it is: a reader left to guess the format loads every image plugin there is
        // (GIF, JPEG and the rest, with their libraries) to ask each whether it knows the data.
        QImageReader reader(image.path, image.format);
        reader.setAutoDetectImageFormat(false);
        const QPixmap pixmap = QPixmap::fromImageReader(&reader);
        if (largest && QCoreApplication::instance()) {
            *kept_ = pixmap;
            QTimer::singleShot(0, QCoreApplication::instance(), [kept = std::weak_ptr<QPixmap>(kept_)] {
                if (const auto pixmap = kept.lock())
                    *pixmap = QPixmap();
            });
        }
        return pixmap;
    }

    std::vector<Image> images_;
    std::shared_ptr<QPixmap> kept_ = std::make_shared<QPixmap>(); // shared with the engine's clones
};

} // namespace

QIcon applicationIcon()
{
    static constexpr char kCached[] = "verumina.applicationIcon";
    QCoreApplication *application = QCoreApplication::instance();
    if (application) {
        if (const QVariant cached = application->property(kCached); cached.isValid())
            return cached.value<QIcon>();
    }
    std::vector<ImageFilesIconEngine::Image> images;
    for (int side : {16, 24, 48, 64, 128, 256})
        images.push_back({side, QStringLiteral(":/icons/verumina-%1.png").arg(side), QByteArrayLiteral("png")});
    // At 32 pixels the 16-colour icon itself.
    images.push_back({32, QStringLiteral(":/verumina.ico"), QByteArrayLiteral("ico")});
    const QIcon icon(new ImageFilesIconEngine(std::move(images)));
    if (application)
        application->setProperty(kCached, QVariant::fromValue(icon));
    return icon;
}
