#include "main/setup.h"

#include <optional>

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

}  // namespace
}  // namespace tavrin::app
