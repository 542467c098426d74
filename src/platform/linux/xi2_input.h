// Desktop-wide key and button presses from XInput2 raw events on the root window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/input_events.h"

struct _XDisplay;

namespace tavrin::platform::linux_x11 {

// The virtual-key code that a keysym stands for on a Windows keyboard (letters, digits, OEM
// punctuation, function, editing, keypad, modifier and media keys); 0 for any other keysym.
std::uint32_t vk_for_keysym(unsigned long keysym);

// Raw events reach every client that selects them on the root window, whichever window has the focus
// and whoever grabs the keyboard, and they are copies: the focused client still gets its own event.
//
// A key's code is that of its keysym under the active group, with Num Lock applied and no other
// modifier (so Shift+1 is still the key "1"); a key whose keysym has no code takes the code of its US
// position, and a key without either is not reported. Raw events carry no auto-repeats, so a held key
// is repeated here the way the server repeats it for the focused window: the last key pressed that
// the keyboard's controls let repeat, after the repeat delay and then at the repeat interval, until it
// is released. Events injected through XTest are reported like any other.
//
// Failures (InputError::code is an errno value): no display: the message names the display, the code
// is the connection's errno (ECONNREFUSED when none); no XInput 2.0 or later: ENOTSUP.
// A connection that breaks later stops reporting quietly; fd() then returns -1.
class Xi2InputEvents final : public InputEvents {
public:
    // display_name empty: $DISPLAY. Connects only when the first listener is installed.
    explicit Xi2InputEvents(std::string display_name = {});
    ~Xi2InputEvents() override;
    Xi2InputEvents(const Xi2InputEvents&) = delete;
    Xi2InputEvents& operator=(const Xi2InputEvents&) = delete;

    std::optional<InputError> listen_keys(std::function<void(const KeyDown&)> handler) override;
    std::optional<InputError> listen_buttons(std::function<void(const ButtonDown&)> handler) override;
    int fd() const override;
    void dispatch() override;

private:
    std::optional<InputError> connect();
    void select();
    std::uint32_t key_code(std::uint32_t keycode);
    void read_repeat_controls();
    void start_repeat(std::uint32_t keycode);
    void stop_repeat();
    void fire_repeats();
    static void on_connection_lost(_XDisplay* display, void* self);

    std::string display_name_;
    _XDisplay* display_ = nullptr;
    bool broken_ = false;
    int xi_opcode_ = 0;
    int xkb_event_base_ = -1;
    unsigned int num_lock_mask_ = 0;
    unsigned int group_ = 0;  // XKB state as of the last event read
    unsigned int mods_ = 0;
    // Auto-repeat as the keyboard's controls set it; repeat_timer_ fires for repeat_key_ (0 = none).
    int repeat_timer_ = -1;
    int watch_ = -1;  // epoll set of the connection and repeat_timer_; fd() when it exists
    bool repeat_enabled_ = false;
    unsigned int repeat_delay_ms_ = 0;
    unsigned int repeat_interval_ms_ = 0;
    unsigned char per_key_repeat_[32] = {};
    std::uint32_t repeat_key_ = 0;
    std::function<void(const KeyDown&)> on_key_;
    std::function<void(const ButtonDown&)> on_button_;
};

}  // namespace tavrin::platform::linux_x11
