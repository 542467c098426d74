#include "main/commands.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/document.h"
#include "settings/settings_file.h"

namespace tavrin::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::uint64_t kMinBrightness = engine::kLowestBrightness;
constexpr std::uint64_t kMaxBrightness = 100;

// Texts that the system takes from elsewhere (process names) may hold invalid UTF-8.
std::string dump(const ordered_json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

InvokeResult answer(std::string json_text) { return {true, std::move(json_text), {}}; }
InvokeResult answer_null() { return answer("null"); }
InvokeResult reject(std::string message) { return {false, {}, std::move(message)}; }

// Reads one argument of a command out of the argument object, or says why it cannot.
class Args {
public:
    Args(std::string_view command, const json& object) : command_(command), object_(object) {}

    // The value under key, or nullptr when the key is missing.
    const json* find(std::string_view key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    std::string missing(std::string_view key) const {
        return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command_,
                           command_, key);
    }
    std::string wrong_type(std::string_view key, std::string_view expected) const {
        return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command_, expected);
    }

    // A whole non-negative JSON integer as written: 50, not 50.0, -5, "50" or true.
    static std::optional<std::uint64_t> as_unsigned(const json& value) {
        if (value.is_number_unsigned()) return value.get<std::uint64_t>();
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
        return std::nullopt;
    }

    std::optional<std::uint64_t> required_unsigned(std::string_view key, std::string& error) const {
        const json* value = find(key);
        if (!value) {
            error = missing(key);
            return std::nullopt;
        }
        auto number = as_unsigned(*value);
        if (!number) error = wrong_type(key, "an unsigned integer");
        return number;
    }

    // Missing and null both mean none; error is set when the value is of another kind.
    std::optional<std::uint64_t> optional_unsigned(std::string_view key, std::string& error) const {
        const json* value = find(key);
        if (!value || value->is_null()) return std::nullopt;
        auto number = as_unsigned(*value);
        if (!number) error = wrong_type(key, "an unsigned integer or null");
        return number;
    }

private:
    std::string_view command_;
    const json& object_;
};

InvokeResult get_settings(engine::Shared& shared) {
    settings::Settings copy;
    {
        std::lock_guard lock(shared.settings_mutex);
        copy = shared.settings;
    }
    auto text = settings::respond_settings(settings::Result<settings::Settings>::ok(std::move(copy)));
    if (!text) return reject(fmt::format("command `get_settings` failed: {}", text.error));
    return answer(std::move(*text.value));
}

InvokeResult save_settings(engine::Shared& shared, settings::Settings received) {
    std::lock_guard lock(shared.settings_mutex);
    shared.settings = std::move(received);
    // The page never sets the brightness; while the wheel has the lamps dark the file keeps the
    // value they were darkened from.
    shared.settings.brightness = engine::brightness_to_keep();
    settings::normalize_settings(shared.settings);
    // The new settings take effect also when they could not be kept: the page says they were not saved,
    // and the render thread writes them once the file can take them.
    auto failure = shared.write_settings();
    shared.change_counter.fetch_add(1);
    if (failure) return reject(fmt::format("command `save_settings` failed: {}", *failure));
    return answer_null();
}

InvokeResult get_status(engine::Shared& shared) {
    ordered_json status;
    std::optional<std::pair<std::size_t, std::uint64_t>> hold;
    std::optional<std::pair<std::string, std::uint64_t>> countdown;
    {
        std::lock_guard status_lock(shared.status_text_mutex);
        std::lock_guard profile_lock(shared.profile_name_mutex);
        std::lock_guard reason_lock(shared.reason_mutex);
        std::lock_guard foreground_lock(shared.foreground_exe_mutex);
        status["status"] = shared.status_text;
        status["profile"] = shared.profile_name;
        status["reason"] = shared.reason;
        status["brightness"] = engine::BRIGHTNESS.load();
        status["foreground"] = shared.foreground_exe;
        hold = engine::check_profile_hold(shared);
        countdown = engine::preview_countdown(shared);
    }
    const bool manual = hold && hold->second > engine::kManualHoldThresholdSeconds;
    status["preview_profile"] = manual ? ordered_json(static_cast<std::uint64_t>(hold->first)) : ordered_json();
    status["preview_left"] = hold ? hold->second : 0;
    status["preview_kind"] = countdown ? countdown->first : std::string();
    status["preview_secs"] = countdown ? countdown->second : 0;
    // A change the file could not take is written later by the render thread: the page learns it here.
    status["unsaved"] = shared.settings_unsaved.load();
    return answer(dump(status));
}

// From the render thread's last discovery: a request searches no device, so polling it costs nothing
// and leaves the logged device list to the render thread.
InvokeResult get_layout(engine::Shared& shared) {
    std::vector<engine::KeyLamp> keyboard;
    {
        std::lock_guard lock(shared.keyboard_lamps_mutex);
        keyboard = shared.keyboard_lamps;
    }
    // Written by hand: keys in the order i, x, y, vk and floats in the document's shortest form.
    std::string lamps = "[";
    for (const auto& lamp : keyboard) {
        if (lamps.size() > 1) lamps += ',';
        lamps += fmt::format("{{\"i\":{},\"x\":{},\"y\":{},\"vk\":{}}}", lamp.index,
                             settings::format_float(static_cast<double>(lamp.position.x) * 100.0),
                             settings::format_float(static_cast<double>(lamp.position.y) * 100.0),
                             lamp.vk ? std::to_string(*lamp.vk) : "null");
    }
    return answer(lamps + "]");
}

}  // namespace

std::string NullAppServices::list_apps() { return "[]"; }
std::string NullAppServices::exe_icon(const std::string&) { return "null"; }

InvokeResult handle_invoke(CommandContext& context, std::string_view name, std::string_view args_json) {
    static constexpr std::array<std::string_view, 11> kCommands{
        "get_settings", "save_settings", "get_status",   "set_brightness", "preview_idle", "preview_profile",
        "preview_base", "stop_preview",  "exe_icon",     "list_apps",      "get_layout"};
    if (std::find(kCommands.begin(), kCommands.end(), name) == kCommands.end()) {
        return reject(fmt::format("command {} not found", name));
    }
    // A key written twice keeps its last value, as in any parsed JSON object.
    std::optional<json> parsed = settings::parse_json(args_json);
    if (!parsed || !parsed->is_object()) {
        return reject(fmt::format("invalid args for command `{}`: expected a JSON object", name));
    }
    json object = std::move(*parsed);
    const Args args(name, object);
    engine::Shared& shared = *context.shared;
    std::string error;

    if (name == "get_settings") return get_settings(shared);
    if (name == "save_settings") {
        auto value = object.find("settings");
        if (value == object.end()) return reject(args.missing("settings"));
        // The document may be megabytes (icons): its texts move on instead of being copied.
        auto received = settings::settings_from_value(std::move(*value));
        if (!received) {
            return reject(fmt::format("invalid args `settings` for command `save_settings`: {}", received.error));
        }
        return save_settings(shared, std::move(*received.value));
    }
    if (name == "get_status") return get_status(shared);
    if (name == "set_brightness") {
        auto b = args.required_unsigned("b", error);
        if (!b) return reject(error);
        engine::BRIGHTNESS = std::clamp(*b, kMinBrightness, kMaxBrightness);
        return answer_null();
    }
    if (name == "preview_idle" || name == "preview_profile") {
        auto index = args.optional_unsigned("index", error);
        if (!error.empty()) return reject(error);
        if (name == "preview_idle") {
            engine::start_idle_preview(shared, index);
        } else {
            engine::set_profile_hold(shared, index);
        }
        return answer_null();
    }
    if (name == "preview_base") {
        auto index = args.required_unsigned("index", error);
        if (!index) return reject(error);
        engine::preview_base(shared, *index);
        return answer_null();
    }
    if (name == "stop_preview") {
        engine::stop_preview(shared);
        return answer_null();
    }
    if (name == "exe_icon") {
        const json* exe = args.find("exe");
        if (!exe) return reject(args.missing("exe"));
        if (!exe->is_string()) return reject(args.wrong_type("exe", "a string"));
        return answer(context.apps ? context.apps->exe_icon(exe->get<std::string>()) : "null");
    }
    if (name == "list_apps") return answer(context.apps ? context.apps->list_apps() : "[]");
    return get_layout(shared);
}

}  // namespace tavrin::app
