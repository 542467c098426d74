#include "main/setup.h"

#include <atomic>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_appdata.h"
#include "inputs/input_state.h"

namespace tavrin::app {
namespace {

// Input events whose listeners succeed or fail as told; the installed handlers can be called by hand.
struct ScriptedEvents final : platform::InputEvents {
    std::optional<platform::InputError> keys_error, buttons_error;
    std::function<void(const platform::KeyDown&)> keys;
    std::function<void(const platform::ButtonDown&)> buttons;
    std::optional<platform::InputError> listen_keys(std::function<void(const platform::KeyDown&)> handler) override {
        if (!keys_error) keys = std::move(handler);
        return keys_error;
    }
    std::optional<platform::InputError> listen_buttons(std::function<void(const platform::ButtonDown&)> handler) override {
        if (!buttons_error) buttons = std::move(handler);
        return buttons_error;
    }
    int fd() const override { return -1; }
    void dispatch() override {}
};

TEST(InputHooks, FailuresAreLoggedWithTheSystemTextAndSetupGoesOn) {
    struct Case {
        const char* name;
        std::optional<platform::InputError> keys, buttons;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"both installed", std::nullopt, std::nullopt, {}},
        {"keyboard fails", platform::InputError{95, "Operation not supported"}, std::nullopt,
         {"hook selhal: Operation not supported (errno 95)"}},
        {"mouse fails without text", std::nullopt, platform::InputError{5, ""}, {"mouse hook selhal: errno 5"}},
        {"both fail", platform::InputError{111, "cannot open display :9"}, platform::InputError{111, "cannot open display :9"},
         {"hook selhal: cannot open display :9 (errno 111)", "mouse hook selhal: cannot open display :9 (errno 111)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempAppData appdata;
        ScriptedEvents events;
        events.keys_error = c.keys;
        events.buttons_error = c.buttons;
        install_input_hooks(events);
        EXPECT_EQ(appdata.log_messages(), c.log);
        EXPECT_EQ(static_cast<bool>(events.keys), !c.keys);
        EXPECT_EQ(static_cast<bool>(events.buttons), !c.buttons);
        EXPECT_NE(inputs::US_LAYOUT.load(), nullptr);
    }
}

// The lighting devices' input: reads keys or buttons as the test says; its handlers are called by hand.
struct ScriptedDevices final : platform::DeviceInput {
    std::atomic<bool> keys_read{false}, buttons_read{false};
    std::function<void(const platform::KeyDown&)> keys;
    std::function<void(const platform::ButtonDown&)> buttons;
    std::function<void()> refused;
    void listen(std::function<void(const platform::KeyDown&)> k, std::function<void(const platform::ButtonDown&)> b,
                std::function<void()> r) override {
        keys = std::move(k);
        buttons = std::move(b);
        refused = std::move(r);
    }
    bool reads_keys() const override { return keys_read; }
    bool reads_buttons() const override { return buttons_read; }
};

TEST(InputHooks, WhileALightingDeviceIsReadItsPressesComeOnlyFromIt) {
    testing::TempAppData appdata;
    ScriptedEvents events;
    ScriptedDevices devices;
    inputs::take_keys();
    inputs::take_clicks();
    install_input_hooks(events, &devices);
    ASSERT_TRUE(events.keys && events.buttons && devices.keys && devices.buttons && devices.refused);
    using Codes = std::vector<std::uint32_t>;

    // No lighting device read yet: the desktop's presses count.
    events.keys({'A', 38});
    events.buttons({1});
    EXPECT_EQ(inputs::take_keys(), Codes{'A'});
    EXPECT_EQ(inputs::take_clicks(), 1u);

    // A keyboard read: its keys, as the hooks take them (the US position of a layout-dependent key),
    // and not the desktop's, which would be the same presses again; clicks still from the desktop.
    devices.keys_read = true;
    events.keys({'B', 56});
    devices.keys({'Q', 38});
    devices.keys({0x26, 111});
    events.buttons({1});
    EXPECT_EQ(inputs::take_keys(), (Codes{'A', 0x26}));
    EXPECT_EQ(inputs::take_clicks(), 1u);

    devices.buttons_read = true;
    events.buttons({1});
    devices.buttons({1});
    devices.buttons({3});
    EXPECT_EQ(inputs::take_clicks(), 1u);

    // The keyboard gone: the desktop's keys count again.
    devices.keys_read = false;
    events.keys({'C', 54});
    EXPECT_EQ(inputs::take_keys(), Codes{'C'});

    // A device that cannot be read is said once, however often it is met.
    EXPECT_TRUE(appdata.log_messages().empty());
    devices.refused();
    devices.refused();
    EXPECT_EQ(appdata.log_messages(), std::vector<std::string>{std::string(kDeviceInputRefusedLine)});
}

}  // namespace
}  // namespace tavrin::app
