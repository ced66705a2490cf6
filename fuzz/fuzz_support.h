// What the fuzz targets share: a reader over the fuzzer's bytes, a property check that
// stops the run with the input kept, the simulated machine with the library loaded once per
// process, and buffers that end at an inaccessible page.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/linked_driver.h"

namespace fuzz {

// A failed property is a crash for libFuzzer: it writes the input out as crash-<sha1>.
#define FUZZ_CHECK(condition, ...)                                                    \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::fprintf(stderr, "property failed at %s:%d: %s\n  ", __FILE__, __LINE__, \
                         #condition);                                                 \
            std::fprintf(stderr, __VA_ARGS__);                                        \
            std::fprintf(stderr, "\n");                                               \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

// Takes values off the front of the input; past its end every value is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    size_t Left() const { return size_ - pos_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    uint32_t Dword() { return Word() | (static_cast<uint32_t>(Word()) << 16); }
    // Up to `n` bytes as they are.
    const uint8_t* Take(size_t n, size_t* taken) {
        *taken = n < Left() ? n : Left();
        const uint8_t* at = data_ + pos_;
        pos_ += *taken;
        return at;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// `size` bytes that end where an inaccessible page begins, so that reading or writing even
// one byte past them faults (a SEGV that libFuzzer reports with the input).
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size) : size_(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        pages_ = (size + page - 1) / page * page + page;
        void* base = mmap(nullptr, pages_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) std::abort();
        base_ = static_cast<uint8_t*>(base);
        mprotect(base_ + pages_ - page, page, PROT_NONE);
        data_ = base_ + pages_ - page - size;
    }
    ~GuardedBuffer() { munmap(base_, pages_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    template <typename T>
    T* As() const { return reinterpret_cast<T*>(data_); }

private:
    size_t size_;
    size_t pages_;
    uint8_t* base_;
    uint8_t* data_;
};

// The default machine with the library loaded (DRV_LOAD sent), made once for the process
// and kept across inputs; nullptr never comes back (a failed set-up ends the run). The
// library stays loaded until the process ends: freeing it from an exit handler would run
// after the platform's own state is gone.
inline host::Driver* Machine(const std::string& cardText = kernel::DefaultCardText()) {
    static host::Driver* driver = nullptr;
    if (!driver) {
        std::string error;
        if (!support::SetUpKernelMachine(cardText, true, true, &error)) {
            std::fprintf(stderr, "machine set-up failed: %s\n", error.c_str());
            std::exit(1);
        }
        driver = support::LoadLinkedDriver(&error).release();
        if (!driver || driver->LoadResult() != 1) {
            std::fprintf(stderr, "DRV_LOAD failed: %s\n", error.c_str());
            std::exit(1);
        }
        kernel::SetRequestLogEnabled(false);  // nobody reads it; memory stays flat
    }
    return driver;
}

}  // namespace fuzz
