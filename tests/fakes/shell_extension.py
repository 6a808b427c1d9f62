'''Stand-in for the desktop-shell extension that Brumeau talks to.

Serves the methods of the interface described in data/org.corvane.Brumeau.xml, with their
signatures as that file gives them, and answers them with fixed values; a Place to x = 666 is
refused with an error reply, so that tests can make exactly one request fail. HoldNext(name), on
the mock interface, leaves the next call of the method `name` without a reply for as long as the
mock runs, as an extension that hangs would; the calls after it are answered again. Parameters:
  interface: the path of that description file (required)
  pointer: [x, y] returned by GetPointer (default [100, 200])
  monitor: [x, y, w, h] returned by MonitorAt and in Screenshot (default [-1920, -200, 1920, 1080])
'''

import time
import xml.etree.ElementTree as ElementTree

import dbus

SYSTEM_BUS = False
BUS_NAME = 'org.corvane.Brumeau'
MAIN_OBJ = '/org/corvane/Brumeau'
MAIN_IFACE = 'org.corvane.Brumeau'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'


def hold_next(mock, name):
    '''Wraps the method `name` as it is now: its next call is logged and never answered.'''
    # The test's own call, not one the program made: kept out of the recorded calls.
    if mock.call_log and mock.call_log[-1][1] == 'HoldNext':
        mock.call_log.pop()
    in_sig, out_sig, code, plain = mock.methods[MAIN_IFACE][name]
    outs = len(list(dbus.Signature(out_sig)))
    held = []

    def method(self, *args, _reply, _error):
        if not held:
            self.log(name + ' (held)')
            self.call_log.append((int(time.time()), str(name), list(args)))
            held.append(_reply)  # kept unanswered
            return
        try:
            ret = plain(self, *args)
        except Exception as e:  # pylint: disable=broad-except
            _error(e)
            return
        if outs == 0:
            _reply()
        elif outs == 1:
            _reply(ret)
        else:
            _reply(*ret)

    wrapped = dbus.service.method(MAIN_IFACE, out_signature=out_sig)(method)
    wrapped._dbus_in_signature = in_sig  # pylint: disable=protected-access
    wrapped._dbus_args = [f'arg{i}' for i in range(1, len(list(dbus.Signature(in_sig))) + 1)]
    wrapped._dbus_async_callbacks = ('_reply', '_error')  # the reply is ours to send, or not
    mock.methods[MAIN_IFACE][name] = (in_sig, out_sig, code, wrapped)

# What each method answers, as python-dbusmock code.
ANSWERS = {
    'Screenshot': 'ret = ("/tmp/brumeau-shot.png",) + self.monitor + (1920, 1080)',
    'GetPointer': 'ret = self.pointer',
    'MonitorAt': 'ret = self.monitor',
    'OpenPrompt': '',
    'Place': ('if args[0] == 666:\n'
              '    raise dbus.exceptions.DBusException("place refused", '
              'name="org.corvane.Brumeau.Error.Refused")'),
    'FollowUp': '',
    'HideFollowUp': '',
}


def methods(path):
    '''(name, in signature, out signature) of each method of MAIN_IFACE in the file at `path`.'''
    interface = ElementTree.parse(path).getroot().find(f"interface[@name='{MAIN_IFACE}']")
    if interface is None:
        raise ValueError(f'{path} does not describe {MAIN_IFACE}')
    found = []
    for method in interface.findall('method'):
        args = method.findall('arg')
        signature = lambda direction: ''.join(
            arg.get('type') for arg in args if arg.get('direction', 'in') == direction)
        found.append((method.get('name'), signature('in'), signature('out')))
    return found


def load(mock, parameters):
    mock.pointer = tuple(parameters.get('pointer', [100, 200]))
    mock.monitor = tuple(parameters.get('monitor', [-1920, -200, 1920, 1080]))
    described = methods(parameters['interface'])
    names = {name for name, _, _ in described}
    if names != set(ANSWERS):
        raise ValueError(f'the interface has {sorted(names)}, the fake answers {sorted(ANSWERS)}')
    mock.AddMethods(MAIN_IFACE, [(name, sig_in, sig_out, ANSWERS[name])
                                 for name, sig_in, sig_out in described])
    mock.AddMethod(MOCK_IFACE, 'HoldNext', 's', '', hold_next)
