// MIDI output costs: driver work per note-on, MODM_DATA through to the kernel model
// (heap allocations and WriteFile calls per message), and render speed of the demo song
// through the driver and the emulated chip, next to AdPlug's own MIDI player on the same
// emulator.
//
// Goals: no heap allocation and one WriteFile per message; under 1 microsecond of driver
// work per note-on; the full render at least as fast as AdPlug's player.

#include <adplug/fprovide.h>
#include <adplug/mid.h>
#include <adplug/nemuopl.h>
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "chip/chip.h"
#include "host/host.h"
#include "host/midifile.h"
#include "host/render.h"
#include "kernel/kernel.h"
#include "midi/midi.h"
#include "platform/sim/sim.h"
#include "bench/bench_support.h"

namespace {

const std::string kDemo =
    (std::filesystem::path(__FILE__).parent_path().parent_path() / "host" / "demo.mid").string();
constexpr unsigned kRate = 44100;

double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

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

// AdPlug's MIDI player. Its General MIDI loader (libadplug 2.3.3) sets up only the first
// track, and with the track's length where the track's end offset belongs, so the player
// ends at its first update. This gives it the track table of the file's MTrk chunks, as
// its loader means to, so that it plays the whole file.
class MidPlayer : public CmidPlayer {
public:
    using CmidPlayer::CmidPlayer;
    void MendTrackTable() {
        auto be = [&](long at, int bytes) {
            unsigned long v = 0;
            for (int i = 0; i < bytes; ++i) v = (v << 8) | data[at + i];
            return v;
        };
        const long headerLength = static_cast<long>(be(4, 4));
        const int tracks = static_cast<int>(be(10, 2));
        long offset = 8 + headerLength;
        for (midi_track& t : track) t.on = 0;
        for (int i = 0; i < tracks && i < 16 && offset + 8 <= flen; ++i) {
            const long length = static_cast<long>(be(offset + 4, 4));
            track[i].spos = track[i].pos = static_cast<unsigned long>(offset + 8);
            track[i].tend = static_cast<unsigned long>(offset + 8 + length);
            track[i].iwait = 0;
            track[i].pv = 0;
            track[i].on = 1;
            offset += 8 + length;
        }
        doing = 1;
    }
};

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
    std::vector<short> buffer;
    for (auto _ : state) {
        const double start = CpuSeconds();
        CNemuopl opl(static_cast<int>(kRate));
        auto player = std::make_unique<MidPlayer>(&opl);
        CProvider_Filesystem files;
        if (!player->load(kDemo, files)) {
            state.SkipWithError("AdPlug's MIDI player cannot load the demo");
            return;
        }
        player->MendTrackTable();
        uint64_t frames = 0;
        const uint64_t total = static_cast<uint64_t>(seconds * kRate);
        while (frames < total && player->update()) {
            const uint64_t step = static_cast<uint64_t>(kRate / player->getrefresh());
            buffer.resize(step * 2);
            opl.update(buffer.data(), static_cast<int>(step));
            frames += step;
        }
        cpu += CpuSeconds() - start;
        audio += static_cast<double>(frames) / kRate;
        if (frames == 0) {
            state.SkipWithError("AdPlug's MIDI player played nothing: nothing to compare");
            return;
        }
    }
    state.counters["audio_s_per_cpu_s"] = audio / cpu;
}
BENCHMARK(BM_RenderDemoAdplugPlayer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
