// The chip's register log growing while a sound callback renders: what `corvex synth
// --fm-log` does for a whole session. One thread writes registers as the driver's MIDI thread
// does (a batch mark and its writes, steadily, CORVEX_BENCH_LOG_RATE writes a second, default
// 2 000 000: a dense stream's hour in seconds), while another renders one 256-frame period
// every 5.33 ms (48 kHz) as a sound server's thread calls the output; both take the chip's
// lock. Until CORVEX_BENCH_LOG_WRITES writes (default 2^24, 256 MB of log) are logged:
//   - the callback's worst wall time and CPU time, and the callbacks longer than a period;
//   - for each doubling of the log from 16 MB on, the longest single write (the one whose
//     append makes the log grow) and the longest callback that overlapped it.
// Arg 0 runs with the log off, for comparison. Run build/default/bench/bench_chip_log_bench.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chip/chip.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kRate = 48000;
constexpr size_t kPeriod = 256;
constexpr uint32_t kBatchWrites = 6;  // a note-on's writes: frequency, key-on, levels
// From this log size on (16 MB of writes) each doubling is reported on its own.
constexpr uint64_t kFirstReported = uint64_t{1} << 20;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

uint64_t ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Span {
    Clock::time_point start, end;
    uint64_t cpuNs = 0;
    uint64_t logged = 0;  // the writer's count: for a write, the log's size before it
};

// Writes `total` registers at `rate` a second in batches; each write that follows a power of
// two of earlier writes (from kFirstReported on) is timed on its own.
void Writer(chip::Opl3& chip, uint64_t total, uint64_t rate, std::vector<Span>* growths) {
    const auto begin = Clock::now();
    uint64_t written = 0;
    while (written < total) {
        chip.MarkBatch(kBatchWrites * 2);
        const uint64_t time = chip.RenderedFrames();
        for (uint32_t i = 0; i < kBatchWrites && written < total; ++i, ++written) {
            const uint16_t reg = static_cast<uint16_t>(0xA0 + (written % 9) + 0x10 * (i % 2));
            const uint8_t value = static_cast<uint8_t>(written & 0x1F);
            if (written >= kFirstReported && (written & (written - 1)) == 0) {
                Span span;
                span.logged = written;
                span.start = Clock::now();
                chip.Write(time, reg, value);
                span.end = Clock::now();
                growths->push_back(span);
            } else {
                chip.Write(time, reg, value);
            }
        }
        if (written % 4096 < kBatchWrites) {
            std::this_thread::sleep_until(begin + std::chrono::nanoseconds(written * 1000000000ull / rate));
        }
    }
}

void BM_RenderWhileLogGrows(benchmark::State& state) {
    const bool logging = state.range(0) != 0;
    const uint64_t total = EnvNumber("CORVEX_BENCH_LOG_WRITES", uint64_t{1} << 24);
    const uint64_t rate = std::max<uint64_t>(1, EnvNumber("CORVEX_BENCH_LOG_RATE", 2000000));
    const auto period = std::chrono::nanoseconds(kPeriod * 1000000000ull / kRate);
    std::vector<Span> callbacks;
    std::vector<Span> growths;
    for (auto _ : state) {
        chip::Opl3 chip(kRate);
        chip.SetLogging(logging);
        callbacks.clear();
        callbacks.reserve(static_cast<size_t>(total / rate + 10) * (kRate / kPeriod + 1));
        growths.clear();
        std::atomic<bool> done{false};
        std::thread renderer([&] {
            std::vector<int16_t> out(kPeriod * 2);
            auto next = Clock::now();
            while (!done.load(std::memory_order_acquire)) {
                Span span;
                span.start = Clock::now();
                const uint64_t cpu = ThreadCpuNs();
                chip.RenderBlock(out.data(), kPeriod);
                span.cpuNs = ThreadCpuNs() - cpu;
                span.end = Clock::now();
                callbacks.push_back(span);
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
        Writer(chip, total, rate, &growths);
        done.store(true, std::memory_order_release);
        renderer.join();
        state.counters["logged_mb"] = static_cast<double>(chip.LogSize() * sizeof(chip::RegisterWrite)) / (1 << 20);
    }

    double worstMs = 0, worstCpuMs = 0;
    uint64_t over = 0;
    for (const Span& c : callbacks) {
        const double ms = Ms(c.end - c.start);
        worstMs = std::max(worstMs, ms);
        worstCpuMs = std::max(worstCpuMs, c.cpuNs / 1e6);
        if (c.end - c.start > period) ++over;
    }
    state.counters["callbacks"] = static_cast<double>(callbacks.size());
    state.counters["callback_ms_max"] = worstMs;
    state.counters["callback_cpu_ms_max"] = worstCpuMs;
    state.counters["callbacks_over_period"] = static_cast<double>(over);
    for (const Span& g : growths) {
        // The log's size in MB as it grows past it, and the longest callback that overlapped
        // the growing write.
        const std::string at = std::to_string(g.logged * sizeof(chip::RegisterWrite) >> 20) + "MB";
        double callbackMs = 0;
        for (const Span& c : callbacks) {
            if (c.start <= g.end && c.end >= g.start) callbackMs = std::max(callbackMs, Ms(c.end - c.start));
        }
        state.counters["write_ms_at_" + at] = Ms(g.end - g.start);
        state.counters["callback_ms_at_" + at] = callbackMs;
    }
}
BENCHMARK(BM_RenderWhileLogGrows)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
