// Streaming through wodMessage into the kernel's wave output, the clock as fast as
// possible, next to a plain copy of the same bytes; and the heap blocks each request costs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <deque>
#include <memory>
#include <vector>

#include "host/host.h"
#include "host/wave_client.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "kernel/wave.h"
#include "platform/sim/sim.h"
#include "tests/support/linked_driver.h"

// Every C++ heap block of the process is counted too (the I/O manager's requests, the
// kernel's queues), next to the driver's own heap blocks that sim::HeapAllocationCount sees.
namespace {
std::atomic<uint64_t> gNewCount{0};
}  // namespace

// Every form that pairs with the plain deletes is replaced, so that no block crosses between
// the runtime's allocator and this one (the aligned forms stay the runtime's, both ways).
namespace {
void* CountedBlock(size_t size) noexcept {
    gNewCount.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
}  // namespace

void* operator new(size_t size) {
    if (void* block = CountedBlock(size)) return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* block = CountedBlock(size)) return block;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return CountedBlock(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return CountedBlock(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

constexpr size_t kBufferBytes = 64 * 1024;  // what an application hands over at once
constexpr int kBuffers = 8;
constexpr size_t kBytesPerIteration = 16 * 1024 * 1024;

// The default machine with the library loaded, as the tests have it.
struct Machine {
    Machine() {
        ok = support::SetUpKernelMachine(kernel::DefaultCardText(), true, true, &message);
        if (ok) driver = support::LoadLinkedDriver(&message);
        ok = ok && driver != nullptr;
    }
    bool ok = false;
    std::string message;
    std::unique_ptr<host::Driver> driver;
};

void BM_WaveOutStream(benchmark::State& state) {
    Machine machine;
    if (!machine.ok) {
        state.SkipWithError(machine.message.c_str());
        return;
    }
    auto device = kernel::FindWaveDevice(WAVE_OUT);
    device->SetSink(std::make_shared<kernel::NullSink>());
    kernel::MachineClock().SetMode(kernel::ClockMode::Fast);
    DWORD result = 0;
    auto stream = host::WaveStream::Open(wodMessage, true, 0, host::PcmFormat(44100, 2, 16), &result);
    if (!stream) {
        state.SkipWithError("the wave output device did not open");
        return;
    }
    std::vector<std::unique_ptr<host::WaveBuffer>> buffers;
    for (int i = 0; i < kBuffers; ++i) {
        buffers.push_back(std::make_unique<host::WaveBuffer>(kBufferBytes));
        std::memset(buffers.back()->data.data(), i, kBufferBytes);
    }

    size_t handled = 0;
    uint64_t requests = 0;
    uint64_t allocations = 0;
    uint64_t cppBlocks = 0;
    for (auto _ : state) {
        // The kernel's request log keeps a copy of every write; it is for tests, not for this.
        state.PauseTiming();
        kernel::ClearRequestLog();
        state.ResumeTiming();
        uint64_t requestsBefore = device->DataRequestsReceived();
        uint64_t allocationsBefore = sim::HeapAllocationCount();
        uint64_t newBefore = gNewCount.load(std::memory_order_relaxed);
        std::deque<host::WaveBuffer*> idle;
        for (auto& buffer : buffers) idle.push_back(buffer.get());
        size_t sent = 0;
        size_t queued = 0;
        size_t returnedAtStart = handled;
        while (sent < kBytesPerIteration || handled - returnedAtStart < queued) {
            while (sent < kBytesPerIteration && !idle.empty()) {
                host::WaveBuffer* buffer = idle.front();
                idle.pop_front();
                buffer->header.dwFlags = WHDR_PREPARED;
                stream->Queue(&buffer->header);
                sent += kBufferBytes;
                ++queued;
            }
            stream->WaitForReturned(handled + 1);
            for (WAVEHDR* header : stream->Returned(handled)) {
                ++handled;
                for (auto& buffer : buffers) {
                    if (&buffer->header == header) idle.push_back(buffer.get());
                }
            }
        }
        requests += device->DataRequestsReceived() - requestsBefore;
        allocations += sim::HeapAllocationCount() - allocationsBefore;
        cppBlocks += gNewCount.load(std::memory_order_relaxed) - newBefore;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["heap_blocks_per_request"] = requests ? static_cast<double>(allocations) / requests : 0;
    state.counters["cpp_blocks_per_request"] = requests ? static_cast<double>(cppBlocks) / requests : 0;
    stream->Reset();
    stream->Close();
    kernel::MachineClock().SetMode(kernel::ClockMode::Virtual);
}

// The same bytes, in the same pieces, copied from the application's buffers.
void BM_MemoryCopy(benchmark::State& state) {
    std::vector<std::vector<char>> buffers(kBuffers, std::vector<char>(kBufferBytes, 1));
    std::vector<char> target(kBufferBytes);
    for (auto _ : state) {
        for (size_t sent = 0, i = 0; sent < kBytesPerIteration; sent += kBufferBytes, ++i) {
            std::memcpy(target.data(), buffers[i % kBuffers].data(), kBufferBytes);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}

BENCHMARK(BM_MemoryCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaveOutStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
