// WAVEHDR sequences of an application through wodMessage: headers with fuzzed flags,
// lengths and loop counts, written, rewritten while queued, paused, restarted, broken out
// of loops and reset, with the machine's clock moving the data in between.
//
// Properties: every message answers a code it may answer; after the closing reset every
// header that was taken has come back exactly once per time it was taken, done and out of
// the queue; the device then closes. Buffers and headers are exactly the caller's size on
// the heap, and the position record sits at the end of a guarded allocation.
#include <map>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/wave_client.h"
#include "kernel/clock.h"

namespace {

constexpr size_t kHeaders = 16;
constexpr DWORD kShortestLongLoop = 1024;
constexpr DWORD kHeaderFlags = WHDR_DONE | WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP | WHDR_INQUEUE;
const DWORD kRates[] = {8000, 11025, 22050, 44100, 48000};

std::mutex gMutex;
std::map<const WAVEHDR*, unsigned> gReturned;  // guarded by gMutex
unsigned gOpens = 0, gCloses = 0;               // guarded by gMutex

void CALLBACK Callback(HDRVR, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (msg == WOM_DONE) ++gReturned[reinterpret_cast<const WAVEHDR*>(p1)];
    if (msg == WOM_OPEN) ++gOpens;
    if (msg == WOM_CLOSE) ++gCloses;
}

struct Buffer {
    std::unique_ptr<WAVEHDR> header;
    std::unique_ptr<uint8_t[]> data;
    unsigned taken = 0;  // WODM_WRITE answered MMSYSERR_NOERROR
};

DWORD Wod(UINT msg, DWORD_PTR user, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0) {
    return wodMessage(0, msg, user, p1, p2);
}

unsigned Returned(const WAVEHDR* header) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gReturned.find(header);
    return it == gReturned.end() ? 0 : it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Machine();
    fuzz::Input in(data, size);
    const uint8_t shape = in.Byte();
    const DWORD rate = kRates[shape % 5];
    const WORD channels = (shape & 0x08) ? 2 : 1;
    const WORD bits = (shape & 0x10) ? 16 : 8;
    WAVEFORMATEX format = host::PcmFormat(rate, channels, bits);
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gReturned.clear();
        gOpens = gCloses = 0;
    }
    WAVEOPENDESC desc = {};
    desc.hWave = reinterpret_cast<HWAVE>(0x5A5A);
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Callback);
    DWORD_PTR user = 0;
    DWORD result = Wod(WODM_OPEN, reinterpret_cast<DWORD_PTR>(&user), reinterpret_cast<DWORD_PTR>(&desc),
                       CALLBACK_FUNCTION);
    FUZZ_CHECK(result == MMSYSERR_NOERROR, "WODM_OPEN of %u Hz %u x %u bits answered %u", rate, channels,
               bits, result);

    std::vector<Buffer> buffers;
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        switch (op % 8) {
        case 0: case 1: case 2: {
            // A new header, or one written before (maybe still queued) again. Every header
            // lives to the end of the input, so each one's returns can be counted.
            const bool fresh = buffers.empty() || ((op & 0x80) && buffers.size() < kHeaders);
            if (fresh) {
                buffers.emplace_back();
                Buffer& b = buffers.back();
                const DWORD length = in.Word() % 2048;
                b.header.reset(new WAVEHDR{});
                b.data.reset(new uint8_t[length ? length : 1]);
                std::memset(b.data.get(), 0x80, length);
                b.header->lpData = reinterpret_cast<LPSTR>(b.data.get());
                b.header->dwBufferLength = length;
                b.header->dwFlags = (in.Byte() & kHeaderFlags) | (in.Byte() & 1 ? 0 : WHDR_PREPARED);
                b.header->dwLoops = in.Byte() & 0x80 ? in.Dword() : in.Byte() & 3;
                // A huge count on a buffer of a few bytes is bounded by the bytes the
                // driver keeps in flight, but that is thousands of tiny requests per pass
                // and seconds per input under the sanitizers: such buffers loop less.
                if (length < kShortestLongLoop) b.header->dwLoops &= 0xFF;
            }
            Buffer& b = fresh ? buffers.back() : buffers[(op >> 3) % buffers.size()];
            // A header the driver still holds is not the application's to touch (the wave
            // thread may be giving it back this moment); one that came back as often as it
            // was taken is the application's again, and must be taken again.
            if (!fresh && Returned(b.header.get()) < b.taken) break;
            if (!fresh) b.header->dwFlags ^= in.Byte() & (WHDR_BEGINLOOP | WHDR_ENDLOOP);
            const DWORD before = b.header->dwFlags;
            result = Wod(WODM_WRITE, user, reinterpret_cast<DWORD_PTR>(b.header.get()), sizeof(WAVEHDR));
            if (!(before & WHDR_PREPARED)) {
                FUZZ_CHECK(result == WAVERR_UNPREPARED, "an unprepared header answered %u", result);
            } else if (before & WHDR_INQUEUE) {
                FUZZ_CHECK(result == WAVERR_STILLPLAYING, "a header marked queued answered %u", result);
            } else {
                FUZZ_CHECK(result == MMSYSERR_NOERROR, "WODM_WRITE of %u bytes (flags %08X, loops %u) answered %u",
                           b.header->dwBufferLength, before, b.header->dwLoops, result);
            }
            if (result == MMSYSERR_NOERROR) ++b.taken;
            break;
        }
        case 3:
            kernel::MachineClock().AdvanceFrames(in.Word() % 4096, rate);
            break;
        case 4:
            result = Wod((op & 0x10) ? WODM_PAUSE : WODM_RESTART, user);
            FUZZ_CHECK(result == MMSYSERR_NOERROR, "WODM_PAUSE/RESTART answered %u", result);
            break;
        case 5:
            result = Wod(WODM_BREAKLOOP, user);
            FUZZ_CHECK(result == MMSYSERR_NOERROR, "WODM_BREAKLOOP answered %u", result);
            break;
        case 6: {
            const size_t room = in.Byte() % (sizeof(MMTIME) + 8);
            fuzz::GuardedBuffer time(room < sizeof(UINT) ? sizeof(UINT) : room);
            time.As<MMTIME>()->wType = (op & 0x10) ? TIME_BYTES : TIME_MS;
            result = Wod(WODM_GETPOS, user, reinterpret_cast<DWORD_PTR>(time.Data()), room);
            FUZZ_CHECK(result == (room < sizeof(MMTIME) ? MMSYSERR_ERROR : MMSYSERR_NOERROR),
                       "WODM_GETPOS with %zu bytes answered %u", room, result);
            break;
        }
        case 7:
            result = Wod(WODM_RESET, user);
            FUZZ_CHECK(result == MMSYSERR_NOERROR, "WODM_RESET answered %u", result);
            break;
        }
    }

    result = Wod(WODM_RESET, user);
    FUZZ_CHECK(result == MMSYSERR_NOERROR, "the closing WODM_RESET answered %u", result);
    for (size_t i = 0; i < buffers.size(); ++i) {
        const Buffer& b = buffers[i];
        FUZZ_CHECK(Returned(b.header.get()) == b.taken, "header %zu came back %u times for %u writes", i,
                   Returned(b.header.get()), b.taken);
        if (b.taken) {
            FUZZ_CHECK((b.header->dwFlags & (WHDR_DONE | WHDR_INQUEUE)) == WHDR_DONE,
                       "header %zu ends with flags %08X", i, b.header->dwFlags);
        }
    }
    result = Wod(WODM_CLOSE, user);
    FUZZ_CHECK(result == MMSYSERR_NOERROR, "WODM_CLOSE answered %u", result);
    std::lock_guard<std::mutex> lock(gMutex);
    FUZZ_CHECK(gOpens == 1 && gCloses == 1, "%u WOM_OPEN and %u WOM_CLOSE", gOpens, gCloses);
    return 0;
}
