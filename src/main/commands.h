// The command router of the settings window: name + JSON arguments in, JSON answer or error out.
// Runs on the event-loop thread, one call at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/shared.h"
#include "platform/apps.h"

namespace tavrin::app {

using AppServices = platform::AppServices;

// Until the desktop can answer: no applications and no icons.
class NullAppServices final : public AppServices {
public:
    std::string list_apps() override;
    std::string exe_icon(const std::string& exe) override;
};

struct CommandContext {
    std::shared_ptr<engine::Shared> shared;
    std::shared_ptr<AppServices> apps;
};

struct InvokeResult {
    bool ok = false;
    std::string json;   // the answer when ok
    std::string error;  // the rejection message otherwise
};

// args_json is the JSON text of the arguments object as the page sent it.
InvokeResult handle_invoke(CommandContext& context, std::string_view name, std::string_view args_json);

}  // namespace tavrin::app
