// One whole frame to a 104-lamp keyboard: scaling, chunking and encoding of the multi updates, with a
// device that swallows the reports (no I/O).
#include <benchmark/benchmark.h>

#include "platform/linux/hid_lamp_array.h"
#include "support/fake_clock.h"
#include "support/sim_lamp_device.h"

namespace {

using namespace tavrin::platform;
using namespace tavrin::platform::linux_hid;

// Answers the opening like the simulated device, then drops every report.
class SinkHandle final : public HidHandle {
public:
    explicit SinkHandle(std::shared_ptr<tavrin::testing::SimLampDevice> device) : device_(std::move(device)) {}
    int get_feature_report(std::span<std::uint8_t> b) override { return device_->get_feature(b); }
    int send_feature_report(std::span<const std::uint8_t> r) override { return static_cast<int>(r.size()); }
    int write_output_report(std::span<const std::uint8_t> r) override { return static_cast<int>(r.size()); }
    bool answers() override { return true; }

private:
    std::shared_ptr<tavrin::testing::SimLampDevice> device_;
};

void BM_FullFrame104Lamps(benchmark::State& state) {
    std::vector<tavrin::testing::SimLamp> lamps(104);
    auto device = std::make_shared<tavrin::testing::SimLampDevice>(tavrin::testing::SimLayout{}, lamps);
    const auto layout = *lamp_array_layout(parse_report_descriptor(device->descriptor()), 0).layout;
    auto array = HidLampArray::open(std::make_unique<SinkHandle>(device), layout,
                                    std::make_shared<tavrin::testing::FakeClock>());
    array->set_brightness_level(0.8);
    std::vector<LampColor> colors(104);
    std::vector<std::int32_t> indices(104);
    for (std::int32_t i = 0; i < 104; ++i) {
        indices[static_cast<std::size_t>(i)] = i;
        colors[static_cast<std::size_t>(i)] = {255, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(2 * i), 9};
    }
    for (auto _ : state) benchmark::DoNotOptimize(array->set_colors_for_indices(colors, indices));
}
BENCHMARK(BM_FullFrame104Lamps);

}  // namespace
