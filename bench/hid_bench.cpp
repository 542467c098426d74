// One whole frame to a 104-lamp keyboard: scaling, chunking and encoding of the multi updates, with a
// device that swallows the reports (no I/O); and what a frame costs the render thread when every report
// takes a millisecond, as a USB control transfer does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "platform/linux/hid_lamp_array.h"
#include "support/fake_clock.h"
#include "support/sim_lamp_device.h"

namespace {

using namespace tavrin::platform;
using namespace tavrin::platform::linux_hid;

// Answers the opening like the simulated device, then drops every report.
class SinkHandle final : public HidHandle {
public:
    SinkHandle(std::shared_ptr<tavrin::testing::SimLampDevice> device, std::chrono::microseconds per_report)
        : device_(std::move(device)), per_report_(per_report) {}
    int get_feature_report(std::span<std::uint8_t> b) override { return device_->get_feature(b); }
    int send_feature_report(std::span<const std::uint8_t> r) override { return take(r); }
    int write_output_report(std::span<const std::uint8_t> r) override { return take(r); }
    bool answers() override { return true; }

private:
    int take(std::span<const std::uint8_t> r) {
        if (per_report_.count() > 0) std::this_thread::sleep_for(per_report_);
        return static_cast<int>(r.size());
    }
    std::shared_ptr<tavrin::testing::SimLampDevice> device_;
    std::chrono::microseconds per_report_;
};

struct Keyboard {
    std::shared_ptr<HidLampArray> array;
    std::vector<LampColor> colors = std::vector<LampColor>(104);
    std::vector<std::int32_t> indices = std::vector<std::int32_t>(104);

    explicit Keyboard(std::chrono::microseconds per_report) {
        std::vector<tavrin::testing::SimLamp> lamps(104);
        auto device = std::make_shared<tavrin::testing::SimLampDevice>(tavrin::testing::SimLayout{}, lamps);
        const auto layout = *lamp_array_layout(parse_report_descriptor(device->descriptor()), 0).layout;
        array = HidLampArray::open(std::make_unique<SinkHandle>(device, per_report), layout, steady_clock());
        array->set_brightness_level(0.8);
        for (std::int32_t i = 0; i < 104; ++i) {
            indices[static_cast<std::size_t>(i)] = i;
            colors[static_cast<std::size_t>(i)] = {255, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(2 * i), 9};
        }
    }
    // Every lamp changes, so that every frame is whole (unchanged lamps are not sent).
    bool hand_in_changed() {
        for (auto& c : colors) c.b ^= 0x80;
        return array->set_colors_for_indices(colors, indices);
    }
};

// Handed in and sent: the render thread's share plus the sender's.
void BM_FullFrame104Lamps(benchmark::State& state) {
    Keyboard k(std::chrono::microseconds(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(k.hand_in_changed());
        k.array->drain(std::chrono::seconds(10));
    }
}
BENCHMARK(BM_FullFrame104Lamps);

// The render thread's cost of a frame to a keyboard whose reports take 1 ms each (14 per frame): the
// sender sends the newest frame whenever the device is ready.
void BM_HandInToA1msPerReportKeyboard(benchmark::State& state) {
    Keyboard k(std::chrono::microseconds(1000));
    for (auto _ : state) benchmark::DoNotOptimize(k.hand_in_changed());
    k.array->drain(std::chrono::seconds(10));
}
BENCHMARK(BM_HandInToA1msPerReportKeyboard);

}  // namespace
