/*
 * Names the calling thread and starts detached threads with a given stack size. The body and the
 * name travel in a heap Start, which the new thread's entry takes over: it names the thread, runs
 * the body and frees the Start. prepare_display_threads turns on Xlib's thread support.
 */
#include "platform/thread.h"

#include <cstring>
#include <memory>
#include <string>

#include <X11/Xlib.h>
#include <pthread.h>

namespace tavrin::platform {
namespace {

struct Start {
    std::function<void()> body;
    std::string name;
};

void* run(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    name_this_thread(start->name.c_str());
    start->body();
    return nullptr;
}

}  // namespace

void name_this_thread(const char* name) {
    // Linux thread names hold 15 bytes plus the NUL, so a longer name is cut rather than rejected.
    char kept[16] = {};
    std::strncpy(kept, name, sizeof kept - 1);
    pthread_setname_np(pthread_self(), kept);
}

bool start_detached_thread(std::size_t stack_bytes, std::function<void()> body, const char* name) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool started = false;
    if (pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
        auto owned = std::make_unique<Start>(Start{std::move(body), name});
        pthread_t thread;
        if (pthread_create(&thread, &attr, run, owned.get()) == 0) {
            // When pthread_create fails, owned still holds the Start and frees it here.
            owned.release();  // the thread owns it now
            started = true;
        }
    }
    pthread_attr_destroy(&attr);
    return started;
}

void prepare_display_threads() { XInitThreads(); }

}  // namespace tavrin::platform
