// The hidapi seam on this machine's real HID devices (the wheel's keyboard is not expected here).
#include "platform/linux/hidapi_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "inputs/wheel.h"
#include "support/temp_appdata.h"
#include "support/fake_clock.h"

namespace tavrin::platform::linux_hid {
namespace {

// init is called twice and must succeed both times; opening a missing path, or the wheel's ids
// with a serial that no device has, gives null.
TEST(HidapiLibraryTest, InitialisesOnceAndFailsToOpenWhatIsNotThere) {
    auto hid = hidapi_library();
    ASSERT_TRUE(hid->init());
    EXPECT_TRUE(hid->init());
    for (const auto& device : hid->enumerate()) EXPECT_FALSE(device.path.empty());
    EXPECT_EQ(hid->open_path("/dev/tavrin-no-such-hidraw"), nullptr);
    EXPECT_EQ(hid->open(inputs::kWheelVendorId, inputs::kWheelProductId, L"no such serial"), nullptr);
}

// Counts the searches of the real library and stops the thread after the third.
class CountingHid final : public HidApi {
public:
    // Holds a reference to shared, which must outlive this object.
    CountingHid(std::shared_ptr<HidApi> real, engine::Shared& shared) : real_(std::move(real)), shared_(shared) {}
    bool init() override { return real_->init(); }
    std::vector<HidDeviceInfo> enumerate() override {
        // Raising quit during the third search lets wheel_thread return after it, so the test ends
        // without a timeout.
        if (++searches == 3) shared_.quit.store(true);
        return real_->enumerate();
    }
    std::unique_ptr<HidDevice> open_path(const std::string& path) override { return real_->open_path(path); }
    std::unique_ptr<HidDevice> open(std::uint16_t vendor, std::uint16_t product, const std::wstring& serial) override {
        return real_->open(vendor, product, serial);
    }
    // Public so the test can read it once the thread has returned.
    int searches = 0;

private:
    std::shared_ptr<HidApi> real_;
    engine::Shared& shared_;
};

TEST(HidapiLibraryTest, WithoutTheWheelTheThreadSearchesQuietlyEveryFiveSeconds) {
    auto real = hidapi_library();
    ASSERT_TRUE(real->init());
    const auto devices = real->enumerate();
    // With the wheel attached the thread would find it and stop searching, so the count below
    // would not hold.
    if (std::any_of(devices.begin(), devices.end(), [](const HidDeviceInfo& d) {
            return d.vendor_id == inputs::kWheelVendorId && d.product_id == inputs::kWheelProductId;
        }))
        GTEST_SKIP() << "the wheel's keyboard is attached";

    // A fresh data folder, so the log check below cannot see an older log.
    testing::TempAppData appdata;

    auto clock = std::make_shared<testing::FakeClock>();
    auto shared = std::make_shared<engine::Shared>(clock, settings::Settings{});
    auto hid = std::make_shared<CountingHid>(real, *shared);
    // Runs on the test's own thread until quit is set.
    inputs::wheel_thread(shared, hid);

    EXPECT_EQ(hid->searches, 3);
    // Three searches leave three retry sleeps on the fake clock, so the slept time is exactly
    // three times kWheelRetry.
    EXPECT_EQ(clock->slept(), 3 * std::chrono::duration_cast<Duration>(inputs::kWheelRetry));
    // Searching without a wheel writes no log file.
    EXPECT_FALSE(std::filesystem::exists(appdata.log_path()));
}

}  // namespace
}  // namespace tavrin::platform::linux_hid
