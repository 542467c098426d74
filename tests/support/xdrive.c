// Plays the user's input into an X display through XTest, one command per line on stdin, and answers
// each with "ok <monotonic ns>" taken just before the event goes to the server: whatever the event
// causes comes later, even when this process is scheduled late after the server has it:
//   key <keycode>     press and release      down <keycode> / up <keycode>
//   click             left button            leds   -> "ok <indicator mask>"
//   move <dx> <dy>    the pointer, relative
// Started as "xdrive window <title>" it maps one window that names its process (_NET_WM_PID) and
// keeps it until stdin closes; a copy of this file under another name gives a window of that program.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int window_mode(Display* display, const char* title) {
    Window root = DefaultRootWindow(display);
    Window w = XCreateSimpleWindow(display, root, 100, 100, 300, 200, 0, 0, 0x203040);
    XStoreName(display, w, title);
    long pid = (long)getpid();
    XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    (unsigned char*)&pid, 1);
    XWMHints hints = {.flags = InputHint, .input = True};
    XSetWMHints(display, w, &hints);
    XMapRaised(display, w);
    XSync(display, False);
    printf("ok %lu\n", (unsigned long)w);
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
    }
    XDestroyWindow(display, w);
    XSync(display, False);
    return 0;
}

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "xdrive: no display\n");
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "window") == 0) return window_mode(display, argv[2]);
    char line[128];
    while (fgets(line, sizeof line, stdin)) {
        unsigned code = 0;
        int dx = 0, dy = 0;
        long long answer;
        if (sscanf(line, "key %u", &code) == 1) {
            answer = now_ns();
            XTestFakeKeyEvent(display, code, True, 0);
            XSync(display, False);
            XTestFakeKeyEvent(display, code, False, 0);
            XSync(display, False);
        } else if (sscanf(line, "down %u", &code) == 1 || sscanf(line, "up %u", &code) == 1) {
            answer = now_ns();
            XTestFakeKeyEvent(display, code, line[0] == 'd', 0);
            XSync(display, False);
        } else if (strncmp(line, "click", 5) == 0) {
            answer = now_ns();
            XTestFakeButtonEvent(display, 1, True, 0);
            XSync(display, False);
            XTestFakeButtonEvent(display, 1, False, 0);
            XSync(display, False);
        } else if (sscanf(line, "move %d %d", &dx, &dy) == 2) {
            XTestFakeRelativeMotionEvent(display, dx, dy, 0);
            XSync(display, False);
            answer = now_ns();
        } else if (strncmp(line, "leds", 4) == 0) {
            unsigned state = 0;
            XkbGetIndicatorState(display, XkbUseCoreKbd, &state);
            answer = state;
        } else {
            printf("error %s", line);
            fflush(stdout);
            continue;
        }
        printf("ok %lld\n", answer);
        fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}
