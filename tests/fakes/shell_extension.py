'''Stand-in for the desktop-shell extension that Brumeau talks to.

Answers the extension's methods with fixed values; a Place to x = 666 is refused with an error
reply, so that tests can make exactly one request fail. Parameters:
  pointer: [x, y] returned by GetPointer (default [100, 200])
  monitor: [x, y, w, h] returned by MonitorAt and in Screenshot (default [-1920, -200, 1920, 1080])
'''

import dbus

SYSTEM_BUS = False
BUS_NAME = 'org.corvane.Brumeau'
MAIN_OBJ = '/org/corvane/Brumeau'
MAIN_IFACE = 'org.corvane.Brumeau'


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
