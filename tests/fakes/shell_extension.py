'''Stand-in for the desktop-shell extension that Brumeau talks to.

Answers the extension's methods with fixed values; a Place to x = 666 is refused with an error
reply, so that tests can make exactly one request fail. HoldNext(name), on the mock interface,
leaves the next call of the method `name` without a reply for as long as the mock runs, as an
extension that hangs would; the calls after it are answered again. Parameters:
  pointer: [x, y] returned by GetPointer (default [100, 200])
  monitor: [x, y, w, h] returned by MonitorAt and in Screenshot (default [-1920, -200, 1920, 1080])
'''

import time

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


def load(mock, parameters):
    mock.pointer = tuple(parameters.get('pointer', [100, 200]))
    mock.monitor = tuple(parameters.get('monitor', [-1920, -200, 1920, 1080]))
    mock.AddMethods(MAIN_IFACE, [
        ('Screenshot', '', 'siiiiii',
         'ret = ("/tmp/brumeau-shot.png",) + self.monitor + (1920, 1080)'),
        ('GetPointer', '', 'ii', 'ret = self.pointer'),
        ('MonitorAt', 'ii', 'iiii', 'ret = self.monitor'),
        ('OpenPrompt', 'ss', '', ''),
        ('Place', 'ii', '',
         'if args[0] == 666:\n'
         '    raise dbus.exceptions.DBusException("place refused", name="org.corvane.Brumeau.Error.Refused")'),
        ('FollowUp', 'iis', '', ''),
        ('HideFollowUp', '', '', ''),
    ])
    mock.AddMethod(MOCK_IFACE, 'HoldNext', 's', '', hold_next)
