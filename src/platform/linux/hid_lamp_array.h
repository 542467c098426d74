// Lamp arrays over HID LampArray devices (Lighting and Illumination page 0x59). On Linux no service
// drives them, so this layer speaks the reports itself: it reads every lamp's attributes when a device
// is opened, takes the device out of autonomous mode when it first sends colours, scales colours to the
// lamps' level counts and the brightness level, and paces whole frames by the device's minimum update
// interval.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/lamp_array.h"
#include "platform/linux/hid_seam.h"
#include "platform/linux/lamp_reports.h"

namespace tavrin::platform::linux_hid {

// Keyboard usages (page 0x07) of the key(s) with that Windows virtual-key code at US positions; 0 = none.
// Enter gives both Enter keys, Shift, Ctrl and Alt both sides.
std::array<std::uint16_t, 2> usages_for_virtual_key(std::uint8_t virtual_key);

// A frame that would have to wait longer than this for the device's minimum update interval is not sent
// (the call fails), so a device asking for slow updates never stalls the render loop.
constexpr Duration MAX_PACING_WAIT = std::chrono::milliseconds(25);
// Lamp counts above this are taken for garbage.
constexpr std::uint32_t MAX_LAMPS = 65536;

class HidLampArray final : public LampArray {
public:
    // Reads the device's and every lamp's attributes; nullptr when the device does not answer as the
    // layout says.
    static std::shared_ptr<HidLampArray> open(std::unique_ptr<HidHandle> handle, const LampArrayLayout& layout,
                                              std::shared_ptr<Clock> clock);
    // A device that refuses this user: connected while its node exists, never available, no attributes.
    // Its kind, when given, is a guess from the node's other collections, so that it can be shown as a
    // device out of this program's control rather than not found.
    static std::shared_ptr<HidLampArray> denied(std::shared_ptr<HidSystem> system, std::string path,
                                                std::optional<LampArrayKind> kind);

    std::optional<LampArrayKind> kind() override;
    std::optional<std::int32_t> lamp_count() override;
    std::optional<LampPosition> lamp_position(std::int32_t index) override;
    std::optional<std::vector<std::int32_t>> indices_for_key(std::uint8_t virtual_key) override;
    // Invalid indices fail the whole call; a repeated index takes its last colour; lamps that are not
    // programmable are left alone.
    bool set_colors_for_indices(std::span<const LampColor> colors, std::span<const std::int32_t> indices) override;
    bool set_color(LampColor color) override;
    // Scales red, green and blue of everything sent from now on; what the lamps show is sent again.
    bool set_brightness_level(double level) override;
    std::optional<bool> is_connected() override;
    std::optional<bool> is_available() override;

    // Hands control back to the device's own lighting (autonomous mode) when this layer had taken it.
    bool release();
    // False for a device that refused this user.
    bool opened() const;
    // What was read when opening (empty for a refused device).
    ArrayAttributes attributes() const;
    std::vector<LampAttributes> lamps() const;

private:
    HidLampArray() = default;
    bool send(const ReportPos& report, std::span<const std::uint8_t> bytes);
    bool take_control();
    bool pace();
    bool send_frame();  // updates_ as one frame
    LampUpdate scaled(const LampAttributes& lamp, LampColor color) const;
    bool resend_shown();

    mutable std::mutex mutex_;
    std::unique_ptr<HidHandle> handle_;
    std::shared_ptr<HidSystem> system_;  // refused devices only
    std::string path_;                   // refused devices only
    std::optional<LampArrayKind> guessed_kind_;  // refused devices only
    std::shared_ptr<Clock> clock_;
    LampArrayLayout layout_;
    ArrayAttributes attributes_;
    std::vector<LampAttributes> lamps_;
    std::vector<LampColor> shown_;  // last colour asked of each lamp, before brightness
    double level_ = 1.0;
    bool controlling_ = false;
    bool sent_ = false;
    bool accepted_ = true;
    Instant last_frame_{};
    // Level counts shared by every programmable lamp, when they all agree (lets one range update colour all).
    std::optional<std::array<std::uint32_t, 4>> uniform_levels_;
    // Reused per frame.
    std::vector<std::int32_t> last_use_;
    std::vector<LampUpdate> updates_;
    std::vector<std::vector<std::uint8_t>> reports_;
};

// Every LampArray collection of every hidraw node. Entry ids are "<node path>#<collection number>"
// (numbered from 0 in descriptor order); names are the HID product string, else the manufacturer.
// Open lamp arrays are kept and handed out again while their device answers, so an array survives
// rediscovery; release_all() hands every device back to its own lighting and should be called when the
// program ends normally.
class HidLampArrayProvider final : public LampArrayProvider {
public:
    HidLampArrayProvider(std::shared_ptr<HidSystem> system, std::shared_ptr<Clock> clock);

    std::optional<std::vector<LampArrayEntry>> find_all() override;
    std::shared_ptr<LampArray> open(const std::string& id) override;
    void release_all();

private:
    struct Kept {
        std::vector<std::uint8_t> descriptor;
        std::shared_ptr<HidLampArray> array;
    };
    std::shared_ptr<HidSystem> system_;
    std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
    std::map<std::string, std::vector<std::uint8_t>> descriptors_;  // path → descriptor, from the last search
    std::map<std::string, Kept> arrays_;                            // id → open array
};

// The provider over the real hidraw nodes and the steady clock.
std::shared_ptr<HidLampArrayProvider> hidraw_lamp_array_provider();

}  // namespace tavrin::platform::linux_hid
