// The brightness wheel of one keyboard model, read over HID: a turn steps BRIGHTNESS by 5 within
// 5..100, a press switches the light off and back on to the brightness it had.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/shared.h"
#include "platform/hid.h"

namespace tavrin::inputs {

inline constexpr std::uint16_t kWheelVendorId = 0x0B05;
inline constexpr std::uint16_t kWheelProductId = 0x1ACE;
inline constexpr std::uint16_t kWheelUsagePage = 0xFFC0;  // the wheel's own interface
inline constexpr std::chrono::seconds kWheelRetry{5};
inline constexpr int kWheelReadTimeoutMs = 500;  // how soon a blocked read notices quit
inline constexpr std::size_t kWheelReportSize = 64;

// The device's mode as last reported; the wheel acts only in mode 2 once a mode has been reported.
// Kept for the thread's life, across reconnections.
struct WheelMode {
    bool seen = false;
    std::uint8_t mode = 0;
};

// Acts on one input report (report id first; only the bytes read): a mode report (04 91 .. .. MODE,
// at least 5 bytes) is remembered and logged; a wheel event (04 72 ACTION, at least 3 bytes) changes
// BRIGHTNESS (and a press engine::DARKENED_FROM); anything else is ignored.
void handle_wheel_report(std::span<const std::uint8_t> report, WheelMode& mode);

// The thread body: finds the device (vendor 0x0B05, product 0x1ACE, usage page 0xFFC0), reads its
// reports until a read fails, and searches again every 5 seconds while it is missing. Waits only
// through shared->clock. Returns once shared->quit is set.
void wheel_thread(std::shared_ptr<engine::Shared> shared, std::shared_ptr<platform::HidApi> hid);

}  // namespace tavrin::inputs
