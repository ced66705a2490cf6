// The card's wave devices: output (kind 2) and input (kind 1).
//
// A read/write handle is a client stream with its own format, state, request queue and
// position. One read/write handle per device at a time (ERROR_BUSY), except that a handle
// that has yielded (IOCTL_WAVE_YIELD_DEVICE) lets another open; a yielded stream stands
// still. Read-only handles check formats, read the capabilities and set the volume.
//
// Data moves on the machine clock (kernel/clock.h) at the selected rate: output from the
// write requests into the device's sink, input from its source into the read requests.
// Requests complete in the order they came, zero-length ones in their turn. On stop, input
// completes the request it is filling with what it holds; on reset, every outstanding
// request of the handle completes before the reset does.
//
// Card keys (defaults in brackets):
//   wave.out, wave.in   [yes]  whether the card has the output / the input device
//   wave.pitch          [no]   the output answers pitch requests (WAVECAPS_PITCH)
//   wave.rate           [no]   the output answers playback-rate requests (WAVECAPS_PLAYBACKRATE)
//   wave.tone           [440]  frequency in Hz of the input's default tone source
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/core/wave.h"
#include "kernel/kernel.h"

namespace kernel {

inline constexpr const char16_t* kWaveOutName = u"CorvexWaveOut0";
inline constexpr const char16_t* kWaveInName = u"CorvexWaveIn0";
inline constexpr WORD kWaveOutProductId = CORE_WAVE_OUT_PRODUCT_ID;
inline constexpr WORD kWaveInProductId = CORE_WAVE_IN_PRODUCT_ID;

// What the codec takes: PCM, 8 or 16 bits, mono or stereo, at these rates.
inline constexpr DWORD kWaveMinRate = CORE_WAVE_MIN_RATE;
inline constexpr DWORD kWaveMaxRate = CORE_WAVE_MAX_RATE;
// True when the device accepts the format (the request's bytes, as the library sends them).
bool WaveFormatSupported(const std::vector<uint8_t>& formatBytes, WAVEFORMATEX* format);

// ---- Sinks and sources ------------------------------------------------------------------
// Where an output device's samples go. Begin is told the format of each client stream
// before its first bytes; Write gets the bytes in play order.
class WaveSink {
public:
    virtual ~WaveSink() = default;
    virtual void Begin(const WAVEFORMATEX& format) {}
    virtual void Write(const uint8_t* data, size_t size) = 0;
};

// Keeps everything played (the default sink: tests read it).
class MemorySink : public WaveSink {
public:
    void Begin(const WAVEFORMATEX& format) override;
    void Write(const uint8_t* data, size_t size) override;
    std::vector<uint8_t> Bytes() const;
    size_t Size() const;
    WAVEFORMATEX Format() const;  // of the last stream that began
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    WAVEFORMATEX format_{};
};

// Counts and forgets.
class NullSink : public WaveSink {
public:
    void Write(const uint8_t* data, size_t size) override;
    uint64_t Size() const;

private:
    std::atomic<uint64_t> size_{0};
};

// Writes a WAV file (libsndfile) in the format of the first stream that begins; the file
// is complete once the sink is closed or destroyed. Later streams of another format are
// not written (Failed() then says why). A RIFF header counts at most kRiffDataLimit bytes
// of data: a file expected to hold more is written as RF64 (and as WAV after all when it
// ends small enough), and a WAV file fails rather than growing past the limit.
inline constexpr uint64_t kRiffDataLimit = 0xFFFFFFFFull - 4096;
class WavFileSink : public WaveSink {
public:
    explicit WavFileSink(std::string path);
    // Into the open descriptor `fd` (the sink closes it), named `name` in messages; with
    // `expectedBytes` of data to come, if known.
    WavFileSink(int fd, std::string name, uint64_t expectedBytes = 0);
    ~WavFileSink() override;
    void Begin(const WAVEFORMATEX& format) override;
    void Write(const uint8_t* data, size_t size) override;
    bool Close(std::string* error);
    uint64_t Size() const;
    bool Failed(std::string* error) const;

private:
    struct File;
    mutable std::mutex mutex_;
    std::string path_;
    int fd_ = -1;  // the descriptor given, until the file is opened on it
    bool large_ = false;  // written as RF64
    std::unique_ptr<File> file_;
    WAVEFORMATEX format_{};
    uint64_t size_ = 0;
    std::string error_;
};

// Where an input device's samples come from. Begin is told the format of each client
// stream; Read fills whole frames of it.
class WaveSource {
public:
    virtual ~WaveSource() = default;
    virtual void Begin(const WAVEFORMATEX& format) {}
    virtual void Read(uint8_t* data, size_t size) = 0;
};

// A sine tone, the same on every channel (frequency to 1 mHz, amplitude to 2^-16).
class ToneSource : public WaveSource {
public:
    explicit ToneSource(double frequency = 440.0, double amplitude = 0.5);
    void Begin(const WAVEFORMATEX& format) override;
    void Read(uint8_t* data, size_t size) override;

private:
    std::mutex mutex_;
    CoreTone tone_{};
};

// The frequency of the tone the card's wave input hears (card key wave.tone).
unsigned CardToneHz();

// The samples of a sound file (libsndfile), converted to the stream's sample size and
// channel count (not resampled: they play at the stream's rate); silence after the end.
class WavFileSource : public WaveSource {
public:
    // Null with a message when the file cannot be read.
    static std::shared_ptr<WavFileSource> Open(const std::string& path, std::string* error);
    ~WavFileSource() override;
    void Begin(const WAVEFORMATEX& format) override;
    void Read(uint8_t* data, size_t size) override;
    bool Finished() const;
    // The file's own layout.
    unsigned Rate() const { return rate_; }
    unsigned Channels() const { return channels_; }

private:
    WavFileSource() = default;
    struct File;
    mutable std::mutex mutex_;
    std::unique_ptr<File> file_;
    unsigned rate_ = 0;
    unsigned channels_ = 0;
    WAVEFORMATEX format_{};
    bool finished_ = false;
};

// ---- The device ----------------------------------------------------------------------------
class WaveDevice : public KernelDevice {
public:
    WaveDevice(std::u16string name, DWORD kind, const CardDescription& card);
    ~WaveDevice() override;

    void SetSink(std::shared_ptr<WaveSink> sink);
    std::shared_ptr<WaveSink> Sink() const;
    void SetSource(std::shared_ptr<WaveSource> source);
    std::shared_ptr<WaveSource> Source() const;

    // What the stream of the read/write handle that may move data (the newest one that
    // has not yielded) looks like; `open` is false when there is none.
    struct StreamStatus {
        bool open = false;
        bool formatSelected = false;
        WAVEFORMATEX format{};
        DWORD state = 0;                 // WaveState values: 1 stop, 2 play, 3 record
        size_t pendingRequests = 0;      // data requests not yet completed
        uint64_t pendingBytes = 0;       // their bytes still to move
        uint64_t positionBytes = 0;      // bytes played or recorded since the last reset
        std::vector<DWORD> pendingSizes; // sizes of the pending requests, in order
    };
    StreamStatus Status() const;
    // Data requests (reads or writes) the device has received, ever.
    uint64_t DataRequestsReceived() const;
    // Waits until `done` holds, checked on every change of the device; false on time-out.
    bool WaitUntil(const std::function<bool(const StreamStatus&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Moves the data due at clock time `now` (called by the clock's listener).
    void Tick(uint64_t now);

protected:
    DWORD OnCreate(const sim::IrpPtr& irp) override;
    void OnClose(const sim::IrpPtr& irp) override;
    void OnDeviceControl(const sim::IrpPtr& irp) override;
    void OnRead(const sim::IrpPtr& irp) override;
    void OnWrite(const sim::IrpPtr& irp) override;
    void OnCancel(const sim::IrpPtr& irp) override;
    void OnStop() override;

private:
    struct Stream;
    Stream* FindStream(sim::FileObject* file) const;
    Stream* ActiveStream() const;
    const CoreWaveQueue* QueueOf(Stream& stream) const;
    void QueueData(const sim::IrpPtr& irp);
    void PumpIfFast(Stream& stream);
    void Changed();
    StreamStatus StatusLocked() const;

    const bool output_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    CoreWaveDevice core_{};  // guarded by mutex_
    std::shared_ptr<WaveSink> sink_;
    std::shared_ptr<WaveSource> source_;
    std::vector<std::unique_ptr<Stream>> streams_;  // read/write handles, oldest first
    uint64_t dataRequests_ = 0;
};

// The wave device of a kind (WAVE_OUT, WAVE_IN) while the driver runs, or null.
std::shared_ptr<WaveDevice> FindWaveDevice(DWORD kind);

}  // namespace kernel
