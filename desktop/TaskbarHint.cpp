#include "desktop/TaskbarHint.h"

#include <QEvent>
#include <QObject>
#include <QWidget>

#ifdef VERUMINA_XCB
#include "desktop/WindowSystem.h"

#include <algorithm>
#include <vector>

namespace {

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

void keepOffTaskbar(QWidget *window)
{
#ifdef VERUMINA_XCB
    window->installEventFilter(new SkipTaskbarOnShow(window));
#else
    // Windows gives an owned window no task-bar button of its own.
    Q_UNUSED(window);
#endif
}
