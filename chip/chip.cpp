// The chip adapter: timestamped register writes in, 16-bit stereo out.

#include "chip/chip.h"

#include <adplug/nemuopl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace chip {

namespace {
constexpr int kBankShift = 8;
constexpr uint16_t kRegisterMask = 0x1FF;
// Frames rendered per emulator call, so that queued writes land on their frame.
constexpr size_t kMaxBlock = 512;
}  // namespace

Opl3::Opl3(unsigned rate) : rate_(rate == 0 ? kDefaultRate : rate) {
    opl_ = std::make_unique<CNemuopl>(static_cast<int>(rate_));
}

Opl3::~Opl3() = default;

void Opl3::Write(uint64_t time, uint16_t reg, uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    RegisterWrite write{time, static_cast<uint16_t>(reg & kRegisterMask), value};
    queue_.push_back(write);
    ++writes_;
    if (logging_) log_.push_back(write);
}

void Opl3::ApplyDue(uint64_t frame) {
    // Writes are applied in arrival order; one stamped later than its successor holds it
    // back, as a chip bus would.
    while (queueHead_ < queue_.size() && queue_[queueHead_].time <= frame) {
        const RegisterWrite& w = queue_[queueHead_++];
        opl_->setchip(w.reg >> kBankShift);
        opl_->write(w.reg & 0xFF, w.value);
    }
    if (queueHead_ == queue_.size()) {
        queue_.clear();
        queueHead_ = 0;
    }
}

size_t Opl3::RenderUntil(uint64_t until, std::vector<int16_t>* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t done = 0;
    short block[kMaxBlock * 2];
    while (rendered_ < until) {
        ApplyDue(rendered_);
        uint64_t stop = until;
        if (queueHead_ < queue_.size() && queue_[queueHead_].time < stop) {
            stop = std::max<uint64_t>(queue_[queueHead_].time, rendered_ + 1);
        }
        size_t frames = static_cast<size_t>(std::min<uint64_t>(stop - rendered_, kMaxBlock));
        opl_->update(block, static_cast<int>(frames));
        if (out != nullptr) out->insert(out->end(), block, block + frames * 2);
        rendered_ += frames;
        done += frames;
    }
    ApplyDue(rendered_);
    return done;
}

size_t Opl3::Render(size_t frames, std::vector<int16_t>* out) {
    uint64_t until;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        until = rendered_ + frames;
    }
    return RenderUntil(until, out);
}

uint64_t Opl3::RenderedFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rendered_;
}

std::vector<RegisterWrite> Opl3::Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void Opl3::ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

void Opl3::SetLogging(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    logging_ = enabled;
}

size_t Opl3::LogSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.size();
}

uint64_t Opl3::WriteCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

void Opl3::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_ = 0;
    opl_ = std::make_unique<CNemuopl>(static_cast<int>(rate_));
    queue_.clear();
    queueHead_ = 0;
    log_.clear();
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
    const size_t minLag = std::max<size_t>(2, static_cast<size_t>(rate / highHz));
    const size_t maxLag = static_cast<size_t>(rate / lowHz);
    if (n < maxLag * 2 + 2) return 0.0;

    double mean = 0.0;
    for (int16_t s : mono) mean += s;
    mean /= static_cast<double>(n);
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = mono[i] - mean;

    // Normalised autocorrelation r(lag) over a window that every lag can cover.
    const size_t window = n - maxLag - 1;
    std::vector<double> r(maxLag + 2, 0.0);
    double energy = 0.0;
    for (size_t i = 0; i < window; ++i) energy += x[i] * x[i];
    if (energy <= 0.0) return 0.0;
    for (size_t lag = minLag - 1; lag <= maxLag + 1; ++lag) {
        double acc = 0.0;
        for (size_t i = 0; i < window; ++i) acc += x[i] * x[i + lag];
        r[lag] = acc / energy;
    }
    double best = 0.0;
    for (size_t lag = minLag; lag <= maxLag; ++lag) best = std::max(best, r[lag]);
    if (best <= 0.0) return 0.0;
    // The period is the first local peak close to the strongest: later peaks are its
    // multiples.
    for (size_t lag = minLag; lag <= maxLag; ++lag) {
        if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
            double a = r[lag - 1], b = r[lag], c = r[lag + 1];
            double denom = a - 2 * b + c;
            double shift = denom != 0.0 ? 0.5 * (a - c) / denom : 0.0;
            return rate / (static_cast<double>(lag) + shift);
        }
    }
    return 0.0;
}

std::string FormatLog(const std::vector<RegisterWrite>& log) {
    std::string text;
    char line[64];
    for (const RegisterWrite& w : log) {
        std::snprintf(line, sizeof line, "%llu %03X %02X\n",
                      static_cast<unsigned long long>(w.time), w.reg, w.value);
        text += line;
    }
    return text;
}

}  // namespace chip
