'''A desktop portal that offers Inhibit alone, for python3-dbusmock (--template), as the portal
documents it: Inhibit(window, flags, options) grants an inhibition and returns the handle of a request
object, /org/freedesktop/portal/desktop/request/SENDER/TOKEN with TOKEN the caller's handle_token;
the request's Close() ends it. What is granted can be read back with Inhibitions() on the test's own
interface: (reason, flags) of each inhibition in force, in the order they were granted.
'''

import itertools

import dbus

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False
TEST_IFACE = 'org.verumina.test.PortalStandIn'

inhibitions = {}  # request path -> (reason, flags)
tokens = itertools.count(1)


def load(mock, _parameters):
    mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(3)})


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o', sender_keyword='sender')
def Inhibit(self, _window, flags, options, sender):
    token = str(options.get('handle_token', f'portal{next(tokens)}'))
    path = f'{MAIN_OBJ}/request/{sender[1:].replace(".", "_")}/{token}'

    def close(request):
        inhibitions.pop(request.path, None)
        self.RemoveObject(request.path)

    self.AddObject(path, 'org.freedesktop.portal.Request', {}, [('Close', '', '', close)])
    inhibitions[path] = (str(options.get('reason', '')), int(flags))
    return dbus.ObjectPath(path)


@dbus.service.method(TEST_IFACE, in_signature='', out_signature='a(su)')
def Inhibitions(_self):
    return dbus.Array([dbus.Struct(v, signature='su') for v in inhibitions.values()], signature='(su)')
