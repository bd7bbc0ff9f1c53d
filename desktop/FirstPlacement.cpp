#include "desktop/FirstPlacement.h"

#include "desktop/WindowSystem.h"

#include <QApplication>
#include <QEvent>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

#ifdef VERUMINA_XCB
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
#endif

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
            if (!fitPublishedFrame() && !fitNativeFrame())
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

    // Windows says what frame a window of these styles gets at its DPI, in the monitor's pixels: fit
    // that frame around the client area, and move the window by what it takes, there too. (At 125 %
    // Qt's frame, in logical pixels, is rounded per side; and under wine the frame Windows reports
    // gains its side borders only some time after the window is shown.) Elsewhere false.
    bool fitNativeFrame()
    {
#ifdef Q_OS_WIN
        QScreen *screen = targetScreen();
        const auto window = reinterpret_cast<HWND>(window_->winId());
        RECT outer{}, client{};
        POINT clientTopLeft{0, 0};
        if (!screen || !GetWindowRect(window, &outer) || !GetClientRect(window, &client) ||
            !ClientToScreen(window, &clientTopLeft))
            return false;
        RECT frame = client;
        if (!AdjustWindowRectExForDpi(&frame, DWORD(GetWindowLongW(window, GWL_STYLE)), FALSE,
                                      DWORD(GetWindowLongW(window, GWL_EXSTYLE)), GetDpiForWindow(window)))
            return false;
        const QMargins margins(-frame.left, -frame.top, frame.right - client.right, frame.bottom - client.bottom);
        const qreal ratio = handle_->devicePixelRatio();
        const auto device = [ratio](int logical) { return int(std::lround(logical * ratio)); };
        const QRect logicalArea = screen->availableGeometry();
        const QRect area(QPoint(device(logicalArea.left()), device(logicalArea.top())),
                         QPoint(device(logicalArea.right() + 1) - 1, device(logicalArea.bottom() + 1) - 1));
        const QPoint frameTopLeft = fittedTopLeft(QPoint(device(laidOut_.x()), device(laidOut_.y())),
                                                  QSize(client.right, client.bottom).grownBy(margins), area);
        const QPoint shift = frameTopLeft + QPoint(margins.left(), margins.top()) -
                             QPoint(clientTopLeft.x, clientTopLeft.y);
        if (!shift.isNull())
            SetWindowPos(window, nullptr, outer.left + shift.x(), outer.top + shift.y(), 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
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

} // namespace

void placeAtFirstShowing(QWidget *window, QPoint frameTopLeft)
{
    window->move(frameTopLeft);
    if (!onWayland())
        new FirstShowingPlacement(window, frameTopLeft);
}
