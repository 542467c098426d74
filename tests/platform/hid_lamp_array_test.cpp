// Lamp arrays over simulated LampArray devices: what is read when opening, and byte for byte what is sent.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "platform/linux/hid_lamp_array.h"
#include "platform/wake.h"
#include "support/fake_clock.h"
#include "support/forked_child.h"
#include "support/sim_lamp_device.h"
#include "support/temp_appdata.h"
#include "support/test_lamps.h"

namespace tavrin::platform::linux_hid {
namespace {

using testing::FakeClock;
using testing::SimHidSystem;
using testing::SimLamp;
using testing::SimLampDevice;
using testing::SimLayout;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

LampColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {255, r, g, b}; }

// The indices of all 99 lamps of the reference keyboard.
std::vector<std::int32_t> every_lamp() {
    std::vector<std::int32_t> every(99);
    std::iota(every.begin(), every.end(), 0);
    return every;
}

// Waits until everything handed to the array's sender has reached the device.
void flush(const std::shared_ptr<LampArray>& array) {
    ASSERT_TRUE(static_cast<HidLampArray&>(*array).drain(10s));
}

class HidLampArrayTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<SimHidSystem> system = std::make_shared<SimHidSystem>();
    HidLampArrayProvider provider{system, clock};
    // Notified whenever a device the provider opens is ready.
    Wake ready;

    HidLampArrayTest() {
        provider.watch([this] { ready.notify(); });
    }
    std::shared_ptr<LampArray> open_ready(const std::string& id) { return testing::open_when_ready(provider, id, ready); }

    // Plugs a device in at path and opens its first lamp array.
    std::pair<std::shared_ptr<SimLampDevice>, std::shared_ptr<LampArray>> plug(
        SimLayout layout, std::vector<SimLamp> lamps, const std::string& path = "/dev/hidraw3") {
        auto device = std::make_shared<SimLampDevice>(layout, std::move(lamps));
        system->add(path, device, "Sim Keyboard");
        auto array = open_ready(path + "#0");
        EXPECT_TRUE(array);
        device->clear_received();
        return {device, array};
    }
    std::pair<std::shared_ptr<SimLampDevice>, std::shared_ptr<LampArray>> reference() {
        return plug(SimLayout{}, SimLampDevice::reference_lamps());
    }
};

TEST_F(HidLampArrayTest, ReferenceKeyboardReadsBack) {
    auto [device, array] = reference();
    EXPECT_EQ(array->kind(), LampArrayKind::Keyboard);
    EXPECT_EQ(array->lamp_count(), 99);
    EXPECT_EQ(device->responses(), 99);  // one request for lamp 0, then the pointer moves on by itself

    const auto lamps = SimLampDevice::reference_lamps();
    for (std::int32_t i : {0, 55, 90, 98}) {
        SCOPED_TRACE(i);
        const auto p = array->lamp_position(i);
        ASSERT_TRUE(p);
        EXPECT_FLOAT_EQ(p->x, static_cast<float>(lamps[static_cast<std::size_t>(i)].x / 1e6));
        EXPECT_FLOAT_EQ(p->y, static_cast<float>(lamps[static_cast<std::size_t>(i)].y / 1e6));
        EXPECT_FLOAT_EQ(p->z, 0.0f);
    }
    EXPECT_FLOAT_EQ(array->lamp_position(0)->x, 0.0095f);
    EXPECT_FALSE(array->lamp_position(99));
    EXPECT_FALSE(array->lamp_position(-1));

    auto* hid = static_cast<HidLampArray*>(array.get());
    const auto read = hid->lamps();
    ASSERT_EQ(read.size(), 99u);
    EXPECT_EQ(read[55].binding, 0x04u);
    EXPECT_EQ(read[55].purposes, 1u);
    EXPECT_EQ(read[55].latency_us, 4000u);
    EXPECT_EQ(read[55].levels[3], 255u);
    EXPECT_TRUE(read[55].programmable);

    struct Key { std::uint8_t vk; std::vector<std::string> lamps; };
    const Key keys[] = {{'A', {"A"}},
                        {0x1B, {"Esc"}},
                        {0x7B, {"F12"}},
                        {0x0D, {"Enter", "NumEnter"}},
                        {0x10, {"LShift", "RShift"}},
                        {0x11, {"LCtrl", "RCtrl"}},
                        {0x12, {"LAlt", "RAlt"}},
                        {0xA0, {"LShift"}},
                        {0xA5, {"RAlt"}},
                        {0x20, {"Space"}},
                        {0x60, {"Num0"}},
                        {0x6E, {"Num."}},
                        {0x7C, {}},   // F13: not on this keyboard
                        {0xFF, {}}};  // no key
    for (const auto& k : keys) {
        SCOPED_TRACE(int{k.vk});
        std::vector<std::int32_t> want;
        for (const auto& name : k.lamps) want.push_back(testing::reference_index(name));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(array->indices_for_key(k.vk), want);
    }
    // Every bound key of the reference keyboard finds its own lamp through its virtual-key code.
    int checked = 0;
    for (const auto& key : testing::reference_keys()) {
        if (key.vk == 0) continue;
        SCOPED_TRACE(key.name);
        const auto found = array->indices_for_key(key.vk);
        ASSERT_TRUE(found);
        EXPECT_NE(std::find(found->begin(), found->end(), key.index), found->end());
        ++checked;
    }
    EXPECT_EQ(checked, 98);
}

TEST_F(HidLampArrayTest, PointerThatDoesNotAdvanceGetsARequestPerLamp) {
    SimLayout layout;
    layout.advances_pointer = false;
    auto device = std::make_shared<SimLampDevice>(layout, SimLampDevice::reference_lamps());
    system->add("/dev/hidraw1", device, "Stuck");
    auto array = open_ready("/dev/hidraw1#0");
    ASSERT_TRUE(array);
    const auto lamps = SimLampDevice::reference_lamps();
    for (std::int32_t i = 0; i < 99; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(array->lamp_position(i)->x, static_cast<float>(lamps[static_cast<std::size_t>(i)].x / 1e6));
    }
    int requests = 0;
    for (const auto& r : device->received()) {
        ASSERT_EQ(r.bytes.size(), 3u);
        EXPECT_EQ(r.bytes[0], 2);
        EXPECT_EQ(r.bytes[1] | r.bytes[2] << 8, requests);  // lamp 0, then each lamp in turn
        ++requests;
    }
    EXPECT_EQ(requests, 99);
    EXPECT_EQ(array->indices_for_key('A'), std::vector<std::int32_t>{55});
}

TEST_F(HidLampArrayTest, FrameBytesOfTheReferenceLayout) {
    auto [device, array] = reference();
    std::vector<LampColor> colors;
    std::vector<std::int32_t> indices;
    for (std::uint8_t i = 0; i < 10; ++i) {
        colors.push_back(rgb(i, static_cast<std::uint8_t>(100 + i), static_cast<std::uint8_t>(200 + i)));
        indices.push_back(i);
    }
    ASSERT_TRUE(array->set_colors_for_indices(colors, indices));
    flush(array);

    // Control report with autonomous mode off, then two multi updates of 51 bytes.
    const auto got = device->received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, (Bytes{6, 0}));
    Bytes first(51, 0), second(51, 0);
    first[0] = second[0] = 4;
    first[1] = 8;
    first[2] = 0;
    second[1] = 2;
    second[2] = 1;  // update complete, last report only
    for (int k = 0; k < 8; ++k) {
        first[3 + 2 * k] = static_cast<std::uint8_t>(k);
        first[19 + 4 * k] = static_cast<std::uint8_t>(k);
        first[20 + 4 * k] = static_cast<std::uint8_t>(100 + k);
        first[21 + 4 * k] = static_cast<std::uint8_t>(200 + k);
        first[22 + 4 * k] = 255;
    }
    for (int k = 0; k < 2; ++k) {
        second[3 + 2 * k] = static_cast<std::uint8_t>(8 + k);
        second[19 + 4 * k] = static_cast<std::uint8_t>(8 + k);
        second[20 + 4 * k] = static_cast<std::uint8_t>(108 + k);
        second[21 + 4 * k] = static_cast<std::uint8_t>(208 + k);
        second[22 + 4 * k] = 255;
    }
    EXPECT_EQ(got[1].bytes, first);
    EXPECT_EQ(got[2].bytes, second);
    EXPECT_TRUE(got[1].feature && got[2].feature);
    EXPECT_EQ(device->frames(), 1);
    EXPECT_EQ(device->shown()[9], (std::array<std::uint32_t, 4>{9, 109, 209, 255}));
    EXPECT_TRUE(device->violations().empty());
}

TEST_F(HidLampArrayTest, WholeFramesOnEveryLayout) {
    SimLayout shared;
    shared.keyboard_first = true;
    shared.ids = {0x21, 0x20, 0x22, 0x50, 0x60, 0x70};
    shared.ids_inside = true;
    SimLayout narrow;
    narrow.lamp_id_bytes = 1;
    narrow.slots = 5;
    SimLayout output;
    output.output_updates = true;
    struct Case { const char* name; SimLayout layout; };
    int n = 0;
    for (const auto& c : {Case{"reference", SimLayout{}}, Case{"shared", shared}, Case{"narrow", narrow},
                          Case{"output", output}}) {
        SCOPED_TRACE(c.name);
        auto [device, array] = plug(c.layout, SimLampDevice::reference_lamps(), "/dev/hidraw" + std::to_string(n++));
        ASSERT_TRUE(array);
        EXPECT_EQ(array->lamp_count(), 99);
        EXPECT_EQ(array->indices_for_key(0x10), (std::vector<std::int32_t>{70, 81}));
        for (std::uint8_t frame = 0; frame < 2; ++frame) {  // every lamp changes
            std::vector<LampColor> colors;
            std::vector<std::int32_t> indices;
            for (std::int32_t i = 98; i >= 0; --i) {  // any order
                indices.push_back(i);
                colors.push_back(rgb(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(2 * i), 6 + frame));
            }
            ASSERT_TRUE(array->set_colors_for_indices(colors, indices));
            flush(array);
        }

        const auto updates = device->updates();
        const std::size_t slots = static_cast<std::size_t>(c.layout.slots);
        const std::size_t per_frame = (99 + slots - 1) / slots;
        ASSERT_EQ(updates.size(), 2 * per_frame);
        for (std::size_t r = 0; r < updates.size(); ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(updates[r].size(), device->lengths().multi);
            const bool last = r % per_frame == per_frame - 1;
            EXPECT_EQ(updates[r][2], last ? 1 : 0);
            EXPECT_EQ(updates[r][1], last ? 99 - (per_frame - 1) * slots : slots);
        }
        for (const auto& r : device->received()) EXPECT_EQ(r.feature, !c.layout.output_updates || r.bytes.size() == 2);
        EXPECT_EQ(device->frames(), 2);
        EXPECT_FALSE(device->autonomous());
        const auto shown = device->shown();
        for (std::uint32_t i = 0; i < 99; ++i) EXPECT_EQ(shown[i], (std::array<std::uint32_t, 4>{i, 2 * i, 7, 255})) << i;
        EXPECT_EQ(device->violations(), std::vector<std::string>{});
    }
}

TEST_F(HidLampArrayTest, IndicesAreCheckedAndRepeatsKeepTheirLastColour) {
    auto [device, array] = reference();
    const std::int32_t repeated[] = {3, 5, 3};
    const LampColor three[] = {rgb(1, 0, 0), rgb(0, 1, 0), rgb(0, 0, 1)};
    ASSERT_TRUE(array->set_colors_for_indices(three, repeated));
    flush(array);
    auto updates = device->updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0][1], 2);
    EXPECT_EQ(device->shown()[3], (std::array<std::uint32_t, 4>{0, 0, 1, 255}));
    EXPECT_EQ(device->shown()[5], (std::array<std::uint32_t, 4>{0, 1, 0, 255}));

    device->clear_received();
    const LampColor one[] = {rgb(9, 9, 9)};
    for (std::int32_t bad : {99, -1, 1000}) {
        const std::int32_t index[] = {bad};
        EXPECT_FALSE(array->set_colors_for_indices(one, index)) << bad;
    }
    const std::int32_t two[] = {1, 2};
    EXPECT_FALSE(array->set_colors_for_indices(one, two));
    EXPECT_TRUE(array->set_colors_for_indices({}, {}));  // nothing to send
    flush(array);
    EXPECT_TRUE(device->received().empty());
    EXPECT_TRUE(device->violations().empty());
}

TEST_F(HidLampArrayTest, OneColourIsOneRangeUpdate) {
    auto [device, array] = reference();
    ASSERT_TRUE(array->set_color(rgb(255, 128, 0)));
    flush(array);
    const auto got = device->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, (Bytes{6, 0}));
    EXPECT_EQ(got[1].bytes, (Bytes{5, 1, 0, 0, 98, 0, 255, 128, 0, 255}));
    EXPECT_EQ(device->shown()[98], (std::array<std::uint32_t, 4>{255, 128, 0, 255}));
    EXPECT_TRUE(device->violations().empty());
}

TEST_F(HidLampArrayTest, LevelCountsBrightnessAndFixedLamps) {
    std::vector<SimLamp> lamps(3);
    lamps[0].levels = {15, 63, 255, 100};
    lamps[1].levels = {15, 63, 255, 100};
    lamps[2].programmable = false;  // a fixed-colour logo
    auto [device, array] = plug(SimLayout{}, lamps);
    ASSERT_TRUE(array->set_brightness_level(0.5));
    flush(array);
    EXPECT_TRUE(device->received().empty());  // nothing shown yet, nothing to send again

    const std::int32_t all[] = {0, 1, 2};
    const LampColor colors[] = {rgb(255, 128, 1), rgb(0, 255, 51), rgb(255, 255, 255)};
    ASSERT_TRUE(array->set_colors_for_indices(colors, all));
    flush(array);
    auto updates = device->updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0][1], 2);  // the fixed lamp is left alone
    // round(c × 0.5 × L / 255): 255 → 7.5 → 8 of 15; 128 → 15.8 → 16 of 63; 1 → 0.5 → 1; intensity at its 100.
    EXPECT_EQ(device->shown()[0], (std::array<std::uint32_t, 4>{8, 16, 1, 100}));
    EXPECT_EQ(device->shown()[1], (std::array<std::uint32_t, 4>{0, 32, 26, 100}));
    EXPECT_EQ(device->shown()[2], (std::array<std::uint32_t, 4>{0, 0, 0, 0}));

    // A new level is applied to what the lamps show at once.
    device->clear_received();
    ASSERT_TRUE(array->set_brightness_level(1.0));
    flush(array);
    ASSERT_EQ(device->updates().size(), 1u);
    EXPECT_EQ(device->shown()[0], (std::array<std::uint32_t, 4>{15, 32, 1, 100}));
    ASSERT_TRUE(array->set_brightness_level(0.0));
    flush(array);
    EXPECT_EQ(device->shown()[0], (std::array<std::uint32_t, 4>{0, 0, 0, 100}));
    EXPECT_TRUE(array->set_brightness_level(7.0));  // clamped to 1
    flush(array);
    EXPECT_EQ(device->shown()[0], (std::array<std::uint32_t, 4>{15, 32, 1, 100}));
    EXPECT_FALSE(array->set_brightness_level(std::nan("")));

    // One colour on lamps whose level counts agree: one range update, scaled once for all.
    device->clear_received();
    ASSERT_TRUE(array->set_color(rgb(255, 255, 255)));
    flush(array);
    ASSERT_EQ(device->updates().size(), 1u);
    EXPECT_EQ(device->updates()[0], (Bytes{5, 1, 0, 0, 2, 0, 15, 63, 255, 100}));
    EXPECT_TRUE(device->violations().empty());
}

TEST_F(HidLampArrayTest, OneColourOverDifferentLevelCountsGoesLampByLamp) {
    std::vector<SimLamp> lamps(2);
    lamps[1].levels = {1, 1, 1, 1};
    auto [device, array] = plug(SimLayout{}, lamps);
    ASSERT_TRUE(array->set_color(rgb(200, 100, 0)));
    flush(array);
    const auto updates = device->updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0][0], 4);
    EXPECT_EQ(device->shown()[0], (std::array<std::uint32_t, 4>{200, 100, 0, 255}));
    EXPECT_EQ(device->shown()[1], (std::array<std::uint32_t, 4>{1, 0, 0, 1}));
}

TEST_F(HidLampArrayTest, AutonomousModeIsTakenOnceAndHandedBack) {
    auto [device, array] = reference();
    EXPECT_TRUE(device->autonomous());  // opening alone changes nothing
    const std::int32_t one[] = {0};
    const LampColor red[] = {rgb(255, 0, 0)};
    ASSERT_TRUE(array->set_colors_for_indices(red, one));
    flush(array);
    ASSERT_TRUE(array->set_color(rgb(0, 0, 0)));
    flush(array);
    EXPECT_FALSE(device->autonomous());
    int controls = 0;
    for (const auto& r : device->received()) controls += r.bytes[0] == 6;
    EXPECT_EQ(controls, 1);

    device->clear_received();
    provider.release_all();
    ASSERT_EQ(device->received().size(), 1u);
    EXPECT_EQ(device->received()[0].bytes, (Bytes{6, 1}));
    EXPECT_TRUE(device->autonomous());
    provider.release_all();  // nothing more to hand back
    EXPECT_EQ(device->received().size(), 1u);

    // Handed back for good: nothing more is sent, and nothing new is opened.
    EXPECT_FALSE(array->set_colors_for_indices(red, one));
    EXPECT_FALSE(array->set_color(rgb(1, 1, 1)));
    EXPECT_FALSE(array->set_brightness_level(0.5));
    flush(array);
    EXPECT_EQ(device->received().size(), 1u);
    EXPECT_TRUE(device->autonomous());
    system->add("/dev/hidraw5", std::make_shared<SimLampDevice>(SimLayout{}, std::vector<SimLamp>(2)), "Late");
    EXPECT_FALSE(provider.open("/dev/hidraw5#0"));
    EXPECT_TRUE(device->violations().empty());
}

TEST_F(HidLampArrayTest, FramesArePacedByTheMinimumInterval) {
    SimLayout layout;
    layout.min_interval_us = 10000;
    auto [device, array] = plug(layout, std::vector<SimLamp>(4));
    const std::int32_t one[] = {0};
    const LampColor c[] = {rgb(1, 2, 3)}, d[] = {rgb(4, 5, 6)};
    ASSERT_TRUE(array->set_colors_for_indices(c, one));
    flush(array);
    EXPECT_EQ(clock->slept(), Duration::zero());
    clock->advance(std::chrono::milliseconds(4));
    ASSERT_TRUE(array->set_colors_for_indices(d, one));  // the sender waits the remaining 6 ms
    flush(array);
    EXPECT_EQ(clock->slept(), std::chrono::milliseconds(6));
    clock->advance(std::chrono::milliseconds(20));
    ASSERT_TRUE(array->set_color(rgb(0, 0, 0)));
    flush(array);
    EXPECT_EQ(clock->slept(), std::chrono::milliseconds(6));
    EXPECT_EQ(device->frames(), 3);

    // A device asking for slow updates: the caller never waits for it.
    SimLayout slow;
    slow.min_interval_us = 100000;
    auto [slow_device, slow_array] = plug(slow, std::vector<SimLamp>(4), "/dev/hidraw9");
    ASSERT_TRUE(slow_array->set_colors_for_indices(c, one));
    flush(slow_array);
    const Duration before = clock->slept();
    clock->advance(std::chrono::milliseconds(50));
    EXPECT_TRUE(slow_array->set_colors_for_indices(d, one));
    flush(slow_array);
    EXPECT_EQ(slow_device->frames(), 2);
    EXPECT_EQ(clock->slept() - before, std::chrono::milliseconds(50));  // by the sender, in slices
}

// Frames handed in while the device is busy are merged: it gets the newest colours of every lamp asked
// for, once, and the frames in between are dropped.
TEST_F(HidLampArrayTest, TheNewestFrameIsSentAndStaleOnesDropped) {
    SimLayout layout;
    layout.min_interval_us = 10000;
    auto [device, array] = reference();
    auto [paced_device, paced] = plug(layout, SimLampDevice::reference_lamps(), "/dev/hidraw6");
    for (auto& [d, a] : {std::pair{device, array}, std::pair{paced_device, paced}}) {
        SCOPED_TRACE(d == device ? "unpaced" : "paced");
        const Duration slept_before = clock->slept();
        std::vector<LampColor> all(99, rgb(1, 1, 1));
        const std::vector<std::int32_t> every = every_lamp();
        d->hold(true);
        ASSERT_TRUE(a->set_colors_for_indices(all, every));
        ASSERT_TRUE(d->wait_held(1));  // the sender is inside the first frame
        // Stale frames, then the newest one; lamp 3 is only in a stale frame and keeps its colour.
        const std::int32_t three[] = {3}, five[] = {5}, both[] = {5, 7};
        const LampColor red[] = {rgb(9, 0, 0)}, green[] = {rgb(0, 9, 0)}, blue[] = {rgb(0, 0, 9), rgb(0, 0, 8)};
        EXPECT_TRUE(a->set_colors_for_indices(red, three));
        EXPECT_TRUE(a->set_colors_for_indices(green, five));
        EXPECT_TRUE(a->set_brightness_level(0.5));
        EXPECT_TRUE(a->set_colors_for_indices(blue, both));
        d->clear_received();
        d->hold(false);
        flush(a);

        EXPECT_EQ(d->frames(), 2);
        const auto updates = d->updates();
        ASSERT_EQ(updates.size(), 13u + 13u);  // the first frame, then all 99 lamps again at the new brightness
        const auto shown = d->shown();
        EXPECT_EQ(shown[3], (std::array<std::uint32_t, 4>{5, 0, 0, 255}));
        EXPECT_EQ(shown[5], (std::array<std::uint32_t, 4>{0, 0, 5, 255}));
        EXPECT_EQ(shown[7], (std::array<std::uint32_t, 4>{0, 0, 4, 255}));
        EXPECT_EQ(shown[0], (std::array<std::uint32_t, 4>{1, 1, 1, 255}));  // round(0.5) away from zero
        EXPECT_EQ(clock->slept() - slept_before, d == device ? Duration::zero() : Duration(10ms));
        EXPECT_TRUE(d->violations().empty());
    }
}

// Lamps sent by the multi updates the device received, in order; whether a range update came too.
std::vector<std::int32_t> lamps_sent(const SimLampDevice& device, bool* range = nullptr) {
    std::vector<std::int32_t> sent;
    for (const auto& u : device.updates()) {
        if (u[0] == 5) {
            if (range) *range = true;
            continue;
        }
        for (std::size_t k = 0; k < u[1]; ++k) sent.push_back(u[3 + 2 * k] | u[4 + 2 * k] << 8);
    }
    return sent;
}

// What an 8-bit lamp shows for a colour at a brightness level.
std::array<std::uint32_t, 4> scaled(LampColor c, double level) {
    auto channel = [&](std::uint8_t v) { return static_cast<std::uint32_t>(std::lround(v * level)); };
    return {channel(c.r), channel(c.g), channel(c.b), 255};
}

// A frame carries only the lamps whose colour as sent (after brightness) differs from what the device
// was last sent. It carries every lamp where the device's colours may differ from that: the first frame,
// after a new brightness, after a refused report, and after a second without sending (the still re-send
// and taking control again after a gap).
TEST_F(HidLampArrayTest, OnlyChangedLampsAreSentAndWholeFramesWhereNeeded) {
    std::vector<SimLamp> lamps(20);
    lamps[19].programmable = false;
    auto [device, array] = plug(SimLayout{}, lamps);
    std::vector<std::int32_t> whole(19);
    for (std::int32_t i = 0; i < 19; ++i) whole[static_cast<std::size_t>(i)] = i;
    std::vector<LampColor> colors(20);  // the newest colour of each lamp
    for (std::uint8_t i = 0; i < 20; ++i) colors[i] = i == 0 ? rgb(0, 0, 0) : rgb(4 * i, 4, 100);
    const LampColor red = rgb(255, 0, 0), same_9_at_half = rgb(35, 3, 99);  // 9 at half: (18, 2, 50) either way
    std::vector<std::pair<std::int32_t, LampColor>> first;
    for (std::int32_t i = 0; i < 20; ++i) first.emplace_back(i, colors[static_cast<std::size_t>(i)]);
    std::vector<std::pair<std::int32_t, LampColor>> red_2;
    for (std::int32_t i = 0; i < 20; ++i) red_2.emplace_back(i, i == 2 ? red : rgb(8, 8, 8));

    struct Step {
        const char* what;
        Duration advance;
        std::vector<std::pair<std::int32_t, LampColor>> hand_in;
        std::vector<std::int32_t> sent;  // lamps in the frame's multi updates
        std::optional<double> level = std::nullopt;
        std::optional<LampColor> one = std::nullopt;  // one colour on every lamp
        bool refused = false;
    };
    const Step steps[] = {
        {"first frame", 0ms, first, whole},
        {"unchanged", 100ms, {{3, colors[3]}, {0, colors[0]}}, {}},
        {"one lamp", 100ms, {{5, red}}, {5}},
        {"one of two changed", 100ms, {{5, red}, {6, red}}, {6}},
        {"new brightness", 100ms, {}, whole, 0.5},
        {"999 ms without sending", 999ms, {{3, colors[3]}}, {}},
        {"a second without sending", 1ms, {{3, colors[3]}}, whole},
        {"the same after brightness", 100ms, {{9, same_9_at_half}}, {}},
        {"refused", 100ms, {{7, red}}, std::vector<std::int32_t>(REPORT_ATTEMPTS, 7), std::nullopt, std::nullopt, true},
        {"after a refusal", 100ms, {{8, red}}, whole},
        {"one colour", 100ms, {}, {}, std::nullopt, rgb(8, 8, 8)},
        {"one lamp after one colour", 100ms, red_2, {2}},
        {"control taken again", 2001ms, {{4, red}}, whole},
    };
    double level = 1.0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        device->clear_received();
        device->refuse_sets(step.refused);
        clock->advance(step.advance);
        if (step.level) array->set_brightness_level(level = *step.level);
        if (step.one) {
            array->set_color(*step.one);
            std::fill(colors.begin(), colors.end(), *step.one);
        }
        std::vector<std::int32_t> indices;
        std::vector<LampColor> handed;
        for (const auto& [i, c] : step.hand_in) {
            colors[static_cast<std::size_t>(i)] = c;
            indices.push_back(i);
            handed.push_back(c);
        }
        if (!indices.empty()) array->set_colors_for_indices(handed, indices);
        flush(array);
        bool range = false;
        EXPECT_EQ(lamps_sent(*device, &range), step.sent);
        EXPECT_EQ(range, step.one.has_value());
        if (step.sent.empty() && !step.one) {
            EXPECT_TRUE(device->received().empty());
        }
        device->refuse_sets(false);
        if (step.refused) continue;
        const auto shown = device->shown();
        for (std::size_t i = 0; i < 19; ++i) EXPECT_EQ(shown[i], scaled(colors[i], level)) << i;
    }
    EXPECT_TRUE(device->violations().empty());
}

// Whatever is handed in, however it overlaps with sending, the device ends on the newest colours.
TEST_F(HidLampArrayTest, TheDeviceEndsOnTheNewestColours) {
    auto [device, array] = reference();
    const LampColor palette[] = {rgb(0, 0, 0), rgb(255, 255, 255), rgb(255, 0, 0), rgb(3, 3, 3), rgb(4, 4, 4)};
    const double levels[] = {1.0, 0.5, 0.0};
    const Duration gaps[] = {0ms, 10ms, 600ms, 1100ms, 2500ms};
    std::vector<LampColor> colors(99, rgb(0, 0, 0));
    const std::vector<std::int32_t> every = every_lamp();
    double level = 1.0;
    std::minstd_rand random(13);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE(step);
        clock->advance(gaps[pick(5)]);
        switch (pick(10)) {
            case 0: array->set_brightness_level(level = levels[pick(3)]); break;
            case 1:
                std::fill(colors.begin(), colors.end(), palette[pick(5)]);
                array->set_color(colors[0]);
                break;
            default:
                for (std::size_t k = pick(12); k > 0; --k) colors[pick(99)] = palette[pick(5)];
                array->set_colors_for_indices(colors, every);  // the render loop hands in every lamp
        }
        if (pick(2) == 0) continue;  // the next frame comes while this one may still be sent
        flush(array);
        const auto shown = device->shown();
        for (std::size_t i = 0; i < 99; ++i) ASSERT_EQ(shown[i], scaled(colors[i], level)) << i;
    }
    EXPECT_TRUE(device->violations().empty());
}

// A device may go back to its own lighting behind the program's back, and its writes do not tell: while
// it is driven, the first frame handed in 2 s or more after the last control report takes it again, and
// carries every lamp, since such a device has lost its colours too. Frames between go as they would.
TEST_F(HidLampArrayTest, ControlIsTakenAgainEveryTwoSecondsWhileDriven) {
    auto [device, array] = reference();
    std::vector<LampColor> all(99, rgb(1, 2, 3));
    const std::vector<std::int32_t> every = every_lamp();
    struct Step { Duration gap; bool control; bool whole; };
    const Step steps[] = {{Duration::zero(), true, true},  // the first frame
                          {1500ms, false, true},           // whole after a second without sending
                          {499ms, false, false},           // 1,999 ms since the control report
                          {1ms, true, true},               // 2 s
                          {40ms, false, false},
                          {2001ms, true, true},            // the still frame sent again
                          {60s, true, true}};              // a pause
    for (const auto& step : steps) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.gap).count());
        clock->advance(step.gap);
        device->clear_received();
        ++all[0].r;  // a change, so that there is a frame to send
        ASSERT_TRUE(array->set_colors_for_indices(all, every));  // the render loop hands in every lamp
        flush(array);
        const auto got = device->received();
        const std::size_t reports = step.whole ? 13 : 1;
        ASSERT_EQ(got.size(), reports + (step.control ? 1 : 0));
        if (step.control) {
            EXPECT_EQ(got[0].bytes, (Bytes{6, 0}));
        }
        EXPECT_EQ(got.back().bytes[0], 4);
    }
    EXPECT_FALSE(device->autonomous());
    EXPECT_TRUE(device->violations().empty());
}

// An animated profile: frames every 50 ms take the device again every 2 s, no more often.
TEST_F(HidLampArrayTest, AnimatedFramesTakeTheDeviceAgainEveryTwoSeconds) {
    auto [device, array] = reference();
    std::vector<LampColor> all(99, rgb(0, 0, 0));
    const std::vector<std::int32_t> every = every_lamp();
    std::vector<int> controls;  // frame numbers
    for (int frame = 0; frame < 100; ++frame) {
        if (frame > 0) clock->advance(50ms);
        device->clear_received();
        all[static_cast<std::size_t>(frame % 99)] = rgb(static_cast<std::uint8_t>(frame), 9, 9);
        ASSERT_TRUE(array->set_colors_for_indices(all, every));
        flush(array);
        if (device->received()[0].bytes == Bytes{6, 0}) controls.push_back(frame);
    }
    EXPECT_EQ(controls, (std::vector<int>{0, 40, 80}));
    EXPECT_TRUE(device->violations().empty());
}

// A device reset behind the program's back (its node stays) ignores every update until it is taken
// again; the next frame that takes it again lights every lamp, for a still profile (its frame sent
// again every 2 s) and an animated one alike.
TEST_F(HidLampArrayTest, ADeviceResetBehindTheProgramsBackIsTakenAgainAndLitWhole) {
    auto [device, array] = reference();
    const std::vector<std::int32_t> every = every_lamp();
    for (const bool animated : {false, true}) {
        SCOPED_TRACE(animated ? "animated" : "still");
        std::vector<LampColor> all(99, rgb(200, 100, 50));
        ASSERT_TRUE(array->set_colors_for_indices(all, every));
        flush(array);
        clock->advance(300ms);
        device->power_up_reset();
        const Instant reset = clock->now();
        while (device->autonomous()) {
            ASSERT_LT(clock->now() - reset, 2500ms);
            clock->advance(animated ? 50ms : 2001ms);
            if (animated) all[5] = rgb(static_cast<std::uint8_t>(all[5].r + 1), 0, 0);
            ASSERT_TRUE(array->set_colors_for_indices(all, every));
            flush(array);
        }
        EXPECT_EQ(device->ignored(), animated ? 33 : 0);  // the frames until 2 s after the last control
        const auto shown = device->shown();
        for (std::size_t i = 0; i < 99; ++i) ASSERT_EQ(shown[i], scaled(all[i], 1.0)) << i;
        clock->advance(3s);  // the next round starts after a pause
    }
    EXPECT_TRUE(device->violations().empty());
}

// After a sleep, which may have reset the devices, every device the program drives is taken again at
// once and sent its colours whole, without waiting for a frame; devices it does not drive are left
// to their own lighting.
TEST_F(HidLampArrayTest, AResumeTakesEveryDrivenDeviceAgainAtOnce) {
    auto [driven, driven_array] = reference();
    auto [released, released_array] = plug(SimLayout{}, SimLampDevice::reference_lamps(), "/dev/hidraw4");
    auto [idle, idle_array] = plug(SimLayout{}, SimLampDevice::reference_lamps(), "/dev/hidraw5");
    std::vector<LampColor> all(99, rgb(7, 8, 9));
    const std::vector<std::int32_t> every = every_lamp();
    for (const auto& a : {driven_array, released_array}) {
        ASSERT_TRUE(a->set_colors_for_indices(all, every));
        ASSERT_TRUE(a->set_brightness_level(0.5));
        flush(a);
    }
    released_array->release();
    flush(released_array);
    for (const auto& d : {driven, released, idle}) {
        d->power_up_reset();
        d->clear_received();
    }

    provider.reassert_all();
    for (const auto& a : {driven_array, released_array, idle_array}) flush(a);
    const auto got = driven->received();
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[0].bytes, (Bytes{6, 0}));
    const auto shown = driven->shown();
    for (std::size_t i = 0; i < 99; ++i) ASSERT_EQ(shown[i], scaled(all[i], 0.5)) << i;
    EXPECT_TRUE(released->received().empty());
    EXPECT_TRUE(idle->received().empty());
    for (const auto& d : {driven, released, idle}) EXPECT_TRUE(d->violations().empty());

    // Handed back at the end: a resume takes nothing.
    provider.release_all();
    driven->clear_received();
    provider.reassert_all();
    flush(driven_array);
    EXPECT_TRUE(driven->received().empty());
    EXPECT_TRUE(driven->autonomous());
}

// At quit every sender stops and each device is handed back after its last report; nothing reaches a
// device afterwards, even one that hung in the middle of a frame.
TEST_F(HidLampArrayTest, AfterReleaseNoColourReachesAnyDevice) {
    auto [fine, fine_array] = reference();
    auto [hung, hung_array] = plug(SimLayout{}, SimLampDevice::reference_lamps(), "/dev/hidraw4");
    std::vector<LampColor> all(99, rgb(4, 5, 6));
    const std::vector<std::int32_t> every = every_lamp();
    for (const auto& a : {fine_array, hung_array}) {
        ASSERT_TRUE(a->set_colors_for_indices(all, every));
        flush(a);
    }
    hung->hold(true);
    std::fill(all.begin(), all.end(), rgb(7, 8, 9));
    ASSERT_TRUE(hung_array->set_colors_for_indices(all, every));
    ASSERT_TRUE(hung->wait_held(1));  // its first report of 13 is in flight
    EXPECT_EQ(hung_array->is_connected(), true);  // never waits for that report
    ASSERT_TRUE(fine_array->set_colors_for_indices(all, every));
    fine->clear_received();
    hung->clear_received();

    provider.release_all();  // returns although one device hangs
    // The render loop's last pass, racing the quit.
    for (const auto& a : {fine_array, hung_array}) {
        EXPECT_FALSE(a->set_colors_for_indices(all, every));
        EXPECT_FALSE(a->set_color(rgb(1, 1, 1)));
    }
    EXPECT_TRUE(fine->autonomous());
    auto got = fine->received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().bytes, (Bytes{6, 1}));
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].bytes[0], 4);  // the frame it was sending

    hung->hold(false);
    ASSERT_TRUE(static_cast<HidLampArray&>(*hung_array).wait_handed_back(std::chrono::steady_clock::now() + 10s));
    got = hung->received();
    ASSERT_EQ(got.size(), 2u);  // the report that was in flight, then the hand-back
    EXPECT_EQ(got[0].bytes[0], 4);
    EXPECT_EQ(got[1].bytes, (Bytes{6, 1}));
    EXPECT_TRUE(hung->autonomous());
    for (const auto& d : {fine, hung}) EXPECT_TRUE(d->violations().empty());
}

// A device the program stops driving goes back to its own lighting after the report in flight, while
// the caller goes on at once even when the device hangs; colours set later take it again and reach it
// whole, though they are the ones it showed before.
TEST_F(HidLampArrayTest, AReleasedDeviceIsHandedBackAndTakenAgainByColours) {
    auto [device, array] = reference();
    array->release();  // never taken: nothing to hand back
    flush(array);
    EXPECT_TRUE(device->received().empty());

    std::vector<LampColor> all(99, rgb(4, 5, 6));
    const std::vector<std::int32_t> every = every_lamp();
    ASSERT_TRUE(array->set_colors_for_indices(all, every));
    flush(array);
    device->hold(true);
    std::fill(all.begin(), all.end(), rgb(7, 8, 9));
    ASSERT_TRUE(array->set_colors_for_indices(all, every));
    ASSERT_TRUE(device->wait_held(1));  // its first report of 13 is in flight
    device->clear_received();
    array->release();
    // Released: a brightness set meanwhile takes nothing.
    EXPECT_TRUE(array->set_brightness_level(0.5));
    EXPECT_TRUE(array->set_brightness_level(1.0));
    device->hold(false);
    flush(array);
    auto got = device->received();
    ASSERT_EQ(got.size(), 14u);  // the frame in flight, then the hand-back
    for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].bytes[0], 4);
    EXPECT_EQ(got.back().bytes, (Bytes{6, 1}));
    EXPECT_TRUE(device->autonomous());

    device->clear_received();
    ASSERT_TRUE(array->set_colors_for_indices(all, every));
    flush(array);
    got = device->received();
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[0].bytes, (Bytes{6, 0}));
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].bytes[0], 4);
    EXPECT_FALSE(device->autonomous());
    EXPECT_EQ(device->shown()[98], (std::array<std::uint32_t, 4>{7, 8, 9, 255}));

    // The end hands back a device taken again as any other.
    device->clear_received();
    provider.release_all();
    got = device->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, (Bytes{6, 1}));
    EXPECT_TRUE(device->violations().empty());
}

TEST_F(HidLampArrayTest, DiscoveryListsEveryLampArrayCollection) {
    SimLayout second;
    second.ids = {11, 12, 13, 14, 15, 16};
    auto first_device = std::make_shared<SimLampDevice>(SimLayout{}, SimLampDevice::reference_lamps());
    system->add_node("/dev/hidraw0", {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0});  // a mouse
    system->add_node("/dev/hidraw1", {0xB4});                                      // broken
    system->add("/dev/hidraw2", first_device, "Sim Keyboard", "Maker");
    system->add("/dev/hidraw4", std::make_shared<SimLampDevice>(second, std::vector<SimLamp>(2)), "", "Maker Only");
    auto two = SimLampDevice(SimLayout{}, std::vector<SimLamp>(1)).descriptor();
    const auto more = SimLampDevice(second, std::vector<SimLamp>(1)).descriptor();
    two.insert(two.end(), more.begin(), more.end());
    system->add_node("/dev/hidraw5", two);

    const auto entries = provider.find_all();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 4u);
    const std::pair<std::string, std::optional<std::string>> want[] = {{"/dev/hidraw2#0", "Sim Keyboard"},
                                                                       {"/dev/hidraw4#0", "Maker Only"},
                                                                       {"/dev/hidraw5#0", std::nullopt},
                                                                       {"/dev/hidraw5#1", std::nullopt}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*entries)[i].id, want[i].first);
        EXPECT_EQ((*entries)[i].name, want[i].second);
    }
    EXPECT_EQ(system->opens(), 0);  // a search opens nothing

    auto array = open_ready("/dev/hidraw2#0");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->lamp_count(), 99);
    EXPECT_EQ(provider.open("/dev/hidraw2#0"), array);  // kept across discoveries
    EXPECT_EQ(system->opens(), 1);
    for (const char* bad : {"/dev/hidraw2#1", "/dev/hidraw2", "#0", "/dev/hidraw2#x", "/dev/hidraw7#0", "/dev/hidraw0#0"})
        EXPECT_FALSE(provider.open(bad)) << bad;

    system->unplug("/dev/hidraw2");
    // The second open asked the device; within ANSWER_FRESH that answer stands (the node watch reports
    // the loss meanwhile), and a new open asks again.
    EXPECT_EQ(array->is_connected(), true);
    clock->advance(ANSWER_FRESH);
    EXPECT_EQ(array->is_connected(), false);
    EXPECT_FALSE(array->set_color(rgb(1, 1, 1)));
    EXPECT_EQ(array->is_available(), false);
    EXPECT_EQ(provider.find_all()->size(), 3u);
    EXPECT_FALSE(provider.open("/dev/hidraw2#0"));

    // Plugged in again under the same node: a fresh array.
    system->add("/dev/hidraw2", first_device, "Sim Keyboard");
    auto again = open_ready("/dev/hidraw2#0");
    ASSERT_TRUE(again);
    EXPECT_NE(again, array);
    EXPECT_EQ(again->is_connected(), true);

    // Replugged again before any search noticed: its handle is dead though it answered just now, and an
    // open asks the device rather than trusting that answer.
    system->unplug("/dev/hidraw2");
    system->add("/dev/hidraw2", first_device, "Sim Keyboard");
    auto third = open_ready("/dev/hidraw2#0");
    ASSERT_TRUE(third);
    EXPECT_NE(third, again);
}

TEST_F(HidLampArrayTest, DeniedDeviceIsConnectedButNotAvailable) {
    auto device = std::make_shared<SimLampDevice>(SimLayout{}, SimLampDevice::reference_lamps());
    system->add("/dev/hidraw3", device, "Sim Keyboard");
    system->deny("/dev/hidraw3");
    auto array = open_ready("/dev/hidraw3#0");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->is_connected(), true);
    EXPECT_EQ(array->is_available(), false);
    EXPECT_FALSE(array->kind());
    EXPECT_FALSE(array->lamp_count());
    EXPECT_FALSE(array->set_color(rgb(1, 1, 1)));
    EXPECT_FALSE(array->indices_for_key('A'));
    EXPECT_TRUE(device->received().empty());

    // A node that also carries a keyboard collection is taken for a keyboard.
    SimLayout shared;
    shared.keyboard_first = true;
    system->add("/dev/hidraw8", std::make_shared<SimLampDevice>(shared, std::vector<SimLamp>(2)), "Shared");
    system->deny("/dev/hidraw8");
    auto keyboard = open_ready("/dev/hidraw8#0");
    ASSERT_TRUE(keyboard);
    EXPECT_EQ(keyboard->kind(), LampArrayKind::Keyboard);
    EXPECT_EQ(keyboard->is_available(), false);

    // Access granted (the udev rule): an open tries again (one try at a time) and reads the device; the
    // refused array stands until then.
    system->deny("/dev/hidraw3", false);
    std::shared_ptr<LampArray> granted = array;
    for (int tries = 0; tries < 100 && granted == array; ++tries) {
        const auto seen = ready.seen();
        granted = provider.open("/dev/hidraw3#0");
        if (granted == array) ready.wait_for(seen, 100ms);
    }
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->is_available(), true);
    EXPECT_EQ(granted->lamp_count(), 99);

    system->unplug("/dev/hidraw3");
    EXPECT_EQ(array->is_connected(), false);
}

// A refused report is sent again; only one refused REPORT_ATTEMPTS times fails the frame, which the
// next hand-in reports and which is sent whole once the device takes reports again.
TEST_F(HidLampArrayTest, RefusedReportsAreSentAgainBeforeTheFrameFails) {
    auto [device, array] = reference();
    device->fail_next(REPORT_ATTEMPTS - 1);
    ASSERT_TRUE(array->set_color(rgb(1, 1, 1)));
    flush(array);
    EXPECT_EQ(device->shown()[98], (std::array<std::uint32_t, 4>{1, 1, 1, 255}));
    EXPECT_TRUE(array->set_color(rgb(2, 2, 2)));
    flush(array);

    device->fail_next(REPORT_ATTEMPTS);
    const std::int32_t one[] = {98};
    const LampColor three[] = {rgb(3, 3, 3)};
    ASSERT_TRUE(array->set_colors_for_indices(three, one));
    flush(array);
    EXPECT_EQ(device->shown()[98], (std::array<std::uint32_t, 4>{2, 2, 2, 255}));
    EXPECT_EQ(array->is_available(), true);  // one failed frame is no lasting failure
    const LampColor four[] = {rgb(4, 4, 4)};
    EXPECT_FALSE(array->set_colors_for_indices(four, one));  // says so, and is still handed in
    flush(array);
    const auto shown = device->shown();
    EXPECT_EQ(shown[98], (std::array<std::uint32_t, 4>{4, 4, 4, 255}));
    EXPECT_EQ(shown[0], (std::array<std::uint32_t, 4>{2, 2, 2, 255}));  // the frame after a failure is whole
    EXPECT_TRUE(array->set_colors_for_indices(four, one));
    EXPECT_TRUE(device->violations().empty());
}

// The device counts as unavailable only once frames have failed UNAVAILABLE_FRAMES times in a row over
// more than UNAVAILABLE_AFTER; the first frame that gets through makes it available again.
TEST_F(HidLampArrayTest, UnavailableOnlyWhileFailuresPersist) {
    struct Case {
        const char* what;
        int frames;
        Duration apart;
        bool available;
    };
    const Case cases[] = {
        {"one failed frame", 1, 0ms, true},
        {"many within the time", 20, 50ms, true},
        {"few over a long time", UNAVAILABLE_FRAMES - 1, 2s, true},
        {"enough over the time", UNAVAILABLE_FRAMES, UNAVAILABLE_AFTER / (UNAVAILABLE_FRAMES - 1) + 1ms, false},
        {"many over the time", 30, 50ms, false},
    };
    auto [device, array] = reference();
    std::uint8_t c = 0;
    auto frame = [&] {
        array->set_color(rgb(++c, 0, 0));
        flush(array);
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        device->refuse_sets(true);
        for (int i = 0; i < k.frames; ++i) {
            if (i) clock->advance(k.apart);
            frame();
        }
        EXPECT_EQ(array->is_available(), k.available);
        EXPECT_EQ(array->is_connected(), true);
        device->refuse_sets(false);
        clock->advance(10ms);
        frame();
        EXPECT_EQ(array->is_available(), true);
        EXPECT_EQ(device->shown()[98][0], c);
    }
}

// Opening reads each lamp; a read or request the device refuses is asked again, so a device that
// refuses now and then still opens with every lamp read right.
TEST_F(HidLampArrayTest, RefusedReadsWhileOpeningAreAskedAgain) {
    int opens = 0;
    for (const bool advances : {true, false}) {
        for (const int failing : {1, REPORT_ATTEMPTS - 1}) {
            SCOPED_TRACE(::testing::Message() << "advances " << advances << ", " << failing << " refused");
            SimLayout layout;
            layout.advances_pointer = advances;
            // Refusals at the attributes, at the first request and response, and at every tenth report.
            for (int at = 0; at < 200 && !HasFailure(); at += at < 3 ? 1 : 10) {
                auto device = std::make_shared<SimLampDevice>(layout, SimLampDevice::reference_lamps());
                const std::string path = "/dev/hidraw" + std::to_string(at);
                system->add(path, device, "Sim Keyboard");
                device->fail_reports(at, failing);
                const auto array = open_ready(path + "#0");
                system->unplug(path);
                ASSERT_TRUE(array) << "refused at report " << at;
                EXPECT_EQ(system->opens(), ++opens) << "opened at the first try";
                const auto lamps = SimLampDevice::reference_lamps();
                for (std::int32_t i = 0; i < 99; ++i)
                    ASSERT_FLOAT_EQ(array->lamp_position(i)->x, static_cast<float>(lamps[static_cast<std::size_t>(i)].x / 1e6)) << i;
            }
        }
    }
}

// A device that cannot be opened is tried again every REOPEN_DELAY; the failure is logged once.
TEST_F(HidLampArrayTest, AnOpenThatFailsIsTriedAgainAndLoggedOnce) {
    testing::TempAppData appdata;
    auto device = std::make_shared<SimLampDevice>(SimLayout{}, SimLampDevice::reference_lamps());
    system->add("/dev/hidraw3", device, "Sim Keyboard");
    device->fail_next(2 * REPORT_ATTEMPTS + 1);  // two opens fail at the attributes; the third asks twice
    const Instant start = clock->now();
    const auto array = open_ready("/dev/hidraw3#0");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->lamp_count(), 99);
    EXPECT_EQ(system->opens(), 3);
    EXPECT_GE(clock->now() - start, 2 * REOPEN_DELAY);
    EXPECT_EQ(appdata.log_messages(), std::vector<std::string>{"zarizeni nepripraveno: Sim Keyboard: neodpovida"});
}

// An unplug takes the node before the list loses the device: an open in between finds a device that
// left, which the list says once it has, and logs nothing.
TEST_F(HidLampArrayTest, ANodeGoneBeforeTheListLosesItIsADeviceThatLeft) {
    testing::TempAppData appdata;
    auto [device, array] = reference();
    system->remove_node("/dev/hidraw3");
    clock->advance(ANSWER_FRESH);
    ASSERT_EQ(provider.find_all()->size(), 1u);
    // A second opener tries the node only once the first has ended.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (system->open_attempts() < 3 && std::chrono::steady_clock::now() < end) {
        EXPECT_FALSE(provider.open("/dev/hidraw3#0"));
        std::this_thread::yield();
    }
    ASSERT_GE(system->open_attempts(), 3);
    system->unplug("/dev/hidraw3");
    EXPECT_EQ(provider.find_all()->size(), 0u);
    EXPECT_EQ(appdata.log_messages(), std::vector<std::string>{});
}

// A device that hangs while it is opened holds up no caller and no other device, and not the end.
TEST_F(HidLampArrayTest, ADeviceThatHangsWhileOpenedHoldsUpNothing) {
    auto slow = std::make_shared<SimLampDevice>(SimLayout{}, SimLampDevice::reference_lamps());
    auto fine = std::make_shared<SimLampDevice>(SimLayout{}, SimLampDevice::reference_lamps());
    system->add("/dev/hidraw1", slow, "Slow");
    system->add("/dev/hidraw2", fine, "Fine");
    slow->hold_reads(true);
    EXPECT_FALSE(provider.open("/dev/hidraw1#0"));
    ASSERT_TRUE(slow->wait_held(1));
    const auto array = open_ready("/dev/hidraw2#0");
    ASSERT_TRUE(array);
    EXPECT_EQ(provider.find_all()->size(), 2u);
    EXPECT_FALSE(provider.open("/dev/hidraw1#0"));
    EXPECT_EQ(system->opens(), 2);  // one open at a time per device
    ASSERT_TRUE(array->set_color(rgb(9, 9, 9)));
    flush(array);
    EXPECT_EQ(fine->shown()[5], (std::array<std::uint32_t, 4>{9, 9, 9, 255}));

    provider.release_all();
    EXPECT_TRUE(fine->autonomous());
    EXPECT_FALSE(provider.open("/dev/hidraw1#0"));
    slow->hold_reads(false);
    EXPECT_TRUE(slow->autonomous());
}

// Watches a real folder standing in for /dev through the provider, and makes, changes and removes nodes
// in it: the provider must report hidraw nodes appearing, changing permissions and going, one call each,
// and nothing for other nodes. The first fault found, or empty.
std::string node_watch_faults(const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto system = std::make_shared<SimHidSystem>();
    system->set_node_folder(dir.string());
    HidLampArrayProvider provider(system, std::make_shared<FakeClock>());
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    provider.watch([&] {
        std::lock_guard lock(mutex);
        ++calls;
        cv.notify_all();
    });
    struct Step { const char* what; std::function<void()> act; };
    const Step steps[] = {
        {"created", [&] {
             std::ofstream(dir / "tty5").put('x');  // not a lamp array's node: no call
             std::ofstream(dir / "hidraw2");
         }},
        {"permissions", [&] { ::chmod((dir / "hidraw2").c_str(), 0660); }},
        {"removed", [&] { std::filesystem::remove(dir / "hidraw2"); }},
    };
    std::string fault;
    int want = 0;
    for (const auto& step : steps) {
        step.act();
        std::unique_lock lock(mutex);
        ++want;
        if (!cv.wait_for(lock, 10s, [&] { return calls >= want; })) fault = std::string("no call: ") + step.what;
        else if (calls != want) fault = std::string("more than one call: ") + step.what;
        if (!fault.empty()) break;
    }
    std::filesystem::remove_all(dir);
    return fault;
}

TEST_F(HidLampArrayTest, NodeWatcherReportsHidrawNodes) {
    testing::TempAppData appdata;
    EXPECT_EQ(node_watch_faults(std::filesystem::temp_directory_path() / ("tavrin-dev-" + std::to_string(::getpid()))), "");
    EXPECT_EQ(appdata.log_messages(), std::vector<std::string>{});
}

// Writes text to a file of /proc; false when it cannot.
bool write_proc(const char* file, const std::string& text) {
    std::ofstream out(file);
    return static_cast<bool>(out << text << std::flush);
}

// Where the user has no inotify instance left (other programs took them all), the node folder is
// listed every second instead, and the log says so once. The watch runs in a child of its own, in a
// user namespace whose inotify limit is 0, so that the instances of the rest of the machine are
// left alone.
TEST(HidNodeWatch, WithoutInotifyTheFolderIsListedAndTheLogSaysSo) {
    testing::TempAppData appdata;
    const auto dir = std::filesystem::temp_directory_path() / ("tavrin-dev-polled-" + std::to_string(::getpid()));
    enum { Done = 0, Failed = 1, NoNamespace = 4 };
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const int status = testing::run_in_child([&] {
        if (::unshare(CLONE_NEWUSER) != 0 || !write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
            !write_proc("/proc/sys/user/max_inotify_instances", "0"))
            ::_exit(NoNamespace);
        const int fd = ::inotify_init1(IN_CLOEXEC);
        if (fd >= 0) {
            std::fprintf(stderr, "an inotify instance could still be had\n");
            ::_exit(Failed);
        }
        const std::string fault = node_watch_faults(dir);
        if (!fault.empty()) std::fprintf(stderr, "%s\n", fault.c_str());
        ::_exit(fault.empty() ? Done : Failed);
    });
    if (status == NoNamespace) GTEST_SKIP() << "no user namespace with an inotify limit of its own here";
    ASSERT_EQ(status, Done);
    EXPECT_EQ(appdata.log_messages(),
              std::vector<std::string>{"hot-plug: bez inotify, zarizeni se hledaji kazdou sekundu"});
}

TEST(HidrawSystem, ThisMachineListsNoLampArrayAndLogsNothing) {
    const auto dir = std::filesystem::temp_directory_path() / "tavrin-hid-test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    setenv("APPDATA", dir.c_str(), 1);
    const auto entries = hidraw_lamp_array_provider()->find_all();
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) EXPECT_EQ(e.id->rfind("/dev/hidraw", 0), 0u);  // only real lighting devices
    EXPECT_FALSE(std::filesystem::exists(dir / "tavrin" / "tavrin.log"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrin::platform::linux_hid
