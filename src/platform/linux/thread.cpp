#include "platform/thread.h"

#include <memory>

#include <X11/Xlib.h>
#include <pthread.h>

namespace tavrin::platform {
namespace {

void* run(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
}

}  // namespace

bool start_detached_thread(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool started = false;
    if (pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
        auto owned = std::make_unique<std::function<void()>>(std::move(body));
        pthread_t thread;
        if (pthread_create(&thread, &attr, run, owned.get()) == 0) {
            owned.release();  // the thread owns it now
            started = true;
        }
    }
    pthread_attr_destroy(&attr);
    return started;
}

void prepare_display_threads() { XInitThreads(); }

}  // namespace tavrin::platform
