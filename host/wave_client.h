// A wave device opened as the multimedia system opens one: through wodMessage or
// widMessage, with a function callback that records every message the driver sends.
//
// The callback runs where the driver makes it (buffer completions on the driver's wave
// thread) and does nothing but record and wake waiters, as a client callback must.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/pcm.h"

namespace kernel {
class WaveSink;
class WaveSource;
}  // namespace kernel

namespace host {

// One message of the driver's callback.
struct WaveCallback {
    UINT message;        // WOM_OPEN, WOM_DONE, WIM_DATA ...
    DWORD_PTR param1;    // the header for WOM_DONE and WIM_DATA
    DWORD flags;         // the header's dwFlags when the callback came (buffers only)
    DWORD bytesRecorded; // the header's dwBytesRecorded when the callback came (buffers only)
    HDRVR handle;        // the wave handle given at open
    DWORD_PTR instance;  // the instance data given at open
};

// A PCM format record.
using ::PcmFormat;
// MMSYSERR_, WAVERR_ names for messages ("WAVERR_STILLPLAYING (33)").
std::string WaveResultName(DWORD result);

class WaveStream {
public:
    // Opens device `id` of the output (`output`) or input side with `format`. Null, with
    // the driver's result in *result, when the open fails.
    static std::unique_ptr<WaveStream> Open(DeviceMessageProc entry, bool output, UINT id,
                                            const WAVEFORMATEX& format, DWORD* result);
    // WAVE_FORMAT_QUERY: whether the device would take the format (the driver's result).
    static DWORD Query(DeviceMessageProc entry, bool output, UINT id, const WAVEFORMATEX& format);
    // Resets and closes the device if it is still open.
    ~WaveStream();

    bool Output() const { return output_; }
    // The driver's instance value for this open (what it passes back as dwUser).
    DWORD_PTR Instance() const { return instance_; }

    // Any message of this open, with the instance value as dwUser.
    DWORD Send(UINT message, DWORD_PTR param1 = 0, DWORD_PTR param2 = 0);
    // WODM_WRITE or WIDM_ADDBUFFER.
    DWORD Queue(WAVEHDR* header);
    DWORD Reset();  // WODM_RESET or WIDM_RESET
    DWORD Close();  // WODM_CLOSE or WIDM_CLOSE; the destructor then does nothing more
    bool IsOpen() const { return open_; }
    // The driver closed the device itself (it was freed): nothing is left to close.
    void Abandon() { open_ = false; }

    // What the callback has seen, in order.
    std::vector<WaveCallback> Callbacks() const;
    // The buffers given back (WOM_DONE / WIM_DATA), in order; from the from-th on.
    std::vector<WAVEHDR*> Returned(size_t from = 0) const;
    size_t ReturnedCount() const;
    // Waits until at least `count` buffers have come back; false on time-out.
    bool WaitForReturned(size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Called (on the driver's thread, inside the callback) for every buffer given back.
    void OnReturned(std::function<void(WAVEHDR*)> hook);
    void ClearCallbacks();

private:
    WaveStream(DeviceMessageProc entry, bool output, UINT id)
        : entry_(entry), output_(output), id_(id) {}
    static void CALLBACK Callback(HDRVR handle, UINT message, DWORD_PTR instance,
                                  DWORD_PTR param1, DWORD_PTR param2);

    DeviceMessageProc entry_;
    bool output_;
    UINT id_;
    DWORD_PTR instance_ = 0;
    bool open_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<WaveCallback> callbacks_;
    std::vector<size_t> returnedAt_;  // where each buffer's callback is in callbacks_
    size_t returned_ = 0;
    std::function<void(WAVEHDR*)> hook_;
};

// A buffer with its header, prepared as the multimedia system prepares it.
struct WaveBuffer {
    explicit WaveBuffer(size_t size = 0, DWORD flags = 0, DWORD loops = 0);
    WaveBuffer(const WaveBuffer&) = delete;
    WaveBuffer& operator=(const WaveBuffer&) = delete;
    std::vector<char> data;
    WAVEHDR header{};
    void Resize(size_t size);
};

// ---- `corvex play` and `corvex record` ------------------------------------------------------
// What the commands print as they go: seconds done of seconds in all.
using WaveProgress = std::function<void(double done, double total)>;
// One line for the user about the input, that does not stop the command.
using WaveNotice = std::function<void(const std::string& line)>;

// A WAV file whose data chunk claims more sample frames than the file holds (cut off in a
// copy or a download): the frames its header claims and the frames that are there.
struct WavShortfall {
    uint64_t expected = 0;
    uint64_t found = 0;
};
// True, with the counts, when `path` is such a file; false when it holds what its header
// says, is no RIFF WAVE file, or leaves its length open (0 or 0xFFFFFFFF, as writers that
// stream do).
bool FindWavShortfall(const std::string& path, WavShortfall* shortfall);
// The one line the commands print for it, before `doing` ("playing what is there").
std::string WavShortfallNotice(const std::string& path, const WavShortfall& shortfall, const std::string& doing);
// Tells `notice` (when set) about a shortfall of `path`.
void NoticeWavShortfall(const std::string& path, const std::string& doing, const WaveNotice& notice);
// Prints a notice as "corvex: LINE" on stderr.
WaveNotice TerminalNotice();

// Whether the user asked the command to stop (a signal); the commands then end early.
using StopRequest = std::function<bool()>;
// How far a play or a recording came.
struct WaveRunResult {
    bool stopped = false;  // the stop request ended it before its end
    double seconds = 0;    // what was played, or recorded and written
};

struct PlayOptions {
    std::string input;   // a sound file libsndfile reads
    std::string output;  // a WAV file for what the device plays; empty: in real time, to
                         // liveSink (a sound output) or, without one, nowhere
    UINT device = 0;
    WaveProgress progress;
    StopRequest stop;
    std::shared_ptr<kernel::WaveSink> liveSink;
    // Looked at while it plays: true, with why, once the live output has stopped (its
    // server went away); the play ends there and fails.
    std::function<bool(std::string* why)> stopped;
};
// Streams the file through wodMessage. With an output the machine's clock runs as fast as
// possible and the output holds exactly the file's samples; it replaces a file there only
// when the whole file was played (not when stopped). False with one line in *error.
bool PlayWaveFile(const Driver& driver, const PlayOptions& options, std::string* error,
                  WaveRunResult* result = nullptr);

// The longest recording: a week (as a WAV file, RF64 past 4 GiB).
inline constexpr double kMaxRecordSeconds = 604800.0;

struct RecordOptions {
    std::string output;            // the WAV file written
    std::string source = "tone";   // "tone", "input" (liveSource: a sound input), or a
                                   // sound file that feeds the input
    double seconds = 0;
    DWORD rate = 0;                // 0: the source file's rate, or 22050 for the tone
    WORD channels = 0;             // 0: the source file's channels (at most 2), or 1
    WORD bits = 16;
    bool realTime = false;         // otherwise the clock runs as fast as possible
    UINT device = 0;
    WaveProgress progress;
    StopRequest stop;
    std::shared_ptr<kernel::WaveSource> liveSource;
    // Looked at while it records: true, with why, once the live input has stopped (its
    // server went away); the recording ends there and fails, and the file keeps the frames
    // up to the last one `heard` says the input really delivered.
    std::function<bool(std::string* why)> stopped;
    std::function<uint64_t()> heard;
};
// Records through widMessage into the output; a stop request ends the recording there and
// the output holds what was recorded until then. The output replaces a file there once it
// is complete. False with one line in *error.
bool RecordWaveFile(const Driver& driver, const RecordOptions& options, std::string* error,
                    WaveRunResult* result = nullptr);

}  // namespace host
