/*
 * Checks the brightness wheel. handle_wheel_report turns three-byte reports into changes of
 * BRIGHTNESS and DARKENED_FROM, and a WheelMode that survives reconnections gates them.
 * wheel_thread initialises a HidApi, enumerates, opens the first matching entry and reads it until
 * an error. After an error it closes the device, pauses for kWheelRetry and searches again.
 * FakeHid scripts every result and records each call as a string, FakeClock records pauses instead
 * of waiting, and log lines go to a temporary data folder.
 */
#include "inputs/wheel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_appdata.h"
#include "support/fake_clock.h"
#include "support/fake_hid.h"

namespace tavrin::inputs {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tavrin::testing::FakeHid;
using tavrin::testing::HidRead;

// Byte 0 is report id 0x04 and byte 1 the kind 0x72; byte 2 selects up, down or press, as the
// tests below exercise them.
const Bytes kUp = {0x04, 0x72, 0x01};
const Bytes kDown = {0x04, 0x72, 0x04};
const Bytes kPress = {0x04, 0x72, 0x02};
// A mode report is five bytes, with the mode in the last one; the tests show that a four-byte 04
// 91 does not count as one.
Bytes mode_report(std::uint8_t mode) { return {0x04, 0x91, 0x00, 0x00, mode}; }

// Builds an entry matching the wheel's vendor, product and usage page, with the last two
// overridable so tests can add entries that must be skipped.
platform::HidDeviceInfo entry(std::string path, std::uint16_t usage_page = kWheelUsagePage,
                              std::uint16_t product = kWheelProductId) {
    platform::HidDeviceInfo info;
    info.path = std::move(path);
    info.vendor_id = kWheelVendorId;
    info.product_id = product;
    info.usage_page = usage_page;
    return info;
}

// The log in a temporary data folder, the brightness values at their start.
class WheelTest : public ::testing::Test {
protected:
    // Both globals are shared between tests, and the press test relies on the remembered value
    // starting at 100.
    void SetUp() override {
        engine::BRIGHTNESS.store(100);
        engine::DARKENED_FROM.store(100);
    }

    std::vector<std::string> log() const { return appdata_.log_messages(); }

    // Feeds the reports one by one; returns the brightness after each.
    std::vector<std::uint64_t> feed(const std::vector<Bytes>& reports, WheelMode& mode) {
        std::vector<std::uint64_t> seen;
        for (const auto& r : reports) {
            handle_wheel_report(r, mode);
            seen.push_back(engine::BRIGHTNESS.load());
        }
        return seen;
    }

    // Runs the thread on this thread until after_call has set quit.
    void run(FakeHid& hid) {
        // The Shared object is kept in shared_ so that quit() can set its flag from inside
        // after_call while wheel_thread still runs on this thread.
        auto shared = std::make_shared<engine::Shared>(clock_, settings::Settings{});
        shared_ = shared;
        // hid lives on the caller's stack, so the shared_ptr gets a no-op deleter and never
        // deletes it.
        wheel_thread(shared, std::shared_ptr<platform::HidApi>(&hid, [](platform::HidApi*) {}));
    }
    void quit() { shared_->quit.store(true); }

    testing::TempAppData appdata_;
    std::shared_ptr<tavrin::testing::FakeClock> clock_ = std::make_shared<tavrin::testing::FakeClock>();
    std::shared_ptr<engine::Shared> shared_;
};

// Up and down move by 5 and clamp to 5..100 from any start: 7 up gives 12, not a multiple of 5,
// and 0 down gives 5. Values near UINT64_MAX come back to 100 rather than wrapping when 5 is
// added. Reports with another id, kind or action, or with fewer than three bytes, change nothing.
TEST_F(WheelTest, TurnsStepByFiveWithinFiveToHundred) {
    struct Case {
        std::string name;
        std::uint64_t start;
        Bytes report;
        std::uint64_t brightness;
    };
    const std::vector<Case> cases = {
        {"up from 98", 98, kUp, 100},
        {"up at 100", 100, kUp, 100},
        {"up from 7, off the presets", 7, kUp, 12},
        {"up from off", 0, kUp, 5},
        {"down from 50", 50, kDown, 45},
        {"down at 5", 5, kDown, 5},
        {"down from 7", 7, kDown, 5},
        {"down from off", 0, kDown, 5},
        // Other writers need not clamp; a turn brings the value back into range without wrapping.
        {"up from far above", UINT64_MAX - 2, kUp, 100},
        {"down from far above", UINT64_MAX, kDown, 100},
        {"unknown action", 50, {0x04, 0x72, 0x03}, 50},
        {"other report id", 50, {0x05, 0x72, 0x01}, 50},
        {"other kind", 50, {0x04, 0x73, 0x01}, 50},
        {"two bytes only", 50, {0x04, 0x72}, 50},
        {"empty", 50, {}, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine::BRIGHTNESS.store(c.start);
        // DARKENED_FROM is set to 77 before each case so the check below shows that a turn leaves
        // it alone.
        engine::DARKENED_FROM.store(77);
        WheelMode mode;
        handle_wheel_report(c.report, mode);
        EXPECT_EQ(engine::BRIGHTNESS.load(), c.brightness);
        EXPECT_EQ(engine::DARKENED_FROM.load(), 77u);  // turns never touch what the switch restores
    }
    // Neither turns nor ignored reports write log lines.
    EXPECT_TRUE(log().empty());
}

// A press at 0 restores DARKENED_FROM, which SetUp left at 100. A press at 70 stores 70 and goes
// to 0, and the next press brings 70 back.
TEST_F(WheelTest, ThePressSwitchesOffAndRestores) {
    WheelMode mode;
    // Starts from the initial 100 remembered; then off at 70 and back.
    engine::BRIGHTNESS.store(0);
    EXPECT_EQ(feed({kPress}, mode), (std::vector<std::uint64_t>{100}));
    engine::BRIGHTNESS.store(70);
    EXPECT_EQ(feed({kPress, kPress}, mode), (std::vector<std::uint64_t>{0, 70}));
    EXPECT_EQ(engine::DARKENED_FROM.load(), 70u);
    // A turn while off switches on at 5 and leaves the remembered value.
    EXPECT_EQ(feed({kPress, kUp}, mode), (std::vector<std::uint64_t>{0, 5}));
    EXPECT_EQ(engine::DARKENED_FROM.load(), 70u);
    // Restoring gives at least 5.
    engine::BRIGHTNESS.store(0);
    engine::DARKENED_FROM.store(3);
    // With 3 remembered, restoring gives 5, the floor of the range.
    EXPECT_EQ(feed({kPress}, mode), (std::vector<std::uint64_t>{5}));
}

// The first kUp counts (50 to 55) because no mode has been seen yet. From mode 1 on, turns and
// presses are ignored, and the four-byte 04 91 leaves mode 1 in place. Only after mode_report(2)
// does the last kUp reach 60. Only the two real mode reports are logged.
TEST_F(WheelTest, OutsideModeTwoTheWheelIsIgnored) {
    WheelMode mode;
    engine::BRIGHTNESS.store(50);
    EXPECT_EQ(feed({kUp, mode_report(1), kUp, kPress, kDown, {0x04, 0x91, 0x00, 0x02}, kUp, mode_report(2), kUp},
                   mode),
              (std::vector<std::uint64_t>{55, 55, 55, 55, 55, 55, 55, 55, 60}));
    EXPECT_TRUE(mode.seen);
    EXPECT_EQ(mode.mode, 2);
    // A 4-byte 04 91 is no mode report.
    EXPECT_EQ(log(), (std::vector<std::string>{"kolecko: rezim 1", "kolecko: rezim 2"}));
}

// The first enumeration lists an entry with the wrong usage page and one with the wrong product,
// so hidraw3 is opened as the first full match and hidraw4 is never tried. Reads use a 500
// timeout: a 0 result keeps reading, and -1 closes, logs and pauses before a new init and
// enumerate.
TEST_F(WheelTest, ReadsUntilAnErrorThenSearchesAgain) {
    FakeHid hid;
    hid.enumerations = {
        {entry("/dev/hidraw1", 0x0001), entry("/dev/hidraw2", kWheelUsagePage, 0x1ACF), entry("/dev/hidraw3"),
         entry("/dev/hidraw4")},
        {entry("/dev/hidraw5")},
    };
    // The 4-byte 04 91 leaves the earlier mode report's fifth byte in the buffer; it must not count.
    hid.opens = {FakeHid::Script{{HidRead::bytes(kUp), HidRead::timeout(), HidRead::bytes(mode_report(1)),
                                  HidRead::bytes({0x04, 0x91, 0x00, 0x00}), HidRead::bytes(kUp), HidRead::error()},
                                 "device disconnected"},
                 FakeHid::Script{{HidRead::bytes(kDown), HidRead::bytes(mode_report(2)), HidRead::bytes(kDown),
                                  HidRead::error()},
                                 std::nullopt}};
    int closes = 0;
    hid.after_call = [&](const std::string& call) {
        // Quit is set on the second close, so the thread stops after its second pause instead of
        // searching a third time.
        if (call == "close" && ++closes == 2) quit();
    };
    engine::BRIGHTNESS.store(50);
    run(hid);

    EXPECT_EQ(hid.calls, (std::vector<std::string>{
                             "init", "enumerate", "open_path /dev/hidraw3",  //
                             "read 500 -> 3", "read 500 -> 0", "read 500 -> 5", "read 500 -> 4", "read 500 -> 3",
                             "read 500 -> -1", "close",  //
                             "init", "enumerate", "open_path /dev/hidraw5",  //
                             "read 500 -> 3", "read 500 -> 5", "read 500 -> 3", "read 500 -> -1", "close"}));
    // Up once; ignored in mode 1, also after the reconnection, until mode 2; then down once.
    EXPECT_EQ(engine::BRIGHTNESS.load(), 50u);
    // The second script has no error text, so its log line carries the fallback message.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "kolecko: HID pripojeno", "kolecko: rezim 1",
                         "kolecko: HID chyba hidapi error: device disconnected, znovu za 5 s",
                         "kolecko: HID pripojeno", "kolecko: rezim 2",
                         "kolecko: HID chyba hidapi error: (could not get error message), znovu za 5 s"}));
    // Each of the two failures is followed by one kWheelRetry pause.
    EXPECT_EQ(clock_->slept(), 2 * std::chrono::duration_cast<platform::Duration>(kWheelRetry));
}

// Twelve failures with the same text give one connection line and one error line. A new text is
// logged once for the two connections that share it. The connection whose read succeeded ends that
// quiet spell, so the same text is logged once more.
TEST_F(WheelTest, ADeviceThatKeepsFailingIsLoggedOnceUntilItWorksOrTheFailureChanges) {
    // Each connection's reads, in order; every connection ends in a read error with that text.
    struct Connection {
        std::vector<HidRead> reads;
        std::optional<std::string> error;
    };
    const std::string broken = "kolecko: HID chyba hidapi error: broken pipe, znovu za 5 s";
    std::vector<Connection> connections(12, Connection{{}, "broken pipe"});  // a minute of failing at once
    connections.push_back({{}, "no such device"});
    connections.push_back({{}, "no such device"});
    connections.push_back({{HidRead::timeout()}, "no such device"});  // worked for one read
    connections.push_back({{}, "no such device"});
    FakeHid hid;
    for (const auto& c : connections) {
        std::deque<HidRead> reads(c.reads.begin(), c.reads.end());
        // Every scripted connection ends in a read error, so the thread goes round once per
        // connection.
        reads.push_back(HidRead::error());
        hid.enumerations.push_back({entry("/dev/hidraw3")});
        hid.opens.push_back(FakeHid::Script{std::move(reads), c.error});
    }
    std::size_t closes = 0;
    hid.after_call = [&](const std::string& call) {
        // There is one close per connection, so quit comes after the last one.
        if (call == "close" && ++closes == connections.size()) quit();
    };
    run(hid);

    const std::string gone = "kolecko: HID chyba hidapi error: no such device, znovu za 5 s";
    EXPECT_EQ(log(), (std::vector<std::string>{"kolecko: HID pripojeno", broken, "kolecko: HID pripojeno", gone,
                                               "kolecko: HID pripojeno", gone}));
}

// A failed init, an empty enumeration and a failed open each lead to a pause with no log line. An
// entry with neither path nor serial number fails without an open call. An entry without a path is
// opened by serial number, and after that failure the thread still pauses once, five pauses in
// all.
TEST_F(WheelTest, SearchesQuietlyEveryFiveSecondsWhileTheDeviceIsMissing) {
    FakeHid hid;
    hid.init_results = {false, true};
    platform::HidDeviceInfo no_path = entry("");
    no_path.serial_number = L"SN1";
    platform::HidDeviceInfo neither = entry("");
    hid.enumerations = {{}, {entry("/dev/hidraw7")}, {neither, entry("/dev/hidraw8")}, {no_path}};
    hid.opens = {std::nullopt, std::nullopt};
    int enumerations = 0;
    hid.after_call = [&](const std::string& call) {
        if (call == "open serial SN1 failed") quit();
        if (call == "enumerate") ++enumerations;
    };
    run(hid);

    // Only the first matching entry is tried: one without a path or serial number fails to open.
    EXPECT_EQ(hid.calls, (std::vector<std::string>{"init failed", "init", "enumerate", "init", "enumerate",
                                                   "open_path /dev/hidraw7 failed", "init", "enumerate", "init",
                                                   "enumerate", "open serial SN1 failed"}));
    EXPECT_EQ(clock_->slept(), 5 * std::chrono::duration_cast<platform::Duration>(kWheelRetry));
    EXPECT_TRUE(log().empty());
}

// A read that sets quit still lets the thread close the device and pause one kWheelRetry before
// returning. Leaving this way adds no log line after the connection line, and the kUp read before
// it still takes effect.
TEST_F(WheelTest, QuitEndsTheThreadAfterThePauseWithoutALogLine) {
    FakeHid hid;
    hid.enumerations = {{entry("/dev/hidraw3")}};
    hid.opens = {FakeHid::Script{{HidRead::bytes(kUp), HidRead::timeout()}, std::nullopt}};
    hid.after_call = [&](const std::string& call) {
        if (call == "read 500 -> 0") quit();
    };
    engine::BRIGHTNESS.store(50);
    run(hid);
    EXPECT_EQ(hid.calls, (std::vector<std::string>{"init", "enumerate", "open_path /dev/hidraw3", "read 500 -> 3",
                                                   "read 500 -> 0", "close"}));
    EXPECT_EQ(engine::BRIGHTNESS.load(), 55u);
    EXPECT_EQ(clock_->slept(), std::chrono::duration_cast<platform::Duration>(kWheelRetry));
    EXPECT_EQ(log(), std::vector<std::string>{"kolecko: HID pripojeno"});
}

}  // namespace
}  // namespace tavrin::inputs
