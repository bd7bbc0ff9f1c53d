#pragma once

// Which window system the program runs on, and Qt's connection to the X server: what the window helpers
// of desktop/ share. Only for desktop/ itself; the X11 part is built where xcb is (VERUMINA_XCB).

#ifdef VERUMINA_XCB
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#endif

// Natively on Wayland, where the compositor places the windows.
bool onWayland();

#ifdef VERUMINA_XCB
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

// Null unless the program runs on X11: offscreen and Wayland have no X connection.
xcb_connection_t *x11Connection();
xcb_atom_t internAtom(xcb_connection_t *c, const char *name);
#endif
