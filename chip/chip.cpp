// The chip adapter: timestamped register writes in, 16-bit stereo out.

#include "chip/chip.h"

#include <adplug/nemuopl.h>
#include <adplug/wemuopl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace chip {

namespace {
// Register 0x1A5 splits into bank 1 (0x1A5 >> 8) and index 0xA5; the nine-bit mask keeps the bank
// at 0 or 1.
constexpr int kBankShift = 8;
constexpr uint16_t kRegisterMask = 0x1FF;
constexpr uint16_t kIndexMask = 0xFF;
// Frames of one emulator call when the caller keeps nothing, and the most of any call
// (the emulators count frames in an int).
constexpr size_t kDropBlock = 512;
constexpr uint64_t kMaxCall = 1u << 20;

// DOSBox's emulator sets process-wide tables and its envelope clock when a chip is made;
// one chip is made at a time.
std::mutex gDosboxInitMutex;

// The register log's text: one line a write, "frame register value" in hexadecimal, times
// less `origin`, and a line "# write N" where each batch of N records begins. With `out`
// the text goes there in pieces and what is left is returned; without, it is all returned.
constexpr size_t kTextPiece = size_t{1} << 20;
template <typename Writes, typename Batches>
std::string FormatEach(const Writes& writes, size_t count, const Batches& batches, size_t batchCount,
                       uint64_t origin, std::ostream* out) {
    std::string text;
    char line[64];
    size_t batch = 0;
    for (size_t at = 0; at <= count; ++at) {
        for (; batch < batchCount && batches[batch].first == at; ++batch) {
            text += "# write " + std::to_string(batches[batch].records) + "\n";
        }
        if (at == count) break;
        const RegisterWrite& w = writes[at];
        const uint64_t time = w.time > origin ? w.time - origin : 0;
        std::snprintf(line, sizeof line, "%llu %03X %02X\n", static_cast<unsigned long long>(time), w.reg, w.value);
        text += line;
        if (out != nullptr && text.size() >= kTextPiece) {
            out->write(text.data(), static_cast<std::streamsize>(text.size()));
            text.clear();
        }
    }
    if (out != nullptr) {
        out->write(text.data(), static_cast<std::streamsize>(text.size()));
        text.clear();
    }
    return text;
}

// The lock is held until the constructor has returned, so it serialises construction only, not
// rendering. Nuked chips take no lock.
std::unique_ptr<Copl> MakeEmulator(unsigned rate, Emulator emulator) {
    if (emulator == Emulator::kDosbox) {
        std::lock_guard<std::mutex> lock(gDosboxInitMutex);
        return std::make_unique<CWemuopl>(static_cast<int>(rate), true, true);
    }
    return std::make_unique<CNemuopl>(static_cast<int>(rate));
}
}  // namespace

// Names are matched exactly against EmulatorName, so both directions share one spelling; on false,
// *emulator keeps its value. A new emulator must join this list too.
bool ParseEmulator(const std::string& name, Emulator* emulator) {
    for (Emulator e : {Emulator::kNuked, Emulator::kDosbox}) {
        if (name == EmulatorName(e)) {
            *emulator = e;
            return true;
        }
    }
    return false;
}

const char* EmulatorName(Emulator emulator) {
    return emulator == Emulator::kDosbox ? "dosbox" : "nuked";
}

// opl_ is declared after rate_ and emulator_, so MakeEmulator already sees the rate with 0
// replaced by 44100.
Opl3::Opl3(unsigned rate, Emulator emulator)
    : rate_(rate == 0 ? kDefaultRate : rate), emulator_(emulator), opl_(MakeEmulator(rate_, emulator)) {}

// Defined here because the header only forward-declares Copl, and the unique_ptr needs the
// complete type to delete it.
Opl3::~Opl3() = default;

void Opl3::Write(uint64_t time, uint16_t reg, uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    RegisterWrite write{time, static_cast<uint16_t>(reg & kRegisterMask), value};
    queue_.push_back(write);
    ++writes_;
    if (logging_) log_.Append(write);
}

// With writes stamped 100 then 50, nothing happens at frame 50 and both are applied at frame 100.
// The caller holds mutex_.
void Opl3::ApplyDue(uint64_t frame) {
    // Writes are applied in arrival order; one stamped later than its successor holds it
    // back, as a chip bus would.
    while (queueHead_ < queue_.size() && queue_[queueHead_].time <= frame) {
        const RegisterWrite& w = queue_[queueHead_++];
        opl_->setchip(w.reg >> kBankShift);
        opl_->write(w.reg & kIndexMask, w.value);
    }
    // Applied entries stay in front of queueHead_ until the whole queue is consumed, which saves
    // shifting the vector for each write.
    if (queueHead_ == queue_.size()) {
        queue_.clear();
        queueHead_ = 0;
    }
}

// Rendering from 0 to 1000 with one write at 300 makes two calls, of 300 and 700 frames, with the
// write applied between them.
void Opl3::RenderLocked(uint64_t until, int16_t* out) {
    // The stretch between two writes goes to the emulator in one call: the emulators loop
    // over their frames themselves, and DOSBox's works a block of frames per channel.
    short dropped[kDropBlock * 2];
    while (rendered_ < until) {
        ApplyDue(rendered_);
        uint64_t stop = until;
        if (queueHead_ < queue_.size() && queue_[queueHead_].time < stop) {
            // ApplyDue has left a head later than rendered_, so each pass advances by at least one
            // frame and the loop ends.
            stop = std::max<uint64_t>(queue_[queueHead_].time, rendered_ + 1);
        }
        const uint64_t limit = out != nullptr ? kMaxCall : kDropBlock;
        const size_t frames = static_cast<size_t>(std::min<uint64_t>(stop - rendered_, limit));
        opl_->update(out != nullptr ? out : dropped, static_cast<int>(frames));
        if (out != nullptr) out += frames * 2;
        rendered_ += frames;
    }
    // Writes stamped exactly `until` reach the chip now and sound from the next frame rendered.
    // This also runs when there was nothing to render.
    ApplyDue(rendered_);
}

size_t Opl3::AppendLocked(uint64_t until, std::vector<int16_t>* out) {
    // The test keeps the unsigned subtraction from wrapping when `until` is already behind.
    const size_t frames = until > rendered_ ? static_cast<size_t>(until - rendered_) : 0;
    int16_t* at = nullptr;
    if (out != nullptr) {
        const size_t had = out->size();
        out->resize(had + frames * 2);
        // Taken after the resize, which may move the samples.
        at = out->data() + had;
    }
    RenderLocked(until, at);
    return frames;
}

size_t Opl3::RenderUntil(uint64_t until, std::vector<int16_t>* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    return AppendLocked(until, out);
}

size_t Opl3::Render(size_t frames, std::vector<int16_t>* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The end frame is computed under the same lock as the render, so two callers cannot both
    // start from one rendered_.
    return AppendLocked(rendered_ + frames, out);
}

size_t Opl3::RenderBlock(int16_t* out, size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    RenderLocked(rendered_ + frames, out);
    return frames;
}

uint64_t Opl3::RenderedFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rendered_;
}

std::vector<RegisterWrite> Opl3::Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.ToVector();
}

void Opl3::MarkBatch(uint32_t records) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (logging_) batches_.Append(RegisterBatch{log_.Size(), records});
}

RegisterLog Opl3::LogWithBatches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return RegisterLog{log_.ToVector(), batches_.ToVector()};
}

void Opl3::WriteLogText(std::ostream& out, uint64_t origin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    FormatEach(log_, log_.Size(), batches_, batches_.Size(), origin, &out);
}

void Opl3::ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.Clear();
    batches_.Clear();
}

void Opl3::SetLogging(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    logging_ = enabled;
}

size_t Opl3::LogSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.Size();
}

uint64_t Opl3::WriteCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

void Opl3::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_ = 0;
    opl_ = MakeEmulator(rate_, emulator_);
    queue_.clear();
    queueHead_ = 0;
    log_.Clear();
    batches_.Clear();
    rendered_ = 0;
}

// ---- Measurements ----------------------------------------------------------------------------

std::vector<int16_t> Channel(const std::vector<int16_t>& stereo, int side) {
    std::vector<int16_t> mono;
    mono.reserve(stereo.size() / 2);
    for (size_t i = static_cast<size_t>(side); i < stereo.size(); i += 2) mono.push_back(stereo[i]);
    return mono;
}

double Rms(const std::vector<int16_t>& mono) {
    if (mono.empty()) return 0.0;
    double sum = 0.0;
    for (int16_t s : mono) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(mono.size()));
}

double FundamentalHz(const std::vector<int16_t>& mono, unsigned rate, double lowHz,
                     double highHz) {
    const size_t n = mono.size();
    // At 44100 Hz the default limits give lags 11 to 1470, and so need at least 2942 samples. The
    // floor of 2 keeps lag - 1 above zero.
    const size_t minLag = std::max<size_t>(2, static_cast<size_t>(rate / highHz));
    const size_t maxLag = static_cast<size_t>(rate / lowHz);
    if (n < maxLag * 2 + 2) return 0.0;

    double mean = 0.0;
    for (int16_t s : mono) mean += s;
    mean /= static_cast<double>(n);
    std::vector<double> x(n);
    // A constant offset would correlate at every lag and flatten the peaks, so the mean is
    // removed.
    for (size_t i = 0; i < n; ++i) x[i] = mono[i] - mean;

    // Normalised autocorrelation r(lag) over a window that every lag can cover.
    const size_t window = n - maxLag - 1;
    std::vector<double> r(maxLag + 2, 0.0);
    double energy = 0.0;
    for (size_t i = 0; i < window; ++i) energy += x[i] * x[i];
    if (energy <= 0.0) return 0.0;
    for (size_t lag = minLag - 1; lag <= maxLag + 1; ++lag) {
        double acc = 0.0;
        // The highest index is window - 1 + maxLag + 1 = n - 1, the last sample.
        for (size_t i = 0; i < window; ++i) acc += x[i] * x[i + lag];
        r[lag] = acc / energy;
    }
    double best = 0.0;
    for (size_t lag = minLag; lag <= maxLag; ++lag) best = std::max(best, r[lag]);
    if (best <= 0.0) return 0.0;
    // The period is the first local peak close to the strongest: later peaks are its
    // multiples.
    for (size_t lag = minLag; lag <= maxLag; ++lag) {
        // With r = 0.98 at lag 100 and 1.0 at lag 200, lag 100 wins, so the result is not an
        // octave low.
        if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
            double a = r[lag - 1], b = r[lag], c = r[lag + 1];
            double denom = a - 2 * b + c;
            // Vertex of the parabola through three points: 0.8, 1.0, 0.9 at lag 100 shift it by
            // 0.167, giving about 440.3 Hz at 44100. Three equal values leave the lag as it is.
            double shift = denom != 0.0 ? 0.5 * (a - c) / denom : 0.0;
            return rate / (static_cast<double>(lag) + shift);
        }
    }
    return 0.0;
}

std::string FormatLog(const std::vector<RegisterWrite>& log) { return FormatLog(RegisterLog{log, {}}); }

std::string FormatLog(const RegisterLog& log) {
    return FormatEach(log.writes, log.writes.size(), log.batches, log.batches.size(), 0, nullptr);
}

}  // namespace chip
