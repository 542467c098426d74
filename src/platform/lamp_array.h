// Lighting devices: discovery and lamp-by-lamp control.
//
// Contract: every call may fail and says so in its result (nullopt / false); callers fall back and go
// on, a failure never throws. Lamp arrays are shared (std::shared_ptr) and stay valid after the device
// goes away (their calls then fail). Calls block only briefly (bounded I/O). The render thread and the
// event-loop thread may both run discoveries; one LampArray object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::platform {

enum class LampArrayKind : std::uint32_t {
    Undefined = 0,
    Keyboard = 1,
    Mouse = 2,
    GameController = 3,
    Peripheral = 4,
    Scene = 5,
    Notification = 6,
    Chassis = 7,
    Wearable = 8,
    Furniture = 9,
    Art = 10,
};

// A colour as the devices take it: alpha, red, green, blue bytes.
struct LampColor {
    std::uint8_t a = 255;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const LampColor&, const LampColor&) = default;
};

// A lamp's position in metres from the device's origin (x to the right, y as the device reports).
struct LampPosition {
    float x = 0;
    float y = 0;
    float z = 0;
};

class LampArray {
public:
    virtual ~LampArray() = default;
    // Kinds outside the enum come back as their raw value.
    virtual std::optional<LampArrayKind> kind() = 0;
    virtual std::optional<std::int32_t> lamp_count() = 0;
    virtual std::optional<LampPosition> lamp_position(std::int32_t index) = 0;
    // Lamps bound to a Windows virtual-key code (may be empty); nullopt on failure.
    virtual std::optional<std::vector<std::int32_t>> indices_for_key(std::uint8_t virtual_key) = 0;
    // colors[i] goes to lamp indices[i]; both spans have the same length.
    virtual bool set_colors_for_indices(std::span<const LampColor> colors, std::span<const std::int32_t> indices) = 0;
    virtual bool set_color(LampColor color) = 0;
    // 0.0 .. 1.0, applied by the device (or the layer) to every colour sent.
    virtual bool set_brightness_level(double level) = 0;
    virtual std::optional<bool> is_connected() = 0;
    // True while this program may drive the device.
    virtual std::optional<bool> is_available() = 0;
    // The program no longer drives the device: it goes back to its own lighting until colours are
    // set again, which take it once more. Returns at once, whatever the device does.
    virtual void release() {}
};

// One device of a search; id and name can each fail to read.
struct LampArrayEntry {
    std::optional<std::string> id;
    std::optional<std::string> name;
};

class LampArrayProvider {
public:
    virtual ~LampArrayProvider() = default;
    // Every lighting device now attached, in the platform's order; nullopt when the search failed.
    virtual std::optional<std::vector<LampArrayEntry>> find_all() = 0;
    // Opens the device with that id; nullptr on failure.
    virtual std::shared_ptr<LampArray> open(const std::string& id) = 0;
    // From now on, calls `changed` (on any thread, quickly) whenever a lighting device may have been
    // attached or removed, so a search can run at once. A provider that cannot tell never calls it.
    virtual void watch(std::function<void()> changed) { (void)changed; }
};

}  // namespace tavrin::platform
