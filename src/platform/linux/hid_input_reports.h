// What a keyboard's and a mouse's input reports say, read through their report descriptor: the keys
// held (Keyboard/Keypad page 0x07, in bitmap and array items, modifiers included) and whether the
// first button is down. Plain C++: no system headers.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/input_events.h"
#include "platform/linux/hid_descriptor.h"

namespace tavrin::platform::linux_hid {

// Keyboard/Keypad usages 0x00..0xFF, one bit each.
using KeySet = std::bitset<256>;

// The reports of one hidraw node. A key is pressed when a report holds it and the previous report
// with the same id did not: a device sends no repeats, so a key held down is one press. A report in
// the keyboard's error state (usage 0x01 to 0x03 in a key array: more keys held than it can tell
// apart) says nothing of the keys and is passed over.
class InputReports {
public:
    // None when no input report of the descriptor's keyboard or mouse collections carries a key or
    // button 1.
    static std::optional<InputReports> from(const ReportDescriptor& descriptor);

    bool has_keys() const;
    bool has_button() const;

    struct Presses {
        KeySet keys;          // went down with this report
        bool button = false;  // button 1 went down
    };
    // One report as the node gives it: the id byte first when the descriptor numbers its reports.
    // A short report reads as if padded with zeros; a report of another id, or of none known, is
    // ignored.
    Presses read(std::span<const std::uint8_t> report);
    // Forgets what is held.
    void clear();

private:
    // A bit of a bitmap item that tells one key or the button.
    struct Flag {
        std::uint32_t bit = 0;   // from the start of the report's data
        std::uint32_t size = 0;  // bits of the element
        std::uint16_t key = 0;   // keyboard usage; 0 for the button
    };
    // An array item whose elements name keys or the button.
    struct Array {
        HidField field;
        std::vector<std::uint64_t> firsts;  // index of each usage range's first usage
        bool keys = false;                  // a keyboard's; else a mouse's
    };
    struct Report {
        std::uint8_t id = 0;
        std::vector<Flag> flags;
        std::vector<Array> arrays;
        bool keys = false;    // it can tell keys
        bool button = false;  // it can tell button 1
        KeySet held;
        bool button_down = false;
    };

    bool numbered_ = false;
    std::vector<Report> reports_;
};

// The key at a keyboard usage as the desktop's hooks report it: the virtual-key code of its US
// position and its X keycode (evdev code + 8, 0 when it has none). vk is 0 for a usage that names no
// key.
KeyDown key_for_usage(std::uint16_t usage);

}  // namespace tavrin::platform::linux_hid
