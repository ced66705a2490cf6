// What outside input costs as it grows: a registry.reg of N keys side by side loads, and a
// `mixer apply` line of N blanks splits, in time proportional to N (the figures for N and
// 4N show it: about four times, not sixteen).

#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.h"
#include "host/mixer_lines.h"
#include "platform/sim/sim.h"

namespace {

void BM_RegistryLoadKeysSideBySide(benchmark::State& state) {
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    for (int64_t i = 0; i < state.range(0); ++i) {
        text += "[HKEY_LOCAL_MACHINE\\Wide\\Key" + std::to_string(i) + "]\n\"v\"=dword:00000001\n\n";
    }
    for (auto _ : state) {
        sim::RegistryClear();
        std::string error;
        if (!sim::RegistryImport(text, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    sim::RegistryClear();
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RegistryLoadKeysSideBySide)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_MixerLineOfBlanks(benchmark::State& state) {
    host::Mixer mixer(bench::TheDriver()->Entry().mxdMessage);
    std::string error;
    if (!mixer.Load(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string line = "Master Mute" + std::string(static_cast<size_t>(state.range(0)), ' ') + "on";
    for (auto _ : state) {
        std::string name, value;
        benchmark::DoNotOptimize(host::SplitMixerNameValue(mixer, line, &name, &value));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MixerLineOfBlanks)->Arg(65536)->Arg(262144)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
