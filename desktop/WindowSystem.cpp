/*
 * Tells Qt's platform plugins apart by name and, under xcb, lends out Qt's own X connection and
 * resolves atom names.
 */
#include "desktop/WindowSystem.h"

#include <QGuiApplication>
#include <QString>

#ifdef VERUMINA_XCB
#include <QtGui/qguiapplication_platform.h>

#include <cstring>
#endif

bool onWayland()
{
    // A prefix test, so "wayland-egl" counts too.
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

#ifdef VERUMINA_XCB
xcb_connection_t *x11Connection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    // With only_if_exists 0 the server creates a missing atom, so XCB_ATOM_NONE means the request
    // failed.
    const auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}
#endif
