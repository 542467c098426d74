// The render loop lighting a simulated LampArray keyboard through the hidraw layer, from discovery on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/render_wake.h"
#include "engine/shared.h"
#include "inputs/input_state.h"
#include "music/music_state.h"
#include "platform/linux/hid_lamp_array.h"
#include "render/render_loop.h"
#include "settings/settings.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"
#include "support/sim_lamp_device.h"
#include "support/temp_appdata.h"
#include "support/test_lamps.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// Fixture for one simulated hidraw system: a test adds devices to `system`, calls start with its
// profile parameters, then drives the loop pass by pass on the fake clock.
class HidRenderTest : public ::testing::Test {
protected:
    // Input queues and brightness are global and outlive a test, so they are reset here; the
    // expected colours assume brightness 100, where a profile colour such as {0x10, 0x20, 0x30} is
    // shown unscaled.
    void SetUp() override {
        inputs::take_keys();
        inputs::take_clicks();
        engine::BRIGHTNESS.store(100);
    }

    // Builds settings holding one profile of kind "base" with the given parameters, and shares the
    // fake clock between the engine state and the provider.
    void start(settings::ProfileParams params) {
        settings::Settings s;
        settings::Profile base = settings::default_profile();
        base.kind = "base";
        base.params = std::move(params);
        s.profiles.push_back(std::move(base));
        shared = std::make_shared<engine::Shared>(clock, std::move(s));
        provider = std::make_shared<platform::linux_hid::HidLampArrayProvider>(system, clock);
        loop = std::make_unique<render::RenderLoop>(shared, std::make_shared<music::MusicState>(),
                                                    render::RenderPlatform{provider, desktop});
    }
    // Passes, with their sleeps, until the loop drives `devices` devices: they are opened on threads of
    // their own, which wake the loop when a device is ready.
    void pass_until_driving(std::size_t devices) {
        // Wall-clock limit rather than the fake clock, because devices are opened on real threads
        // that the fake clock does not drive.
        const auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            // The wake counter is read before the pass, so a device that becomes ready during the
            // pass still ends the wait below instead of being missed.
            const std::uint64_t seen = engine::RENDER_WAKE.seen();
            // Each pass returns how long the loop would sleep; sleeping it on the fake clock keeps
            // the simulated time in step with the loop.
            clock->sleep_for(loop->pass());
            if (loop->devices().size() == devices) return;
            const auto now = std::chrono::steady_clock::now();
            ASSERT_LT(now, end) << "the loop drives " << loop->devices().size() << " devices";
            // Waits for the next wake, but never past the remaining time of the 10s limit.
            engine::RENDER_WAKE.wait_for(seen, end - now);
        }
    }
    // Then waits until the devices have what the passes sent them.
    void run_passes(int n) {
        for (int i = 0; i < n; ++i) clock->sleep_for(loop->pass());
        // A failed search gives an empty list, so nothing is drained.
        for (const auto& entry : provider->find_all().value_or(std::vector<platform::LampArrayEntry>{})) {
            if (auto array = provider->open(*entry.id)) {
                // The provider's arrays are HidLampArray here; drain must finish within 10s for
                // the device's shown state and frame count to be checked.
                ASSERT_TRUE(static_cast<platform::linux_hid::HidLampArray&>(*array).drain(10s));
            }
        }
    }
    std::string log_text() const { return read_file(appdata.data_folder() / "tavrin.log"); }

    // Declared first, so the temporary data folder is destroyed last, after the loop, shared state
    // and provider that use it.
    TempAppData appdata;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<SimHidSystem> system = std::make_shared<SimHidSystem>();
    // These three stay null until start.
    std::shared_ptr<platform::linux_hid::HidLampArrayProvider> provider;
    std::shared_ptr<engine::Shared> shared;
    std::unique_ptr<render::RenderLoop> loop;
};

TEST_F(HidRenderTest, LightsTheDeviceFoundByDiscovery) {
    auto device = std::make_shared<SimLampDevice>(SimLayout{}, SimLampDevice::reference_lamps());
    system->add("/dev/hidraw3", device, "Sim Keyboard");
    settings::ProfileParams params;
    // Reactive and lock-key lighting are off, so each lamp shows either the active colour or its
    // own key colour.
    params.active = {0x10, 0x20, 0x30};
    params.reactive = false;
    params.locks = false;
    params.key_colors[reference_index("W")] = {0xFF, 0x00, 0x00};
    start(params);

    pass_until_driving(1);
    run_passes(3);

    // The log names each driven device with its lamp count; the reference lamps number 99.
    EXPECT_NE(log_text().find("zarizeni: Sim Keyboard (99 LED)"), std::string::npos);
    // Driving the device must have taken it out of autonomous mode.
    EXPECT_FALSE(device->autonomous());
    EXPECT_TRUE(device->violations().empty());
    ASSERT_GE(device->frames(), 1);
    const auto shown = device->shown();
    ASSERT_EQ(shown.size(), 99u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(i);
        const bool w = static_cast<std::int32_t>(i) == reference_index("W");
        // Every lamp should show red for W and the active colour elsewhere, with the fourth
        // channel at 255 in both cases.
        const std::array<std::uint32_t, 4> want = w ? std::array<std::uint32_t, 4>{255, 0, 0, 255}
                                                    : std::array<std::uint32_t, 4>{0x10, 0x20, 0x30, 255};
        EXPECT_EQ(shown[i], want);
    }
    std::lock_guard lock(shared->status_text_mutex);
    // The status text is read under its mutex, as the loop writes it from its own side.
    EXPECT_EQ(shared->status_text, "Ovladam podsviceni");
}

TEST_F(HidRenderTest, BrightnessScalesWhatTheLampsShow) {
    auto device = std::make_shared<SimLampDevice>(SimLayout{}, SimLampDevice::reference_lamps());
    system->add("/dev/hidraw0", device, "Sim Keyboard");
    settings::ProfileParams params;
    params.active = {200, 100, 50};
    start(params);
    pass_until_driving(1);
    run_passes(2);
    // Halving brightness scales each colour channel: 200, 100, 50 become 100, 50, 25, while the
    // fourth channel stays 255.
    engine::BRIGHTNESS.store(50);
    run_passes(2);

    const auto shown = device->shown();
    ASSERT_EQ(shown.size(), 99u);
    EXPECT_EQ(shown[0], (std::array<std::uint32_t, 4>{100, 50, 25, 255}));
    EXPECT_TRUE(device->violations().empty());
}

// A device that hangs while it is opened keeps no pass waiting: the loop drives the keyboard frame
// after frame meanwhile, and the other device too once it answers.
TEST_F(HidRenderTest, OneDeviceIsDrivenWhileAnotherOpens) {
    auto keyboard = std::make_shared<SimLampDevice>(SimLayout{}, SimLampDevice::reference_lamps());
    SimLayout mouse_layout;
    // A second layout kind with six ids but only three simulated lamps.
    mouse_layout.kind = 2;
    mouse_layout.ids = {11, 12, 13, 14, 15, 16};
    auto mouse = std::make_shared<SimLampDevice>(mouse_layout, std::vector<SimLamp>(3));
    system->add("/dev/hidraw0", mouse, "Sim Mouse");
    system->add("/dev/hidraw1", keyboard, "Sim Keyboard");
    // The mouse's reads hang, so its opening cannot finish until released.
    mouse->hold_reads(true);
    settings::ProfileParams params;
    params.mouse = true;
    params.base_effect = "wave";
    params.frame_ms = 50;
    start(params);

    pass_until_driving(1);
    // Makes sure the mouse is stuck in a read before the keyboard passes are timed.
    ASSERT_TRUE(mouse->wait_held(1));
    run_passes(1);
    const int before = keyboard->frames();
    const platform::Instant from = clock->now();
    for (int i = 0; i < 20; ++i) run_passes(1);
    EXPECT_EQ(keyboard->frames() - before, 20);
    // With frame_ms 50, 20 passes fit in 20 × 60ms, which leaves 10ms of slack per pass and no
    // room for waiting on the mouse.
    EXPECT_LE(clock->now() - from, 20 * 60ms);  // no pass waited for the mouse
    EXPECT_EQ(mouse->frames(), 0);

    // Once reads flow again, the mouse's opening completes and it joins the keyboard.
    mouse->hold_reads(false);
    pass_until_driving(2);
    run_passes(3);
    EXPECT_GE(mouse->frames(), 1);
    // Both devices are logged together, mouse first, with their lamp counts.
    EXPECT_NE(log_text().find("zarizeni: Sim Mouse (3 LED), Sim Keyboard (99 LED)"), std::string::npos) << log_text();
    std::lock_guard lock(shared->status_text_mutex);
    EXPECT_EQ(shared->status_text, "Ovladam podsviceni");
}

TEST_F(HidRenderTest, NoDeviceMeansNoLampsAndTheNotFoundStatus) {
    // No device is added, so discovery finds nothing and run_passes has nothing to drain.
    start(settings::ProfileParams{});
    run_passes(2);
    std::lock_guard lock(shared->status_text_mutex);
    EXPECT_EQ(shared->status_text, "Zarizeni nenalezena");
}

}  // namespace
}  // namespace tavrin::testing
