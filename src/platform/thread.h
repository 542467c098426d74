// Detached threads with a chosen stack size (the worker threads reserve 2 MiB each).
#pragma once

#include <cstddef>
#include <functional>

namespace tavrin::platform {

// Starts body on a new thread with at least stack_bytes of stack and detaches it at once: nothing
// ever waits for it. False when the thread cannot be created (body is then not run). The name (at most
// 15 characters are kept) is what tools such as top -H show for the thread.
bool start_detached_thread(std::size_t stack_bytes, std::function<void()> body, const char* name);

// Names the calling thread, as above.
void name_this_thread(const char* name);

// Makes the display library safe for threads that each open their own connection (the render thread
// and the window). Call first in main, before any other thread exists.
void prepare_display_threads();

}  // namespace tavrin::platform
