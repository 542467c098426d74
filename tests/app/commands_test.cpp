/*
 * Tests the page's command handler, handle_invoke, against a shared engine state that holds three
 * profiles, a fake clock and a temporary data folder. Each test calls commands by name with JSON
 * argument text. It then checks the answer's ok flag, error or JSON together with the shared
 * state, the global brightness, the settings file and the log. Some tests run render loop passes
 * on the fake clock, to show how saves, the wheel and device discovery meet the commands. The
 * fixture's teardown also checks that the test broke no lock order.
 */
#include "main/commands.h"

#include <algorithm>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inputs/wheel.h"
#include "music/music_state.h"
#include "render/render_loop.h"
#include "settings/document.h"
#include "settings/settings_file.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"
#include "support/test_lamps.h"
#include "support/temp_appdata.h"

namespace tavrin::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Profile 0 is the default base, 1 "Hra" claims hra.exe, and 2 "Druha" claims nothing. Both added
// profiles keep the "game" kind, so indices 1 and 2 are what the preview tests hold.
settings::Settings three_profiles() {
    settings::Settings s = settings::default_settings();
    s.profiles.push_back(settings::default_profile());
    s.profiles.back().name = "Hra";
    s.profiles.back().exes = {"hra.exe"};
    s.profiles.push_back(settings::default_profile());
    s.profiles.back().name = "Druha";
    settings::normalize_settings(s);
    return s;
}

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Status answers and written files below report this 80 unless a test sets another value.
        engine::BRIGHTNESS = 80;
        // The count so far, so that TearDown blames only violations this test adds.
        violations_ = engine::lock_order_violations();
    }
    void TearDown() override { EXPECT_EQ(engine::lock_order_violations(), violations_) << "the lock order was broken"; }

    InvokeResult invoke(std::string_view name, std::string_view args = "{}") {
        return handle_invoke(context, name, args);
    }

    // Everything a command may change, to show that a refused call changed nothing.
    struct Snapshot {
        std::uint64_t brightness, counter, idle_until, base_until;
        // The held profile index and its seconds left, as check_profile_hold reports them.
        std::optional<std::pair<std::size_t, std::uint64_t>> hold;
        settings::Settings settings;
        bool file_exists;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() {
        // Taken under the settings mutex so the copy of settings is whole. file_exists catches a
        // refused save that still wrote the file.
        std::lock_guard lock(shared->settings_mutex);
        return {engine::BRIGHTNESS.load(), shared->change_counter.load(), shared->idle_preview_until_ms.load(),
                shared->base_preview_until_ms.load(), engine::check_profile_hold(*shared), shared->settings,
                std::filesystem::exists(appdata.settings_file())};
    }

    std::uint64_t violations_ = 0;
    testing::TempAppData appdata;
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    // Declared before context, which takes it; members are initialised in declaration order.
    std::shared_ptr<engine::Shared> shared = std::make_shared<engine::Shared>(clock, three_profiles());
    std::shared_ptr<testing::TestLampSystem> lamps = std::make_shared<testing::TestLampSystem>();
    // With NullAppServices, list_apps answers "[]" and exe_icon answers "null", as
    // ApplicationCommandsGoToTheAppServices shows.
    CommandContext context{shared, std::make_shared<NullAppServices>()};

    // A render thread's first pass over these devices: the page's layout comes from its discovery.
    void discover(std::shared_ptr<platform::LampArrayProvider> provider) {
        // A loop made for one pass. What it discovers is left in shared, where get_layout finds it
        // after the loop is gone.
        render::RenderLoop loop(shared, std::make_shared<music::MusicState>(),
                                render::RenderPlatform{std::move(provider), std::make_shared<testing::FakeDesktop>()});
        loop.pass();
    }
};

TEST_F(CommandsTest, RefusedCallsAnswerAnErrorAndChangeNothing) {
    // A hold on profile 2 is part of every snapshot, so a refused preview command that moved or
    // dropped it would show.
    engine::set_profile_hold(*shared, 2);
    struct Case {
        const char* name;
        const char* args;
        std::vector<const char*> message_mentions;
    };
    // message_mentions lists words the error must contain; an empty list only asks for some error.
    // A whole number written as 50.0 or 5e1 is refused like a fraction, and a key differing only
    // in case counts as missing.
    const Case cases[] = {
        // Unknown names: only the exact, case-sensitive name is a command.
        {"Get_status", "{}", {"Get_status"}},
        {"get_status ", "{}", {}},
        {"", "{}", {}},
        {"quit", "{}", {"quit"}},
        // The argument object itself.
        {"set_brightness", "", {"set_brightness"}},
        {"set_brightness", "[60]", {"set_brightness"}},
        {"set_brightness", "{\"b\":60", {"set_brightness"}},
        // Unsigned integers: whole and non-negative as written.
        {"set_brightness", "{}", {"set_brightness", "b"}},
        {"set_brightness", "{\"b\":-5}", {"set_brightness", "b"}},
        {"set_brightness", "{\"b\":50.5}", {"set_brightness", "b"}},
        {"set_brightness", "{\"b\":50.0}", {"set_brightness", "b"}},
        {"set_brightness", "{\"b\":5e1}", {"set_brightness", "b"}},
        {"set_brightness", "{\"b\":\"50\"}", {"set_brightness", "b"}},
        {"set_brightness", "{\"b\":true}", {"set_brightness", "b"}},
        {"set_brightness", "{\"b\":null}", {"set_brightness", "b"}},
        {"set_brightness", "{\"b\":18446744073709551616}", {"set_brightness", "b"}},
        {"set_brightness", "{\"B\":50}", {"set_brightness", "b"}},
        // Optional indices: missing or null mean none, anything else must be an unsigned integer.
        {"preview_idle", "{\"index\":1.5}", {"preview_idle", "index"}},
        {"preview_idle", "{\"index\":false}", {"preview_idle", "index"}},
        {"preview_profile", "{\"index\":\"2\"}", {"preview_profile", "index"}},
        {"preview_profile", "{\"index\":-1}", {"preview_profile", "index"}},
        // A required index: null is an error.
        {"preview_base", "{\"index\":null}", {"preview_base", "index"}},
        {"preview_base", "{}", {"preview_base", "index"}},
        {"preview_base", "{\"index\":[1]}", {"preview_base", "index"}},
        {"exe_icon", "{}", {"exe_icon", "exe"}},
        {"exe_icon", "{\"exe\":5}", {"exe_icon", "exe"}},
        {"exe_icon", "{\"exe\":null}", {"exe_icon", "exe"}},
        // The settings document: missing, or refused by its reader with the reader's message.
        {"save_settings", "{}", {"save_settings", "settings"}},
        {"save_settings", "{\"settings\":true}", {"struct Settings"}},
        {"save_settings", "{\"settings\":{\"profiles\":[5]}}", {"struct Profile"}},
        {"save_settings", "{\"settings\":{\"brightness\":50.0}}", {"save_settings"}},
        {"save_settings", "{\"settings\":{\"profiles\":[{\"active\":\"#12\"}]}}", {"spatna barva #12"}},
    };
    // One snapshot for all cases: every refused call must leave everything as it was before the
    // first.
    const Snapshot before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " " << c.args);
        auto result = invoke(c.name, c.args);
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.error.empty());
        for (const char* word : c.message_mentions) EXPECT_THAT(result.error, HasSubstr(word));
        EXPECT_TRUE(snapshot() == before);
    }
}

// "-0" is taken as zero and stored as 5, and the largest 64-bit value is taken and clamped to 100.
// One more than it is refused in the test above.
TEST_F(CommandsTest, SetBrightnessClampsToFiveToHundredWithoutRounding) {
    struct Case {
        const char* args;
        std::uint64_t stored;
    };
    const Case cases[] = {
        {"{\"b\":0}", 5},      {"{\"b\":250}", 100},         {"{\"b\":55}", 55},
        {"{\"b\":-0}", 5},     {"{\"b\":18446744073709551615}", 100},
        {"{\"b\":60,\"x\":[1,{}]}", 60},  // unknown keys are ignored
        {"{\"b\":10,\"b\":70}", 70},       // the last of a repeated key counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Reset before each case, so a stored value cannot be left over from the case before.
        engine::BRIGHTNESS = 42;
        auto result = invoke("set_brightness", c.args);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.json, "null");
        EXPECT_EQ(engine::BRIGHTNESS.load(), c.stored);
    }
    // Seven calls leave the counter at 1, while a single save takes it to 2 in the unwritable-save
    // test. set_brightness changes only the global brightness.
    EXPECT_EQ(shared->change_counter.load(), 1u);
}

TEST_F(CommandsTest, StatusRightAfterStartHoldsEmptyTextsAndZeros) {
    auto result = invoke("get_status");
    ASSERT_TRUE(result.ok);
    // Brightness 80 comes from SetUp; the texts stay empty until something sets shared's fields.
    EXPECT_EQ(result.json,
              "{\"status\":\"\",\"profile\":\"\",\"reason\":\"\",\"brightness\":80,\"foreground\":\"\","
              "\"preview_profile\":null,\"preview_left\":0,\"preview_kind\":\"\",\"preview_secs\":0,"
              "\"unsaved\":false}");
}

TEST_F(CommandsTest, StatusTellsAManualHoldFromAPreview) {
    shared->status_text = "Ovladam podsviceni";
    shared->profile_name = "Výchozí";
    shared->reason = "manual";
    shared->foreground_exe = "explorer.exe";

    // A profile preview holds for 43 200 s. After 1 ms the 43 199.999 s left still reads 43200, so
    // the status rounds seconds up. preview_kind stays empty because it names only idle and base
    // previews.
    ASSERT_TRUE(invoke("preview_profile", "{\"index\":2}").ok);
    clock->advance(1ms);
    EXPECT_EQ(invoke("get_status").json,
              "{\"status\":\"Ovladam podsviceni\",\"profile\":\"Výchozí\",\"reason\":\"manual\",\"brightness\":80,"
              "\"foreground\":\"explorer.exe\",\"preview_profile\":2,\"preview_left\":43200,\"preview_kind\":\"\","
              "\"preview_secs\":0,\"unsaved\":false}");

    ASSERT_TRUE(invoke("preview_profile", "{\"index\":null}").ok);
    // An idle preview holds profile 1 for 30 s yet reports preview_profile as null. After 4.5 s,
    // 25.5 s are left, which reads 26.
    ASSERT_TRUE(invoke("preview_idle", "{\"index\":1}").ok);
    clock->advance(4500ms);
    auto status = nlohmann::json::parse(invoke("get_status").json);
    EXPECT_TRUE(status["preview_profile"].is_null());
    EXPECT_EQ(status["preview_left"], 26);
    EXPECT_EQ(status["preview_kind"], "idle");
    EXPECT_EQ(status["preview_secs"], 26);

    // The expired preview is cleared on the way.
    clock->advance(30s);
    // Now 34.5 s have passed, beyond the 30 s.
    status = nlohmann::json::parse(invoke("get_status").json);
    EXPECT_EQ(status["preview_left"], 0);
    EXPECT_EQ(status["preview_kind"], "");
    EXPECT_FALSE(shared->profile_hold);
}

TEST_F(CommandsTest, StatusWritesForeignTextsThatAreNotUtf8WithoutFailing) {
    shared->foreground_exe = "hra\xff.exe";
    auto result = invoke("get_status");
    ASSERT_TRUE(result.ok);
    // The invalid byte comes out as the UTF-8 form of U+FFFD, and the rest of the text is kept.
    EXPECT_THAT(result.json, HasSubstr("\"foreground\":\"hra\xEF\xBF\xBD.exe\""));
}

TEST_F(CommandsTest, PreviewCommandsDriveTheHoldsAndTimers) {
    struct Case {
        const char* name;
        const char* args;
        std::optional<std::size_t> held;
        std::uint64_t hold_seconds;
        bool idle_runs, base_runs;
        std::uint64_t counter_step;
    };
    // Each case starts from no hold and no preview.
    const Case cases[] = {
        {"preview_idle", "{}", std::nullopt, 0, true, false, 0},
        {"preview_idle", "{\"index\":null}", std::nullopt, 0, true, false, 0},
        {"preview_idle", "{\"index\":1}", 1, 30, true, false, 1},
        {"preview_profile", "{\"index\":2}", 2, 43'200, false, false, 1},
        {"preview_profile", "{}", std::nullopt, 0, false, false, 1},
        {"preview_base", "{\"index\":0}", 0, 30, false, true, 1},
        {"preview_base", "{\"index\":9}", 9, 30, false, true, 1},  // not checked against the profiles
        {"stop_preview", "{}", std::nullopt, 0, false, false, 1},
    };
    // An idle preview without an index starts only its timer and counts no change. preview_profile
    // without an index clears the hold but still counts one. preview_base holds any index, even 9
    // with three profiles.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " " << c.args);
        engine::set_profile_hold(*shared, std::nullopt);
        shared->idle_preview_until_ms = 0;
        shared->base_preview_until_ms = 0;
        // A fresh now for each case, so the deadlines of one case differ from the last.
        clock->advance(1s);
        const auto counter = shared->change_counter.load();
        // Both preview timers end 30 s after the call. The 1 ms step below keeps the check before
        // that end.
        const auto deadline = shared->now_ms() + 30'000;

        auto result = invoke(c.name, c.args);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.json, "null");
        clock->advance(1ms);
        auto hold = engine::check_profile_hold(*shared);
        // Only the held index is compared here; the seconds are compared when a hold exists.
        EXPECT_EQ(hold ? std::optional(hold->first) : std::nullopt, c.held);
        if (hold) {
            EXPECT_EQ(hold->second, c.hold_seconds);
        }
        EXPECT_EQ(shared->idle_preview_until_ms.load(), c.idle_runs ? deadline : 0);
        EXPECT_EQ(shared->base_preview_until_ms.load(), c.base_runs ? deadline : 0);
        EXPECT_EQ(shared->change_counter.load(), counter + c.counter_step);
    }
}

TEST_F(CommandsTest, StopPreviewKeepsAManualHold) {
    ASSERT_TRUE(invoke("preview_profile", "{\"index\":1}").ok);
    // preview_base moves the hold to 2 and starts the base timer; stop_preview below zeroes only
    // that timer.
    ASSERT_TRUE(invoke("preview_base", "{\"index\":2}").ok);
    ASSERT_TRUE(invoke("stop_preview").ok);
    auto hold = engine::check_profile_hold(*shared);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->first, 2u);
    EXPECT_EQ(shared->base_preview_until_ms.load(), 0u);
}

TEST_F(CommandsTest, SaveSettingsTakesTheCurrentBrightnessRepairsWritesAndBumpsTheCounter) {
    struct Case {
        const char* what;
        std::uint64_t current;
        const char* document;
        std::uint64_t stored;
        std::size_t profiles;
    };
    // The stored brightness is the engine's, not the page's 30. At 0 it is DARKENED_FROM instead.
    // An empty profile list gets the default base and active_base 3 falls back to 0. The array
    // form is read as [brightness, profiles], with " B.EXE " stored as "b.exe".
    const Case cases[] = {
        {"page value ignored", 80, "{\"brightness\":30,\"profiles\":[{\"name\":\"A\",\"kind\":\"base\"}]}", 80, 1},
        {"wheel switched off: the value it darkened", 0, "{\"brightness\":30}", 65, 1},
        {"empty profile list repaired", 55, "{\"profiles\":[],\"active_base\":3}", 55, 1},
        {"array form", 100, "[7,[{\"name\":\"A\"},{\"name\":\"B\",\"exes\":[\" B.EXE \"]}]]", 100, 2},
    };
    engine::DARKENED_FROM = 65;  // as the wheel's press from 65 leaves it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine::BRIGHTNESS = c.current;
        const auto counter = shared->change_counter.load();
        auto result = invoke("save_settings", std::string("{\"settings\":") + c.document + "}");
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.json, "null");
        EXPECT_EQ(shared->change_counter.load(), counter + 1);
        // A save stores the brightness but never changes the engine's value.
        EXPECT_EQ(engine::BRIGHTNESS.load(), c.current);

        // The expectation is built the way the command must work: read, brightness replaced,
        // repaired. Memory and disk must both match it.
        auto expected = settings::settings_from_str(c.document).value.value();
        expected.brightness = c.stored;
        settings::normalize_settings(expected);
        EXPECT_EQ(shared->settings, expected);
        EXPECT_EQ(shared->settings.profiles.size(), c.profiles);
        auto on_disk = settings::settings_from_str(testing::read_file(appdata.settings_file()));
        ASSERT_TRUE(on_disk) << on_disk.error;
        EXPECT_EQ(*on_disk.value, expected);
    }
}

// The wheel's press darkens the lamps (0) and a save from the window follows: the file keeps the value
// the user chose last, whether the next press brings it back before the quit or the program ends
// while dark.
TEST_F(CommandsTest, TheFileGetsTheBrightnessChosenLastAlsoAfterAPageSave) {
    struct Case {
        const char* what;
        std::uint64_t chosen;
        bool back_on;
    };
    const Case cases[] = {
        {"lit again before the quit", 80, true},
        {"the quit while dark", 60, false},
    };
    // A report that handle_wheel_report takes as a press; each press switches between dark and the
    // last chosen value.
    const std::vector<std::uint8_t> press{0x04, 0x72, 0x02};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine::BRIGHTNESS = 100;
        shared->quit = false;
        render::RenderLoop loop(shared, std::make_shared<music::MusicState>(),
                                render::RenderPlatform{lamps, std::make_shared<testing::FakeDesktop>()});
        // Runs passes and sleeps the fake clock for what each pass asks, until span has passed.
        const auto run_for = [&](platform::Duration span) {
            const platform::Instant end = clock->now() + span;
            while (clock->now() < end) clock->sleep_for(loop.pass());
        };
        // 0 when the file is missing or unreadable, a value no chosen brightness has.
        const auto in_file = [&] {
            auto stored = settings::settings_from_str(testing::read_file(appdata.settings_file()));
            return stored ? stored.value->brightness : 0;
        };
        inputs::WheelMode wheel;
        engine::BRIGHTNESS = c.chosen;
        // No command runs here, so the render loop alone has written the chosen value after 2 s.
        run_for(2s);
        ASSERT_EQ(in_file(), c.chosen);
        inputs::handle_wheel_report(press, wheel);
        ASSERT_EQ(engine::BRIGHTNESS.load(), 0u);
        run_for(3s);
        // Saved while dark, the file still gets the chosen value, not 0.
        ASSERT_TRUE(invoke("save_settings", "{\"settings\":{}}").ok);
        EXPECT_EQ(in_file(), c.chosen);
        if (c.back_on) {
            inputs::handle_wheel_report(press, wheel);
            ASSERT_EQ(engine::BRIGHTNESS.load(), c.chosen);
            run_for(2s);
        }
        // The last pass before stopping writes too; in the dark case the file must still hold the
        // chosen value.
        shared->quit = true;
        loop.pass();
        ASSERT_TRUE(loop.stopped());
        EXPECT_EQ(in_file(), c.chosen);
    }
}

TEST_F(CommandsTest, SaveSettingsThatCannotBeWrittenAnswersAnErrorButTakesEffect) {
    // rename cannot replace a folder, so the write fails after the new settings are taken.
    std::filesystem::create_directories(appdata.settings_file());  // a folder where the file belongs
    auto result = invoke("save_settings", "{\"settings\":{}}");
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, HasSubstr("save_settings"));
    // The error carries both the command's name and the line the save logged.
    EXPECT_THAT(result.error, HasSubstr("nastaveni: nejde ulozit ("));
    EXPECT_EQ(shared->settings.profiles.size(), 1u);
    // The counter goes from 1 to 2 even though the file was not written.
    EXPECT_EQ(shared->change_counter.load(), 2u);
    EXPECT_THAT(appdata.log_messages(), ::testing::Contains(::testing::StartsWith("nastaveni: nejde ulozit (")));

    // The next save that gets through answers null again.
    std::filesystem::remove(appdata.settings_file());
    // With the folder gone, the same call answers null.
    result = invoke("save_settings", "{\"settings\":{}}");
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.json, "null");
}

// A page's change the file could not take is written by the render thread once the file can take it,
// or by its last pass when the quit comes first; the failure is logged once.
TEST_F(CommandsTest, APageChangeTheFileCouldNotTakeIsWrittenOnceItCan) {
    // The errno text for a folder in the file's place.
    const std::string failure = "nastaveni: nejde ulozit (Is a directory)";
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "the quit as room comes" : "room 4 s after the save");
        // Each round starts with no file and no folder.
        std::filesystem::remove_all(appdata.settings_file());
        shared->quit = false;
        render::RenderLoop loop(shared, std::make_shared<music::MusicState>(),
                                render::RenderPlatform{lamps, std::make_shared<testing::FakeDesktop>()});
        clock->sleep_for(loop.pass());
        const std::string name = quit ? "Po konci" : "Po vypadku";
        const auto messages = appdata.log_messages();
        // Counted before this round, so only lines this round adds are compared.
        const long logged = std::count(messages.begin(), messages.end(), failure);

        // A folder, holding an entry, stands where the file belongs, so this save and each retry
        // fail.
        std::filesystem::create_directories(appdata.settings_file() / "inside");
        ASSERT_FALSE(invoke("save_settings", "{\"settings\":{\"profiles\":[{\"name\":\"" + name + "\"}]}}").ok);
        // Four seconds of passes with the folder in place; every retry fails meanwhile.
        const platform::Instant room = clock->now() + 4s;
        while (clock->now() < room) clock->sleep_for(std::min(loop.pass(), room - clock->now()));
        std::filesystem::remove_all(appdata.settings_file());
        // In the quit round, the loop's last pass is the one that must write the pending change.
        if (quit) shared->quit = true;
        // Stops at the first pass after which the file exists.
        for (int passes = 0; passes < 1000; ++passes) {
            const platform::Duration sleep = loop.pass();
            if (std::filesystem::exists(appdata.settings_file())) break;
            clock->sleep_for(sleep);
        }

        // The file came within 5 s of the room, so retries are not spaced further apart.
        EXPECT_LE(clock->now() - room, 5s);
        auto stored = settings::settings_from_str(testing::read_file(appdata.settings_file()));
        ASSERT_TRUE(stored) << stored.error;
        // The document is the page's change that the file refused.
        EXPECT_EQ(stored.value->profiles.at(0).name, name);
        EXPECT_EQ(stored.value->brightness, 80u);
        const auto after = appdata.log_messages();
        // One failure line for the whole round, however many retries failed.
        EXPECT_EQ(std::count(after.begin(), after.end(), failure), logged + 1);
    }
}

TEST_F(CommandsTest, GetSettingsAnswersTheCompactDocument) {
    auto result = invoke("get_settings");
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.json, settings::settings_to_json(shared->settings, settings::JsonMode::Compact).value.value());
    // brightness 100 is the settings' own value from default_settings, not the engine's 80.
    EXPECT_THAT(result.json, ::testing::StartsWith("{\"brightness\":100,\"profiles\":[{\"name\":\"Výchozí\""));
}

TEST_F(CommandsTest, ApplicationCommandsGoToTheAppServices) {
    EXPECT_EQ(invoke("list_apps").json, "[]");
    // Without services set, the defaults answer.
    EXPECT_EQ(invoke("exe_icon", "{\"exe\":\"Game.EXE\"}").json, "null");

    struct Recording final : AppServices {
        std::string list_apps() override { return "[\"a.exe\"]"; }
        std::string exe_icon(const std::string& exe) override {
            asked.push_back(exe);
            return "\"data:image/png;base64,AA==\"";
        }
        std::vector<std::string> asked;
    };
    auto recording = std::make_shared<Recording>();
    context.apps = recording;
    EXPECT_EQ(invoke("list_apps").json, "[\"a.exe\"]");
    EXPECT_EQ(invoke("exe_icon", "{\"exe\":\"Game.EXE\"}").json, "\"data:image/png;base64,AA==\"");
    // The exe reaches the services exactly as written, not lower-cased.
    EXPECT_THAT(recording->asked, ::testing::ElementsAre("Game.EXE"));
}

// A keyboard whose answers are set by hand: codes beyond the lamps, lamps without a position.
class ScriptedKeyboard final : public platform::LampArray {
public:
    std::optional<platform::LampArrayKind> kind() override { return platform::LampArrayKind::Keyboard; }
    std::optional<std::int32_t> lamp_count() override { return 4; }
    // Lamp 0 is readable, lamp 1 has a NaN x, lamp 2 has no position and lamp 3 sits at x 0.
    std::optional<platform::LampPosition> lamp_position(std::int32_t index) override {
        switch (index) {
            case 0: return platform::LampPosition{0.0381f, 0.0127f, 0.5f};
            case 1: return platform::LampPosition{std::nanf(""), 0.0127f, 0.5f};
            case 3: return platform::LampPosition{0.0f, 0.02f, 0.0f};
            default: return std::nullopt;
        }
    }
    std::optional<std::vector<std::int32_t>> indices_for_key(std::uint8_t vk) override {
        switch (vk) {
            // Codes 4 and -1 name no lamp of the four; lamp 0 is also reached by 0x6C (108), and
            // lamp 3 by 0x21 (33).
            case 0x0D: return std::vector<std::int32_t>{0, 4, -1, 3};
            case 0x6C: return std::vector<std::int32_t>{0, 7};
            // A failed lookup; the layout below holds no vk of 32 for any lamp.
            case 0x20: return std::nullopt;
            case 0x21: return std::vector<std::int32_t>{3};
            default: return std::vector<std::int32_t>{};
        }
    }
    bool set_colors_for_indices(std::span<const platform::LampColor>, std::span<const std::int32_t>) override {
        return true;
    }
    bool set_color(platform::LampColor) override { return true; }
    bool set_brightness_level(double) override { return true; }
    std::optional<bool> is_connected() override { return true; }
    std::optional<bool> is_available() override { return true; }
};

class ScriptedProvider final : public platform::LampArrayProvider {
public:
    std::optional<std::vector<platform::LampArrayEntry>> find_all() override {
        return std::vector<platform::LampArrayEntry>{{"kb", "Scripted"}};
    }
    std::shared_ptr<platform::LampArray> open(const std::string&) override {
        return std::make_shared<ScriptedKeyboard>();
    }
};

TEST_F(CommandsTest, LayoutGivesEachReadableLampItsHighestCodeInCentimetres) {
    discover(std::make_shared<ScriptedProvider>());
    auto result = invoke("get_layout");
    ASSERT_TRUE(result.ok);
    // The single-precision metres widened to double, not the decimal centimetres (3.81).
    EXPECT_EQ(result.json,
              "[{\"i\":0,\"x\":3.8100000470876694,\"y\":1.269999984651804,\"vk\":108},"
              "{\"i\":1,\"x\":null,\"y\":1.269999984651804,\"vk\":null},"
              "{\"i\":3,\"x\":0.0,\"y\":1.9999999552965164,\"vk\":33}]");
}

TEST_F(CommandsTest, LayoutOfTheReferenceKeyboardFollowsItsTable) {
    lamps->add("mouse", "Mouse", testing::TestLampArray::mouse());
    lamps->add("kb", "Reference", testing::TestLampArray::reference_keyboard());
    // Two mice around the keyboard: the layout has only the keyboard's lamps.
    lamps->add("kb2", "Second", testing::TestLampArray::mouse());
    discover(lamps);
    const auto logged = appdata.log_messages();
    auto result = invoke("get_layout");
    ASSERT_TRUE(result.ok);
    auto layout = nlohmann::json::parse(result.json);
    const auto& keys = testing::reference_keys();
    ASSERT_EQ(layout.size(), keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE(keys[k].name);
        EXPECT_EQ(layout[k]["i"], keys[k].index);
        // The expectation rebuilds the single-precision metres the device gives from the table's
        // micrometres, then takes centimetres.
        EXPECT_EQ(layout[k]["x"].get<double>(), static_cast<double>(static_cast<float>(keys[k].x_um / 1e6)) * 100.0);
        EXPECT_EQ(layout[k]["y"].get<double>(), static_cast<double>(static_cast<float>(keys[k].y_um / 1e6)) * 100.0);
        // A side-specific modifier also answers to its generic code, which is lower.
        if (keys[k].vk == 0) {
            EXPECT_TRUE(layout[k]["vk"].is_null());
        } else {
            EXPECT_EQ(layout[k]["vk"], keys[k].vk);
        }
    }
    // The request itself searched nothing and logged nothing.
    EXPECT_EQ(lamps->searches(), 1);
    EXPECT_EQ(appdata.log_messages(), logged);
}

// The page asks for the layout every second while it shows no keyboard, as with a mouse alone: the
// requests leave the devices and the logged device list to the render thread, which names the mouse
// once in two minutes.
TEST_F(CommandsTest, LayoutRequestsOfAMouseOnlySetupSearchNothingAndLogOneDeviceLine) {
    lamps->add("mouse", "Mouse", testing::TestLampArray::mouse());
    render::RenderLoop loop(shared, std::make_shared<music::MusicState>(),
                            render::RenderPlatform{lamps, std::make_shared<testing::FakeDesktop>()});
    int loop_searches = 0;
    // Each second, passes run up to the next whole second and then the page asks.
    for (const platform::Instant end = clock->now() + 2min; clock->now() < end;) {
        const platform::Instant next = clock->now() + 1s;
        while (clock->now() < next) {
            const int before = lamps->searches();
            clock->sleep_for(std::min(loop.pass(), next - clock->now()));
            loop_searches += lamps->searches() - before;
        }
        EXPECT_EQ(invoke("get_layout").json, "[]");
    }
    // Every search happened inside a pass, so the 120 requests searched nothing.
    EXPECT_EQ(lamps->searches(), loop_searches);
    std::vector<std::string> device_lines;
    for (const auto& line : appdata.log_messages())
        if (line.starts_with("zarizeni")) device_lines.push_back(line);
    // Two minutes of passes log the mouse once.
    EXPECT_THAT(device_lines, ::testing::ElementsAre(::testing::StartsWith("zarizeni: Mouse (")));
}

TEST_F(CommandsTest, LayoutWithoutAKeyboardIsEmpty) {
    // Before the render thread's first discovery too.
    lamps->add("kb", "Keyboard", testing::TestLampArray::reference_keyboard());
    EXPECT_EQ(invoke("get_layout").json, "[]");
    // A mouse alone gives no keyboard.
    lamps->remove("kb");
    lamps->add("mouse", "Mouse", testing::TestLampArray::mouse());
    discover(lamps);
    EXPECT_EQ(invoke("get_layout").json, "[]");
    auto unreadable = testing::TestLampArray::reference_keyboard();
    // A keyboard whose kind cannot be read does not count as one.
    unreadable->fail(testing::TestLampArray::Call::Kind);
    lamps->add("kb", "Keyboard", unreadable);
    discover(lamps);
    EXPECT_EQ(invoke("get_layout").json, "[]");
    unreadable->fail(testing::TestLampArray::Call::Kind, false);
    // Kind readable again but no lamp position readable, so no lamp has an entry.
    unreadable->fail(testing::TestLampArray::Call::Position);
    discover(lamps);
    EXPECT_EQ(invoke("get_layout").json, "[]");
}

}  // namespace
}  // namespace tavrin::app
