// MIDI to audio through the driver: the sequencer plays a file onto modMessage, the
// kernel's synth device hands the register writes to the FM chip, and the chip renders
// between events, up to each event's time, into a WAV file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "chip/chip.h"
#include "host/host.h"
#include "host/midifile.h"

namespace host {

struct RenderOptions {
    unsigned rate = 44100;
    chip::Emulator emulator = chip::Emulator::kNuked;  // what sounds the chip
    double tailSeconds = 1.5;       // after the last event, for the releases to play out
    double maxSeconds = 0;          // stop after this much music (0 = the whole file)
    std::string fmLogPath;          // the chip's register log as text, when set
    std::function<void(double done, double total)> progress;
};

struct RenderStats {
    uint64_t frames = 0;
    double rms[2] = {0, 0};
    int peak[2] = {0, 0};
    uint64_t registerWrites = 0;
    int refused = 0;  // events the driver refused
};

// Renders into `wavPath` (16-bit stereo WAV); with an empty path only the statistics.
bool RenderMidi(const Driver& driver, const MidiFile& file, const std::string& wavPath,
                const RenderOptions& options, RenderStats* stats, std::string* error);

}  // namespace host
