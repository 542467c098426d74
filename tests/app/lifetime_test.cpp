// The end of the lighting: the hand-back comes after the render thread's last frame, and whoever ends
// the process waits for it, bounded.
#include "main/lifetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inputs/input_state.h"
#include "settings/document.h"
#include "settings/settings_file.h"
#include "platform/linux/hid_lamp_array.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"
#include "support/sim_lamp_device.h"
#include "support/temp_appdata.h"
#include "support/test_lamps.h"

namespace tavrin::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeDesktop;

settings::Settings breathing_base() {
    settings::Settings s;
    settings::Profile base = settings::default_profile();
    base.kind = "base";
    base.params.base_effect = "breathe";  // a new frame on every pass
    s.profiles.push_back(std::move(base));
    return s;
}

// Lamp arrays of another provider whose nth colour call sets quit before it is carried out: the
// render thread then sees quit in the middle of a pass.
class QuitMidFrame final : public platform::LampArrayProvider {
public:
    QuitMidFrame(std::shared_ptr<platform::LampArrayProvider> inner, int nth) : inner_(std::move(inner)), left_(nth) {}
    void arm(std::shared_ptr<engine::Shared> shared) { shared_ = std::move(shared); }

    std::optional<std::vector<platform::LampArrayEntry>> find_all() override { return inner_->find_all(); }
    std::shared_ptr<platform::LampArray> open(const std::string& id) override {
        auto array = inner_->open(id);
        return array ? std::make_shared<Array>(*this, std::move(array)) : nullptr;
    }

private:
    class Array final : public platform::LampArray {
    public:
        Array(QuitMidFrame& owner, std::shared_ptr<platform::LampArray> inner) : owner_(owner), inner_(std::move(inner)) {}
        std::optional<platform::LampArrayKind> kind() override { return inner_->kind(); }
        std::optional<std::int32_t> lamp_count() override { return inner_->lamp_count(); }
        std::optional<platform::LampPosition> lamp_position(std::int32_t i) override { return inner_->lamp_position(i); }
        std::optional<std::vector<std::int32_t>> indices_for_key(std::uint8_t vk) override {
            return inner_->indices_for_key(vk);
        }
        bool set_colors_for_indices(std::span<const platform::LampColor> colors,
                                    std::span<const std::int32_t> indices) override {
            owner_.count_down();
            return inner_->set_colors_for_indices(colors, indices);
        }
        bool set_color(platform::LampColor color) override {
            owner_.count_down();
            return inner_->set_color(color);
        }
        bool set_brightness_level(double level) override { return inner_->set_brightness_level(level); }
        std::optional<bool> is_connected() override { return inner_->is_connected(); }
        std::optional<bool> is_available() override { return inner_->is_available(); }

    private:
        QuitMidFrame& owner_;
        std::shared_ptr<platform::LampArray> inner_;
    };
    void count_down() {
        if (--left_ == 0) shared_->quit = true;
    }

    std::shared_ptr<platform::LampArrayProvider> inner_;
    std::shared_ptr<engine::Shared> shared_;
    int left_;
};

class LifetimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        inputs::take_keys();
        inputs::take_clicks();
        engine::BRIGHTNESS.store(100);
    }
    testing::TempAppData appdata;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
};

TEST_F(LifetimeTest, TheRenderThreadHandsTheDeviceBackAfterItsLastFrame) {
    auto system = std::make_shared<testing::SimHidSystem>();
    auto device = std::make_shared<testing::SimLampDevice>(testing::SimLayout{},
                                                           testing::SimLampDevice::reference_lamps());
    system->add("/dev/hidraw3", device, "Sim Keyboard");
    auto hid = std::make_shared<platform::linux_hid::HidLampArrayProvider>(system, clock);
    auto provider = std::make_shared<QuitMidFrame>(hid, 5);
    auto shared = std::make_shared<engine::Shared>(clock, breathing_base());
    provider->arm(shared);

    // Frames go out on the devices' own sending threads: the last pass's frame is let through first.
    LightingEnd end([hid] {
        for (const auto& entry : hid->find_all().value_or(std::vector<platform::LampArrayEntry>{})) {
            if (auto array = hid->open(*entry.id)) static_cast<platform::linux_hid::HidLampArray&>(*array).drain(10s);
        }
        hid->release_all();
    });
    end.run_render_thread(shared, std::make_shared<music::MusicState>(), render::RenderPlatform{provider, desktop});

    EXPECT_GE(device->frames(), 1);  // frames handed in meanwhile are merged
    EXPECT_TRUE(device->autonomous());
    EXPECT_TRUE(device->violations().empty());
    const auto received = device->received();
    ASSERT_FALSE(received.empty());
    const std::uint8_t control_id = testing::SimLayout{}.ids[5];
    EXPECT_EQ(received.back().bytes.front(), control_id) << "something was sent after the hand-back";
}

TEST_F(LifetimeTest, FinishWaitsForTheRenderThreadsHandBackAndHandsBackItselfWhenItDoesNotCome) {
    struct Case {
        const char* what;
        bool render_runs;
        std::chrono::milliseconds bound;
        bool by_render_thread;
    };
    const Case cases[] = {
        {"the render thread ends", true, 60s, true},
        {"no render thread", false, 1ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lamps = std::make_shared<testing::TestLampSystem>();
        auto keyboard = testing::TestLampArray::reference_keyboard();
        lamps->add("kbd", "Keyboard", keyboard);
        auto shared = std::make_shared<engine::Shared>(clock, breathing_base());

        std::mutex mutex;
        std::vector<std::thread::id> hand_backs;
        std::vector<int> colours_at_hand_back;
        LightingEnd end([&] {
            std::lock_guard lock(mutex);
            hand_backs.push_back(std::this_thread::get_id());
            colours_at_hand_back.push_back(keyboard->color_calls());
        });
        std::thread render;
        std::atomic<bool> rendering{false};
        if (c.render_runs) {
            render = std::thread([&] {
                end.run_render_thread(shared, std::make_shared<music::MusicState>(),
                                      render::RenderPlatform{lamps, desktop});
            });
        }
        // Let it light the keyboard first.
        while (c.render_runs && keyboard->color_calls() < 3) std::this_thread::yield();

        engine::BRIGHTNESS.store(30);  // chosen a moment before the quit
        end.finish(*shared, c.bound);
        std::vector<std::thread::id> by_finish;
        {
            std::lock_guard lock(mutex);
            by_finish = hand_backs;
        }
        if (render.joinable()) render.join();

        ASSERT_EQ(by_finish.size(), 1u) << "the hand-back must be done once, before finish returns";
        EXPECT_EQ(by_finish[0] != std::this_thread::get_id(), c.by_render_thread);
        EXPECT_EQ(hand_backs.size(), 1u);
        EXPECT_EQ(keyboard->color_calls(), colours_at_hand_back[0]) << "colours after the hand-back";
        EXPECT_TRUE(shared->quit.load());
        auto stored = settings::settings_from_str(testing::read_file(appdata.settings_file()));
        ASSERT_TRUE(stored) << stored.error;
        EXPECT_EQ(stored.value->brightness, 30u);
        std::filesystem::remove(appdata.settings_file());
    }
}

// Another copy took the data folder and drives the lamps now: the end leaves both to it, whether the
// render thread ends or finish would hand back itself.
TEST_F(LifetimeTest, AnEndAfterAnotherCopyTookTheFolderNeitherHandsBackNorSaves) {
    for (const bool render_runs : {true, false}) {
        SCOPED_TRACE(render_runs ? "the render thread ends" : "no render thread");
        auto lamps = std::make_shared<testing::TestLampSystem>();
        auto keyboard = testing::TestLampArray::reference_keyboard();
        lamps->add("kbd", "Keyboard", keyboard);
        auto shared = std::make_shared<engine::Shared>(clock, breathing_base());
        std::atomic<int> hand_backs{0};
        LightingEnd end([&] { hand_backs.fetch_add(1); });
        std::thread render;
        if (render_runs) {
            render = std::thread([&] {
                end.run_render_thread(shared, std::make_shared<music::MusicState>(), render::RenderPlatform{lamps, desktop});
            });
            while (keyboard->color_calls() < 3) std::this_thread::yield();
        }
        shared->folder_taken = true;
        engine::BRIGHTNESS.store(30);  // a save would be due
        end.finish(*shared, render_runs ? 60s : 1ms);
        if (render.joinable()) render.join();
        EXPECT_EQ(hand_backs.load(), 0);
        EXPECT_FALSE(std::filesystem::exists(appdata.settings_file()));
    }
}

// The render thread is still in a save (holding the settings) when finish's bound runs out: finish
// hands back, then lets that save reach the file before the process may end, as long as save_wait
// allows; a holder that does not let go within it does not hold the end.
TEST_F(LifetimeTest, FinishLetsASaveUnderWayEndAndIsNotHeldByOneThatDoesNot) {
    struct Case {
        const char* what;
        bool lets_go_after_the_hand_back;
        std::chrono::milliseconds save_wait;
        bool saved_before_finish_returns;
    };
    const Case cases[] = {
        {"the save ends", true, 60s, true},
        {"the settings stay held", false, 1ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto shared = std::make_shared<engine::Shared>(clock, breathing_base());
        std::atomic<bool> handed_back{false};
        std::atomic<bool> finished{false};
        std::atomic<bool> holding{false};
        LightingEnd end([&] { handed_back = true; });
        // In the render thread's place: its last save, slow to reach the disk.
        std::thread saving([&] {
            std::unique_lock settings_lock(shared->settings_mutex);
            holding = true;
            while (!(c.lets_go_after_the_hand_back ? handed_back.load() : finished.load())) std::this_thread::yield();
            shared->settings.brightness = 30;
            settings::save_settings_file(shared->settings);
            shared->saved_brightness = 30;
        });
        while (!holding) std::this_thread::yield();

        engine::BRIGHTNESS.store(30);
        end.finish(*shared, 1ms, c.save_wait);
        const bool in_file = std::filesystem::exists(appdata.settings_file());
        finished = true;
        saving.join();

        EXPECT_TRUE(handed_back.load());
        EXPECT_EQ(in_file, c.saved_before_finish_returns);
        auto stored = settings::settings_from_str(testing::read_file(appdata.settings_file()));
        ASSERT_TRUE(stored) << stored.error;
        EXPECT_EQ(stored.value->brightness, 30u);
        std::filesystem::remove(appdata.settings_file());
    }
}

// A desktop whose end is noted; the X11 one's takes its threads and connections down, which a stalled
// X server makes slow.
class NotedDesktop final : public platform::Desktop {
public:
    explicit NotedDesktop(std::function<void()> gone) : gone_(std::move(gone)) {}
    ~NotedDesktop() override { gone_(); }
    std::optional<std::string> foreground_process_path() override { return ""; }
    std::optional<std::uint64_t> idle_ms() override { return 0; }
    platform::LockKeys lock_keys() override { return {}; }

private:
    std::function<void()> gone_;
};

TEST_F(LifetimeTest, TheRenderThreadHandsBackBeforeItsDesktopGoes) {
    auto shared = std::make_shared<engine::Shared>(clock, breathing_base());
    shared->quit = true;
    std::vector<std::string> events;
    LightingEnd end([&] { events.emplace_back("hand-back"); });
    end.run_render_thread(shared, std::make_shared<music::MusicState>(),
                          render::RenderPlatform{std::make_shared<testing::TestLampSystem>(),
                                                 std::make_shared<NotedDesktop>([&] { events.emplace_back("desktop gone"); })});
    EXPECT_EQ(events, (std::vector<std::string>{"hand-back", "desktop gone"}));
}

// The render thread's hand-back begins just before finish's bound runs out: finish hands back too,
// and must not return (and let the process end) while the render thread's hand-back is in flight.
TEST_F(LifetimeTest, FinishWaitsForAHandBackUnderWayOnTheRenderThread) {
    auto system = std::make_shared<testing::SimHidSystem>();
    auto device = std::make_shared<testing::SimLampDevice>(testing::SimLayout{},
                                                           testing::SimLampDevice::reference_lamps());
    system->add("/dev/hidraw3", device, "Sim Keyboard");
    auto hid = std::make_shared<platform::linux_hid::HidLampArrayProvider>(system, clock);
    auto entries = hid->find_all();
    ASSERT_TRUE(entries && entries->size() == 1);
    platform::Wake ready;
    hid->watch([&ready] { ready.notify(); });
    auto array = std::static_pointer_cast<platform::linux_hid::HidLampArray>(
        testing::open_when_ready(*hid, *entries->at(0).id, ready));
    ASSERT_TRUE(array);
    ASSERT_TRUE(array->set_color(platform::LampColor{255, 1, 2, 3}));  // takes the device over
    ASSERT_TRUE(array->drain(10s));
    ASSERT_FALSE(device->autonomous());

    auto shared = std::make_shared<engine::Shared>(clock, breathing_base());
    shared->quit = true;  // the render loop ends at once and hands back
    LightingEnd end([hid] { hid->release_all(); });
    device->hold(true);  // a device slow to take the hand-back
    const auto began = std::chrono::steady_clock::now();
    std::thread render([&] {
        end.run_render_thread(shared, std::make_shared<music::MusicState>(), render::RenderPlatform{hid, desktop});
    });
    ASSERT_TRUE(device->wait_held(1));  // the hand-back's report is in flight

    end.finish(*shared, 1ms);
    // The device never answers: finish gave the hand-back its whole bound.
    EXPECT_GE(std::chrono::steady_clock::now() - began, platform::linux_hid::RELEASE_WAIT);
    device->hold(false);
    render.join();
}

}  // namespace
}  // namespace tavrin::app
