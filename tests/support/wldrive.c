// The Wayland side of the end-to-end tests: the user's input played into a compositor through its own
// remote-input interface, and windows of a Wayland-native program.
//
// "wldrive mutter" (org.gnome.Mutter.RemoteDesktop on the session bus) and "wldrive kwin" (KWin's
// org_kde_kwin_fake_input on $WAYLAND_DISPLAY) take one command per line on stdin and answer each with
// "ok <monotonic ns>" taken just before the event went to the compositor, once the compositor has it:
//   key <X keycode>     press and release      down <X keycode> / up <X keycode>
//   click               left button            move <dx> <dy>    the pointer, relative
//   at <x> <y>          the pointer to a point of the screen (KWin only)
// Keycodes are X's, as xdrive takes them; the compositors take evdev codes, 8 less.
//
// "wldrive window <title>" maps a maximized xdg-shell toplevel, so that the pointer is over it wherever
// it is, and says "ok <ns>" once it shows; then, as they
// come, "focus <ns>" and "unfocus <ns>" for the keyboard focus, "locks <locked modifier mask> <ns>",
// "key <evdev code> <1|0> <ns>", "enter <x> <y> <ns>" and "leave <ns>" for the pointer, and
// "button <code> <1|0> <ns>". The command "remap" unmaps it and maps it
// again, as a newly opened window (answered by "ok <ns>"); the window ends when stdin closes. A copy of
// this file under another name gives a window of that program.
#define _GNU_SOURCE
#include <errno.h>
#include <gio/gio.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "xdg-shell-client-protocol.h"

enum { kBtnLeft = 0x110 };

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

// ---- the input of a compositor ------------------------------------------------------------------------

struct input {
    void (*key)(struct input*, unsigned evdev, int down);
    void (*button)(struct input*, unsigned code, int down);
    void (*move)(struct input*, double dx, double dy);
    int (*at)(struct input*, double x, double y);  // 0 when the compositor cannot
    GDBusConnection* bus;
    char* session;
    struct wl_display* display;
    struct org_kde_kwin_fake_input* fake;
};

static void mutter_call(struct input* in, const char* method, GVariant* args) {
    GError* error = NULL;
    GVariant* reply = g_dbus_connection_call_sync(in->bus, "org.gnome.Mutter.RemoteDesktop", in->session,
                                                  "org.gnome.Mutter.RemoteDesktop.Session", method, args, NULL,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    if (!reply) {
        fprintf(stderr, "wldrive: %s: %s\n", method, error->message);
        exit(1);
    }
    g_variant_unref(reply);
}

static void mutter_key(struct input* in, unsigned evdev, int down) {
    mutter_call(in, "NotifyKeyboardKeycode", g_variant_new("(ub)", evdev, down));
}
static void mutter_button(struct input* in, unsigned code, int down) {
    mutter_call(in, "NotifyPointerButton", g_variant_new("(ib)", (int)code, down));
}
static void mutter_move(struct input* in, double dx, double dy) {
    mutter_call(in, "NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
}
// Absolute motion needs a screen cast stream in mutter.
static int no_at(struct input* in, double x, double y) {
    (void)in, (void)x, (void)y;
    return 0;
}

// A remote desktop session lives as long as the connection that made it.
static int mutter_open(struct input* in) {
    GError* error = NULL;
    in->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (!in->bus) {
        fprintf(stderr, "wldrive: session bus: %s\n", error->message);
        return 0;
    }
    GVariant* reply = g_dbus_connection_call_sync(in->bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                                  "org.gnome.Mutter.RemoteDesktop", "CreateSession", NULL,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    if (!reply) {
        fprintf(stderr, "wldrive: CreateSession: %s\n", error->message);
        return 0;
    }
    g_variant_get(reply, "(o)", &in->session);
    g_variant_unref(reply);
    mutter_call(in, "Start", NULL);
    in->key = mutter_key;
    in->button = mutter_button;
    in->move = mutter_move;
    in->at = no_at;
    return 1;
}

static void kwin_key(struct input* in, unsigned evdev, int down) {
    org_kde_kwin_fake_input_keyboard_key(in->fake, evdev, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}
static void kwin_button(struct input* in, unsigned code, int down) {
    org_kde_kwin_fake_input_button(in->fake, code, down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
}
static void kwin_move(struct input* in, double dx, double dy) {
    org_kde_kwin_fake_input_pointer_motion(in->fake, wl_fixed_from_double(dx), wl_fixed_from_double(dy));
}
static int kwin_at(struct input* in, double x, double y) {
    org_kde_kwin_fake_input_pointer_motion_absolute(in->fake, wl_fixed_from_double(x), wl_fixed_from_double(y));
    return 1;
}

static void fake_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    struct input* in = data;
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        in->fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
}
static void no_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener fake_registry = {fake_global, no_global_remove};

static int kwin_open(struct input* in) {
    in->display = wl_display_connect(NULL);
    if (!in->display) {
        fprintf(stderr, "wldrive: no Wayland display\n");
        return 0;
    }
    wl_registry_add_listener(wl_display_get_registry(in->display), &fake_registry, in);
    wl_display_roundtrip(in->display);
    if (!in->fake) {
        fprintf(stderr, "wldrive: the compositor offers no org_kde_kwin_fake_input version 4\n");
        return 0;
    }
    org_kde_kwin_fake_input_authenticate(in->fake, "wldrive", "end-to-end tests");
    wl_display_roundtrip(in->display);
    in->key = kwin_key;
    in->button = kwin_button;
    in->move = kwin_move;
    in->at = kwin_at;
    return 1;
}

static int input_mode(struct input* in) {
    char line[128];
    while (fgets(line, sizeof line, stdin)) {
        unsigned code = 0;
        double x = 0, y = 0;
        long long answer = now_ns();
        if (sscanf(line, "key %u", &code) == 1 && code >= 8) {
            in->key(in, code - 8, 1);
            in->key(in, code - 8, 0);
        } else if ((sscanf(line, "down %u", &code) == 1 || sscanf(line, "up %u", &code) == 1) && code >= 8) {
            in->key(in, code - 8, line[0] == 'd');
        } else if (strncmp(line, "click", 5) == 0) {
            in->button(in, kBtnLeft, 1);
            in->button(in, kBtnLeft, 0);
        } else if (sscanf(line, "move %lf %lf", &x, &y) == 2) {
            in->move(in, x, y);
        } else if (!(sscanf(line, "at %lf %lf", &x, &y) == 2 && in->at(in, x, y))) {
            say("error %s", line);
            continue;
        }
        // The compositor has handled what went before once it answers.
        if (in->display && wl_display_roundtrip(in->display) < 0) {
            fprintf(stderr, "wldrive: the compositor went away\n");
            return 1;
        }
        say("ok %lld\n", answer);
    }
    return 0;
}

// ---- a window ---------------------------------------------------------------------------------------

struct window {
    const char* title;
    struct wl_display* display;
    struct wl_compositor* compositor;
    struct wl_shm* shm;
    struct xdg_wm_base* wm;
    struct wl_seat* seat;
    struct wl_keyboard* keyboard;
    struct wl_pointer* pointer;
    struct wl_surface* surface;
    struct xdg_surface* xdg;
    struct xdg_toplevel* toplevel;
    struct wl_buffer* buffer;
    int width, height;            // the buffer's
    int want_width, want_height;  // the size the compositor last asked for
    int configured;
    int shown;
    uint32_t locked;
    int locked_known;
};

static struct wl_buffer* solid_buffer(struct wl_shm* shm, int width, int height, uint32_t argb) {
    int stride = width * 4, size = stride * height;
    int fd = memfd_create("wldrive", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) return NULL;
    uint32_t* pixels = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) return NULL;
    for (int i = 0; i < width * height; ++i) pixels[i] = argb;
    munmap(pixels, (size_t)size);
    struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    struct wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

static void wm_ping(void* data, struct xdg_wm_base* wm, uint32_t serial) {
    (void)data;
    xdg_wm_base_pong(wm, serial);
}
static const struct xdg_wm_base_listener wm_listener = {wm_ping};

static void xdg_configure(void* data, struct xdg_surface* xdg, uint32_t serial) {
    struct window* w = data;
    xdg_surface_ack_configure(xdg, serial);
    int resized = w->want_width > 0 && w->want_height > 0 && (w->want_width != w->width || w->want_height != w->height);
    if (resized) {
        struct wl_buffer* buffer = solid_buffer(w->shm, w->want_width, w->want_height, 0xff304060);
        if (buffer) {
            if (w->buffer) wl_buffer_destroy(w->buffer);
            w->buffer = buffer;
            w->width = w->want_width;
            w->height = w->want_height;
        }
    }
    if (!w->configured || resized) {
        wl_surface_attach(w->surface, w->buffer, 0, 0);
        wl_surface_damage(w->surface, 0, 0, w->width, w->height);
    }
    w->configured = 1;
    wl_surface_commit(w->surface);
}
static const struct xdg_surface_listener xdg_listener = {xdg_configure};

static void toplevel_configure(void* data, struct xdg_toplevel* t, int32_t width, int32_t height, struct wl_array* states) {
    (void)t, (void)states;
    struct window* w = data;
    w->want_width = width;
    w->want_height = height;
}
static void toplevel_close(void* data, struct xdg_toplevel* t) {
    (void)data, (void)t;
}
// Version 1 of xdg_wm_base is bound: no later events come.
static const struct xdg_toplevel_listener toplevel_listener = {.configure = toplevel_configure, .close = toplevel_close};

static void keyboard_keymap(void* data, struct wl_keyboard* k, uint32_t format, int32_t fd, uint32_t size) {
    (void)data, (void)k, (void)format, (void)size;
    close(fd);
}
static void keyboard_enter(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s, struct wl_array* keys) {
    (void)data, (void)k, (void)serial, (void)s, (void)keys;
    say("focus %lld\n", now_ns());
}
static void keyboard_leave(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* s) {
    (void)data, (void)k, (void)serial, (void)s;
    say("unfocus %lld\n", now_ns());
}
static void keyboard_key(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t time, uint32_t key, uint32_t state) {
    (void)data, (void)k, (void)serial, (void)time;
    say("key %u %u %lld\n", key, state, now_ns());
}
static void keyboard_modifiers(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t depressed, uint32_t latched,
                               uint32_t locked, uint32_t group) {
    (void)k, (void)serial, (void)depressed, (void)latched, (void)group;
    struct window* w = data;
    if (w->locked_known && w->locked == locked) return;
    w->locked = locked;
    w->locked_known = 1;
    say("locks %u %lld\n", locked, now_ns());
}
static void keyboard_repeat(void* data, struct wl_keyboard* k, int32_t rate, int32_t delay) {
    (void)data, (void)k, (void)rate, (void)delay;
}
static const struct wl_keyboard_listener keyboard_listener = {keyboard_keymap, keyboard_enter, keyboard_leave, keyboard_key,
                                                              keyboard_modifiers, keyboard_repeat};

static void pointer_enter(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* s, wl_fixed_t x, wl_fixed_t y) {
    (void)data, (void)p, (void)serial, (void)s;
    say("enter %d %d %lld\n", wl_fixed_to_int(x), wl_fixed_to_int(y), now_ns());
}
static void pointer_leave(void* data, struct wl_pointer* p, uint32_t serial, struct wl_surface* s) {
    (void)data, (void)p, (void)serial, (void)s;
    say("leave %lld\n", now_ns());
}
static void pointer_motion(void* data, struct wl_pointer* p, uint32_t time, wl_fixed_t x, wl_fixed_t y) {
    (void)data, (void)p, (void)time, (void)x, (void)y;
}
static void pointer_button(void* data, struct wl_pointer* p, uint32_t serial, uint32_t time, uint32_t button, uint32_t state) {
    (void)data, (void)p, (void)serial, (void)time;
    say("button %u %u %lld\n", button, state, now_ns());
}
static void pointer_axis(void* data, struct wl_pointer* p, uint32_t time, uint32_t axis, wl_fixed_t value) {
    (void)data, (void)p, (void)time, (void)axis, (void)value;
}
static void pointer_frame(void* data, struct wl_pointer* p) {
    (void)data, (void)p;
}
static void pointer_axis_source(void* data, struct wl_pointer* p, uint32_t source) {
    (void)data, (void)p, (void)source;
}
static void pointer_axis_stop(void* data, struct wl_pointer* p, uint32_t time, uint32_t axis) {
    (void)data, (void)p, (void)time, (void)axis;
}
static void pointer_axis_discrete(void* data, struct wl_pointer* p, uint32_t axis, int32_t discrete) {
    (void)data, (void)p, (void)axis, (void)discrete;
}
// Every event of wl_pointer version 5, the version bound.
static const struct wl_pointer_listener pointer_listener = {
    .enter = pointer_enter, .leave = pointer_leave, .motion = pointer_motion, .button = pointer_button, .axis = pointer_axis,
    .frame = pointer_frame, .axis_source = pointer_axis_source, .axis_stop = pointer_axis_stop,
    .axis_discrete = pointer_axis_discrete};

// Headless compositors get their keyboard and pointer when input is first injected: the capabilities
// may come late.
static void seat_capabilities(void* data, struct wl_seat* seat, uint32_t caps) {
    struct window* w = data;
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !w->keyboard) {
        w->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(w->keyboard, &keyboard_listener, w);
    } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && w->keyboard) {
        wl_keyboard_release(w->keyboard);
        w->keyboard = NULL;
    }
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !w->pointer) {
        w->pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(w->pointer, &pointer_listener, w);
    } else if (!(caps & WL_SEAT_CAPABILITY_POINTER) && w->pointer) {
        wl_pointer_release(w->pointer);
        w->pointer = NULL;
    }
}
static void seat_name(void* data, struct wl_seat* seat, const char* name) {
    (void)data, (void)seat, (void)name;
}
static const struct wl_seat_listener seat_listener = {seat_capabilities, seat_name};

static void window_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    struct window* w = data;
    if (strcmp(interface, wl_compositor_interface.name) == 0) {
        w->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
    } else if (strcmp(interface, wl_shm_interface.name) == 0) {
        w->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
    } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
        w->wm = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
        xdg_wm_base_add_listener(w->wm, &wm_listener, w);
    } else if (strcmp(interface, wl_seat_interface.name) == 0 && !w->seat) {
        w->seat = wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5);
        wl_seat_add_listener(w->seat, &seat_listener, w);
    }
}
static const struct wl_registry_listener window_registry = {window_global, no_global_remove};

static int map_window(struct window* w) {
    w->configured = 0;
    w->surface = wl_compositor_create_surface(w->compositor);
    w->xdg = xdg_wm_base_get_xdg_surface(w->wm, w->surface);
    xdg_surface_add_listener(w->xdg, &xdg_listener, w);
    w->toplevel = xdg_surface_get_toplevel(w->xdg);
    xdg_toplevel_add_listener(w->toplevel, &toplevel_listener, w);
    xdg_toplevel_set_title(w->toplevel, w->title);
    xdg_toplevel_set_app_id(w->toplevel, w->title);
    xdg_toplevel_set_maximized(w->toplevel);
    wl_surface_commit(w->surface);
    while (!w->configured)
        if (wl_display_dispatch(w->display) < 0) return 0;
    return wl_display_roundtrip(w->display) >= 0;
}

static void unmap_window(struct window* w) {
    xdg_toplevel_destroy(w->toplevel);
    xdg_surface_destroy(w->xdg);
    wl_surface_destroy(w->surface);
    wl_display_roundtrip(w->display);
}

static int window_mode(const char* title) {
    struct window w = {.title = title, .width = 400, .height = 300};
    w.display = wl_display_connect(NULL);
    if (!w.display) {
        fprintf(stderr, "wldrive: no Wayland display\n");
        return 1;
    }
    wl_registry_add_listener(wl_display_get_registry(w.display), &window_registry, &w);
    wl_display_roundtrip(w.display);
    if (!w.compositor || !w.shm || !w.wm) {
        fprintf(stderr, "wldrive: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    w.buffer = solid_buffer(w.shm, w.width, w.height, 0xff304060);
    if (!w.buffer || !map_window(&w)) return 1;
    say("ok %lld\n", now_ns());

    // The compositor's events and the commands, whichever comes.
    char line[64];
    size_t have = 0;
    for (;;) {
        while (wl_display_prepare_read(w.display) != 0) wl_display_dispatch_pending(w.display);
        wl_display_flush(w.display);
        struct pollfd fds[2] = {{wl_display_get_fd(w.display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            wl_display_cancel_read(w.display);
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(w.display) < 0) return 1;
        } else {
            wl_display_cancel_read(w.display);
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) return 1;
        if (wl_display_dispatch_pending(w.display) < 0) return 1;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(STDIN_FILENO, line + have, sizeof line - 1 - have);
            if (n <= 0) break;
            have += (size_t)n;
            line[have] = 0;
            char* end;
            while ((end = strchr(line, '\n'))) {
                *end = 0;
                if (strcmp(line, "remap") == 0) {
                    unmap_window(&w);
                    if (!map_window(&w)) return 1;
                    say("ok %lld\n", now_ns());
                } else {
                    say("error %s\n", line);
                }
                have -= (size_t)(end + 1 - line);
                memmove(line, end + 1, have + 1);
            }
            if (have == sizeof line - 1) have = 0;  // an overlong line
        }
    }
    unmap_window(&w);
    wl_display_disconnect(w.display);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "window") == 0) return window_mode(argv[2]);
    struct input in = {0};
    if (argc == 2 && strcmp(argv[1], "mutter") == 0) return mutter_open(&in) ? input_mode(&in) : 1;
    if (argc == 2 && strcmp(argv[1], "kwin") == 0) return kwin_open(&in) ? input_mode(&in) : 1;
    fprintf(stderr, "usage: wldrive mutter | wldrive kwin | wldrive window <title>\n");
    return 2;
}
