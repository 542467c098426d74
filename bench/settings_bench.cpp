// Reading, repairing and writing the built-in settings document.
#include <benchmark/benchmark.h>

#include "settings/builtin.h"
#include "settings/document.h"
#include "settings/settings_file.h"

namespace {

using namespace tavrin::settings;

void BM_ReadBuiltin(benchmark::State& state) {
    const std::string_view text = builtin_settings_document();
    for (auto _ : state) benchmark::DoNotOptimize(settings_from_str(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadBuiltin);

void BM_RepairBuiltin(benchmark::State& state) {
    const Settings s = *settings_from_str(builtin_settings_document()).value;
    for (auto _ : state) {
        Settings copy = s;
        benchmark::DoNotOptimize(normalize_settings(copy));
    }
}
BENCHMARK(BM_RepairBuiltin);

void BM_WriteBuiltin(benchmark::State& state) {
    const Settings s = *settings_from_str(builtin_settings_document()).value;
    const auto mode = state.range(0) ? JsonMode::Indented : JsonMode::Compact;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = settings_to_json(s, mode);
        bytes += text.value->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteBuiltin)->Arg(0)->Arg(1);

}  // namespace
