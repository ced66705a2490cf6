// The FM chip of the card: an OPL3-class synthesizer, emulated by Nuked OPL3 (adplug's
// CNemuopl, the accurate one) or by DOSBox's OPL3 emulator (adplug's CWemuopl, cheaper:
// its cost grows with the operators sounding, Nuked's is the same for every frame), driven
// by register writes that carry the sample time at which the chip saw them, and rendered
// to 16-bit stereo at a chosen rate.
//
// The register log keeps every write in arrival order, so tests can compare what the
// driver programmed with what they expect, exactly. It grows in chunks that stay where they
// are: a live synth logging a whole session (`corvex synth --fm-log`) appends under the lock
// the sound callback renders under, and a vector's doubling would copy the whole log there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Copl;

namespace chip {

// Which emulator sounds the chip.
enum class Emulator : uint8_t {
    kNuked,   // Nuked OPL3: cycle-accurate, the default
    kDosbox,  // DOSBox's OPL3 emulator: close, and cheaper
};
// The emulator of a name, "nuked" or "dosbox"; false for any other name.
bool ParseEmulator(const std::string& name, Emulator* emulator);
const char* EmulatorName(Emulator emulator);

// One register write: 9-bit register number (0x100 and above is the second bank), the
// byte written, and the sample time (in frames at the chip's output rate).
struct RegisterWrite {
    uint64_t time = 0;
    uint16_t reg = 0;
    uint8_t value = 0;
};

// The boundary of a batch of writes the chip's bus delivered at once (one write request to
// the kernel driver's synth device): it comes before the log entry `first`, and the request
// held `records` port records (index and data writes, and records for other ports).
struct RegisterBatch {
    size_t first = 0;
    uint32_t records = 0;
};

// The register log with its batch boundaries, taken at one moment.
struct RegisterLog {
    std::vector<RegisterWrite> writes;
    std::vector<RegisterBatch> batches;
};

// Entries appended in chunks of kChunk that never move: an append costs the same at any
// size (a new chunk now and then, never a copy of what is held).
template <typename T>
class Chunked {
public:
    static constexpr size_t kChunk = 4096;

    void Append(const T& value) {
        if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<T[]>(kChunk));
        chunks_[size_ / kChunk][size_ % kChunk] = value;
        ++size_;
    }
    size_t Size() const { return size_; }
    const T& operator[](size_t index) const { return chunks_[index / kChunk][index % kChunk]; }
    // Empty again, its memory given back.
    void Clear() {
        chunks_.clear();
        chunks_.shrink_to_fit();
        size_ = 0;
    }
    std::vector<T> ToVector() const {
        std::vector<T> all;
        all.reserve(size_);
        for (size_t i = 0; i < size_; ++i) all.push_back((*this)[i]);
        return all;
    }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
    size_t size_ = 0;
};

// Output A (bit 4 of a channel's 0xC0 register) is the left side, output B the right.
constexpr int kLeft = 0;
constexpr int kRight = 1;

class Opl3 {
public:
    static constexpr unsigned kDefaultRate = 44100;

    // DOSBox's emulator keeps its envelope clock in one process-wide variable that each
    // chip's construction sets from its rate: DOSBox chips that live at the same time must
    // share one rate.
    explicit Opl3(unsigned rate = kDefaultRate, Emulator emulator = Emulator::kNuked);
    ~Opl3();
    Opl3(const Opl3&) = delete;
    Opl3& operator=(const Opl3&) = delete;

    unsigned Rate() const { return rate_; }
    Emulator Kind() const { return emulator_; }

    // A write that the chip sees at `time`. Writes stamped before what has already been
    // rendered take effect at the next frame rendered.
    void Write(uint64_t time, uint16_t reg, uint8_t value);

    // Renders frames up to (not including) frame `until`, applying every queued write at
    // its time; appends interleaved left/right samples to `out`. Returns frames rendered.
    size_t RenderUntil(uint64_t until, std::vector<int16_t>* out);
    // Renders `frames` more frames.
    size_t Render(size_t frames, std::vector<int16_t>* out);
    // Renders `frames` more frames into `out` (room for 2 * `frames` samples): what a sound
    // callback pulls.
    size_t RenderBlock(int16_t* out, size_t frames);
    uint64_t RenderedFrames() const;

    // The register log (every write since construction or the last ClearLog).
    std::vector<RegisterWrite> Log() const;
    // A batch of `records` port records begins: the writes that follow are its own. Logged
    // as the log is.
    void MarkBatch(uint32_t records);
    // The log with its batch boundaries.
    RegisterLog LogWithBatches() const;
    // The same as FormatLog's text, each time less `origin` (none below 0), written to `out`
    // a piece at a time from where the log is held: a session's log is not copied whole.
    void WriteLogText(std::ostream& out, uint64_t origin = 0) const;
    void ClearLog();
    // Long renders may switch the log off; on by default.
    void SetLogging(bool enabled);
    size_t LogSize() const;
    // Writes taken since construction or Reset, logged or not.
    uint64_t WriteCount() const;

    // Back to a chip after power-up: registers cleared, nothing queued, time 0.
    void Reset();

private:
    void ApplyDue(uint64_t frame);
    // Renders up to frame `until` into `out` (null: rendered and dropped); mutex_ held.
    void RenderLocked(uint64_t until, int16_t* out);
    // The same, appended to `out` (null: dropped); the frames rendered. mutex_ held.
    size_t AppendLocked(uint64_t until, std::vector<int16_t>* out);

    mutable std::mutex mutex_;
    unsigned rate_;
    Emulator emulator_;
    std::unique_ptr<Copl> opl_;
    std::vector<RegisterWrite> queue_;  // not yet applied, in arrival order
    size_t queueHead_ = 0;
    Chunked<RegisterWrite> log_;
    Chunked<RegisterBatch> batches_;
    bool logging_ = true;
    uint64_t writes_ = 0;
    uint64_t rendered_ = 0;
};

// ---- Where the chip rests ------------------------------------------------------------------
// A chip whose notes have all died out is not all zeros: like the real chip, the emulators
// give a silent operator's negative half-wave as -1, so the output rests anywhere from one
// step down for each of its 36 operators to 0.
constexpr int kOperators = 36;
// How far a sample strays beyond that rest (0 inside it).
constexpr int AboveRest(int sample) {
    return sample > 0 ? sample : (-sample > kOperators ? -sample - kOperators : 0);
}

// ---- What tests measure on rendered audio ---------------------------------------------------
// One side of interleaved stereo samples.
std::vector<int16_t> Channel(const std::vector<int16_t>& stereo, int side);
// Root mean square of a mono signal.
double Rms(const std::vector<int16_t>& mono);
// The strongest frequency of a mono signal between `lowHz` and `highHz`, found by the
// autocorrelation peak and refined by parabolic interpolation.
double FundamentalHz(const std::vector<int16_t>& mono, unsigned rate, double lowHz = 30.0,
                     double highHz = 4000.0);

// The register log as text, one write a line: "frame register value" in hexadecimal.
std::string FormatLog(const std::vector<RegisterWrite>& log);
// The same with a line "# write N" where each batch of N records begins, as the NT kernel
// driver logs them.
std::string FormatLog(const RegisterLog& log);

}  // namespace chip
