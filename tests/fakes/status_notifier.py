'''A StatusNotifier watcher, as a desktop's tray host runs it: items register with it, and it
reports that a host is there, so that tray icons export themselves on the session bus.

Use: python3 -m dbusmock --template status_notifier.py
The registered items are the property RegisteredStatusNotifierItems, in registration order.
Parameter ignore_first: the first registration is answered but not listed, as a watcher that
lost it would.
'''
import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.ignore_next = bool(parameters.get('ignore_first', False))
    mock.AddProperties(MAIN_IFACE, {
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
        'IsStatusNotifierHostRegistered': dbus.Boolean(True),
        'ProtocolVersion': dbus.Int32(0),
    })
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '',
         'if self.ignore_next:\n'
         '    self.ignore_next = False\n'
         'else:\n'
         '    items = self.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")\n'
         '    self.Set("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",'
         ' dbus.Array(list(items) + [args[0]], signature="s"))\n'
         '    self.EmitSignal("org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",'
         ' "s", [args[0]])'),
        ('RegisterStatusNotifierHost', 's', '', ''),
    ])
