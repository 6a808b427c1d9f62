'''Stand-in for the power-profiles service under its UPower name.

Parameters: ActiveProfile (any JSON value; a string normally, another type to test readers).
Change the profile with org.freedesktop.DBus.Properties.Set, which emits PropertiesChanged.
'''

import dbus

BUS_NAME = 'org.freedesktop.UPower.PowerProfiles'
MAIN_OBJ = '/org/freedesktop/UPower/PowerProfiles'
MAIN_IFACE = 'org.freedesktop.UPower.PowerProfiles'
SYSTEM_BUS = True


def load(mock, parameters):
    props = {
        'ActiveProfile': parameters.get('ActiveProfile', 'balanced'),
        'PerformanceDegraded': '',
    }
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary(props, signature='sv'))
