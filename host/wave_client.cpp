// Wave devices opened with a function callback (see wave_client.h).
#include "host/wave_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace host {

std::string WaveResultName(DWORD result) {
    static const struct {
        DWORD value;
        const char* name;
    } kNames[] = {
        {MMSYSERR_NOERROR, "MMSYSERR_NOERROR"},       {MMSYSERR_ERROR, "MMSYSERR_ERROR"},
        {MMSYSERR_BADDEVICEID, "MMSYSERR_BADDEVICEID"}, {MMSYSERR_NOTENABLED, "MMSYSERR_NOTENABLED"},
        {MMSYSERR_ALLOCATED, "MMSYSERR_ALLOCATED"},   {MMSYSERR_INVALHANDLE, "MMSYSERR_INVALHANDLE"},
        {MMSYSERR_NODRIVER, "MMSYSERR_NODRIVER"},     {MMSYSERR_NOMEM, "MMSYSERR_NOMEM"},
        {MMSYSERR_NOTSUPPORTED, "MMSYSERR_NOTSUPPORTED"}, {MMSYSERR_INVALPARAM, "MMSYSERR_INVALPARAM"},
        {WAVERR_BADFORMAT, "WAVERR_BADFORMAT"},       {WAVERR_STILLPLAYING, "WAVERR_STILLPLAYING"},
        {WAVERR_UNPREPARED, "WAVERR_UNPREPARED"},
    };
    for (const auto& entry : kNames) {
        if (entry.value == result) return std::string(entry.name) + " (" + std::to_string(result) + ")";
    }
    return "result " + std::to_string(result);
}

std::unique_ptr<WaveStream> WaveStream::Open(DeviceMessageProc entry, bool output, UINT id,
                                             const WAVEFORMATEX& format, DWORD* result) {
    // The stream exists before the open because the driver can already call back with its address
    // during the open message. If the open fails, open_ is still false and the destructor sends
    // nothing.
    std::unique_ptr<WaveStream> stream(new WaveStream(entry, output, id));
    WAVEFORMATEX copy = format;
    WAVEOPENDESC desc{};
    desc.hWave = reinterpret_cast<HWAVE>(stream.get());
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&copy);
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&WaveStream::Callback);
    desc.dwInstance = reinterpret_cast<DWORD_PTR>(stream.get());
    DWORD_PTR instance = 0;
    DWORD answer = entry(id, output ? WODM_OPEN : WIDM_OPEN, reinterpret_cast<DWORD_PTR>(&instance),
                         reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION);
    if (result) *result = answer;
    if (answer != MMSYSERR_NOERROR) return nullptr;
    // Send passes this value with each later message, so it must be stored before the stream is
    // used.
    stream->instance_ = instance;
    stream->open_ = true;
    return stream;
}

// WAVE_FORMAT_QUERY asks without opening, so no callback or stream is supplied and nothing has to
// be closed afterwards.
DWORD WaveStream::Query(DeviceMessageProc entry, bool output, UINT id, const WAVEFORMATEX& format) {
    WAVEFORMATEX copy = format;
    WAVEOPENDESC desc{};
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&copy);
    DWORD_PTR instance = 0;
    return entry(id, output ? WODM_OPEN : WIDM_OPEN, reinterpret_cast<DWORD_PTR>(&instance),
                 reinterpret_cast<DWORD_PTR>(&desc), WAVE_FORMAT_QUERY);
}

WaveStream::~WaveStream() {
    if (!open_) return;
    // A driver refuses to close while it holds buffers, so they are called back first. The
    // callbacks this causes still find the members alive.
    Reset();
    Close();
}

DWORD WaveStream::Send(UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    return entry_(id_, message, instance_, param1, param2);
}

DWORD WaveStream::Queue(WAVEHDR* header) {
    return Send(output_ ? WODM_WRITE : WIDM_ADDBUFFER, reinterpret_cast<DWORD_PTR>(header),
                sizeof(WAVEHDR));
}

DWORD WaveStream::Reset() { return Send(output_ ? WODM_RESET : WIDM_RESET); }

DWORD WaveStream::Close() {
    DWORD result = Send(output_ ? WODM_CLOSE : WIDM_CLOSE);
    // After a refused close open_ stays true, so the destructor resets and tries again.
    if (result == MMSYSERR_NOERROR) open_ = false;
    return result;
}

void CALLBACK WaveStream::Callback(HDRVR handle, UINT message, DWORD_PTR instance,
                                   DWORD_PTR param1, DWORD_PTR) {
    auto* stream = reinterpret_cast<WaveStream*>(instance);
    WaveCallback entry{message, param1, 0, 0, handle, instance};
    bool buffer = message == WOM_DONE || message == WIM_DATA;
    auto* header = reinterpret_cast<WAVEHDR*>(param1);
    // These fields are copied now because the header may be queued again later, which would change
    // them.
    if (buffer && header != nullptr) {
        entry.flags = header->dwFlags;
        entry.bytesRecorded = header->dwBytesRecorded;
    }
    std::function<void(WAVEHDR*)> hook;
    {
        std::lock_guard<std::mutex> lock(stream->mutex_);
        stream->callbacks_.push_back(entry);
        if (buffer) {
            stream->returnedAt_.push_back(stream->callbacks_.size() - 1);
            ++stream->returned_;
            // The hook is copied under the lock but called after its release, so it can use Queue,
            // ReturnedCount or OnReturned without deadlocking on mutex_. The buffer is already
            // counted when it runs.
            hook = stream->hook_;
        }
    }
    if (hook) hook(header);
    stream->changed_.notify_all();
}

std::vector<WaveCallback> WaveStream::Callbacks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbacks_;
}

std::vector<WAVEHDR*> WaveStream::Returned(size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<WAVEHDR*> headers;
    // returnedAt_ turns a buffer number into a position in callbacks_. After WOM_OPEN, WOM_DONE,
    // WOM_DONE it holds 1 and 2, so Returned(1) starts at index 2 and yields one header. A from at
    // or past the count gives an empty list.
    for (size_t i = from < returnedAt_.size() ? returnedAt_[from] : callbacks_.size(); i < callbacks_.size(); ++i) {
        const auto& entry = callbacks_[i];
        if (entry.message == WOM_DONE || entry.message == WIM_DATA) {
            headers.push_back(reinterpret_cast<WAVEHDR*>(entry.param1));
        }
    }
    return headers;
}

size_t WaveStream::ReturnedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return returned_;
}

bool WaveStream::WaitForReturned(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // count is a total since the open or the last ClearCallbacks, not a number of new buffers. A
    // total already reached returns at once, and a spurious wake-up keeps waiting.
    return changed_.wait_for(lock, timeout, [&] { return returned_ >= count; });
}

void WaveStream::OnReturned(std::function<void(WAVEHDR*)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

void WaveStream::ClearCallbacks() {
    std::lock_guard<std::mutex> lock(mutex_);
    // All three are cleared together, since returnedAt_ indexes callbacks_ and returned_ counts
    // the same entries.
    callbacks_.clear();
    returnedAt_.clear();
    returned_ = 0;
}

WaveBuffer::WaveBuffer(size_t size, DWORD flags, DWORD loops) : data(size) {
    header.lpData = data.data();
    header.dwBufferLength = static_cast<DWORD>(size);
    header.dwFlags = WHDR_PREPARED | flags;
    header.dwLoops = loops;
}

void WaveBuffer::Resize(size_t size) {
    data.resize(size);
    // Growing the vector can move its storage, so the header must be pointed at it again. Resize
    // only while the driver does not hold the buffer.
    header.lpData = data.data();
    header.dwBufferLength = static_cast<DWORD>(size);
}

// ---- Files that end before their header says -------------------------------------------------
namespace {

uint32_t LittleEndian32(const unsigned char* bytes) {
    // The top byte is made unsigned first, because 0x80 or more shifted by 24 does not fit a
    // signed int. Bytes 44 AC 00 00 give 44100.
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

bool FindWavShortfall(const std::string& path, WavShortfall* shortfall) {
    // A pipe (play /dev/stdin) is not looked into: what is read from it is gone for the play.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return false;
    const uint64_t size = static_cast<uint64_t>(file.tellg());
    file.seekg(0);
    unsigned char riff[12];
    if (!file.read(reinterpret_cast<char*>(riff), sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return false;
    }
    // The chunks in order; the format's block size turns the data chunk's bytes into frames.
    uint64_t at = sizeof riff;
    uint32_t blockAlign = 0;
    while (at + 8 <= size) {
        unsigned char header[8];
        file.seekg(static_cast<std::streamoff>(at));
        if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return false;
        const uint32_t length = LittleEndian32(header + 4);
        const uint64_t body = at + sizeof header;
        if (std::memcmp(header, "fmt ", 4) == 0 && length >= 14) {
            unsigned char format[14];
            if (!file.read(reinterpret_cast<char*>(format), sizeof format)) return false;
            blockAlign = format[12] | (format[13] << 8);
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (blockAlign == 0 || length == 0 || length == 0xFFFFFFFFu) return false;
            // Counted in whole frames: a file cut inside its last frame, or a block larger
            // than the data, is short of no frame.
            const uint64_t there = std::min<uint64_t>(length, size - body);
            if (there / blockAlign >= length / blockAlign) return false;
            shortfall->expected = length / blockAlign;
            shortfall->found = there / blockAlign;
            return true;
        }
        at = body + length + (length & 1);  // chunks are padded to an even size
    }
    return false;
}

std::string WavShortfallNotice(const std::string& path, const WavShortfall& shortfall, const std::string& doing) {
    return path + " ends before its header says: " + std::to_string(shortfall.expected) + " frames expected, " +
           std::to_string(shortfall.found) + " found; " + doing;
}

void NoticeWavShortfall(const std::string& path, const std::string& doing, const WaveNotice& notice) {
    WavShortfall shortfall;
    // Without a notice the file is not even opened.
    if (notice && FindWavShortfall(path, &shortfall)) notice(WavShortfallNotice(path, shortfall, doing));
}

WaveNotice TerminalNotice() {
    return [](const std::string& line) { std::fprintf(stderr, "corvex: %s\n", line.c_str()); };
}

}  // namespace host
