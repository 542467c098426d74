// Reading, repairing and writing the built-in settings document, and a 5 MB document (a profile
// with a large icon) through the reader, the writer and one round trip of the page.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "main/commands.h"
#include "settings/builtin.h"
#include "settings/document.h"
#include "settings/settings_file.h"
#include "support/fake_clock.h"
#include "support/temp_appdata.h"

namespace {

using namespace tavrin::settings;

// Throughput is in bytes of the built-in document parsed.
void BM_ReadBuiltin(benchmark::State& state) {
    const std::string_view text = builtin_settings_document();
    for (auto _ : state) benchmark::DoNotOptimize(settings_from_str(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadBuiltin);

void BM_RepairBuiltin(benchmark::State& state) {
    // Parsed once. Each iteration repairs a fresh copy, so normalize_settings never sees already
    // repaired input.
    const Settings s = *settings_from_str(builtin_settings_document()).value;
    for (auto _ : state) {
        Settings copy = s;
        benchmark::DoNotOptimize(normalize_settings(copy));
    }
}
BENCHMARK(BM_RepairBuiltin);

void BM_WriteBuiltin(benchmark::State& state) {
    const Settings s = *settings_from_str(builtin_settings_document()).value;
    // Argument 0 writes compact JSON, argument 1 indented.
    const auto mode = state.range(0) ? JsonMode::Indented : JsonMode::Compact;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = settings_to_json(s, mode);
        // Counts the real output length, which differs between the two modes.
        bytes += text.value->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteBuiltin)->Arg(0)->Arg(1);

// The built-in document with one more profile whose icon makes the whole about 5 MB.
const Settings& large_settings() {
    // Built on first use and shared by every large benchmark, so the 5 MB document is assembled
    // only once per run.
    static const Settings s = [] {
        Settings s = *settings_from_str(builtin_settings_document()).value;
        Profile p = default_profile();
        p.name = "Velká ikona";
        // One fixed chunk is appended until the string holds at least 5,000,000 bytes.
        std::string icon = "data:image/png;base64,";
        while (icon.size() < 5'000'000) icon += "iVBORw0KGgoAAAANSUhEUgAAAIAAAACACAYAAADDPmHLAAAgAElEQVR4nO19B5";
        p.icon = std::move(icon);
        s.profiles.push_back(std::move(p));
        return s;
    }();
    return s;
}

void BM_ReadLarge(benchmark::State& state) {
    // The input is the large settings written indented, made once outside the timed loop.
    const std::string text = *settings_to_json(large_settings(), JsonMode::Indented).value;
    for (auto _ : state) benchmark::DoNotOptimize(settings_from_str(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLarge)->Unit(benchmark::kMillisecond);

void BM_WriteLarge(benchmark::State& state) {
    const auto mode = state.range(0) ? JsonMode::Indented : JsonMode::Compact;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = settings_to_json(large_settings(), mode);
        bytes += text.value->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What the program does for one page round trip: get_settings, then save_settings with the same
// document (which also writes the settings file).
void BM_PageRoundTripLarge(benchmark::State& state) {
    // Gives the handlers a private settings location, since save_settings writes the settings
    // file.
    tavrin::testing::TempAppData appdata;
    auto clock = std::make_shared<tavrin::testing::FakeClock>();
    tavrin::app::CommandContext context{std::make_shared<tavrin::engine::Shared>(clock, large_settings()), nullptr};
    for (auto _ : state) {
        auto got = tavrin::app::handle_invoke(context, "get_settings", "{}");
        // Sends back exactly what get_settings returned, wrapped as the settings argument.
        const std::string args = "{\"settings\":" + got.json + "}";
        auto saved = tavrin::app::handle_invoke(context, "save_settings", args);
        // A failed save marks the run with the handler's error text.
        if (!saved.ok) state.SkipWithError(saved.error.c_str());
    }
}
BENCHMARK(BM_PageRoundTripLarge)->Unit(benchmark::kMillisecond);

}  // namespace
