// corvexhost's wave commands (see wave.h). The buffers are prepared as the multimedia
// system prepares them, and the callback is one of the four kinds a caller of waveOutOpen
// or waveInOpen may ask for; the driver calls it through the platform's DriverCallback.

#include "win32/host/wave.h"

#include "driver/corvexio.h"
#include "kernel/core/card.h"
#include "platform/pcm.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace winhost {

namespace {

// Plays and records PCM WAV data on device 0 by sending wave messages straight to the driver's
// entry points. PlayWave and RecordWave share one pattern: Open builds the chosen callback through
// Prepare, Send hands over a set of buffers, and a loop refills them as they return. Wait only
// wakes that loop; the WHDR_DONE flag read by Done decides which buffers are back. The Client
// counts the messages separately, and CheckCallbacks compares them with the buffers once the
// device is closed. Release comes after the close, because the driver was given the client's
// address, event or window.
constexpr int kBuffers = 8;
// Eight buffers of about 0.05 s keep about 0.4 s queued, which outlasts the 100 ms that the loops
// wait at a time.
constexpr double kBufferSeconds = 0.05;
constexpr DWORD kStallMs = 10000;  // no buffer back for this long: the driver is stuck

// Function and Event wake the loop through an event object; Window and Thread wake it through the
// message queue of the calling thread.
enum class Kind { Function, Event, Window, Thread };

// The match is exact and case-sensitive. On an unknown name *kind stays unset, so the caller must
// give up on false.
bool ParseKind(const char* name, Kind* kind) {
    const struct {
        const char* name;
        Kind kind;
    } kinds[] = {{"function", Kind::Function}, {"event", Kind::Event}, {"window", Kind::Window},
                 {"thread", Kind::Thread}};
    for (const auto& entry : kinds) {
        if (std::strcmp(name, entry.name) == 0) {
            *kind = entry.kind;
            return true;
        }
    }
    std::fprintf(stderr, "corvexhost: the callback is function, event, window or thread, not %s\n", name);
    return false;
}

// The callback's side: what came back, counted where it arrives.
struct Client {
    // The driver holds this object's address as its instance value, so it must stay in place until
    // the device is closed.
    Kind kind = Kind::Function;
    bool output = true;
    HANDLE event = nullptr;  // signalled on every message (function and event kinds)
    HWND window = nullptr;
    LONG opens = 0;
    LONG dones = 0;
    LONG closes = 0;

    // The direction picks the message numbers, so an input message on an output device counts
    // nowhere and shows up later as a mismatch. The increments are interlocked because a function
    // callback may arrive on a thread other than the one running the loop.
    void Count(UINT message) {
        const UINT open = output ? WOM_OPEN : WIM_OPEN;
        const UINT done = output ? WOM_DONE : WIM_DATA;
        const UINT close = output ? WOM_CLOSE : WIM_CLOSE;
        if (message == open) InterlockedIncrement(&opens);
        if (message == done) InterlockedIncrement(&dones);
        if (message == close) InterlockedIncrement(&closes);
    }
};

// Only counts and signals: the callback may run on a driver thread, so refilling buffers and
// sending further wave messages is left to the loop that the event wakes.
void CALLBACK OnFunction(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    Client* client = reinterpret_cast<Client*>(instance);
    client->Count(message);
    SetEvent(client->event);
}

// Counts the driver's messages when the loop's thread dispatches them. The range test works
// because the six wave messages, from MM_WOM_OPEN to MM_WIM_DATA, have consecutive numbers. While
// the window is being created its user data is still null, so those messages go to the default
// procedure.
LRESULT CALLBACK OnWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Client* client = reinterpret_cast<Client*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (client != nullptr && message >= MM_WOM_OPEN && message <= MM_WIM_DATA) {
        client->Count(message);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Delivers what has been posted to this thread (window and thread kinds).
void Drain(Client* client) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // A message posted to the thread has no window, so DispatchMessage would drop it; it is
        // counted here. Window messages reach Count through OnWindow.
        if (msg.hwnd == nullptr) {
            client->Count(msg.message);
        } else {
            DispatchMessageW(&msg);
        }
    }
}

// Waits for the next message of the driver, up to `ms`.
void Wait(Client* client, DWORD ms) {
    // The event resets itself and does not count: three messages before this wait give one
    // wake-up. The callers therefore look at their buffers again after each wait. A signal set
    // before the wait is kept and ends it at once.
    if (client->kind == Kind::Function || client->kind == Kind::Event) {
        WaitForSingleObject(client->event, ms);
        return;
    }
    // With no handles given, only new input in the thread's queue or the timeout ends the wait.
    // Any kind of input may end it, which costs the callers no more than one extra look at their
    // buffers.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
    Drain(client);
}

// Fills the client and the callback fields of the open descriptor. On false the client may be
// partly built, so the caller still runs Release.
bool Prepare(Client* client, Kind kind, bool output, WAVEOPENDESC* desc) {
    client->kind = kind;
    client->output = output;
    // A function's callback goes to its instance, the others to the handle they name.
    desc->hWave = reinterpret_cast<HWAVE>(client);
    desc->dwInstance = reinterpret_cast<DWORD_PTR>(client);
    switch (kind) {
    case Kind::Function:
        // Auto-reset and initially unsignalled: each successful wait consumes the signal, so the
        // loop sleeps again until the next message.
        client->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        desc->dwCallback = reinterpret_cast<DWORD_PTR>(&OnFunction);
        return client->event != nullptr;
    case Kind::Event:
        client->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        desc->dwCallback = reinterpret_cast<DWORD_PTR>(client->event);
        return client->event != nullptr;
    case Kind::Window: {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = OnWindow;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"CorvexHostWave";
        // The result is not looked at, since a class that is really missing makes the window
        // creation below fail.
        RegisterClassW(&windowClass);
        client->window = CreateWindowExW(0, L"CorvexHostWave", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                         nullptr, windowClass.hInstance, nullptr);
        if (client->window == nullptr) return false;
        // Has to happen before the device is opened, or OnWindow would find no client for the open
        // message and leave it uncounted.
        SetWindowLongPtrW(client->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(client));
        desc->dwCallback = reinterpret_cast<DWORD_PTR>(client->window);
        return true;
    }
    case Kind::Thread: {
        // The thread needs a message queue before anything is posted to it.
        MSG msg;
        // Peeking makes the system create the queue; PM_NOREMOVE leaves anything already there in
        // place. Posting to a thread without a queue fails, and the open message would be lost.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        desc->dwCallback = GetCurrentThreadId();
        return true;
    }
    }
    return false;
}

// The flag tells the driver how to read dwCallback, so it must name the same kind that Prepare
// filled in.
DWORD CallbackFlag(Kind kind) {
    switch (kind) {
    case Kind::Function: return CALLBACK_FUNCTION;
    case Kind::Event: return CALLBACK_EVENT;
    case Kind::Window: return CALLBACK_WINDOW;
    case Kind::Thread: return CALLBACK_THREAD;
    }
    return CALLBACK_NULL;
}

// Can be called after a Prepare that failed half way, or twice, because only handles that are set
// are released and both are cleared afterwards. On an open device it must wait for the close.
void Release(Client* client) {
    if (client->event != nullptr) CloseHandle(client->event);
    if (client->window != nullptr) DestroyWindow(client->window);
    client->event = nullptr;
    client->window = nullptr;
}

// The messages that came back, checked against the buffers: one open, one message per
// buffer, one close (an event says only that something happened).
bool CheckCallbacks(Client* client, LONG buffers, const char* kindName, std::string* line) {
    // The close message may still be sitting in the thread's queue, so it is collected before the
    // counters are read.
    Drain(client);
    char text[160];
    // An event carries no message number and signals can merge, so there is nothing to compare and
    // the check passes.
    if (client->kind == Kind::Event) {
        std::snprintf(text, sizeof text, "callback %s", kindName);
        *line = text;
        return true;
    }
    std::snprintf(text, sizeof text, "callback %s: %ld open, %ld %s, %ld close", kindName,
                  static_cast<long>(client->opens), static_cast<long>(client->dones),
                  client->output ? "done" : "data", static_cast<long>(client->closes));
    *line = text;
    // For example, ten buffers accepted by the driver need exactly 1 open, 10 done or data
    // messages and 1 close.
    return client->opens == 1 && client->dones == buffers && client->closes == 1;
}

// ---- WAV files -------------------------------------------------------------------------------

uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
// Low byte first: the bytes 22 56 (hex) give 0x5622, which is 22050.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Reads the whole file, then walks its chunks until it meets the data chunk. Chunks it does not
// know are skipped, and the format must come before the data. On false, *error holds the reason,
// while *format and *data may already have been changed.
bool ReadWav(const char* path, WAVEFORMATEX* format, std::vector<char>* data, std::string* error) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        *error = std::string("cannot open ") + path;
        return false;
    }
    std::vector<unsigned char> bytes;
    unsigned char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
    std::fclose(file);
    // The 12 bytes are "RIFF", a size and "WAVE". The size is not compared with the file's real
    // length.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        *error = std::string(path) + " is no RIFF WAVE file";
        return false;
    }
    bool haveFormat = false;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = Le32(&bytes[at + 4]);
        const size_t body = at + 8;
        const size_t room = bytes.size() - body;
        // Only the first 16 bytes of the format are read; a longer chunk is accepted and its extra
        // fields are ignored, leaving cbSize at 0.
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16 && room >= 16) {
            const unsigned char* f = &bytes[body];
            *format = WAVEFORMATEX{};
            format->wFormatTag = Le16(f);
            format->nChannels = Le16(f + 2);
            format->nSamplesPerSec = Le32(f + 4);
            format->nAvgBytesPerSec = Le32(f + 8);
            format->nBlockAlign = Le16(f + 12);
            format->wBitsPerSample = Le16(f + 14);
            haveFormat = true;
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            if (!haveFormat) break;
            // A file cut short plays what it holds.
            const size_t length = size < room ? size : room;
            data->assign(bytes.begin() + body, bytes.begin() + body + length);
            if (format->wFormatTag != WAVE_FORMAT_PCM) {
                *error = std::string(path) + " is not PCM";
                return false;
            }
            return true;
        }
        // Checked before the addition below, so a huge size in the file can neither move past the
        // end nor overflow the offset.
        if (size > room) break;
        // Chunks start at even offsets, so an odd size is followed by one pad byte: a body at 44
        // with size 5 puts the next chunk at 50.
        at = body + size + (size & 1);
    }
    *error = std::string(path) + " has no format and data";
    return false;
}

// Writes the low byte first whatever the machine's byte order: 22086 (0x5646) becomes 46 56 00 00.
void Put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Writes a fixed 44-byte header and the samples, replacing any file at that path. Empty data is
// accepted and gives a file with the header alone.
bool WriteWav(const char* path, const WAVEFORMATEX& format, const std::vector<char>& data, std::string* error) {
    unsigned char header[44];
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 44 - 8 = 36, so 22050 bytes of data give 22086.
    Put32(header + 4, static_cast<uint32_t>(36 + data.size()));
    std::memcpy(header + 8, "WAVEfmt ", 8);
    Put32(header + 16, 16);
    Put16(header + 20, format.wFormatTag);
    Put16(header + 22, format.nChannels);
    Put32(header + 24, format.nSamplesPerSec);
    Put32(header + 28, format.nAvgBytesPerSec);
    Put16(header + 32, format.nBlockAlign);
    Put16(header + 34, format.wBitsPerSample);
    std::memcpy(header + 36, "data", 4);
    Put32(header + 40, static_cast<uint32_t>(data.size()));
    FILE* file = std::fopen(path, "wb");
    bool ok = file != nullptr && std::fwrite(header, 1, sizeof header, file) == sizeof header &&
              std::fwrite(data.data(), 1, data.size(), file) == data.size();
    // Buffered bytes may reach the disk only on closing, so a failed close counts as a failed
    // write. The file is closed even when a write before it failed.
    if (file != nullptr && std::fclose(file) != 0) ok = false;
    if (!ok) *error = std::string("cannot write ") + path;
    return ok;
}

// While queued is true the driver holds pointers to the header and the samples, so neither may be
// moved, resized or freed.
struct Buffer {
    std::vector<char> data;
    WAVEHDR header{};
    bool queued = false;
};

// Hands a buffer with its data to the driver (WODM_WRITE or WIDM_ADDBUFFER).
// `flags` adds WHDR_BEGINLOOP or WHDR_ENDLOOP, `loops` is the header's dwLoops.
bool Send(Buffer* buffer, host::DeviceMessageProc proc, UINT message, DWORD_PTR instance, const char* side,
          DWORD flags = 0, DWORD loops = 0) {
    buffer->header = WAVEHDR{};
    buffer->header.lpData = buffer->data.data();
    buffer->header.dwBufferLength = static_cast<DWORD>(buffer->data.size());
    buffer->header.dwFlags = WHDR_PREPARED | flags;
    buffer->header.dwLoops = loops;
    const DWORD result = proc(0, message, instance, reinterpret_cast<DWORD_PTR>(&buffer->header), sizeof buffer->header);
    if (result != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "corvexhost: the wave %s refused a buffer (%lu)\n", side, static_cast<unsigned long>(result));
        return false;
    }
    buffer->queued = true;
    return true;
}

// The driver sets the flag, possibly from another thread, so the barrier orders this read after
// earlier memory accesses. The loops call it again and again on the same header.
bool Done(const Buffer& buffer) {
    MemoryBarrier();
    return (buffer.header.dwFlags & WHDR_DONE) != 0;
}


// Opens device 0 with the callback; false (with a line on stderr) when it does not open.
bool Open(Client* client, Kind kind, const char* callback, WAVEFORMATEX* format, host::DeviceMessageProc proc,
          UINT message, DWORD_PTR* instance) {
    const bool output = message == WODM_OPEN;
    WAVEOPENDESC desc{};
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(format);
    if (!Prepare(client, kind, output, &desc)) {
        std::fprintf(stderr, "corvexhost: cannot make the %s callback\n", callback);
        Release(client);
        return false;
    }
    // The driver stores its own value for this opening in *instance, and every later message for
    // the device must carry it. The callback may already be called during this call, which is why
    // the client is complete by now.
    const DWORD result = proc(0, message, reinterpret_cast<DWORD_PTR>(instance),
                              reinterpret_cast<DWORD_PTR>(&desc), CallbackFlag(kind));
    if (result != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "corvexhost: the wave %s does not open (%lu)\n", output ? "output" : "input",
                     static_cast<unsigned long>(result));
        Release(client);
        return false;
    }
    return true;
}

}  // namespace

int PlayWave(const host::DriverEntryPoints& entry, const char* path, const char* callback, const char* action) {
    Kind kind;
    if (!ParseKind(callback, &kind)) return 2;
    const bool pause = std::strcmp(action, "pause") == 0;
    const bool reset = std::strcmp(action, "reset") == 0;
    const bool breakLoop = std::strcmp(action, "breakloop") == 0;
    const bool loop = breakLoop || std::strcmp(action, "loop") == 0;
    if (!pause && !reset && !loop && *action != 0) {
        std::fprintf(stderr, "corvexhost: play does pause, reset, loop or breakloop, not %s\n", action);
        return 2;
    }
    WAVEFORMATEX format;
    std::vector<char> data;
    std::string error;
    if (!ReadWav(path, &format, &data, &error)) {
        std::fprintf(stderr, "corvexhost: %s\n", error.c_str());
        return 1;
    }
    Client client;
    DWORD_PTR instance = 0;
    if (!Open(&client, kind, callback, &format, entry.wodMessage, WODM_OPEN, &instance)) return 1;
    DWORD result;
    const size_t block = format.nBlockAlign != 0 ? format.nBlockAlign : 1;
    const size_t bufferBytes = static_cast<size_t>(format.nSamplesPerSec * kBufferSeconds) * block + block;
    Buffer buffers[kBuffers];
    size_t next = 0;
    LONG written = 0;
    int inFlight = 0;
    bool ok = true;
    // A loop: the first three buffers, kLoopPasses times; or the first one until broken once
    // two passes have played (a broken loop of several buffers may keep the pass's later
    // buffers until a reset); then one buffer more, and nothing after it.
    const size_t loopBuffers = breakLoop ? 1 : 3;
    constexpr DWORD kLoopPasses = 3;
    constexpr DWORD kBrokenPasses = 1000;
    if (loop && data.size() > (loopBuffers + 1) * bufferBytes) data.resize((loopBuffers + 1) * bufferBytes);
    auto queue = [&](Buffer& buffer) {
        const size_t size = data.size() - next < bufferBytes ? data.size() - next : bufferBytes;
        buffer.data.assign(data.begin() + next, data.begin() + next + size);
        DWORD flags = 0;
        DWORD loops = 0;
        if (loop && written == 0) {
            flags = WHDR_BEGINLOOP;  // and WHDR_ENDLOOP below for a loop of one buffer
            loops = breakLoop ? kBrokenPasses : kLoopPasses;
        }
        if (loop && static_cast<size_t>(written) == loopBuffers - 1) flags |= WHDR_ENDLOOP;
        if (!Send(&buffer, entry.wodMessage, WODM_WRITE, instance, "output", flags, loops)) {
            ok = false;
            return;
        }
        next += size;
        ++written;
        ++inFlight;
    };
    for (Buffer& buffer : buffers) {
        if (ok && next < data.size()) queue(buffer);
    }
    DWORD quiet = GetTickCount();
    LONG back = 0;
    std::string acted;
    while (ok && inFlight > 0) {
        Wait(&client, 100);
        for (Buffer& buffer : buffers) {
            if (!buffer.queued || !Done(buffer)) continue;
            buffer.queued = false;
            --inFlight;
            ++back;
            quiet = GetTickCount();
            if (next < data.size()) queue(buffer);
        }
        if (pause && acted.empty() && back >= 1) {
            // A pause the length of the queue's first buffers, then on: nothing is lost.
            entry.wodMessage(0, WODM_PAUSE, instance, 0, 0);
            Sleep(200);
            result = entry.wodMessage(0, WODM_RESTART, instance, 0, 0);
            acted = result == MMSYSERR_NOERROR ? ", paused and restarted" : ", the restart failed";
            ok = result == MMSYSERR_NOERROR;
            quiet = GetTickCount();
        }
        if (loop && acted.empty()) {
            const size_t loopBytes = loopBuffers * bufferBytes;
            MMTIME position{};
            position.wType = TIME_BYTES;
            entry.wodMessage(0, WODM_GETPOS, instance, reinterpret_cast<DWORD_PTR>(&position), sizeof position);
            if (!breakLoop || position.u.cb >= 2 * loopBytes) {
                result = breakLoop ? entry.wodMessage(0, WODM_BREAKLOOP, instance, 0, 0) : MMSYSERR_NOERROR;
                char text[160];
                std::snprintf(text, sizeof text, ", a loop of %lu bytes for %lu passes%s, %lu bytes after it",
                              static_cast<unsigned long>(loopBytes),
                              static_cast<unsigned long>(breakLoop ? kBrokenPasses : kLoopPasses),
                              breakLoop ? " broken after two" : "",
                              static_cast<unsigned long>(data.size() - loopBytes));
                acted = text;
                ok = result == MMSYSERR_NOERROR;
                quiet = GetTickCount();
            }
        }
        if (reset && acted.empty() && back >= 3) {
            // Every buffer still queued comes back before the reset returns. The kernel
            // stops where the reset reached it: the position read just before, and at most
            // the bytes of the time until the reset returned (and one step of the kernel's
            // 10 ms clock) more; the position afterwards is 0.
            MMTIME before{};
            before.wType = TIME_BYTES;
            LARGE_INTEGER frequency, start, end;
            QueryPerformanceFrequency(&frequency);
            QueryPerformanceCounter(&start);
            const DWORD read = entry.wodMessage(0, WODM_GETPOS, instance, reinterpret_cast<DWORD_PTR>(&before), sizeof before);
            result = entry.wodMessage(0, WODM_RESET, instance, 0, 0);
            QueryPerformanceCounter(&end);
            MMTIME after{};
            after.wType = TIME_BYTES;
            const DWORD readAfter = entry.wodMessage(0, WODM_GETPOS, instance, reinterpret_cast<DWORD_PTR>(&after), sizeof after);
            const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart) + 0.01;
            const unsigned long window = static_cast<unsigned long>(seconds * format.nAvgBytesPerSec) + block;
            int notBack = 0;
            for (Buffer& buffer : buffers) {
                if (!buffer.queued) continue;
                if (Done(buffer)) {
                    buffer.queued = false;
                    --inFlight;
                } else {
                    ++notBack;
                }
            }
            char text[200];
            std::snprintf(text, sizeof text, ", reset after %ld buffers back, %d not back after it; reset at position %lu, "
                          "window %lu, position %lu after it", static_cast<long>(back), notBack,
                          static_cast<unsigned long>(before.u.cb), window, static_cast<unsigned long>(after.u.cb));
            acted = text;
            ok = result == MMSYSERR_NOERROR && notBack == 0 && read == MMSYSERR_NOERROR && readAfter == MMSYSERR_NOERROR &&
                 before.wType == TIME_BYTES && after.wType == TIME_BYTES;
            next = data.size();  // nothing more is queued
        }
        if (GetTickCount() - quiet > kStallMs) {
            std::fprintf(stderr, "corvexhost: the wave output gave no buffer back for %lu ms\n",
                         static_cast<unsigned long>(kStallMs));
            ok = false;
        }
    }
    if (!ok) entry.wodMessage(0, WODM_RESET, instance, 0, 0);
    result = entry.wodMessage(0, WODM_CLOSE, instance, 0, 0);
    if (result != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "corvexhost: the wave output does not close (%lu)\n", static_cast<unsigned long>(result));
        ok = false;
    }
    std::string line;
    if (!CheckCallbacks(&client, written, callback, &line) && ok) {
        std::fprintf(stderr, "corvexhost: the callbacks do not match the buffers\n");
        ok = false;
    }
    std::printf("# played %zu bytes in %ld buffers, %s%s\n", reset ? 0 : next, static_cast<long>(written), line.c_str(),
                acted.c_str());
    Release(&client);
    return ok ? 0 : 1;
}

int RecordWave(const host::DriverEntryPoints& entry, const char* path, double seconds, DWORD rate,
               WORD channels, WORD bits, const char* callback, const char* action) {
    Kind kind;
    if (!ParseKind(callback, &kind)) return 2;
    const bool stop = std::strcmp(action, "stop") == 0;
    if (!stop && *action != 0) {
        std::fprintf(stderr, "corvexhost: record does stop, not %s\n", action);
        return 2;
    }
    if (!(seconds > 0) || rate == 0 || (channels != 1 && channels != 2) || (bits != 8 && bits != 16)) {
        std::fprintf(stderr, "corvexhost: record needs seconds above 0, a rate, 1 or 2 channels, 8 or 16 bits\n");
        return 2;
    }
    WAVEFORMATEX format = PcmFormat(rate, channels, bits);
    Client client;
    DWORD_PTR instance = 0;
    if (!Open(&client, kind, callback, &format, entry.widMessage, WIDM_OPEN, &instance)) return 1;
    DWORD result;
    // As many whole frames as the seconds make, as `corvex record` counts them.
    const uint64_t total = static_cast<uint64_t>(seconds * rate + 0.5) * format.nBlockAlign;
    const size_t bufferBytes = static_cast<size_t>(rate * kBufferSeconds) * format.nBlockAlign + format.nBlockAlign;
    Buffer buffers[kBuffers];
    uint64_t queuedBytes = 0;
    LONG added = 0;
    int inFlight = 0;
    bool ok = true;
    std::vector<char> recorded;
    auto queue = [&](Buffer& buffer) {
        const size_t size = total - queuedBytes < bufferBytes ? static_cast<size_t>(total - queuedBytes) : bufferBytes;
        buffer.data.assign(size, 0);
        if (!Send(&buffer, entry.widMessage, WIDM_ADDBUFFER, instance, "input")) {
            ok = false;
            return;
        }
        queuedBytes += size;
        ++added;
        ++inFlight;
    };
    for (Buffer& buffer : buffers) {
        if (ok && queuedBytes < total) queue(buffer);
    }
    if (ok && (result = entry.widMessage(0, WIDM_START, instance, 0, 0)) != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "corvexhost: the wave input does not start (%lu)\n", static_cast<unsigned long>(result));
        ok = false;
    }
    // Buffers come back in the order they were added.
    size_t order[kBuffers * 2];
    size_t head = 0;
    size_t tail = 0;
    for (size_t i = 0; i < kBuffers; ++i) {
        if (buffers[i].queued) order[tail++ % (kBuffers * 2)] = i;
    }
    DWORD quiet = GetTickCount();
    std::string acted;
    LONG back = 0;
    while (ok && inFlight > 0) {
        Wait(&client, 100);
        if (stop && acted.empty() && back >= 2) {
            // Stopped part way through a buffer, which comes back with what it holds; then on.
            result = entry.widMessage(0, WIDM_STOP, instance, 0, 0);
            if (result == MMSYSERR_NOERROR) result = entry.widMessage(0, WIDM_START, instance, 0, 0);
            acted = result == MMSYSERR_NOERROR ? ", stopped and started again" : ", the stop or start failed";
            ok = result == MMSYSERR_NOERROR;
        }
        while (head != tail && Done(buffers[order[head % (kBuffers * 2)]])) {
            ++back;
            const size_t index = order[head++ % (kBuffers * 2)];
            Buffer& buffer = buffers[index];
            buffer.queued = false;
            --inFlight;
            quiet = GetTickCount();
            const DWORD bytes = buffer.header.dwBytesRecorded - buffer.header.dwBytesRecorded % format.nBlockAlign;
            recorded.insert(recorded.end(), buffer.data.begin(), buffer.data.begin() + bytes);
            if (queuedBytes < total) {
                queue(buffer);
                if (buffer.queued) order[tail++ % (kBuffers * 2)] = index;
            }
        }
        if (GetTickCount() - quiet > kStallMs) {
            std::fprintf(stderr, "corvexhost: the wave input gave no buffer back for %lu ms\n",
                         static_cast<unsigned long>(kStallMs));
            ok = false;
        }
    }
    entry.widMessage(0, WIDM_RESET, instance, 0, 0);
    result = entry.widMessage(0, WIDM_CLOSE, instance, 0, 0);
    if (result != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "corvexhost: the wave input does not close (%lu)\n", static_cast<unsigned long>(result));
        ok = false;
    }
    std::string line;
    if (!CheckCallbacks(&client, added, callback, &line) && ok) {
        std::fprintf(stderr, "corvexhost: the callbacks do not match the buffers\n");
        ok = false;
    }
    std::string error;
    if (!WriteWav(path, format, recorded, &error)) {
        std::fprintf(stderr, "corvexhost: %s\n", error.c_str());
        ok = false;
    }
    std::printf("# recorded %zu bytes in %ld buffers, %s%s\n", recorded.size(), static_cast<long>(added), line.c_str(),
                acted.c_str());
    Release(&client);
    return ok ? 0 : 1;
}

namespace {

// The buffers of `resets`, each round reset 0 to 12 ms after they are queued.
enum class Aim {
    // 8 of 5 to 40 ms: every point of a buffer and a request.
    AnyPoint,
    // Many of one frame, started together: the kernel's tick that fills them completes
    // them one by one for several milliseconds, and the reset comes during that often.
    TickCompleting,
};

constexpr int kTickBuffers = 128;

// One side of `resets`: rounds of buffers queued, some of them given back, and a reset.
// Whatever the kernel still held completes before the reset's own answer, so that when the
// reset returns every buffer is back, and nothing of the driver's touches them afterwards:
// their flags, their recorded bytes and the count of callbacks stay as they were.
bool ResetRounds(const host::DriverEntryPoints& entry, bool output, Aim aim, int rounds, std::string* line) {
    const host::DeviceMessageProc proc = output ? entry.wodMessage : entry.widMessage;
    const char* side = output ? "output" : "input";
    // The fastest format, so that nearly every tick of the kernel ends a request.
    WAVEFORMATEX format = PcmFormat(48000, 2, 16);
    Client client;
    DWORD_PTR instance = 0;
    if (!Open(&client, Kind::Function, "function", &format, proc, output ? WODM_OPEN : WIDM_OPEN, &instance)) {
        return false;
    }
    const UINT reset = output ? WODM_RESET : WIDM_RESET;
    const int count = aim == Aim::AnyPoint ? kBuffers : kTickBuffers;
    std::vector<Buffer> buffers(count);
    std::vector<DWORD> recorded(count);
    LONG queued = 0;
    int late = 0;
    int lateRounds = 0;
    int notBack = 0;
    int aimed = 0;
    bool ok = true;
    for (int round = 0; ok && round < rounds; ++round) {
        // Output waits paused until all are queued, as input waits for its start.
        if (aim == Aim::TickCompleting && output) ok = proc(0, WODM_PAUSE, instance, 0, 0) == MMSYSERR_NOERROR;
        const LONG before = InterlockedCompareExchange(&client.dones, 0, 0);
        for (int i = 0; ok && i < count; ++i) {
            // 5 to 40 ms each, so that resets come at every point of a buffer and a request;
            // or one frame.
            const size_t frames = aim == Aim::AnyPoint ? static_cast<size_t>(240 * (1 + (round + i) % 8)) : 1;
            buffers[i].data.assign(frames * 4, static_cast<char>(round));
            ok = Send(&buffers[i], proc, output ? WODM_WRITE : WIDM_ADDBUFFER, instance, side);
            if (ok) ++queued;
        }
        if (ok && aim == Aim::TickCompleting && output) ok = proc(0, WODM_RESTART, instance, 0, 0) == MMSYSERR_NOERROR;
        if (ok && !output) ok = proc(0, WIDM_START, instance, 0, 0) == MMSYSERR_NOERROR;
        Sleep(static_cast<DWORD>(round % 13));
        // A reset that comes while the kernel still has some of them to complete.
        if (InterlockedCompareExchange(&client.dones, 0, 0) - before < count) ++aimed;
        if (ok) ok = proc(0, reset, instance, 0, 0) == MMSYSERR_NOERROR;
        const LONG callbacks = InterlockedCompareExchange(&client.dones, 0, 0);
        std::vector<bool> touched(count);
        const int lateBefore = late;
        for (int i = 0; i < count; ++i) {
            // A buffer goes back with these flags and no others; a bit of the driver's own
            // after them comes from a request of it that completed late.
            const LONG back = static_cast<LONG>(WHDR_PREPARED | WHDR_DONE);
            const LONG flags = InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&buffers[i].header.dwFlags),
                                                          static_cast<LONG>(WHDR_PREPARED), back);
            if ((flags & (WHDR_DONE | WHDR_INQUEUE)) != WHDR_DONE) {
                ++notBack;
            } else if (flags != back) {
                ++late;
                touched[i] = true;
            }
            recorded[i] = buffers[i].header.dwBytesRecorded;
            buffers[i].header.dwFlags = WHDR_PREPARED;  // the client's own again
        }
        if (callbacks != queued) ++notBack;
        // Time for a completion the kernel kept past the reset to arrive.
        Sleep(round % 5 == 0 ? 15 : 1);
        for (int i = 0; i < count; ++i) {
            MemoryBarrier();
            if (!touched[i] &&
                (buffers[i].header.dwFlags != WHDR_PREPARED || buffers[i].header.dwBytesRecorded != recorded[i])) {
                ++late;
            }
        }
        if (InterlockedCompareExchange(&client.dones, 0, 0) != callbacks) ++late;
        if (late != lateBefore) ++lateRounds;
    }
    const DWORD closed = proc(0, output ? WODM_CLOSE : WIDM_CLOSE, instance, 0, 0);
    Release(&client);
    char text[240];
    std::snprintf(text, sizeof text,
                  "%s: %d rounds of %d buffers reset %s (%d of them before all were back), %d not back when the reset "
                  "returned, %d touched after it (in %d rounds)%s",
                  side, rounds, count, aim == Aim::AnyPoint ? "at any point" : "as a tick completes them", aimed,
                  notBack, late, lateRounds, closed == MMSYSERR_NOERROR ? "" : ", the close failed");
    *line = text;
    return ok && notBack == 0 && late == 0 && closed == MMSYSERR_NOERROR;
}

// One request of KernelResetRounds.
struct KernelRequest {
    OVERLAPPED overlapped{};
    char frame[4] = {};
};

// A request of corvex.sys on `device`, waited for; false when it fails.
bool KernelControl(HANDLE device, DWORD code, const void* input, DWORD size, HANDLE event) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD moved = 0;
    if (DeviceIoControl(device, code, const_cast<void*>(input), size, nullptr, 0, &moved, &overlapped)) return true;
    return GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(device, &overlapped, &moved, TRUE);
}

bool KernelState(HANDLE device, DWORD state, HANDLE event) {
    return KernelControl(device, IOCTL_WAVE_CHANGE_STATE, &state, sizeof state, event);
}

// What has completed of `count` requests (one event each) once a reset or stop has: a run
// from the first, since a request completes before any issued after it; after a reset,
// all of them. Counts those still incomplete after a reset, and those complete behind one
// that is not; true when there are none.
bool CompletedInOrder(const HANDLE* events, int count, bool reset, int* left, int* outOfOrder) {
    bool gap = false;
    bool inOrder = true;
    for (int i = 0; i < count; ++i) {
        if (WaitForSingleObject(events[i], 0) != WAIT_OBJECT_0) {
            if (reset) {
                ++*left;
                inOrder = false;
            }
            gap = true;
        } else if (gap) {
            ++*outOfOrder;
            inOrder = false;
        }
    }
    return inOrder;
}

// Rounds of `resets` on corvex.sys's wave device itself, driven as the library drives it:
// many requests of one frame started together and reset 0 to 12 ms later (every other
// input round stopped first), often while the kernel's tick that filled them is still
// completing them. The library waits for what it can see; this sees what the kernel does:
// a reset's or stop's own completion comes after all it ends and all before them, so once
// it has, none of those is left incomplete.
bool KernelResetRounds(bool output, int rounds, std::string* line) {
    const char* side = output ? "output" : "input";
    std::wstring path = L"\\\\.\\";
    for (const char16_t* name = output ? CORE_WAVE_OUT_DEVICE_NAME : CORE_WAVE_IN_DEVICE_NAME; *name != 0; ++name) {
        path += static_cast<wchar_t>(*name);
    }
    const HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "corvexhost: cannot open the kernel's wave %s (%lu)\n", side,
                     static_cast<unsigned long>(GetLastError()));
        return false;
    }
    std::vector<KernelRequest> requests(kTickBuffers);
    std::vector<HANDLE> events(kTickBuffers + 1);
    bool ok = true;
    for (HANDLE& event : events) {
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) ok = false;
    }
    const HANDLE control = events[kTickBuffers];
    WAVEFORMATEX format = PcmFormat(48000, 2, 16);
    if (ok && !KernelControl(device, IOCTL_WAVE_SELECT_FORMAT, &format, sizeof format, control)) {
        std::fprintf(stderr, "corvexhost: the kernel's wave %s refuses the format (%lu)\n", side,
                     static_cast<unsigned long>(GetLastError()));
        ok = false;
    }
    const DWORD running = output ? WaveStatePlay : WaveStateRecord;
    int left = 0;
    int outOfOrder = 0;
    int faultRounds = 0;
    int aimed = 0;
    for (int round = 0; ok && round < rounds; ++round) {
        ok = KernelState(device, WaveStateStop, control);  // output pauses, input stops
        for (int i = 0; ok && i < kTickBuffers; ++i) {
            KernelRequest& request = requests[i];
            request.overlapped = OVERLAPPED{};
            request.overlapped.hEvent = events[i];
            ResetEvent(events[i]);
            const BOOL issued = output ? WriteFile(device, request.frame, sizeof request.frame, nullptr, &request.overlapped)
                                       : ReadFile(device, request.frame, sizeof request.frame, nullptr, &request.overlapped);
            if (!issued && GetLastError() != ERROR_IO_PENDING) {
                std::fprintf(stderr, "corvexhost: the kernel's wave %s refuses a request (%lu)\n", side,
                             static_cast<unsigned long>(GetLastError()));
                ok = false;
            }
        }
        if (ok) ok = KernelState(device, running, control);
        Sleep(static_cast<DWORD>(round % 13));
        if (ok && WaitForSingleObject(events[kTickBuffers - 1], 0) != WAIT_OBJECT_0) ++aimed;
        // Every other round of the input stops first: the stop gives back the request being
        // filled, and the ones before it have completed by then.
        bool inOrder = true;
        if (ok && !output && round % 2 == 1) {
            ok = KernelState(device, WaveStateStop, control);
            inOrder = CompletedInOrder(events.data(), kTickBuffers, false, &left, &outOfOrder);
        }
        if (ok) ok = KernelState(device, WaveStateReset, control);
        if (!CompletedInOrder(events.data(), kTickBuffers, true, &left, &outOfOrder)) inOrder = false;
        if (!inOrder) ++faultRounds;
        // Every request is the kernel's until it completes.
        for (int i = 0; i < kTickBuffers; ++i) {
            if (WaitForSingleObject(events[i], kStallMs) != WAIT_OBJECT_0) {
                std::fprintf(stderr, "corvexhost: a request of the kernel's wave %s never completed\n", side);
                ok = false;
                break;
            }
        }
    }
    CloseHandle(device);
    for (HANDLE event : events) {
        if (event != nullptr) CloseHandle(event);
    }
    char text[240];
    std::snprintf(text, sizeof text,
                  "kernel %s: %d rounds of %d requests %s as a tick completes them (%d before all had completed), "
                  "%d completed after the reset, %d out of order (in %d rounds)",
                  side, rounds, kTickBuffers, output ? "reset" : "stopped or reset", aimed, left, outOfOrder, faultRounds);
    *line = text;
    return ok && left == 0 && outOfOrder == 0;
}

}  // namespace

int ResetWaves(const host::DriverEntryPoints& entry, int rounds, int aimed) {
    if (rounds <= 0 || aimed <= 0) {
        std::fprintf(stderr, "corvexhost: resets needs numbers of rounds above 0\n");
        return 2;
    }
    bool ok = true;
    for (Aim aim : {Aim::AnyPoint, Aim::TickCompleting}) {
        for (bool output : {true, false}) {
            std::string line;
            ok = ResetRounds(entry, output, aim, aim == Aim::AnyPoint ? rounds : aimed, &line) && ok;
            std::printf("# resets %s\n", line.c_str());
        }
    }
    for (bool output : {true, false}) {
        std::string line;
        ok = KernelResetRounds(output, aimed, &line) && ok;
        std::printf("# resets %s\n", line.c_str());
    }
    return ok ? 0 : 1;
}

}  // namespace winhost
