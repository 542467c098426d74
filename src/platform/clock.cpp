#include "platform/clock.h"

#include <thread>

namespace tavrin::platform {
namespace {

class SteadyClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
    static auto clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace tavrin::platform
