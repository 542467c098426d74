// Detached threads with a chosen stack size (the worker threads reserve 2 MiB each).
#pragma once

#include <cstddef>
#include <functional>

namespace tavrin::platform {

// Starts body on a new thread with at least stack_bytes of stack and detaches it at once: nothing
// ever waits for it. False when the thread cannot be created (body is then not run).
bool start_detached_thread(std::size_t stack_bytes, std::function<void()> body);

// Makes the display library safe for threads that each open their own connection (the render thread
// and the window). Call first in main, before any other thread exists.
void prepare_display_threads();

}  // namespace tavrin::platform
