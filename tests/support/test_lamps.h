// A lamp system for tests: devices that record what they are sent and fail on demand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/lamp_array.h"

namespace tavrin::testing {

struct TestLamp {
    platform::LampPosition position;  // metres
    std::vector<std::uint8_t> keys;   // virtual-key codes bound to the lamp
};

// One row of tools/reference_keyboard.tsv.
struct ReferenceKey {
    std::int32_t index;
    std::string name;
    std::uint8_t vk;
    std::uint8_t usage;  // HID Keyboard/Keypad usage, 0 = none
    std::uint32_t x_um, y_um;
};
// The reference 96 % keyboard (99 lamps), read once from tools/reference_keyboard.tsv.
const std::vector<ReferenceKey>& reference_keys();
// Lamp index of the reference key with that name ("Esc", "A", "CapsLock", "NumLock", "Space", ...).
std::int32_t reference_index(const std::string& name);

class TestLampArray final : public platform::LampArray {
public:
    enum class Call { Kind, Count, Position, Key, SetColors, SetColor, Brightness, Connected, Available };

    TestLampArray(platform::LampArrayKind kind, std::vector<TestLamp> lamps);
    static std::shared_ptr<TestLampArray> reference_keyboard();
    static std::shared_ptr<TestLampArray> mouse(int lamp_count = 2);

    // Control side.
    void fail(Call call, bool failing = true);
    void fail_position(std::int32_t index, bool failing = true);  // that one lamp's position
    void set_connected(bool connected);
    void set_available(bool available);
    // What every lamp shows now (black before anything was sent).
    std::vector<platform::LampColor> colors() const;
    platform::LampColor color(std::int32_t index) const;
    double brightness() const;  // last level set; 1.0 before any
    int color_calls() const;    // successful set_colors_for_indices + set_color calls
    int brightness_calls() const;
    int releases() const;
    // Released, and given no colour since.
    bool released() const;
    void reset_counts();

    // platform::LampArray
    std::optional<platform::LampArrayKind> kind() override;
    std::optional<std::int32_t> lamp_count() override;
    std::optional<platform::LampPosition> lamp_position(std::int32_t index) override;
    std::optional<std::vector<std::int32_t>> indices_for_key(std::uint8_t virtual_key) override;
    bool set_colors_for_indices(std::span<const platform::LampColor> colors,
                                std::span<const std::int32_t> indices) override;
    bool set_color(platform::LampColor color) override;
    bool set_brightness_level(double level) override;
    std::optional<bool> is_connected() override;
    std::optional<bool> is_available() override;
    void release() override;

private:
    bool failing(Call call) const;
    mutable std::mutex mutex_;
    platform::LampArrayKind kind_;
    std::vector<TestLamp> lamps_;
    std::vector<platform::LampColor> shown_;
    std::set<Call> failing_;
    std::set<std::int32_t> failing_positions_;
    bool connected_ = true;
    bool available_ = true;
    double brightness_ = 1.0;
    int color_calls_ = 0;
    int brightness_calls_ = 0;
    int releases_ = 0;
    bool released_ = false;
};

class TestLampSystem final : public platform::LampArrayProvider {
public:
    void add(std::string id, std::string name, std::shared_ptr<TestLampArray> device);
    void remove(const std::string& id);
    void fail_search(bool failing = true);
    void fail_id(const std::string& id, bool failing = true);    // its id cannot be read
    void fail_name(const std::string& id, bool failing = true);  // its name cannot be read
    void fail_open(const std::string& id, bool failing = true);
    int searches() const;
    // What a hot-plug watch does: tells the watcher that a device may have come or gone. add() and
    // remove() alone say nothing, as with a provider that cannot tell.
    void announce_change();

    std::optional<std::vector<platform::LampArrayEntry>> find_all() override;
    std::shared_ptr<platform::LampArray> open(const std::string& id) override;
    void watch(std::function<void()> changed) override;

private:
    struct Device {
        std::string id, name;
        std::shared_ptr<TestLampArray> array;
        bool fail_id = false, fail_name = false, fail_open = false;
    };
    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    bool fail_search_ = false;
    int searches_ = 0;
    std::function<void()> changed_;
};

}  // namespace tavrin::testing
