// What tavrin needs of a GNOME Shell session and no ordinary client may ask: the process of the window
// with the keyboard focus, and the Caps Lock and Num Lock states. Exported on the Shell's own
// session-bus connection, so that the program can tell the Shell's word from anyone else's.
const TAVRIN_INTERFACE = `
<node>
  <interface name="io.github.tavrin.Shell">
    <method name="GetFocus">
      <arg type="i" direction="out" name="pid"/>
      <arg type="b" direction="out" name="x11"/>
    </method>
    <method name="GetLockKeys">
      <arg type="b" direction="out" name="caps"/>
      <arg type="b" direction="out" name="num"/>
    </method>
    <signal name="FocusChanged">
      <arg type="i" name="pid"/>
      <arg type="b" name="x11"/>
    </signal>
    <signal name="LockKeysChanged">
      <arg type="b" name="caps"/>
      <arg type="b" name="num"/>
    </signal>
    <signal name="Disabled"/>
  </interface>
</node>`;

class TavrinExport {
    enable() {
        this._keymap = defaultSeat().get_keymap();
        this._object = Gio.DBusExportedObject.wrapJSObject(TAVRIN_INTERFACE, this);
        this._object.export(Gio.DBus.session, '/io/github/tavrin/Shell');
        this._focusHandler = global.display.connect('notify::focus-window', () => this._sendFocus());
        this._keysHandler = this._keymap.connect('state-changed', () => this._sendLockKeys(false));
        // A program that started first learns from these that the extension runs now.
        this._sendFocus();
        this._sendLockKeys(true);
    }

    disable() {
        global.display.disconnect(this._focusHandler);
        this._keymap.disconnect(this._keysHandler);
        this._object.emit_signal('Disabled', null);
        this._object.unexport();
        this._object = null;
        this._keymap = null;
        this._lockKeys = null;
    }

    // The pid the Shell knows for the focus window (0 for none), and whether it is an X11 window:
    // tavrin names those through XWayland, as on an X11 desktop.
    GetFocus() {
        const window = global.display.focus_window;
        if (!window)
            return [0, false];
        const pid = window.get_pid();
        return [pid > 0 ? pid : 0, window.get_client_type() === Meta.WindowClientType.X11];
    }

    GetLockKeys() {
        return [this._keymap.get_caps_lock_state(), this._keymap.get_num_lock_state()];
    }

    _sendFocus() {
        this._object.emit_signal('FocusChanged', new GLib.Variant('(ib)', this.GetFocus()));
    }

    _sendLockKeys(always) {
        const keys = this.GetLockKeys();
        // The keymap reports every modifier; only the two locks are news.
        if (!always && this._lockKeys && keys[0] === this._lockKeys[0] && keys[1] === this._lockKeys[1])
            return;
        this._lockKeys = keys;
        this._object.emit_signal('LockKeysChanged', new GLib.Variant('(bb)', keys));
    }
}
