'''A python-dbusmock template of GNOME's idle monitor (org.gnome.Mutter.IdleMonitor): watches get
fixed ids, the idle time is the parameter "idletime" (ms), and the test fires watches itself with the
mock's EmitSignal.'''

import dbus

BUS_NAME = 'org.gnome.Mutter.IdleMonitor'
MAIN_OBJ = '/org/gnome/Mutter/IdleMonitor/Core'
MAIN_IFACE = 'org.gnome.Mutter.IdleMonitor'
SYSTEM_BUS = False

IDLE_WATCH = 1
USER_ACTIVE_WATCH = 2


def load(mock, parameters):
    mock.idletime = dbus.UInt64(parameters.get('idletime', 5000))
    mock.AddMethods(MAIN_IFACE, [
        ('GetIdletime', '', 't', 'ret = self.idletime'),
        ('AddIdleWatch', 't', 'u', f'ret = dbus.UInt32({IDLE_WATCH})'),
        ('AddUserActiveWatch', '', 'u', f'ret = dbus.UInt32({USER_ACTIVE_WATCH})'),
        ('RemoveWatch', 'u', '', ''),
    ])
