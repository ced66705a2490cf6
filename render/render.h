// MIDI to audio through the driver: the sequencer plays a file onto modMessage, the
// kernel's synth device hands the register writes to the FM chip, and the chip renders
// between events, up to each event's time, into a WAV file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "host/host.h"
#include "smf/midifile.h"

namespace host {

// The sound after the music, when no fixed tail is asked for: it lasts until the output
// has stayed below kQuietDbfs (peak of either side) for kQuietSeconds, and at most
// kMaxTailSeconds.
inline constexpr double kQuietDbfs = -90.0;
inline constexpr double kQuietSeconds = 0.1;
inline constexpr double kMaxTailSeconds = 10.0;
// The longest render: a day of music (a song that asks for more is refused, saying how long
// it is; --seconds renders a part of it), and the longest fixed tail after it.
inline constexpr double kMaxRenderSeconds = 86400.0;
inline constexpr double kMaxFixedTailSeconds = 3600.0;
// What --normalize brings the render's peak to.
inline constexpr double kNormalizeDbfs = -1.0;

// How a render is made; fields that are not set keep the defaults.
struct RenderOptions {
    unsigned rate = 44100;
    chip::Emulator emulator = chip::Emulator::kNuked;  // what sounds the chip
    std::optional<double> tailSeconds;  // a fixed tail after the music; unset: until quiet
    double maxSeconds = 0;              // stop after this much music (0 = the whole file)
    double gainDb = 0;                  // applied to the chip's output, clipping at full scale
    bool normalize = false;             // scale the whole render to a peak of kNormalizeDbfs
    std::string fmLogPath;              // the chip's register log as text, when set
    std::function<void(double done, double total)> progress;
};

struct RenderStats {
    uint64_t frames = 0;
    double musicSeconds = 0;  // the song, or the part of it --seconds asked for
    double rms[2] = {0, 0};   // of what was written, in sample units
    int peak[2] = {0, 0};
    double gainDb = 0;        // the gain applied (the one --normalize found)
    uint64_t clipped = 0;     // samples the gain drove past full scale
    uint64_t registerWrites = 0;
    int refused = 0;  // events the driver refused
};

// A level in sample units as dBFS (full scale 32768); -inf for silence.
double Dbfs(double level);

// False, with one line giving the length the song asks for, when the render `options` ask
// of `file` would last longer than kMaxRenderSeconds (or its tail kMaxFixedTailSeconds).
bool CheckRenderLength(const MidiFile& file, const RenderOptions& options, std::string* error);

// A fixed gain on 16-bit samples: rounded, held at full scale (32767 and -32768 are still
// in range), the samples it had to hold counted.
class Gain {
public:
    explicit Gain(double db);
    void Apply(std::vector<int16_t>* samples);
    uint64_t Clipped() const { return clipped_; }

private:
    bool unity_;
    double factor_;
    uint64_t clipped_ = 0;
};

// Renders into `wavPath` (16-bit stereo WAV); "-" streams the WAV to standard output; with
// an empty path only the statistics. A render CheckRenderLength refuses is not begun.
bool RenderMidi(const Driver& driver, const MidiFile& file, const std::string& wavPath,
                const RenderOptions& options, RenderStats* stats, std::string* error);

}  // namespace host
