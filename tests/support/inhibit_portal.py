'''A desktop portal that offers Inhibit alone, for python3-dbusmock (--template), as xdg-desktop-portal
documents and implements it: Inhibit(window, flags, options) returns the handle of a request object,
/org/freedesktop/portal/desktop/request/SENDER/TOKEN with TOKEN the caller's handle_token, at once;
what its backend makes of it comes later, as that request's Response signal. The request's Close()
ends it, and so does the caller leaving the bus. What is granted can be read back with Inhibitions()
on the test's own interface: (reason, flags) of each inhibition in force, in the order they were granted.

The parameter "answer" (-p '{"answer": "..."}') says what the backend makes of a request:
  grant            granted, and Response 0 (xdg-desktop-portal 1.6 and later, with GNOME's or KDE's backend)
  grant silently   granted, and no Response at all (before 1.6)
  refuse           Response 2 right after the reply, nothing granted (the GTK backend outside GNOME)
  refuse later     the same, half a second later (a backend slow to say no)
  no Inhibit       the portal has no Inhibit interface at all (the wlroots portal alone)
  never answer     Inhibit is taken and never answered (a hung portal)
'''

import itertools

import dbus
from dbusmock import mockobject
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False
TEST_IFACE = 'org.verumina.test.PortalStandIn'
REQUEST_IFACE = 'org.freedesktop.portal.Request'

inhibitions = {}  # request path -> (reason, flags)
requests = {}  # caller's unique name -> its request paths still open
watched = set()  # callers whose leaving is watched for
unanswered = []  # the reply callbacks of calls never answered, kept so that they stay unanswered
tokens = itertools.count(1)
answer = 'grant'


def load(mock, parameters):
    global answer  # pylint: disable=global-statement
    answer = str(parameters.get('answer', 'grant'))
    if answer == 'no Inhibit':
        # The method goes from the object's class, as if the interface had never been there.
        delattr(type(mock), 'Inhibit')
        mock.methods[MAIN_IFACE].pop('Inhibit', None)
    else:
        mock.AddProperties(MAIN_IFACE, {'version': dbus.UInt32(3)})


def close_request(mock, path):
    inhibitions.pop(path, None)
    for paths in requests.values():
        paths.discard(path)
    if path in mockobject.objects:
        mock.RemoveObject(path)


def respond(path, response):
    if path in mockobject.objects:
        mockobject.objects[path].EmitSignal(REQUEST_IFACE, 'Response', 'ua{sv}',
                                            [dbus.UInt32(response), dbus.Dictionary({}, signature='sv')])
    return False


def watch_caller(mock, sender):
    # The real portal closes the requests of a caller that leaves the bus.
    if sender in watched:
        return
    watched.add(sender)

    def owner_changed(_name, _old, new):
        if not new:
            for path in list(requests.pop(sender, ())):
                close_request(mock, path)
            watched.discard(sender)

    mock.connection.add_signal_receiver(owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                        'org.freedesktop.DBus', '/org/freedesktop/DBus', arg0=sender)


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o', sender_keyword='sender',
                     async_callbacks=('reply', 'error'))
def Inhibit(self, _window, flags, options, sender, reply, error):  # pylint: disable=too-many-arguments
    if answer == 'never answer':
        unanswered.append((reply, error))
        return
    token = str(options.get('handle_token', f'portal{next(tokens)}'))
    path = f'{MAIN_OBJ}/request/{sender[1:].replace(".", "_")}/{token}'

    def close(request):
        close_request(self, request.path)

    watch_caller(self, sender)
    self.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', close)])
    requests.setdefault(sender, set()).add(path)
    if answer in ('grant', 'grant silently'):
        inhibitions[path] = (str(options.get('reason', '')), int(flags))
    reply(dbus.ObjectPath(path))
    # Sent after the reply, as the portal's backend answers after the portal has.
    if answer == 'grant':
        respond(path, 0)
    elif answer == 'refuse':
        respond(path, 2)
    elif answer == 'refuse later':
        GLib.timeout_add(500, respond, path, 2)


@dbus.service.method(TEST_IFACE, in_signature='', out_signature='a(su)')
def Inhibitions(_self):
    return dbus.Array([dbus.Struct(v, signature='su') for v in inhibitions.values()], signature='(su)')


@dbus.service.method(TEST_IFACE, in_signature='', out_signature='ao')
def Requests(_self):
    '''The request objects still open, whatever their backend said.'''
    return dbus.Array(sorted(path for paths in requests.values() for path in paths), signature='o')
