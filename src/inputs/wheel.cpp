/*
 * Reads the brightness wheel's HID reports and turns them into brightness changes. wheel_thread
 * opens the first matching interface and reads with a timeout so that quit is noticed. Each report
 * is passed to handle_wheel_report, which remembers mode reports and passes wheel events to act.
 * act steps BRIGHTNESS within 5..100, or on a press switches it to 0 after saving the previous
 * value in DARKENED_FROM. A failed open or read leads to a new search after the retry pause.
 */
#include "inputs/wheel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "log/log.h"

namespace tavrin::inputs {
namespace {

constexpr std::uint8_t kReportId = 0x04;
constexpr std::uint8_t kWheelEvent = 0x72;
constexpr std::uint8_t kModeReport = 0x91;
constexpr std::uint8_t kStepUp = 0x01;
constexpr std::uint8_t kPress = 0x02;
constexpr std::uint8_t kStepDown = 0x04;
constexpr std::uint8_t kWheelMode = 2;

constexpr std::uint64_t kStep = 5;
constexpr std::uint64_t kLowest = engine::kLowestBrightness;
constexpr std::uint64_t kHighest = 100;

// Whatever BRIGHTNESS holds (other writers do not all clamp), the result stays within 5..100
// without wrapping around.
std::uint64_t step_up(std::uint64_t brightness) {
    // The comparison comes before the addition, so even the largest value cannot wrap. For
    // example, 97 gives 100, 3 gives max(8, 5) = 8, and a huge value gives 100.
    return brightness >= kHighest - kStep ? kHighest : std::max(brightness + kStep, kLowest);
}
std::uint64_t step_down(std::uint64_t brightness) {
    // For example, 8 gives 5, 0 gives 5 with no wrap below zero, and 250 gives min(245, 100) =
    // 100.
    return brightness <= kLowest + kStep ? kLowest : std::min(brightness - kStep, kHighest);
}

void act(std::uint8_t action) {
    auto& brightness = engine::BRIGHTNESS;
    switch (action) {
    // The load and the store are separate, so a write from another thread between them is
    // overwritten.
    case kStepUp: brightness.store(step_up(brightness.load())); break;
    case kStepDown: brightness.store(step_down(brightness.load())); break;
    case kPress: {
        const auto now = brightness.load();
        if (now != 0) {
            // DARKENED_FROM is stored before the 0, so anyone who sees the 0 finds the value it
            // came from.
            engine::DARKENED_FROM.store(now);
            brightness.store(0);
        } else {
            // The restored value is at least 5, even if DARKENED_FROM held less.
            brightness.store(std::max(engine::DARKENED_FROM.load(), kLowest));
        }
        break;
    }
    default: break;
    }
}

// The first entry of the wheel's interface, opened; nullptr when that fails at any step.
std::unique_ptr<platform::HidDevice> open_wheel(platform::HidApi& hid) {
    if (!hid.init()) return nullptr;
    const auto devices = hid.enumerate();
    const auto entry = std::find_if(devices.begin(), devices.end(), [](const platform::HidDeviceInfo& d) {
        return d.vendor_id == kWheelVendorId && d.product_id == kWheelProductId && d.usage_page == kWheelUsagePage;
    });
    if (entry == devices.end()) return nullptr;
    // The path is preferred. Without a path, the serial number is used, and an entry with neither
    // gives nullptr.
    if (!entry->path.empty()) return hid.open_path(entry->path);
    if (entry->serial_number) return hid.open(kWheelVendorId, kWheelProductId, *entry->serial_number);
    return nullptr;
}

}  // namespace

void handle_wheel_report(std::span<const std::uint8_t> report, WheelMode& mode) {
    // A report shorter than 3 bytes, or one with another report id, is ignored.
    if (report.size() < 3 || report[0] != kReportId) return;
    if (report[1] == kModeReport) {
        if (report.size() < 5) return;
        mode.mode = report[4];
        logging::log_line(fmt::format("kolecko: rezim {}", mode.mode));
        mode.seen = true;
    } else if (report[1] == kWheelEvent) {
        // Until a mode report arrives, wheel events act. After one, they act only in mode 2.
        if (mode.seen && mode.mode != kWheelMode) return;
        act(report[2]);
    }
}

void wheel_thread(std::shared_ptr<engine::Shared> shared, std::shared_ptr<platform::HidApi> hid) {
    WheelMode mode;
    // A device that opens but fails at once would log a connection and its failure every 5 s: the
    // connection is announced once a read works or with a failure that is not a repeat.
    logging::RetryLog failure_log;
    while (!shared->quit.load()) {
        auto device = open_wheel(*hid);
        if (!device) {
            shared->clock->sleep_for(kWheelRetry);
            continue;
        }
        bool announced = false;
        auto announce = [&] {
            if (!announced) logging::log_line("kolecko: HID pripojeno");
            announced = true;
        };
        std::array<std::uint8_t, kWheelReportSize> buffer{};
        while (!shared->quit.load()) {
            // A read that times out with no data still counts as working: it announces the
            // connection, and the empty span is then ignored by handle_wheel_report.
            const int read = device->read_timeout(buffer, kWheelReadTimeoutMs);
            if (read < 0) {
                const auto text = device->error_text();
                const auto line = fmt::format("kolecko: HID chyba hidapi error: {}, znovu za 5 s",
                                              text ? *text : "(could not get error message)");
                // A failure line that repeats the last one is not written, and then the connection
                // is not announced either.
                if (!failure_log.repeats(line)) {
                    announce();
                    failure_log.write(line);
                }
                break;
            }
            announce();
            failure_log.worked();
            // The byte count is clamped to the buffer, so the span never reaches past it.
            const auto length = std::min(static_cast<std::size_t>(read), buffer.size());
            handle_wheel_report(std::span<const std::uint8_t>(buffer.data(), length), mode);
        }
        // The pause follows both a read failure and quit, and at quit it delays the thread's
        // return.
        shared->clock->sleep_for(kWheelRetry);
        // The device is closed after the pause, here.
    }
}

}  // namespace tavrin::inputs
