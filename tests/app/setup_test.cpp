#include "main/setup.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "app/temp_appdata.h"

namespace tavrin::app {
namespace {

struct ScriptedHooks final : InputHooks {
    bool layout = true;
    std::optional<SystemError> keyboard, mouse;
    std::vector<std::string> calls;
    bool load_us_layout() override { calls.push_back("layout"); return layout; }
    std::optional<SystemError> install_keyboard_hook() override { calls.push_back("keyboard"); return keyboard; }
    std::optional<SystemError> install_mouse_hook() override { calls.push_back("mouse"); return mouse; }
};

TEST(InputHooks, FailuresAreLoggedWithTheSystemTextAndSetupGoesOn) {
    struct Case {
        const char* name;
        std::optional<SystemError> keyboard, mouse;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"both installed", std::nullopt, std::nullopt, {}},
        {"keyboard fails", SystemError{1, "Operation not permitted"}, std::nullopt,
         {"hook selhal: Operation not permitted (errno 1)"}},
        {"mouse fails without text", std::nullopt, SystemError{5, ""}, {"mouse hook selhal: errno 5"}},
        {"both fail", system_error(ENOSYS), system_error(ENOSYS),
         {"hook selhal: Function not implemented (errno 38)", "mouse hook selhal: Function not implemented (errno 38)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempAppData appdata;
        ScriptedHooks hooks;
        hooks.layout = false;  // a missing layout is not logged and stops nothing
        hooks.keyboard = c.keyboard;
        hooks.mouse = c.mouse;
        install_input_hooks(hooks);
        EXPECT_EQ(hooks.calls, (std::vector<std::string>{"layout", "keyboard", "mouse"}));
        EXPECT_EQ(appdata.log_messages(), c.log);
    }
}

TEST(InputHooks, WithoutADesktopLayerBothHooksFail) {
    testing::TempAppData appdata;
    NoInputHooks hooks;
    install_input_hooks(hooks);
    EXPECT_EQ(appdata.log_messages(),
              (std::vector<std::string>{"hook selhal: Function not implemented (errno 38)",
                                        "mouse hook selhal: Function not implemented (errno 38)"}));
}

}  // namespace
}  // namespace tavrin::app
