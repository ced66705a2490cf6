// Render speed, in seconds of audio per CPU second, for the demo song and the General MIDI
// files of openttd-openmsx (the ones the tests fetch):
//
//   corvex-nuked, corvex-dosbox   `corvex midi` on each emulator (RenderMidi through the
//                                 driver, the kernel's synth device and the chip adapter,
//                                 levels measured, no WAV file written)
//   adplug-nuked, adplug-dosbox   AdPlug's MIDI player (bench/adplug_player.h) on each
//                                 emulator (its 9 OPL2 voices against the extended engine's
//                                 18: DOSBox's emulator costs more the more voices sound)
//   bare-nuked, bare-dosbox       the emulator alone replaying corvex's own register log at
//                                 its times: what corvex cannot beat
//
// Reached, and checked at the end of every run (which fails otherwise): over all the files,
// corvex within 3 % of the bare replay's speed on the same emulator. AdPlug's player is
// there to compare with, not a goal. Last, Nuked OPL3's cost with its operators sounding:
// the bare emulator with no note on against all 18 voices held (nuked-silent, nuked-18).
//
// usage: bench_render_bench [--seconds S] [--repeat N] [FILE.mid ...]
//   --seconds S  at most S seconds of music from each file (default: whole files)
//   --repeat N   the fastest of N runs of each measurement (default 1)
//   FILE.mid     these files instead of the demo and openttd-openmsx
//
// On a loaded machine CPU times wander by several percent; the instruction counts of the
// Measure* functions under callgrind (callgrind_annotate --inclusive=yes) repeat exactly,
// and bench/render_bench_callgrind.sh prints the same table from them.

#include <adplug/nemuopl.h>
#include <adplug/wemuopl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/adplug_player.h"
#include "bench/bench_support.h"
#include "chip/chip.h"
#include "kernel/kernel.h"
#include "render/render.h"
#include "smf/midifile.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kRate = 44100;
constexpr size_t kBareBlock = 4096;  // frames per emulator call between two writes
// A fixed tail after the music, so that both emulators render the same frames.
constexpr double kTailSeconds = 1.5;

const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path();
const fs::path kBuildDir = fs::path(CORVEX_RESOURCE_IMAGE).parent_path();

struct Options {
    double seconds = 0;
    int repeat = 1;
    std::vector<std::string> files;
};

// The package's MIDI files, in the build folder where the tests fetch them; fetched here
// the same way when no test has yet.
std::vector<std::string> OpenMsxFiles() {
    const fs::path root = kBuildDir / "openttd-openmsx";
    const fs::path music = root / "usr/share/games/openttd/baseset/openmsx";
    if (!fs::exists(music)) {
        const fs::path work = kBuildDir / "openttd-openmsx.download";
        fs::create_directories(work);
        const std::string command = "cd '" + work.string() +
                                    "' && apt-get download openttd-openmsx >/dev/null && dpkg-deb -x "
                                    "openttd-openmsx_*.deb '" + root.string() + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "bench: openttd-openmsx cannot be fetched\n");
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(music, ec)) {
        if (entry.path().extension() == ".mid") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// One measurement: audio rendered and the CPU time it took (the fastest of the runs).
struct Speed {
    double audioSeconds = 0;
    double cpuSeconds = 0;
    double Ratio() const { return cpuSeconds > 0 ? audioSeconds / cpuSeconds : 0; }
    void Keep(double audio, double cpu) {
        if (cpuSeconds == 0 || cpu < cpuSeconds) {
            audioSeconds = audio;
            cpuSeconds = cpu;
        }
    }
};

host::RenderOptions CorvexOptions(const Options& options, chip::Emulator emulator) {
    host::RenderOptions render;
    render.rate = kRate;
    render.emulator = emulator;
    render.maxSeconds = options.seconds;
    render.tailSeconds = kTailSeconds;
    return render;
}

// `corvex midi`'s render; its frames, 0 on failure.
uint64_t RenderWithCorvex(const host::MidiFile& file, const host::RenderOptions& render) {
    host::RenderStats stats;
    std::string error;
    if (!host::RenderMidi(*bench::TheDriver(), file, "", render, &stats, &error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return 0;
    }
    return stats.frames;
}

// One function per measurement, kept apart (noipa: not inlined, not folded together), so
// that callgrind counts each on its own.
__attribute__((noipa)) uint64_t MeasureCorvexNuked(const host::MidiFile& file, const host::RenderOptions& render) {
    return RenderWithCorvex(file, render);
}
__attribute__((noipa)) uint64_t MeasureCorvexDosbox(const host::MidiFile& file, const host::RenderOptions& render) {
    return RenderWithCorvex(file, render);
}

std::unique_ptr<Copl> BareEmulator(chip::Emulator emulator) {
    if (emulator == chip::Emulator::kDosbox) return std::make_unique<CWemuopl>(static_cast<int>(kRate), true, true);
    return std::make_unique<CNemuopl>(static_cast<int>(kRate));
}

__attribute__((noipa)) int64_t MeasureAdplugNuked(const std::string& path, uint64_t frames) {
    return bench::PlayWithAdplug(path, BareEmulator(chip::Emulator::kNuked).get(), kRate, frames);
}
__attribute__((noipa)) int64_t MeasureAdplugDosbox(const std::string& path, uint64_t frames) {
    return bench::PlayWithAdplug(path, BareEmulator(chip::Emulator::kDosbox).get(), kRate, frames);
}

// The emulator alone, fed the register log at its times, for `frames` frames.
void ReplayBare(const std::vector<chip::RegisterWrite>& log, chip::Emulator emulator,
                                           uint64_t frames) {
    std::unique_ptr<Copl> opl = BareEmulator(emulator);
    std::vector<short> buffer(kBareBlock * 2);
    uint64_t done = 0;
    auto renderTo = [&](uint64_t until) {
        while (done < until) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(until - done, kBareBlock));
            opl->update(buffer.data(), static_cast<int>(n));
            done += n;
        }
    };
    for (const chip::RegisterWrite& w : log) {
        if (w.time >= frames) break;
        renderTo(w.time);
        opl->setchip(w.reg >> 8);
        opl->write(w.reg & 0xFF, w.value);
    }
    renderTo(frames);
}
__attribute__((noipa)) void MeasureBareNuked(const std::vector<chip::RegisterWrite>& log, uint64_t frames) {
    ReplayBare(log, chip::Emulator::kNuked, frames);
}
__attribute__((noipa)) void MeasureBareDosbox(const std::vector<chip::RegisterWrite>& log, uint64_t frames) {
    ReplayBare(log, chip::Emulator::kDosbox, frames);
}

// Nuked OPL3 alone for `frames` frames, with no note on or with all 18 two-operator voices
// of the OPL3 mode held (both banks, both speakers); the peak it gave.
int NukedVoices(bool sounding, uint64_t frames) {
    std::unique_ptr<Copl> opl = BareEmulator(chip::Emulator::kNuked);
    opl->setchip(1);
    opl->write(0x05, 0x01);  // OPL3 mode
    static const int kFirstOperator[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};
    for (int bank = 0; sounding && bank < 2; ++bank) {
        opl->setchip(bank);
        for (int channel = 0; channel < 9; ++channel) {
            for (int op : {kFirstOperator[channel], kFirstOperator[channel] + 3}) {
                opl->write(0x20 + op, 0x21);  // sustained, multiple 1
                opl->write(0x40 + op, 0x18);  // 18 dB down, so that the 18 do not clip
                opl->write(0x60 + op, 0xF0);  // fastest attack, no decay
                opl->write(0x80 + op, 0x0F);  // sustain at the top
            }
            opl->write(0xC0 + channel, 0x31);  // both speakers, additive
            opl->write(0xA0 + channel, 0x44 + 8 * channel);
            opl->write(0xB0 + channel, 0x20 | 4 << 2 | 1);  // key on, block 4
        }
    }
    std::vector<short> buffer(kBareBlock * 2);
    int peak = 0;
    for (uint64_t done = 0; done < frames;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(frames - done, kBareBlock));
        opl->update(buffer.data(), static_cast<int>(n));
        for (size_t i = 0; i < 2 * n; ++i) peak = std::max(peak, std::abs(static_cast<int>(buffer[i])));
        done += n;
    }
    return peak;
}
__attribute__((noipa)) int MeasureNukedSilent(uint64_t frames) { return NukedVoices(false, frames); }
__attribute__((noipa)) int MeasureNukedAllVoices(uint64_t frames) { return NukedVoices(true, frames); }

// corvex's register log of a file: a render with the log on (written to nowhere).
std::vector<chip::RegisterWrite> RegisterLog(const host::MidiFile& file, const Options& options) {
    host::RenderOptions render = CorvexOptions(options, chip::Emulator::kDosbox);
    render.fmLogPath = "/dev/null";
    RenderWithCorvex(file, render);
    return kernel::SynthChip().Log();
}

enum Column { kCorvexNuked, kCorvexDosbox, kAdplugNuked, kAdplugDosbox, kBareNuked, kBareDosbox, kColumns };
const char* const kColumnNames[kColumns] = {"corvex-nuked", "corvex-dosbox", "adplug-nuked", "adplug-dosbox",
                                            "bare-nuked",   "bare-dosbox"};

struct Row {
    std::string name;
    Speed speed[kColumns];
};

bool MeasureFile(const std::string& path, const Options& options, Row* row) {
    host::MidiFile file;
    std::string error;
    if (!host::ReadMidiFile(path, &file, &error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return false;
    }
    row->name = fs::path(path).stem().string();
    const std::vector<chip::RegisterWrite> log = RegisterLog(file, options);
    for (int run = 0; run < options.repeat; ++run) {
        double start = bench::CpuSeconds();
        const uint64_t frames = MeasureCorvexNuked(file, CorvexOptions(options, chip::Emulator::kNuked));
        if (frames == 0) return false;
        const double audio = static_cast<double>(frames) / kRate;
        row->speed[kCorvexNuked].Keep(audio, bench::CpuSeconds() - start);
        start = bench::CpuSeconds();
        if (MeasureCorvexDosbox(file, CorvexOptions(options, chip::Emulator::kDosbox)) != frames) {
            std::fprintf(stderr, "bench: %s: the emulators rendered different lengths\n", path.c_str());
            return false;
        }
        row->speed[kCorvexDosbox].Keep(audio, bench::CpuSeconds() - start);
        start = bench::CpuSeconds();
        int64_t played = MeasureAdplugNuked(path, frames);
        if (played > 0) row->speed[kAdplugNuked].Keep(static_cast<double>(played) / kRate, bench::CpuSeconds() - start);
        start = bench::CpuSeconds();
        played = MeasureAdplugDosbox(path, frames);
        if (played > 0) row->speed[kAdplugDosbox].Keep(static_cast<double>(played) / kRate, bench::CpuSeconds() - start);
        start = bench::CpuSeconds();
        MeasureBareNuked(log, frames);
        row->speed[kBareNuked].Keep(audio, bench::CpuSeconds() - start);
        start = bench::CpuSeconds();
        MeasureBareDosbox(log, frames);
        row->speed[kBareDosbox].Keep(audio, bench::CpuSeconds() - start);
    }
    return true;
}

void PrintHeader() {
    std::printf("%-26s %8s %8s", "seconds of audio per CPU second", "audio s", "adplug s");
    for (const char* name : kColumnNames) std::printf(" %13s", name);
    std::printf(" %12s %12s %13s\n", "nuked/bare", "dosbox/bare", "dosbox/adplug");
}

void PrintRow(const Row& row) {
    std::printf("%-26s %8.1f %8.1f", row.name.c_str(), row.speed[kCorvexNuked].audioSeconds,
                row.speed[kAdplugNuked].audioSeconds);
    for (const Speed& s : row.speed) std::printf(" %13.1f", s.Ratio());
    auto percent = [](const Speed& a, const Speed& b) { return b.Ratio() > 0 ? 100.0 * a.Ratio() / b.Ratio() : 0; };
    const double adplug = row.speed[kAdplugNuked].Ratio();
    std::printf(" %11.1f%% %11.1f%% %12.2fx\n", percent(row.speed[kCorvexNuked], row.speed[kBareNuked]),
                percent(row.speed[kCorvexDosbox], row.speed[kBareDosbox]),
                adplug > 0 ? row.speed[kCorvexDosbox].Ratio() / adplug : 0);
    std::fflush(stdout);
}

bool ParseArguments(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--seconds" || arg == "--repeat") && i + 1 < argc) {
            char* end = nullptr;
            const double value = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || !(value > 0)) {
                std::fprintf(stderr, "bench: %s needs a number above 0\n", arg.c_str());
                return false;
            }
            if (arg == "--seconds") options->seconds = value;
            else options->repeat = static_cast<int>(value);
        } else if (arg.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: %s [--seconds S] [--repeat N] [FILE.mid ...]\n", argv[0]);
            return false;
        } else {
            options->files.push_back(arg);
        }
    }
    options->repeat = std::max(options->repeat, 1);
    if (options->files.empty()) {
        options->files.push_back((kSourceDir / "smf" / "demo.mid").string());
        for (const std::string& f : OpenMsxFiles()) options->files.push_back(f);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseArguments(argc, argv, &options)) return 2;
    bench::TheDriver();
    PrintHeader();
    Row total;
    total.name = "all files";
    int failed = 0;
    for (const std::string& path : options.files) {
        Row row;
        if (!MeasureFile(path, options, &row)) {
            ++failed;
            continue;
        }
        PrintRow(row);
        for (int c = 0; c < kColumns; ++c) {
            total.speed[c].audioSeconds += row.speed[c].audioSeconds;
            total.speed[c].cpuSeconds += row.speed[c].cpuSeconds;
        }
    }
    PrintRow(total);

    // What is reached: corvex within 3 % of the bare replay on each emulator.
    constexpr double kWithinBare = 97.0;
    const double nuked = 100.0 * total.speed[kCorvexNuked].Ratio() / total.speed[kBareNuked].Ratio();
    const double dosbox = 100.0 * total.speed[kCorvexDosbox].Ratio() / total.speed[kBareDosbox].Ratio();
    const bool reached = nuked >= kWithinBare && dosbox >= kWithinBare;
    std::printf("\ncorvex at %.1f%% of the bare replay's speed on Nuked OPL3, %.1f%% on DOSBox's: %s (%.0f%% "
                "or more on both)\n",
                nuked, dosbox, reached ? "reached" : "NOT reached", kWithinBare);

    // Nuked OPL3 with its operators sounding, a minute of audio each way.
    const uint64_t frames = 60 * kRate;
    Speed silent, sounding;
    int silentPeak = 0, soundingPeak = 0;
    for (int run = 0; run < options.repeat; ++run) {
        double start = bench::CpuSeconds();
        silentPeak = MeasureNukedSilent(frames);
        silent.Keep(static_cast<double>(frames) / kRate, bench::CpuSeconds() - start);
        start = bench::CpuSeconds();
        soundingPeak = MeasureNukedAllVoices(frames);
        sounding.Keep(static_cast<double>(frames) / kRate, bench::CpuSeconds() - start);
    }
    std::printf("nuked-silent %.1f (peak %d), nuked-18 %.1f (peak %d) seconds of audio per CPU second: 18 voices "
                "sounding cost %+.0f%%\n",
                silent.Ratio(), silentPeak, sounding.Ratio(), soundingPeak,
                100.0 * (silent.Ratio() / sounding.Ratio() - 1.0));
    return failed == 0 && reached ? 0 : 1;
}
