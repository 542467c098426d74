// Loaded with LD_PRELOAD into the real program: the hidapi calls for simulated hidraw nodes go to a
// device host over a unix socket ($SIMHID_SOCKET); every other node goes to the real hidapi. An
// open(2) of a simulated node asks the host whether the node refuses the program (EACCES), as a node
// without an access list for this user does.
//
// Wire format, one connection per open device (and one per enumeration or access check):
//   request:  u8 op, u32 length, length bytes
//   answer:   i32 result, u32 length, length bytes
// ops: 'E' enumerate, 'O' open (path), 'G' get feature (u32 wanted, report id), 'S' send feature,
//      'W' write, 'R' read (u32 wanted, i32 timeout ms), 'C' close, 'A' access (path: -2 refused).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <stdarg.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <wchar.h>

struct hid_device_ {
    hid_device* real;  // a node the host does not simulate
    int fd;
    pthread_mutex_t lock;
};

enum { kSimRelease = 0x5117 };

static void* real_symbol(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) abort();
    return f;
}
#define REAL(name) ((__typeof__(&name))real_symbol(#name))

static int host_connect(void) {
    const char* path = getenv("SIMHID_SOCKET");
    if (!path || !*path) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request and its answer, each in as few system calls as the socket allows: the host's cost must
// not be charged to the program it serves. The answer's bytes go to out (at most out_size; the rest is
// dropped). Returns the host's result, or -1 when the host is unreachable.
static int call(int fd, uint8_t op, const void* a, uint32_t a_len, const void* b, uint32_t b_len, void* out,
                size_t out_size, size_t* out_len) {
    uint8_t head[5] = {op};
    uint32_t length = a_len + b_len;
    memcpy(head + 1, &length, 4);
    struct iovec parts[3] = {{head, 5}, {(void*)a, a_len}, {(void*)b, b_len}};
    struct msghdr message = {.msg_iov = parts, .msg_iovlen = 3};
    size_t left = 5 + (size_t)length;
    while (left) {
        ssize_t w = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        left -= (size_t)w;
        // A short write: skip what went.
        while (w && message.msg_iovlen) {
            size_t part = message.msg_iov->iov_len < (size_t)w ? message.msg_iov->iov_len : (size_t)w;
            message.msg_iov->iov_base = (uint8_t*)message.msg_iov->iov_base + part;
            message.msg_iov->iov_len -= part;
            w -= (ssize_t)part;
            if (!message.msg_iov->iov_len) {
                ++message.msg_iov;
                --message.msg_iovlen;
            }
        }
    }

    // Only this call's answer can arrive on the connection, so reading ahead takes nothing of another.
    uint8_t buffer[512];
    size_t have = 0;
    while (have < 8) {
        ssize_t r = recv(fd, buffer + have, sizeof buffer - have, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        have += (size_t)r;
    }
    int32_t result;
    uint32_t n;
    memcpy(&result, buffer, 4);
    memcpy(&n, buffer + 4, 4);
    size_t at = 8, kept = 0;
    for (;;) {
        size_t take = have - at < n ? have - at : n;
        if (out && kept < out_size) {
            size_t copy = out_size - kept < take ? out_size - kept : take;
            memcpy((uint8_t*)out + kept, buffer + at, copy);
            kept += copy;
        }
        n -= (uint32_t)take;
        at += take;
        if (!n) break;
        ssize_t r = recv(fd, buffer, n < sizeof buffer ? n : sizeof buffer, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        have = (size_t)r;
        at = 0;
    }
    if (out_len) *out_len = kept;
    return result;
}

static int device_call(hid_device* dev, uint8_t op, const void* a, uint32_t a_len, const void* b, uint32_t b_len,
                       void* out, size_t out_size) {
    pthread_mutex_lock(&dev->lock);
    int result = call(dev->fd, op, a, a_len, b, b_len, out, out_size, NULL);
    pthread_mutex_unlock(&dev->lock);
    return result;
}

static wchar_t* wide(const char* s) {
    size_t n = strlen(s);
    wchar_t* w = calloc(n + 1, sizeof(wchar_t));
    for (size_t i = 0; i < n; ++i) w[i] = (unsigned char)s[i];
    return w;
}

// The host's list: one line per node, "path\tvid\tpid\tusage_page\tusage\tmanufacturer\tproduct".
static struct hid_device_info* sim_enumerate(void) {
    int fd = host_connect();
    if (fd < 0) return NULL;
    static char text[65536];
    size_t len = 0;
    int result = call(fd, 'E', NULL, 0, NULL, 0, text, sizeof text - 1, &len);
    close(fd);
    if (result < 0) return NULL;
    text[len] = 0;
    struct hid_device_info *first = NULL, **tail = &first;
    for (char* line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        char* field[7];
        int n = 0;
        for (char* p = line; n < 7; ++n) {
            field[n] = p;
            p = strchr(p, '\t');
            if (!p) {
                ++n;
                break;
            }
            *p++ = 0;
        }
        if (n < 7) continue;
        struct hid_device_info* info = calloc(1, sizeof *info);
        info->path = strdup(field[0]);
        info->vendor_id = (unsigned short)strtoul(field[1], NULL, 0);
        info->product_id = (unsigned short)strtoul(field[2], NULL, 0);
        info->usage_page = (unsigned short)strtoul(field[3], NULL, 0);
        info->usage = (unsigned short)strtoul(field[4], NULL, 0);
        info->manufacturer_string = wide(field[5]);
        info->product_string = wide(field[6]);
        info->serial_number = wide("");
        info->interface_number = -1;
        info->release_number = kSimRelease;
        *tail = info;
        tail = &info->next;
    }
    return first;
}

static void free_info(struct hid_device_info* info) {
    free(info->path);
    free(info->manufacturer_string);
    free(info->product_string);
    free(info->serial_number);
    free(info);
}

struct hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    struct hid_device_info* real = REAL(hid_enumerate)(vendor_id, product_id);
    struct hid_device_info *sim = sim_enumerate(), *kept = NULL, **tail = &kept;
    while (sim) {
        struct hid_device_info* next = sim->next;
        if ((!vendor_id || vendor_id == sim->vendor_id) && (!product_id || product_id == sim->product_id)) {
            *tail = sim;
            tail = &sim->next;
        } else {
            free_info(sim);
        }
        sim = next;
    }
    *tail = real;
    return kept;
}

void hid_free_enumeration(struct hid_device_info* devs) {
    // Ours come first; the real list follows untouched.
    while (devs && devs->interface_number == -1 && devs->release_number == kSimRelease) {
        struct hid_device_info* next = devs->next;
        free_info(devs);
        devs = next;
    }
    if (devs) REAL(hid_free_enumeration)(devs);
}

static hid_device* wrap(hid_device* real, int fd) {
    if (!real && fd < 0) return NULL;
    hid_device* dev = calloc(1, sizeof *dev);
    dev->real = real;
    dev->fd = fd;
    pthread_mutex_init(&dev->lock, NULL);
    return dev;
}

hid_device* hid_open_path(const char* path) {
    int fd = host_connect();
    if (fd >= 0) {
        int result = call(fd, 'O', path, (uint32_t)strlen(path), NULL, 0, NULL, 0, NULL);
        if (result == 0) return wrap(NULL, fd);
        close(fd);
        if (result == -2) return NULL;  // simulated, but refused
    }
    return wrap(REAL(hid_open_path)(path), -1);
}

hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number) {
    struct hid_device_info* sim = sim_enumerate();
    char* path = NULL;
    for (struct hid_device_info* d = sim; d; d = d->next)
        if (!path && d->vendor_id == vendor_id && d->product_id == product_id) path = strdup(d->path);
    hid_free_enumeration(sim);
    if (path) {
        hid_device* dev = hid_open_path(path);
        free(path);
        return dev;
    }
    return wrap(REAL(hid_open)(vendor_id, product_id, serial_number), -1);
}

void hid_close(hid_device* dev) {
    if (!dev) return;
    if (dev->real) {
        REAL(hid_close)(dev->real);
    } else {
        call(dev->fd, 'C', NULL, 0, NULL, 0, NULL, 0, NULL);
        close(dev->fd);
    }
    pthread_mutex_destroy(&dev->lock);
    free(dev);
}

int hid_get_feature_report(hid_device* dev, unsigned char* data, size_t length) {
    if (dev->real) return REAL(hid_get_feature_report)(dev->real, data, length);
    if (length == 0) return -1;
    uint32_t wanted = (uint32_t)length;
    return device_call(dev, 'G', &wanted, 4, data, 1, data, length);
}

int hid_send_feature_report(hid_device* dev, const unsigned char* data, size_t length) {
    if (dev->real) return REAL(hid_send_feature_report)(dev->real, data, length);
    return device_call(dev, 'S', data, (uint32_t)length, NULL, 0, NULL, 0);
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    if (dev->real) return REAL(hid_write)(dev->real, data, length);
    return device_call(dev, 'W', data, (uint32_t)length, NULL, 0, NULL, 0);
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    if (dev->real) return REAL(hid_read_timeout)(dev->real, data, length, milliseconds);
    uint32_t wanted = (uint32_t)length;
    int32_t timeout = milliseconds;
    return device_call(dev, 'R', &wanted, 4, &timeout, 4, data, length);
}

int hid_read(hid_device* dev, unsigned char* data, size_t length) {
    if (dev->real) return REAL(hid_read)(dev->real, data, length);
    return hid_read_timeout(dev, data, length, -1);
}

int hid_set_nonblocking(hid_device* dev, int nonblock) {
    if (dev->real) return REAL(hid_set_nonblocking)(dev->real, nonblock);
    return 0;
}

const wchar_t* hid_error(hid_device* dev) {
    if (dev && dev->real) return REAL(hid_error)(dev->real);
    if (dev) return L"simulated device failed";
    return REAL(hid_error)(NULL);
}

// Whether the host says that the node at path refuses the program.
static int sim_refuses(const char* path) {
    if (!path || strncmp(path, "/dev/hidraw", 11) != 0) return 0;
    int fd = host_connect();
    if (fd < 0) return 0;
    int result = call(fd, 'A', path, (uint32_t)strlen(path), NULL, 0, NULL, 0, NULL);
    close(fd);
    return result == -2;
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    if (sim_refuses(path)) {
        errno = EACCES;
        return -1;
    }
    return REAL(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    if (sim_refuses(path)) {
        errno = EACCES;
        return -1;
    }
    return REAL(open64)(path, flags, mode);
}

int __open_2(const char* path, int flags);
int __open_2(const char* path, int flags) {
    if (sim_refuses(path)) {
        errno = EACCES;
        return -1;
    }
    return REAL(__open_2)(path, flags);
}

int __open64_2(const char* path, int flags);
int __open64_2(const char* path, int flags) {
    if (sim_refuses(path)) {
        errno = EACCES;
        return -1;
    }
    return REAL(__open64_2)(path, flags);
}
