// What wakes the render thread: every write of a word it reads, and a notification that comes
// between reading Wake::seen and the wait ends that wait at once.
#include "engine/render_wake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "engine/shared.h"
#include "platform/clock.h"

namespace tavrin::engine {
namespace {

using namespace std::chrono_literals;

TEST(RenderWakeTest, EveryWriteOfASharedWordWakesTheRenderThread) {
    Shared shared(platform::steady_clock(), settings::Settings{});
    struct Case {
        const char* name;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"BRIGHTNESS store", [] { BRIGHTNESS.store(40); }},
        {"BRIGHTNESS assignment", [] { BRIGHTNESS = 60; }},
        {"change counter ++", [&] { ++shared.change_counter; }},
        {"change counter fetch_add", [&] { shared.change_counter.fetch_add(1); }},
        {"quit", [&] { shared.quit = true; }},
        {"pause", [&] { shared.paused.store(true); }},
        {"pause exchange", [&] { shared.paused.exchange(false); }},
        {"idle preview", [&] { start_idle_preview(shared, std::nullopt); }},
        {"base preview", [&] { shared.base_preview_until_ms = 5; }},
        {"stop preview", [&] { stop_preview(shared); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = RENDER_WAKE.seen();
        c.write();
        EXPECT_GT(RENDER_WAKE.seen(), before);
    }
    BRIGHTNESS.store(100);
}

TEST(RenderWakeTest, ANotificationBeforeTheWaitEndsItAtOnce) {
    platform::Wake wake;
    const std::uint64_t seen = wake.seen();
    wake.notify();
    // Would block for an hour if the notification were lost.
    platform::steady_clock()->wait_for(1h, wake, seen);
    EXPECT_NE(wake.seen(), seen);

    // A notification from another thread ends a wait that has begun.
    const std::uint64_t now = wake.seen();
    std::thread other([&] { wake.notify(); });
    platform::steady_clock()->wait_for(1h, wake, now);
    other.join();
}

}  // namespace
}  // namespace tavrin::engine
