// MIDI to WAV through the driver and the emulated chip.

#include "host/render.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "chip/chip.h"
#include "host/sequencer.h"
#include "kernel/kernel.h"

namespace host {

namespace {

constexpr size_t kChunkFrames = 4096;

class WavSink {
public:
    ~WavSink() {
        if (file_ != nullptr) sf_close(file_);
    }
    bool Open(const std::string& path, unsigned rate, std::string* error) {
        if (path.empty()) return true;
        SF_INFO info = {};
        info.samplerate = static_cast<int>(rate);
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        file_ = sf_open(path.c_str(), SFM_WRITE, &info);
        if (file_ == nullptr) {
            *error = path + ": " + sf_strerror(nullptr);
            return false;
        }
        return true;
    }
    void Take(const std::vector<int16_t>& stereo, RenderStats* stats) {
        for (size_t i = 0; i < stereo.size(); ++i) {
            const int side = static_cast<int>(i & 1);
            const int s = stereo[i];
            sum_[side] += static_cast<double>(s) * s;
            stats->peak[side] = std::max(stats->peak[side], std::abs(s));
        }
        stats->frames += stereo.size() / 2;
        if (file_ != nullptr && !stereo.empty()) {
            sf_writef_short(file_, stereo.data(), static_cast<sf_count_t>(stereo.size() / 2));
        }
    }
    bool Finish(RenderStats* stats, std::string* error) {
        for (int side = 0; side < 2; ++side) {
            stats->rms[side] = stats->frames ? std::sqrt(sum_[side] / static_cast<double>(stats->frames)) : 0;
        }
        if (file_ != nullptr) {
            const int status = sf_close(file_);
            file_ = nullptr;
            if (status != 0) {
                *error = std::string("cannot finish the WAV file: ") + sf_error_number(status);
                return false;
            }
        }
        return true;
    }

private:
    SNDFILE* file_ = nullptr;
    double sum_[2] = {0, 0};
};

}  // namespace

bool RenderMidi(const Driver& driver, const MidiFile& file, const std::string& wavPath,
                const RenderOptions& options, RenderStats* stats, std::string* error) {
    *stats = RenderStats{};
    WavSink sink;
    if (!sink.Open(wavPath, options.rate, error)) return false;

    kernel::SynthUseChip(options.rate);
    chip::Opl3& opl = kernel::SynthChip();
    opl.SetLogging(!options.fmLogPath.empty());

    const double musicEnd = options.maxSeconds > 0 ? std::min(options.maxSeconds, file.durationSeconds)
                                                   : file.durationSeconds;
    const double total = musicEnd + options.tailSeconds;
    std::vector<int16_t> chunk;
    // Renders up to a time, in chunks, then stamps what follows with that time.
    auto advance = [&](double seconds) {
        const uint64_t until = static_cast<uint64_t>(std::llround(seconds * options.rate));
        while (opl.RenderedFrames() < until) {
            chunk.clear();
            opl.RenderUntil(std::min<uint64_t>(until, opl.RenderedFrames() + kChunkFrames), &chunk);
            sink.Take(chunk, stats);
            if (options.progress) options.progress(static_cast<double>(opl.RenderedFrames()) / options.rate, total);
        }
        kernel::SynthSetTime(std::max<uint64_t>(until, opl.RenderedFrames()));
    };

    Sequencer sequencer(driver.Entry().modMessage);
    if (!sequencer.Open(error)) return false;
    for (const MidiEvent& event : file.events) {
        if (event.seconds > musicEnd) break;
        advance(event.seconds);
        sequencer.Send(event);
    }
    advance(musicEnd);
    sequencer.Close();  // the key-offs of notes still sounding
    advance(total);

    stats->refused = sequencer.Refused();
    stats->registerWrites = opl.WriteCount();
    if (!options.fmLogPath.empty()) {
        std::ofstream log(options.fmLogPath, std::ios::trunc);
        log << "# frame register value (hexadecimal), frames at " << options.rate << " Hz\n"
            << chip::FormatLog(opl.Log());
        if (!log) {
            *error = options.fmLogPath + ": cannot write the register log";
            return false;
        }
    }
    return sink.Finish(stats, error);
}

}  // namespace host
