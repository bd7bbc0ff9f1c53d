#include "desktop/FixedSize.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#ifdef VERUMINA_WAYLAND
#include "desktop/WindowSystem.h"

#include <QGuiApplication>
#include <qpa/qplatformnativeinterface.h>
#include "xdg-shell-client-protocol.h"
#endif

namespace {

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

void keepFixedSize(QWidget *window)
{
    new FixedSizeKeeper(window);
}
