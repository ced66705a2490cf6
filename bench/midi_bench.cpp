// MIDI output costs: driver work per note-on, MODM_DATA through to the kernel model
// (heap allocations and WriteFile calls per message), and render speed of the demo song
// through the driver and the emulated chip, next to AdPlug's own MIDI player on the same
// emulator.
//
// Goals: no heap allocation and one WriteFile per message; under 1 microsecond of driver
// work per note-on; the full render at least as fast as AdPlug's player.

#include <adplug/nemuopl.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "chip/chip.h"
#include "host/host.h"
#include "kernel/kernel.h"
#include "midi/midi.h"
#include "platform/sim/sim.h"
#include "render/render.h"
#include "smf/midifile.h"
#include "bench/adplug_player.h"
#include "bench/bench_support.h"

namespace {

const std::string kDemo =
    (std::filesystem::path(__FILE__).parent_path().parent_path() / "smf" / "demo.mid").string();
constexpr unsigned kRate = 44100;

using bench::CpuSeconds;
using bench::TheDriver;

void OpenMidi() {
    TheDriver();
    static MIDIOPENDESC desc = {};
    modMessage(0, MODM_OPEN, 0, reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_NULL);
}

void CloseMidi() { modMessage(0, MODM_CLOSE, 0, 0, 0); }

// The driver's own work: parser, engine and register queue, without the kernel request.
void BM_DriverNoteOnOff(benchmark::State& state) {
    OpenMidi();
    uint8_t key = 40;
    for (auto _ : state) {
        MidiShortData(0x00640090u | (static_cast<DWORD>(key) << 8));
        MidiPosition = 0;  // the batch is dropped: this measures the driver alone
        MidiShortData(0x00000080u | (static_cast<DWORD>(key) << 8));
        MidiPosition = 0;
        key = static_cast<uint8_t>(40 + (key - 39) % 40);
    }
    state.counters["ns_per_message"] =
        benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    CloseMidi();
}
BENCHMARK(BM_DriverNoteOnOff);

// MODM_DATA note-on and note-off through to the kernel's synth device, chip detached.
void BM_ModDataNoteOnOff(benchmark::State& state) {
    OpenMidi();
    kernel::SynthAttachChip(false);
    const uint64_t heapBefore = sim::HeapAllocationCount();
    const uint64_t writesBefore = kernel::SynthWriteRequests();
    uint8_t key = 40;
    int64_t messages = 0;
    for (auto _ : state) {
        modMessage(0, MODM_DATA, 0, 0x00640090u | (static_cast<DWORD>(key) << 8), 0);
        modMessage(0, MODM_DATA, 0, 0x00000080u | (static_cast<DWORD>(key) << 8), 0);
        messages += 2;
        key = static_cast<uint8_t>(40 + (key - 39) % 40);
        if ((messages & 0xFFF) == 0) {
            state.PauseTiming();
            kernel::ClearRequestLog();  // the kernel's request log would grow without end
            state.ResumeTiming();
        }
    }
    state.counters["heap_allocs_per_message"] =
        static_cast<double>(sim::HeapAllocationCount() - heapBefore) / static_cast<double>(messages);
    state.counters["writefile_per_message"] =
        static_cast<double>(kernel::SynthWriteRequests() - writesBefore) / static_cast<double>(messages);
    state.counters["ns_per_message"] =
        benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    kernel::SynthAttachChip(true);
    CloseMidi();
}
BENCHMARK(BM_ModDataNoteOnOff);

// The demo song through the driver and the emulator (no WAV file written).
void BM_RenderDemoThroughDriver(benchmark::State& state) {
    host::Driver* driver = TheDriver();
    host::MidiFile file;
    std::string error;
    if (!host::ReadMidiFile(kDemo, &file, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    double audio = 0, cpu = 0;
    for (auto _ : state) {
        host::RenderOptions options;
        options.rate = kRate;
        options.tailSeconds = 0;
        host::RenderStats stats;
        const double start = CpuSeconds();
        if (!host::RenderMidi(*driver, file, "", options, &stats, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        cpu += CpuSeconds() - start;
        audio += static_cast<double>(stats.frames) / kRate;
    }
    state.counters["audio_s_per_cpu_s"] = audio / cpu;
}
BENCHMARK(BM_RenderDemoThroughDriver)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same file through AdPlug's own MIDI player on the same emulator and rate.
void BM_RenderDemoAdplugPlayer(benchmark::State& state) {
    host::MidiFile file;
    std::string error;
    if (!host::ReadMidiFile(kDemo, &file, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double seconds = file.durationSeconds;
    double audio = 0, cpu = 0;
    for (auto _ : state) {
        const double start = CpuSeconds();
        CNemuopl opl(static_cast<int>(kRate));
        const int64_t frames = bench::PlayWithAdplug(kDemo, &opl, kRate, static_cast<uint64_t>(seconds * kRate));
        cpu += CpuSeconds() - start;
        if (frames < 0) {
            state.SkipWithError("AdPlug's MIDI player cannot load the demo");
            return;
        }
        if (frames == 0) {
            state.SkipWithError("AdPlug's MIDI player played nothing: nothing to compare");
            return;
        }
        audio += static_cast<double>(frames) / kRate;
    }
    state.counters["audio_s_per_cpu_s"] = audio / cpu;
}
BENCHMARK(BM_RenderDemoAdplugPlayer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
