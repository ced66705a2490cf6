// The kernel's wave devices seen from their handles, the clock modes, and the sinks and
// sources (memory, WAV files, tone).

#include <fcntl.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>

#include <unistd.h>

#include "tests/wave/wave_fixture.h"

namespace wavetest {
namespace {

// A handle opened with GENERIC_READ alone is synchronous; one with write access is overlapped, so
// its reads and writes need an OVERLAPPED. The caller checks for INVALID_HANDLE_VALUE and closes
// the handle.
HANDLE OpenDevice(const char16_t* name, DWORD access) {
    std::u16string path = std::u16string(u"\\\\.\\") + name;
    return CreateFileW(path.c_str(), access, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       access == GENERIC_READ ? 0 : FILE_FLAG_OVERLAPPED, nullptr);
}

// Passes no OVERLAPPED, which suits only requests that are answered at once. A state change that
// may stay pending is sent with DeviceIoControl directly, as the reset test does. The count of
// returned bytes is dropped, but the call needs a place for it when there is no OVERLAPPED.
BOOL Control(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out = nullptr, DWORD outSize = 0) {
    DWORD returned = 0;
    return DeviceIoControl(device, code, const_cast<void*>(in), inSize, out, outSize, &returned, nullptr);
}

// The prefix differs from the one in the host tests, which also use names such as source.wav, so
// the two can run in one process without touching each other's files.
std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("corvex_wave_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

TEST_F(WaveTest, TheKernelTakesOneWriterAtATime) {
    for (const char16_t* name : {kernel::kWaveOutName, kernel::kWaveInName}) {
        HANDLE first = OpenDevice(name, GENERIC_READ | GENERIC_WRITE);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        EXPECT_EQ(OpenDevice(name, GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
        // Read straight after the refused open, before another call can change the last error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
        // Readers are never refused.
        HANDLE reader = OpenDevice(name, GENERIC_READ);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        CloseHandle(reader);

        // The first handle stays open after yielding; what it gives up is its hold on the device,
        // so the next writer gets in beside it.
        ASSERT_TRUE(Control(first, IOCTL_WAVE_YIELD_DEVICE, nullptr, 0));
        HANDLE second = OpenDevice(name, GENERIC_READ | GENERIC_WRITE);
        EXPECT_NE(second, INVALID_HANDLE_VALUE);
        // The second has not yielded: a third is refused.
        EXPECT_EQ(OpenDevice(name, GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
        CloseHandle(second);
        CloseHandle(first);
    }
}

TEST_F(WaveTest, TheKernelChecksFormatsAndNeedsOneBeforeData) {
    HANDLE reader = OpenDevice(kernel::kWaveOutName, GENERIC_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Two channels of 16 bits make a block align of 4 and 11025 * 4 = 44100 bytes per second. Each
    // bad copy below breaks one or both of these numbers.
    WAVEFORMATEX good = host::PcmFormat(11025, 2, 16);
    WAVEFORMATEX badAlign = good;
    // The bytes per second stay at 44100, so they disagree with the align of 2 as well.
    badAlign.nBlockAlign = 2;
    WAVEFORMATEX badRate = good;
    badRate.nAvgBytesPerSec = 11025;
    // A wrong block align whose bytes per second agree with it: only the align rule
    // refuses it.
    WAVEFORMATEX badAlignOnly = good;
    badAlignOnly.nBlockAlign = 2;
    badAlignOnly.nAvgBytesPerSec = 11025 * 2;
    // 16 bytes is a WAVEFORMATEX without its last field, cbSize: the PCM form of the structure,
    // and enough for the kernel. The 8 bytes tried further down end before the block align and are
    // refused.
    EXPECT_TRUE(Control(reader, IOCTL_WAVE_CHECK_FORMAT, &good, 16));
    for (const WAVEFORMATEX* bad : {&badAlign, &badRate, &badAlignOnly}) {
        EXPECT_FALSE(Control(reader, IOCTL_WAVE_CHECK_FORMAT, bad, 16))
            << "align " << bad->nBlockAlign << ", bytes per second " << bad->nAvgBytesPerSec;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    }
    EXPECT_FALSE(Control(reader, IOCTL_WAVE_CHECK_FORMAT, &good, 8));
    // A read-only handle has no stream to select a format for.
    EXPECT_FALSE(Control(reader, IOCTL_WAVE_SELECT_FORMAT, &good, 16));
    CloseHandle(reader);

    HANDLE writer = OpenDevice(kernel::kWaveOutName, GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    char data[16] = {};
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The write must fail at once and not stay pending: no format has been selected on this
    // handle, so the kernel cannot tell how fast the bytes should play.
    EXPECT_FALSE(WriteFile(writer, data, sizeof(data), nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    CloseHandle(overlapped.hEvent);
    CloseHandle(writer);
}

// The kernel finishes every data request of a handle before a reset of that handle
// completes, whatever fault is on the requests; an input stop finishes only the read it
// is filling. The library gives its buffers back on that promise.
TEST_F(WaveTest, EveryFaultedDataRequestIsFinishedBeforeTheResetCompletes) {
    struct Case {
        const char* what;
        bool output;
        kernel::Fault::Action action;
        DWORD state;       // the state change that must finish them
        // Counted from the front of the queue: 1 means that the first request is finished and the
        // two behind it are still pending.
        size_t finished;   // how many of the three requests it finishes
    };
    const Case cases[] = {
        {"short writes, reset", true, kernel::Fault::Action::Short, WaveStateReset, 3},
        {"pended writes, reset", true, kernel::Fault::Action::Pend, WaveStateReset, 3},
        {"short reads, reset", false, kernel::Fault::Action::Short, WaveStateReset, 3},
        {"pended reads, reset", false, kernel::Fault::Action::Pend, WaveStateReset, 3},
        {"short reads, stop", false, kernel::Fault::Action::Short, WaveStateStop, 1},
    };
    const WAVEFORMATEX format = ByteFormat();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const char16_t* name = row.output ? kernel::kWaveOutName : kernel::kWaveInName;
        HANDLE device = OpenDevice(name, GENERIC_READ | GENERIC_WRITE);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(Control(device, IOCTL_WAVE_SELECT_FORMAT, &format, 16));
        if (!row.output) {
            // Set before the reads are issued, because an input that is not recording would not
            // fill them and the stop would then have no request in progress to finish.
            DWORD record = WaveStateRecord;
            ASSERT_TRUE(Control(device, IOCTL_WAVE_CHANGE_STATE, &record, sizeof(record)));
        }
        kernel::Fault fault;
        fault.device = name;
        fault.kind = row.output ? sim::IrpKind::Write : sim::IrpKind::Read;
        fault.action = row.action;
        // Only the Short action has a use for this length; the Pend rows carry it along.
        fault.shortLength = 3;
        fault.count = 1;  // the first request faulted, the two behind it not
        kernel::InjectFault(fault);

        // The kernel holds pointers into these arrays while requests are pending, so the device
        // has to be closed before the loop body ends and they go out of scope.
        char data[3][100] = {};
        OVERLAPPED requests[3] = {};
        for (int i = 0; i < 3; ++i) {
            requests[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            BOOL issued = row.output ? WriteFile(device, data[i], sizeof(data[i]), nullptr, &requests[i])
                                     : ReadFile(device, data[i], sizeof(data[i]), nullptr, &requests[i]);
            // An overlapped request that has been accepted but not finished returns FALSE with
            // ERROR_IO_PENDING. If one were finished here already, the checks after the state
            // change would prove nothing.
            ASSERT_FALSE(issued) << "request " << i;
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING)) << "request " << i;
        }
        // Ten frames of one byte each, so the first request of 100 bytes is begun but far from
        // full.
        kernel::MachineClock().AdvanceFrames(10, 8000);  // the first request is being filled

        OVERLAPPED change = {};
        change.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD returned = 0;
        // A copy, because the row is const and DeviceIoControl takes a pointer to data that is
        // not.
        DWORD state = row.state;
        // The change may be answered at once or later, and both are accepted. In the second case
        // GetOverlappedResult waits for it, so the checks below start from a completed change
        // either way.
        if (!DeviceIoControl(device, IOCTL_WAVE_CHANGE_STATE, &state, sizeof(state), nullptr, 0, &returned,
                             &change)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_TRUE(GetOverlappedResult(device, &change, &returned, TRUE));
        }
        // Looked at the moment the state change is answered, before anything else runs.
        for (size_t i = 0; i < 3; ++i) {
            // Internal holds the request's status and reads STATUS_PENDING until it is finished.
            // It is read directly, without waiting on the events, since a wait would hide a
            // request finished too late. In the stop row this gives finished, pending, pending.
            EXPECT_EQ(requests[i].Internal != STATUS_PENDING, i < row.finished)
                << "request " << i << " of 3, status " << std::hex << requests[i].Internal;
        }
        if (row.action == kernel::Fault::Action::Short) {
            // InternalHigh is the number of bytes moved. It may be under 3, but a faulted request
            // must not report more than the fault allows.
            EXPECT_LE(requests[0].InternalHigh, 3u) << "the short answer is cut";
        }
        // Closed before the events, because ending the requests still signals them; after the stop
        // row, two reads are left to end.
        CloseHandle(device);  // ends whatever is left
        for (OVERLAPPED& request : requests) CloseHandle(request.hEvent);
        CloseHandle(change.hEvent);
        // Faults are kept outside the handle, so they are cleared here to keep one row's fault out
        // of the next.
        kernel::ClearFaults();
    }
}

// One data request of the ordering test below, and the completion routines it saw.
struct OrderedRequest {
    OVERLAPPED overlapped{};  // first: the routine finds the request from it
    size_t index = 0;
    std::vector<char> data;
};
std::vector<size_t> gDelivered;  // indexes of the requests whose routine ran, in that order
size_t gCut = 0;                 // of them, those that moved less than their size

void CALLBACK RecordDelivery(DWORD, DWORD bytes, LPOVERLAPPED overlapped) {
    const OrderedRequest& request = *reinterpret_cast<OrderedRequest*>(overlapped);
    gDelivered.push_back(request.index);
    if (bytes < request.data.size()) ++gCut;
}

// The library's wave thread issues its reads and writes with completion routines, and a
// reset or stop as one request it waits for; then it runs the routines already queued to
// it and takes every buffer the kernel no longer holds as given back. So, with the clock
// moving data on a thread of its own, each request the kernel has let go of must have
// been delivered, in issue order, before the reset's or stop's own completion -- and none
// after it.
TEST_F(WaveTest, TheRequestsOfAHandleAreDeliveredInOrderAndBeforeAResetOrStop) {
    const WAVEFORMATEX format = ByteFormat();
    constexpr int kRounds = 1000;
    constexpr size_t kRequests = 8;
    std::deque<OrderedRequest> requests;  // every round's, kept past a round that failed
    for (bool output : {true, false}) {
        SCOPED_TRACE(output ? "output" : "input");
        std::shared_ptr<kernel::WaveDevice> device = output ? out_ : in_;
        ASSERT_NE(device, nullptr);
        HANDLE handle = OpenDevice(output ? kernel::kWaveOutName : kernel::kWaveInName, GENERIC_READ | GENERIC_WRITE);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(Control(handle, IOCTL_WAVE_SELECT_FORMAT, &format, 16));
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        std::mt19937 random(output ? 21 : 5);
        int cutShort = 0;  // rounds whose reset or stop found requests still at the kernel
        // Steps of up to a few requests' worth: the clock is mid-queue when the reset comes.
        ClockThread clock(output ? 7 : 11, 1000000);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            gDelivered.clear();
            gCut = 0;
            // The input records from the start; a stop ends the round for every third.
            const bool stop = !output && round % 3 == 2;
            if (!output) {
                DWORD record = WaveStateRecord;
                ASSERT_TRUE(Control(handle, IOCTL_WAVE_CHANGE_STATE, &record, sizeof(record)));
            }
            for (size_t i = 0; i < kRequests; ++i) {
                OrderedRequest& request = requests.emplace_back();
                request.index = i;
                request.data.assign(1 + random() % 12, 0);
                char* data = request.data.data();
                const DWORD size = static_cast<DWORD>(request.data.size());
                ASSERT_TRUE(output ? WriteFileEx(handle, data, size, &request.overlapped, RecordDelivery)
                                   : ReadFileEx(handle, data, size, &request.overlapped, RecordDelivery));
            }
            {
                // The clock moves the queue along before the reset or stop comes.
                BoundedWait wait("the clock to finish the first requests");
                const size_t first = static_cast<size_t>(round) % kRequests;
                while (gDelivered.size() < first) SleepEx(INFINITE, TRUE);
            }
            // As the library sends a state change: waited for, then the routines queued so far.
            OVERLAPPED change{};
            change.hEvent = event;
            DWORD state = stop ? WaveStateStop : WaveStateReset;
            DWORD returned = 0;
            if (!DeviceIoControl(handle, IOCTL_WAVE_CHANGE_STATE, &state, sizeof(state), nullptr, 0, &returned,
                                 &change)) {
                ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
                ASSERT_TRUE(GetOverlappedResult(handle, &change, &returned, TRUE));
            }
            while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
            }
            const size_t held = device->Status().pendingRequests;
            if (held != 0 || gCut != 0) ++cutShort;
            EXPECT_EQ(gDelivered.size() + held, kRequests)
                << "requests the kernel let go of and the " << (stop ? "stop" : "reset")
                << " did not see delivered";
            if (!stop) {
                EXPECT_EQ(held, 0u) << "requests the reset left at the kernel";
            }
            for (size_t i = 0; i < gDelivered.size(); ++i) {
                EXPECT_EQ(gDelivered[i], i) << "delivered out of issue order";
            }
            if (stop) {
                // What the stop left goes back at the reset that follows it, as the library does.
                state = WaveStateReset;
                ASSERT_TRUE(Control(handle, IOCTL_WAVE_CHANGE_STATE, &state, sizeof(state)));
                while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
                }
                EXPECT_EQ(gDelivered.size(), kRequests);
            }
            if (HasFailure()) break;
        }
        // How many rounds met the clock half-way (it varies with the machine; nothing is
        // asserted on it).
        RecordProperty(output ? "output_rounds_cut_short" : "input_rounds_cut_short", cutShort);
        CloseHandle(handle);
        CloseHandle(event);
    }
}

// No clock is advanced in this test. The 20 buffers hold 600000 bytes, about 3.4 seconds at 176400
// bytes per second, and must still come back without that time passing.
TEST_F(WaveTest, InTheFastModeEverythingMovesAtOnce) {
    kernel::MachineClock().SetMode(kernel::ClockMode::Fast);
    auto* out = OpenOut(host::PcmFormat(44100, 2, 16));
    ASSERT_NE(out, nullptr);
    std::vector<WAVEHDR*> headers;
    std::vector<uint8_t> expected;
    for (int i = 0; i < 20; ++i) {
        host::WaveBuffer& buffer = Buffer(30000);
        // A different stamp for each buffer, so that swapped or repeated buffers would show in the
        // sink's bytes.
        Stamp(buffer, static_cast<uint8_t>(i));
        Append(expected, BytesOf(buffer));
        headers.push_back(&buffer.header);
        ASSERT_EQ(out->Queue(&buffer.header), MMSYSERR_NOERROR);
    }
    ASSERT_TRUE(WaitForBuffers(out, headers.size()));
    EXPECT_EQ(out->Returned(), headers);
    EXPECT_EQ(sink_->Bytes(), expected);

    auto* in = OpenIn();
    ASSERT_NE(in, nullptr);
    host::WaveBuffer& a = Buffer(50000);
    // Queued before the start, so that the input has a buffer to fill from its first byte.
    ASSERT_EQ(in->Queue(&a.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
    ASSERT_TRUE(WaitForBuffers(in, 1));
    EXPECT_EQ(a.header.dwBytesRecorded, 50000u);
}

TEST_F(WaveTest, InRealTimeDataMovesWithTheWallClock) {
    // Half a millisecond per tick is fine enough to keep the error of one tick well inside the 5
    // ms that the lower bound below allows.
    kernel::MachineClock().SetTickInterval(std::chrono::microseconds(500));
    kernel::MachineClock().SetMode(kernel::ClockMode::RealTime);
    auto* out = OpenOut(host::PcmFormat(48000, 1, 8));
    ASSERT_NE(out, nullptr);
    host::WaveBuffer& a = Buffer(2400);  // 50 ms
    // Taken before the buffer is queued, so the measured time cannot come out shorter than the
    // playing time.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(out->Queue(&a.header), MMSYSERR_NOERROR);
    ASSERT_TRUE(WaitForBuffers(out, 1));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Not before its time; the upper bound is only there to catch a clock that stands still.
    EXPECT_GE(elapsed, std::chrono::milliseconds(45));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // Back to the clock that tests advance by hand.
    kernel::MachineClock().SetMode(kernel::ClockMode::Virtual);
}

TEST_F(WaveTest, TheVirtualClockKeepsTheFractionOfAFrame) {
    // 11025 Hz: no whole number of nanoseconds per frame, yet frames are never lost.
    auto* out = OpenOut(host::PcmFormat(11025, 1, 8));
    ASSERT_NE(out, nullptr);
    host::WaveBuffer& a = Buffer(11025);
    ASSERT_EQ(out->Queue(&a.header), MMSYSERR_NOERROR);
    // Each step is worth 11.025 frames. A clock that dropped the fraction at every step would move
    // 11 * 1000 = 11000 frames, leaving the sink 25 bytes short and the buffer unreturned.
    for (int i = 0; i < 1000; ++i) kernel::MachineClock().Advance(1000000);  // 1 ms each
    Settle(out);
    EXPECT_EQ(sink_->Size(), 11025u);
    EXPECT_EQ(out->ReturnedCount(), 1u);
}

TEST_F(WaveTest, AWavFileSinkHoldsExactlyTheSamplesPlayed) {
    const std::string path = TempPath("sink.wav");
    auto file = std::make_shared<kernel::WavFileSink>(path);
    // Set before the stream is opened, so that the file sink sees the stream from its start and
    // learns its format.
    out_->SetSink(file);
    const WAVEFORMATEX format = host::PcmFormat(22050, 2, 16);
    auto* out = OpenOut(format);
    ASSERT_NE(out, nullptr);
    // Odd sizes: frames are cut across requests.
    host::WaveBuffer& a = Buffer(10001);
    host::WaveBuffer& b = Buffer(7003);
    Stamp(a, 1);
    Stamp(b, 2);
    ASSERT_EQ(out->Queue(&a.header), MMSYSERR_NOERROR);
    ASSERT_EQ(out->Queue(&b.header), MMSYSERR_NOERROR);
    // Together the buffers hold 17004 bytes, or 4251 frames; one more frame of time makes sure
    // that the end of the second has been passed.
    Play(out, 17004 / 4 + 1, 22050);
    ASSERT_EQ(out->ReturnedCount(), 2u);
    // The stream is closed first and the file after it, so nothing can still be writing when the
    // file's contents are completed and read back.
    ASSERT_EQ(out->Close(), MMSYSERR_NOERROR);
    std::string error;
    ASSERT_TRUE(file->Close(&error)) << error;

    SF_INFO info{};
    SNDFILE* check = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(check, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::vector<short> samples(static_cast<size_t>(info.frames) * 2);
    ASSERT_EQ(sf_readf_short(check, samples.data(), info.frames), info.frames);
    sf_close(check);
    std::vector<uint8_t> played = BytesOf(a);
    Append(played, BytesOf(b));
    // For these sizes the cut takes nothing away, as 17004 divides by 4; it matters once the sizes
    // are changed.
    played.resize(played.size() / 4 * 4);  // the last partial frame is not written
    std::vector<uint8_t> written(samples.size() * 2);
    // The samples are compared as the bytes of the stream, which holds on a little-endian machine,
    // where a short lies in memory as it does in a WAV file.
    std::memcpy(written.data(), samples.data(), written.size());
    EXPECT_EQ(written, played);
    std::remove(path.c_str());
}

// A RIFF header counts at most 4 GiB of data: a WAV file refuses to grow past that (its
// header would wrap and the file read as a short one), and a file expected to be longer is
// RF64 and takes it all. Written to /dev/null, so that 4 GiB cost no disk.
TEST_F(WaveTest, AWavFileSinkNeverWrapsItsHeaderPast4GiB) {
    const std::vector<uint8_t> chunk(1 << 20, 0x55);
    const uint64_t past = (uint64_t{4} << 30) + chunk.size();
    for (const bool expectedLong : {false, true}) {
        SCOPED_TRACE(expectedLong ? "expected past 4 GiB" : "expected small");
        const int fd = open("/dev/null", O_WRONLY);
        ASSERT_GE(fd, 0);
        kernel::WavFileSink file(fd, "long.wav", expectedLong ? past : 0);
        file.Begin(host::PcmFormat(44100, 2, 16));
        uint64_t written = 0;
        std::string error;
        while (written < past && !file.Failed(&error)) {
            file.Write(chunk.data(), chunk.size());
            written += chunk.size();
        }
        if (expectedLong) {
            EXPECT_FALSE(file.Failed(&error)) << error;
            EXPECT_TRUE(file.Close(&error)) << error;
        } else {
            EXPECT_NE(error.find("a WAV file holds at most 4 GiB"), std::string::npos) << error;
            EXPECT_GT(written, kernel::kRiffDataLimit - chunk.size()) << "refused before the limit";
            EXPECT_LE(written, kernel::kRiffDataLimit + chunk.size());
            EXPECT_FALSE(file.Close(&error));
        }
    }
}

TEST_F(WaveTest, AWavFileSourceFeedsTheInputInTheStreamsLayout) {
    const std::string path = TempPath("source.wav");
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<short> frames;
    // A rising ramp on the left and its negative on the right: swapped sides would show at once,
    // and a mix of the two is exactly zero. The largest value, 999 * 20 = 19980, fits a short.
    for (int i = 0; i < 1000; ++i) {
        frames.push_back(static_cast<short>(i * 20));
        frames.push_back(static_cast<short>(-i * 20));
    }
    sf_writef_short(file, frames.data(), 1000);
    sf_close(file);

    std::string error;
    auto source = kernel::WavFileSource::Open(path, &error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->Rate(), 8000u);
    EXPECT_EQ(source->Channels(), 2u);
    in_->SetSource(source);
    auto* in = OpenIn(host::PcmFormat(8000, 2, 16));
    ASSERT_NE(in, nullptr);
    // Of the 4800 bytes, the file fills the first 4000; the last 800 must be silence, so that the
    // buffer still comes back full.
    host::WaveBuffer& a = Buffer(4 * 1200);  // 200 frames past the end
    ASSERT_EQ(in->Queue(&a.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
    Play(in, 1200);
    ASSERT_EQ(in->ReturnedCount(), 1u);
    std::vector<short> recorded(2 * 1200);
    std::memcpy(recorded.data(), a.data.data(), a.data.size());
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), recorded.begin()));
    // Each frame is two shorts, so the file's 1000 frames end at index 2000 and the 400 shorts
    // after it are past the end.
    EXPECT_TRUE(std::all_of(recorded.begin() + 2000, recorded.end(), [](short s) { return s == 0; }));
    EXPECT_TRUE(source->Finished());

    // Mono 8-bit from the same file: the two sides mixed, the upper byte, offset.
    ASSERT_EQ(in->Close(), MMSYSERR_NOERROR);
    // Opened again because the first source has been read to its end. This one is used without a
    // device, so the test calls Begin itself to set the layout that Read delivers.
    source = kernel::WavFileSource::Open(path, &error);
    ASSERT_NE(source, nullptr) << error;
    source->Begin(ByteFormat());
    std::vector<uint8_t> bytes(3);
    source->Read(bytes.data(), bytes.size());
    // Unsigned 8-bit sound has its zero at 0x80, so a mix of zero reads as 0x80 and not as 0x00.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x80, 0x80, 0x80}));  // (20i - 20i) / 2 = 0
    std::remove(path.c_str());

    EXPECT_EQ(kernel::WavFileSource::Open(TempPath("missing.wav"), &error), nullptr);
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST_F(WaveTest, TheToneSourceSoundsAtItsFrequency) {
    kernel::ToneSource tone(1000.0, 0.5);
    const WAVEFORMATEX format = host::PcmFormat(48000, 2, 16);
    tone.Begin(format);
    // One second of sound at 4 bytes per frame, so that counting periods gives the frequency in Hz
    // directly.
    std::vector<uint8_t> bytes(48000 * 4);
    // Read in odd pieces: a read may end inside a frame.
    for (size_t at = 0; at < bytes.size(); at += 4001) {
        // 4001 bytes are 1000 frames and one byte, so the source has to carry its place inside a
        // frame from one read to the next. The last piece is shorter, 192000 - 47 * 4001 = 3953
        // bytes, and the minimum keeps it inside the vector.
        tone.Read(bytes.data() + at, std::min<size_t>(4001, bytes.size() - at));
    }
    std::vector<short> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    int crossings = 0;
    short peak = 0;
    // Steps over the left samples only, and starts at the second frame because each is compared
    // with the one before it.
    for (size_t i = 2; i < samples.size(); i += 2) {
        EXPECT_EQ(samples[i], samples[i + 1]) << "both sides alike";
        // A sine changes sign twice in a period, so one second at 1000 Hz gives about 2000
        // changes, halved in the check below. Zero counts as positive, so a sample that falls
        // exactly on zero is not counted twice.
        if ((samples[i - 2] < 0) != (samples[i] < 0)) ++crossings;
        peak = std::max<short>(peak, samples[i]);
    }
    EXPECT_NEAR(crossings / 2.0, 1000.0, 10.0);  // within 1 %
    // An amplitude of 0.5 is half of 32767, about 16383. The margin allows for rounding and for
    // samples that miss the very top of the wave.
    EXPECT_NEAR(peak, 16383, 50);
}

}  // namespace
}  // namespace wavetest
