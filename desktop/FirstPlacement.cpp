#include "desktop/WindowHints.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QIconEngine>
#include <QImageReader>
#include <QMargins>
#include <QObject>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#ifdef VERUMINA_XCB
#include <xcb/xcb.h>
#endif

#ifdef VERUMINA_WAYLAND
#include <qpa/qplatformnativeinterface.h>
#include "xdg-shell-client-protocol.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#ifdef VERUMINA_XCB
namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

xcb_connection_t *x11Connection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Only valid while the window is unmapped: a mapped window's state belongs to the window manager and
// is changed by messages to it. Existing entries are kept, as Qt merges its own into the list too.
void addSkipStates(xcb_connection_t *c, xcb_window_t window)
{
    const xcb_atom_t netWmState = internAtom(c, "_NET_WM_STATE");
    const xcb_atom_t wanted[] = {internAtom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 internAtom(c, "_NET_WM_STATE_SKIP_PAGER")};
    if (netWmState == XCB_ATOM_NONE)
        return;

    std::vector<xcb_atom_t> states;
    const auto cookie = xcb_get_property(c, 0, window, netWmState, XCB_ATOM_ATOM, 0, 1024);
    const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (reply && reply->type == XCB_ATOM_ATOM && reply->format == 32) {
        const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
        states.assign(atoms, atoms + xcb_get_property_value_length(reply.get()) / sizeof(xcb_atom_t));
    }
    for (xcb_atom_t atom : wanted) {
        if (atom != XCB_ATOM_NONE && std::find(states.begin(), states.end(), atom) == states.end())
            states.push_back(atom);
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, netWmState, XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(states.size()), states.data());
    xcb_flush(c);
}

// The frame the window manager put around the window, in device pixels, if it has said.
std::optional<QMargins> publishedFrameExtents(xcb_connection_t *c, xcb_window_t window)
{
    const xcb_atom_t extents = internAtom(c, "_NET_FRAME_EXTENTS");
    if (extents == XCB_ATOM_NONE)
        return std::nullopt;
    const auto cookie = xcb_get_property(c, 0, window, extents, XCB_ATOM_CARDINAL, 0, 4);
    const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 16)
        return std::nullopt;
    const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
    // Published as left, right, top, bottom.
    return QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
}

std::optional<QSize> nativeSize(xcb_connection_t *c, xcb_window_t window)
{
    const XcbReply<xcb_get_geometry_reply_t> reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!reply)
        return std::nullopt;
    return QSize(reply->width, reply->height);
}

// Qt sends a window its Show event before it maps it, so the state is in place when the window
// manager takes the window on. openbox deletes _NET_WM_STATE on unmap, hence every showing.
class SkipTaskbarOnShow final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && !event->spontaneous()) {
            auto *window = static_cast<QWidget *>(watched);
            if (xcb_connection_t *c = x11Connection(); c && window->isWindow())
                addSkipStates(c, static_cast<xcb_window_t>(window->winId()));
        }
        return false;
    }
};

} // namespace
#endif

namespace {

bool onWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// --- first placing -----------------------------------------------------------------------------------

QMargins frameMarginsOf(const QWidget *window)
{
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

// A window that was never mapped has no frame yet. The window manager gives the program's windows
// the same frame, so another window's is the best guess; the first window has none to go by.
QMargins expectedFrameMargins(const QWidget *window)
{
    for (const QWidget *other : QApplication::topLevelWidgets()) {
        if (other != window && other->isVisible() && other->windowHandle() && other->windowHandle()->isExposed()) {
            const QMargins margins = frameMarginsOf(other);
            if (!margins.isNull())
                return margins;
        }
    }
    return {};
}

// The top-left corner that puts a frame of this size nearest to `wanted` within `area`; the top-left
// corner wins where the frame is larger than the area, so the title bar stays in reach.
QPoint fittedTopLeft(QPoint wanted, QSize frame, const QRect &area)
{
    const int x = std::max(area.left(), std::min(wanted.x(), area.right() + 1 - frame.width()));
    const int y = std::max(area.top(), std::min(wanted.y(), area.bottom() + 1 - frame.height()));
    return {x, y};
}

// Fits the frame before the window is mapped, with the frame it is expected to get, so that it
// appears in its place; and once more when it is first exposed, with the frame it really got.
class FirstShowingPlacement final : public QObject {
public:
    FirstShowingPlacement(QWidget *window, QPoint laidOut) : QObject(window), window_(window), laidOut_(laidOut)
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window_ && event->type() == QEvent::Show && !event->spontaneous() && !handle_) {
            fit(expectedFrameMargins(window_));
            handle_ = window_->windowHandle();
            if (!handle_ || handle_->isExposed())
                return finish();
            handle_->installEventFilter(this);
        } else if (watched == handle_ && event->type() == QEvent::Expose && handle_->isExposed()) {
            if (!fitPublishedFrame())
                fit(frameMarginsOf(window_));
            return finish();
        }
        return false;
    }

private:
    // The screen the laid-out place is on, or the window's own where that place is on none.
    QScreen *targetScreen() const
    {
        QScreen *screen = QGuiApplication::screenAt(laidOut_);
        return screen ? screen : window_->screen();
    }

    void fit(const QMargins &frameMargins)
    {
        const QSize frame = window_->size().grownBy(frameMargins);
        QScreen *screen = targetScreen();
        if (!screen)
            return;
        const QPoint topLeft = fittedTopLeft(laidOut_, frame, screen->availableGeometry());
        if (window_->frameGeometry().topLeft() != topLeft)
            window_->move(topLeft);
    }

    // Qt may not know the frame yet when the window is first exposed, and then takes a move for the
    // client area's. The window manager has published the frame by then: fit it in the screen's own
    // pixels and place the client area inside it, so that no rounding to logical pixels, per side,
    // can push the frame past the edge or leave it short.
    bool fitPublishedFrame()
    {
#ifdef VERUMINA_XCB
        xcb_connection_t *c = x11Connection();
        QScreen *screen = targetScreen();
        if (!c || !screen)
            return false;
        const auto window = static_cast<xcb_window_t>(window_->winId());
        const std::optional<QMargins> extents = publishedFrameExtents(c, window);
        const std::optional<QSize> client = nativeSize(c, window);
        if (!extents || !client)
            return false;

        const qreal ratio = handle_->devicePixelRatio();
        const auto device = [ratio](int logical) { return int(std::lround(logical * ratio)); };
        const QRect logicalArea = screen->availableGeometry();
        const QRect area(QPoint(device(logicalArea.left()), device(logicalArea.top())),
                         QPoint(device(logicalArea.right() + 1) - 1, device(logicalArea.bottom() + 1) - 1));
        const QPoint frameTopLeft = fittedTopLeft(QPoint(device(laidOut_.x()), device(laidOut_.y())),
                                                  client->grownBy(*extents), area);
        // Rounded towards the screen's top-left, unless that takes the frame past it.
        const auto logical = [&](int clientDevice, int frameOffset, int areaStart) {
            int value = int(std::floor(clientDevice / ratio));
            if (device(value) - frameOffset < areaStart)
                value = int(std::ceil(clientDevice / ratio));
            return value;
        };
        const QPoint topLeft(logical(frameTopLeft.x() + extents->left(), extents->left(), area.left()),
                             logical(frameTopLeft.y() + extents->top(), extents->top(), area.top()));
        if (window_->geometry().topLeft() != topLeft)
            window_->setGeometry(QRect(topLeft, window_->size()));
        return true;
#else
        return false;
#endif
    }

    bool finish()
    {
        window_->removeEventFilter(this);
        if (handle_)
            handle_->removeEventFilter(this);
        deleteLater();
        return false;
    }

    QWidget *window_;
    QPoint laidOut_;
    QPointer<QWindow> handle_;
};

// --- fixed size --------------------------------------------------------------------------------------

constexpr Qt::WindowStates kLargeStates = Qt::WindowMaximized | Qt::WindowFullScreen;

// Qt sends xdg_toplevel.set_maximized (or set_fullscreen) as soon as the state is asked for, and has
// no way to take it back before the compositor answers, since it withdraws only states the compositor
// has already applied. Once the window has acknowledged a maximised state, a surface that keeps its
// fixed size is a protocol error that ends the program. So the request is taken back right here: the
// compositor reads both requests in one go and never sends the maximised state at all.
void withdrawOnWayland([[maybe_unused]] QWindow *handle, [[maybe_unused]] Qt::WindowStates states)
{
#ifdef VERUMINA_WAYLAND
    if (!onWayland())
        return;
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    auto *toplevel = native ? static_cast<xdg_toplevel *>(native->nativeResourceForWindow("xdg_toplevel", handle))
                            : nullptr;
    if (!toplevel)
        return;
    if (states & Qt::WindowMaximized)
        xdg_toplevel_unset_maximized(toplevel);
    if (states & Qt::WindowFullScreen)
        xdg_toplevel_unset_fullscreen(toplevel);
#endif
}

class FixedSizeKeeper final : public QObject {
public:
    explicit FixedSizeKeeper(QWidget *window) : QObject(window), window_(window) { window->installEventFilter(this); }

    bool eventFilter(QObject *, QEvent *event) override
    {
        // The state is also set on the window handle directly (Qt's Wayland title bar does), which
        // the widget hears nothing of: watch the handle as soon as there is one.
        if (!watched_ && window_->windowHandle()) {
            watched_ = window_->windowHandle();
            connect(watched_, &QWindow::windowStateChanged, this, &FixedSizeKeeper::withdraw);
        }
        if (event->type() == QEvent::WindowStateChange)
            withdraw();
        return false;
    }

private:
    void withdraw()
    {
        QWindow *handle = window_->windowHandle();
        const Qt::WindowStates states = handle ? handle->windowStates() : window_->windowState();
        const Qt::WindowStates widgetStates = window_->windowState();
        if (!(states & kLargeStates) && !(widgetStates & kLargeStates))
            return;
        if (handle)
            withdrawOnWayland(handle, states & kLargeStates);
        if (widgetStates & kLargeStates)
            window_->setWindowState(widgetStates & ~kLargeStates);
        else
            handle->setWindowStates(states & ~kLargeStates);
    }

    QWidget *window_;
    QPointer<QWindow> watched_;
};

} // namespace

void keepOffTaskbar(QWidget *window)
{
#ifdef VERUMINA_XCB
    window->installEventFilter(new SkipTaskbarOnShow(window));
#else
    // Windows gives an owned window no task-bar button of its own.
    Q_UNUSED(window);
#endif
}

void placeAtFirstShowing(QWidget *window, QPoint frameTopLeft)
{
    window->move(frameTopLeft);
    if (!onWayland())
        new FirstShowingPlacement(window, frameTopLeft);
}

void keepFixedSize(QWidget *window)
{
    new FixedSizeKeeper(window);
}

namespace {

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
        const QPixmap image = scaledPixmap(rect.size() * scale, mode, state, scale);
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
        QPixmap image = pixmap(size, mode, state);
        image.setDevicePixelRatio(scale);
        return image;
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

void showInFront(QWidget *window)
{
    if (window->isMinimized()) {
        // X11 window managers restore an iconic window that is asked to become active, so a
        // minimised window is only mapped again (still minimised) if it was hidden.
        if (!window->isVisible())
            window->show();
        return;
    }
    window->show(); // keeps the position, size and state it was hidden with
    window->raise();
    // On Wayland, Qt asks the compositor through xdg-activation where it has it.
    window->activateWindow();
}
