// tavrin's KWin script: tells the program that loaded it which process owns each window that becomes
// the active one. tavrin writes it with its own bus name as `service` and loads it at start.
(function () {
    "use strict";
    const service = "@SERVICE@";

    // The pid KWin knows for the window (0 for none), and whether it is an X11 window: tavrin names
    // those through XWayland, as on an X11 desktop. Only X11 windows have a windowId (KWin 5 and 6).
    function report(window) {
        const pid = window && window.pid > 0 ? window.pid : 0;
        const x11 = !!(window && window.windowId);
        callDBus(service, "/io/github/tavrin/Focus", "io.github.tavrin.Focus", "Activated", pid, x11);
    }

    // KWin 6 renamed clientActivated/activeClient to windowActivated/activeWindow.
    if (workspace.windowActivated !== undefined) {
        workspace.windowActivated.connect(report);
        report(workspace.activeWindow);
    } else {
        workspace.clientActivated.connect(report);
        report(workspace.activeClient);
    }
})();
