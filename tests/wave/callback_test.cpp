// The wave devices driven the way applications drive them: from inside their callbacks
// (the buffer that came back written again, the recording loop, full duplex, a reset or a
// close of the client itself), from two threads at once on one client, and without a
// callback, polling WHDR_DONE and freeing the header the moment it is set.

#include "tests/wave/wave_fixture.h"

namespace wavetest {
namespace {

using host::WaveBuffer;

// A client opened with a function callback that hands every message to `onMessage`, on
// whichever thread the driver makes it: WOM_OPEN / WIM_OPEN and the closes on the caller's
// thread, buffers on the client's wave thread.
class Driven {
public:
    explicit Driven(bool output) : output_(output) {}
    ~Driven() {
        onMessage = nullptr;  // what it used is gone
        if (open_) {
            Send(output_ ? WODM_RESET : WIDM_RESET);
            Send(output_ ? WODM_CLOSE : WIDM_CLOSE);
        }
    }

    std::function<void(Driven&, UINT, WAVEHDR*)> onMessage;

    DWORD Open(const WAVEFORMATEX& format, DWORD flags = CALLBACK_FUNCTION) {
        WAVEFORMATEX copy = format;
        WAVEOPENDESC desc{};
        desc.hWave = reinterpret_cast<HWAVE>(this);
        desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&copy);
        desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Driven::Callback);
        desc.dwInstance = reinterpret_cast<DWORD_PTR>(this);
        open_ = true;  // WOM_OPEN comes before the open returns, and may use the client
        DWORD result = Entry()(0, output_ ? WODM_OPEN : WIDM_OPEN, reinterpret_cast<DWORD_PTR>(&instance_),
                               reinterpret_cast<DWORD_PTR>(&desc), flags);
        if (result != MMSYSERR_NOERROR) open_ = false;
        return result;
    }
    DWORD Send(UINT message, DWORD_PTR param1 = 0, DWORD_PTR param2 = 0) {
        DWORD result = Entry()(0, message, instance_, param1, param2);
        if ((message == WODM_CLOSE || message == WIDM_CLOSE) && result == MMSYSERR_NOERROR) {
            open_ = false;
            std::lock_guard<std::mutex> lock(mutex_);
            closeReturned_ = true;
            changed_.notify_all();
        }
        return result;
    }
    DWORD Queue(WAVEHDR* header) { return Send(output_ ? WODM_WRITE : WIDM_ADDBUFFER, reinterpret_cast<DWORD_PTR>(header)); }
    bool IsOpen() const { return open_; }

    std::vector<UINT> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<WAVEHDR*> Returned() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return returned_;
    }
    // Waits (bounded) until a close of this client has returned, wherever it was sent.
    ::testing::AssertionResult WaitForCloseToReturn() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, kWaitLimit, [&] { return closeReturned_; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited " << kWaitLimit.count() << " s for the close to return";
    }
    // Waits (bounded) until `done` holds for the messages seen so far.
    ::testing::AssertionResult WaitFor(const char* what, const std::function<bool(const std::vector<UINT>&)>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, kWaitLimit, [&] { return done(messages_); })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited " << kWaitLimit.count() << " s for " << what;
    }

private:
    host::DeviceMessageProc Entry() const { return output_ ? BoundedWodMessage : BoundedWidMessage; }

    static void CALLBACK Callback(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
        auto* self = reinterpret_cast<Driven*>(instance);
        auto* header = reinterpret_cast<WAVEHDR*>(param1);
        if (message == WOM_CLOSE || message == WIM_CLOSE) self->open_ = false;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->messages_.push_back(message);
            if (message == WOM_DONE || message == WIM_DATA) self->returned_.push_back(header);
        }
        if (self->onMessage) self->onMessage(*self, message, header);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->changed_.notify_all();
    }

    bool output_;
    std::atomic<bool> open_{false};
    DWORD_PTR instance_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<UINT> messages_;
    std::vector<WAVEHDR*> returned_;
    bool closeReturned_ = false;
};

size_t CountOf(const std::vector<UINT>& messages, UINT message) {
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

// An input source whose byte at stream position p is the low byte of p × 167 + p / 256:
// a recording shows at once where each of its bytes came from.
uint8_t SourceByte(uint64_t position) { return static_cast<uint8_t>(position * 167 + position / 256); }
class PositionSource : public kernel::WaveSource {
public:
    void Read(uint8_t* data, size_t size) override {
        const uint64_t at = produced_.load();
        for (size_t i = 0; i < size; ++i) data[i] = SourceByte(at + i);
        produced_.store(at + size);
    }
    std::atomic<uint64_t> produced_{0};
};

class CallbackTest : public WaveTest {
protected:
    void SetUp() override {
        WaveTest::SetUp();
        if (HasFatalFailure()) return;
        kernel::MachineClock().SetMode(kernel::ClockMode::Fast);
        source_ = std::make_shared<PositionSource>();
        in_->SetSource(source_);
    }
    void TearDown() override {
        driven_.clear();
        kernel::MachineClock().SetMode(kernel::ClockMode::Virtual);
        WaveTest::TearDown();
    }
    Driven& NewDriven(bool output) {
        driven_.push_back(std::make_unique<Driven>(output));
        return *driven_.back();
    }
    // After a client was closed from its own callback: the device opens again from this
    // thread, with the same record and thread, and a buffer plays through.
    void ExpectTheDeviceServesANewOpen(Driven& closed, bool output) {
        ASSERT_TRUE(closed.WaitForCloseToReturn());
        Driven& again = NewDriven(output);
        ASSERT_EQ(again.Open(ByteFormat()), MMSYSERR_NOERROR);
        WaveBuffer& buffer = Buffer(100);
        Stamp(buffer, 9);
        ASSERT_EQ(again.Queue(&buffer.header), MMSYSERR_NOERROR);
        if (!output) {
            ASSERT_EQ(again.Send(WIDM_START), MMSYSERR_NOERROR);
        }
        EXPECT_TRUE(again.WaitFor("the buffer of the new open", [](const auto& m) {
            return CountOf(m, WOM_DONE) + CountOf(m, WIM_DATA) == 1;
        }));
    }

    std::shared_ptr<PositionSource> source_;
    std::vector<std::unique_ptr<Driven>> driven_;
};

// ---- Output ---------------------------------------------------------------------------------

// What the callback of a round's buffer does besides writing it again.
struct OutputCase {
    const char* name;
    // Called in the callback of each buffer that came back, with the round it ended.
    void (*act)(Driven& client, WAVEHDR* header, int round, int rounds, std::vector<DWORD>* results);
    bool closes;  // the last callback closes the client
};

constexpr int kOutRounds = 12;

// Two buffers written from WOM_OPEN (on the opening thread); each WOM_DONE writes its buffer again until it has
// played kOutRounds times, and does what the case says. The sink holds a b a b ...
class OutputCallbackTest : public CallbackTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputCallbackTest, ACallbackThatCallsItsOwnClientIsServedAtOnceInOrder) {
    const OutputCase& c = GetParam();
    Driven& out = NewDriven(true);
    WaveBuffer& a = Buffer(700);
    WaveBuffer& b = Buffer(900);
    Stamp(a, 1);
    Stamp(b, 2);
    std::map<WAVEHDR*, int> rounds;
    std::vector<DWORD> results;
    int depth = 0;  // callbacks in progress, one inside the other (the wave thread's alone)
    std::atomic<bool> finished{false};  // the outermost callback of the last round returned
    std::vector<DWORD> openResults;  // the opening thread's
    out.onMessage = [&](Driven& client, UINT message, WAVEHDR* header) {
        if (message == WOM_OPEN) {
            // Paused while both go in, so that a comes back first with b queued behind it.
            openResults.push_back(client.Send(WODM_PAUSE));
            openResults.push_back(client.Queue(&a.header));
            openResults.push_back(client.Queue(&b.header));
            openResults.push_back(client.Send(WODM_RESTART));
            return;
        }
        ++depth;
        if (message == WOM_DONE) {
            int round = ++rounds[header];
            if (round < kOutRounds) results.push_back(client.Queue(header));
            c.act(client, header, round, kOutRounds, &results);
        } else if (message == WOM_CLOSE) {
            // The handle is still open while the close is told.
            MMTIME time{};
            time.wType = TIME_BYTES;
            results.push_back(client.Send(WODM_GETPOS, reinterpret_cast<DWORD_PTR>(&time), sizeof time));
        }
        if (--depth == 0 && client.Returned().size() == 2 * kOutRounds) finished = true;
    };
    ASSERT_EQ(out.Open(ByteFormat()), MMSYSERR_NOERROR);
    ASSERT_TRUE(out.WaitFor("every round to come back", [&](const auto&) { return finished.load(); }));
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], MMSYSERR_NOERROR) << "call " << i;
    for (size_t i = 0; i < openResults.size(); ++i) EXPECT_EQ(openResults[i], MMSYSERR_NOERROR) << "call " << i;

    std::vector<uint8_t> expected;
    for (int round = 0; round < kOutRounds; ++round) Append(expected, BytesOf({&a, &b}));
    EXPECT_EQ(sink_->Bytes(), expected) << "every round played, in order";
    std::vector<WAVEHDR*> order;
    for (int round = 0; round < kOutRounds; ++round) {
        order.push_back(&a.header);
        order.push_back(&b.header);
    }
    EXPECT_EQ(out.Returned(), order);
    EXPECT_EQ(a.header.dwFlags, static_cast<DWORD>(WHDR_DONE | WHDR_PREPARED));
    EXPECT_EQ(b.header.dwFlags, static_cast<DWORD>(WHDR_DONE | WHDR_PREPARED));
    EXPECT_EQ(out.IsOpen(), !c.closes);
    if (c.closes) {
        EXPECT_EQ(out.Messages().back(), static_cast<UINT>(WOM_CLOSE)) << "nothing after the close";
        ExpectTheDeviceServesANewOpen(out, true);
    }
}

void Nothing(Driven&, WAVEHDR*, int, int, std::vector<DWORD>*) {}

// Each callback asks what a player asks while it streams.
void PauseRestartAndAsk(Driven& client, WAVEHDR*, int, int, std::vector<DWORD>* results) {
    results->push_back(client.Send(WODM_PAUSE));
    results->push_back(client.Send(WODM_RESTART));
    results->push_back(client.Send(WODM_BREAKLOOP));
    DWORD pitch = 0;
    DWORD answer = client.Send(WODM_GETPITCH, reinterpret_cast<DWORD_PTR>(&pitch));
    results->push_back(answer == MMSYSERR_NOTSUPPORTED ? MMSYSERR_NOERROR : answer);  // the card has no pitch
    MMTIME time{};
    time.wType = TIME_SAMPLES;
    results->push_back(client.Send(WODM_GETPOS, reinterpret_cast<DWORD_PTR>(&time), sizeof time));
}

// In the last callback of a: b is still queued, and the reset gives it back before it
// returns; the close that follows finds nothing queued.
void ResetAndCloseInTheLastRound(Driven& client, WAVEHDR* header, int round, int rounds, std::vector<DWORD>* results) {
    if (round != rounds || client.Returned().size() != static_cast<size_t>(2 * rounds - 1)) return;
    results->push_back(client.Send(WODM_RESET));
    const size_t back = client.Returned().size();
    results->push_back(back == static_cast<size_t>(2 * rounds) ? MMSYSERR_NOERROR : MMSYSERR_ERROR);
    results->push_back(client.Send(WODM_CLOSE));
}

// In the last callback of b, with nothing left queued.
void CloseAfterTheLastBuffer(Driven& client, WAVEHDR* header, int round, int rounds, std::vector<DWORD>* results) {
    if (round == rounds && client.Returned().size() == static_cast<size_t>(2 * rounds)) {
        results->push_back(client.Send(WODM_CLOSE));
    }
}

INSTANTIATE_TEST_SUITE_P(Callbacks, OutputCallbackTest,
                         ::testing::Values(OutputCase{"WriteAgain", Nothing, false},
                                           OutputCase{"PauseRestartBreakPitchPosition", PauseRestartAndAsk, false},
                                           OutputCase{"ResetThenClose", ResetAndCloseInTheLastRound, true},
                                           OutputCase{"Close", CloseAfterTheLastBuffer, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Input ----------------------------------------------------------------------------------

constexpr int kInRounds = 10;

// The usual recording loop: WIM_OPEN adds three buffers and starts, each WIM_DATA checks
// what came and adds the buffer again. In the last round, with two buffers still queued,
// the callback stops, resets and closes the client itself. Every byte recorded is the
// source's next.
TEST_F(CallbackTest, TheRecordingLoopAddsEachBufferAgainFromItsCallbackAndEndsItThere) {
    Driven& in = NewDriven(false);
    std::vector<WaveBuffer*> buffers = {&Buffer(500), &Buffer(1200), &Buffer(8192 + 300)};
    int returned = 0;
    uint64_t recorded = 0;
    std::vector<std::string> faults;
    std::vector<DWORD> results;
    std::vector<DWORD> openResults;  // the opening thread's: the wave thread's callbacks start meanwhile
    in.onMessage = [&](Driven& client, UINT message, WAVEHDR* header) {
        if (message == WIM_OPEN) {
            for (WaveBuffer* buffer : buffers) openResults.push_back(client.Queue(&buffer->header));
            openResults.push_back(client.Send(WIDM_START));
            return;
        }
        if (message != WIM_DATA) return;
        for (DWORD i = 0; i < header->dwBytesRecorded; ++i) {
            if (static_cast<uint8_t>(header->lpData[i]) != SourceByte(recorded + i)) {
                faults.push_back("buffer " + std::to_string(returned) + " byte " + std::to_string(i));
                break;
            }
        }
        recorded += header->dwBytesRecorded;
        ++returned;
        if (returned <= kInRounds * 3 - 3) {
            results.push_back(client.Queue(header));
        }
        if (returned == kInRounds * 3 - 2) {  // the last two still queued
            results.push_back(client.Send(WIDM_STOP));
            results.push_back(client.Send(WIDM_RESET));
            results.push_back(client.Send(WIDM_CLOSE));
        }
    };
    ASSERT_EQ(in.Open(ByteFormat()), MMSYSERR_NOERROR);
    ASSERT_TRUE(in.WaitFor("the recording loop to close", [](const auto& m) { return CountOf(m, WIM_CLOSE) == 1; }));
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], MMSYSERR_NOERROR) << "call " << i;
    EXPECT_EQ(openResults, (std::vector<DWORD>(buffers.size() + 1, MMSYSERR_NOERROR)));
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_EQ(static_cast<size_t>(returned), buffers.size() * kInRounds);
    EXPECT_EQ(recorded, source_->produced_.load()) << "every byte the device took was given back";
    EXPECT_EQ(recorded, kInRounds * (500 + 1200 + 8192 + 300));
    EXPECT_FALSE(in.IsOpen());
    ExpectTheDeviceServesANewOpen(in, false);
}

// A stop from inside a callback, while completions are held: the callback of the first
// buffer moves the clock on, so that the second buffer fills and the third records part of
// its first read, and then stops. Nothing ran on the wave thread since: the second buffer's
// completion is still undelivered when the stop cuts the third. Both come back in queue
// order, before the stop returns, with what they recorded.
TEST_F(CallbackTest, AStopGivesBackTheBuffersThatFinishedUnseenInOrderBeforeTheOneItCut) {
    kernel::MachineClock().SetMode(kernel::ClockMode::Virtual);
    Driven& in = NewDriven(false);
    WaveBuffer& z = Buffer(100);
    WaveBuffer& a = Buffer(100);
    WaveBuffer& b = Buffer(3 * WAVE_REQUEST_SIZE);
    std::vector<WAVEHDR*> backWhenTheStopReturned;
    DWORD stopResult = MMSYSERR_ERROR;
    std::atomic<bool> stopped{false};
    in.onMessage = [&](Driven& client, UINT message, WAVEHDR* header) {
        if (message != WIM_DATA || header != &z.header) return;
        kernel::MachineClock().AdvanceFrames(100 + 40, 8000);
        stopResult = client.Send(WIDM_STOP);
        backWhenTheStopReturned = client.Returned();
        stopped = true;
    };
    ASSERT_EQ(in.Open(ByteFormat()), MMSYSERR_NOERROR);
    for (WaveBuffer* buffer : {&z, &a, &b}) ASSERT_EQ(in.Queue(&buffer->header), MMSYSERR_NOERROR);
    ASSERT_EQ(in.Send(WIDM_START), MMSYSERR_NOERROR);
    kernel::MachineClock().AdvanceFrames(100, 8000);
    ASSERT_TRUE(in.WaitFor("the stop in the first buffer's callback", [&](const auto&) { return stopped.load(); }));
    EXPECT_EQ(stopResult, MMSYSERR_NOERROR);
    EXPECT_EQ(backWhenTheStopReturned, (std::vector<WAVEHDR*>{&z.header, &a.header, &b.header}));
    EXPECT_EQ(a.header.dwBytesRecorded, 100u);
    EXPECT_EQ(b.header.dwBytesRecorded, 40u);
    for (DWORD i = 0; i < 40; ++i) ASSERT_EQ(static_cast<uint8_t>(b.data[i]), SourceByte(200 + i)) << i;
    EXPECT_EQ(in_->Status().state, static_cast<DWORD>(WaveStateStop));
}

// ---- Full duplex ----------------------------------------------------------------------------

// The buffers of full duplex: each recording has a header of its own for the output over
// the same bytes (its play), and either header finds the pair's index.
struct DuplexBuffers {
    explicit DuplexBuffers(const std::vector<size_t>& sizes) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            recordings.push_back(std::make_unique<WaveBuffer>(sizes[i]));
            plays.push_back(std::make_unique<WAVEHDR>());
            plays.back()->lpData = recordings.back()->header.lpData;
            plays.back()->dwFlags = WHDR_PREPARED;
            indexOf[&recordings.back()->header] = i;
            indexOf[plays.back().get()] = i;
        }
    }
    std::vector<std::unique_ptr<WaveBuffer>> recordings;
    std::vector<std::unique_ptr<WAVEHDR>> plays;
    std::map<WAVEHDR*, size_t> indexOf;
};

// Each recorded buffer is played as it comes: WIM_DATA writes it to the output (a header
// of its own over the same bytes), WOM_DONE adds it to the input again. The two wave
// threads call each other from their callbacks all along. What plays is what was recorded.
TEST_F(CallbackTest, FullDuplexDrivenFromBothCallbacksPlaysWhatWasRecorded) {
    constexpr int kBuffers = 3;
    constexpr int kRounds = 40;
    Driven& in = NewDriven(false);
    Driven& out = NewDriven(true);
    std::vector<size_t> sizes;
    for (int i = 0; i < kBuffers; ++i) sizes.push_back(600 + 700 * i);
    DuplexBuffers duplex(sizes);
    auto& recordings = duplex.recordings;
    auto& plays = duplex.plays;
    auto& indexOf = duplex.indexOf;
    std::atomic<int> played{0};
    std::atomic<int> failures{0};
    in.onMessage = [&](Driven&, UINT message, WAVEHDR* header) {
        if (message != WIM_DATA) return;
        WAVEHDR* play = plays[indexOf[header]].get();
        play->dwBufferLength = header->dwBytesRecorded;
        if (out.Queue(play) != MMSYSERR_NOERROR) ++failures;
    };
    out.onMessage = [&](Driven&, UINT message, WAVEHDR* header) {
        if (message != WOM_DONE) return;
        if (++played > kBuffers * (kRounds - 1)) return;
        if (in.Queue(&recordings[indexOf[header]]->header) != MMSYSERR_NOERROR) ++failures;
    };
    ASSERT_EQ(out.Open(ByteFormat()), MMSYSERR_NOERROR);
    ASSERT_EQ(in.Open(ByteFormat()), MMSYSERR_NOERROR);
    for (auto& recording : recordings) ASSERT_EQ(in.Queue(&recording->header), MMSYSERR_NOERROR);
    ASSERT_EQ(in.Send(WIDM_START), MMSYSERR_NOERROR);
    ASSERT_TRUE(out.WaitFor("every recording played", [&](const auto& m) {
        return CountOf(m, WOM_DONE) == static_cast<size_t>(kBuffers * kRounds);
    }));
    EXPECT_EQ(failures.load(), 0);
    const std::vector<uint8_t> sound = sink_->Bytes();
    ASSERT_EQ(sound.size(), source_->produced_.load());
    for (size_t i = 0; i < sound.size(); ++i) ASSERT_EQ(sound[i], SourceByte(i)) << "byte " << i;
    EXPECT_EQ(in.Send(WIDM_RESET), MMSYSERR_NOERROR);
}

// Full duplex as above with the clock on a thread of its own, stopped the usual way from
// the recording callback: reset the output, then close it, while the output's thread is
// inside WOM_DONE, giving a buffer back to the input (a call that waits for the input's
// thread). The two callbacks meet once so that the reset reaches the output's thread as
// that call begins to wait: the thread carries it out while it waits, and the buffers the
// reset finished go back once its callback has returned, before the reset returns, so the
// close after it succeeds. Several rounds, each stopped at another point. No callback of a
// client comes inside another of the same client, on two threads at once, or after its
// close; every buffer comes back once for each time it went in.
// BothWays: at the meeting the output's callback resets the input at the same moment, so
// that each thread carries out a reset for the other while it waits. Neither waits for the
// other for ever; one of the two resets is answered at once, its buffers following once
// its thread's callback has returned, so the close may find the output still playing.
class DuplexStopTest : public CallbackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DuplexStopTest, FullDuplexStoppedFromTheRecordingCallbackWhileTheOutputsThreadIsInItsOwn) {
    const bool bothWays = GetParam();
    kernel::MachineClock().SetMode(kernel::ClockMode::Virtual);
    ClockThread clock(3, 400000);
    constexpr int kBuffers = 3;
    constexpr int kRounds = 24;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sink_->Clear();
        Driven& in = NewDriven(false);
        Driven& out = NewDriven(true);
        std::vector<size_t> sizes;
        for (int i = 0; i < kBuffers; ++i) sizes.push_back(200 + 150 * ((i + round) % kBuffers));
        DuplexBuffers duplex(sizes);
        auto& recordings = duplex.recordings;
        auto& plays = duplex.plays;
        auto& indexOf = duplex.indexOf;
        std::vector<WaveBuffer*> tails = {&Buffer(400), &Buffer(300)};
        Stamp(*tails[0], 5);
        Stamp(*tails[1], 6);
        const int stopAfter = kBuffers + round % 7;  // buffers played before the stop
        std::atomic<int> played{0};
        std::atomic<int> added{kBuffers};  // given to the input
        std::atomic<int> writes{0};       // given to the output
        std::atomic<int> inDepth{0};
        std::atomic<int> outDepth{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> failures{0};
        std::atomic<bool> stopping{false};
        std::mutex meetMutex;
        std::condition_variable meetChanged;
        enum { kIdle, kAtMeeting, kGivingBack } outState = kIdle;  // the output's callback
        bool resetting = false;  // the recording callback is sending the reset
        bool met = false;        // the output's callback has met the recording's
        std::vector<uint8_t> written;  // what went to the output, in order (the input's thread)
        std::vector<DWORD> stopResults;
        bool allBackAtReset = false;
        bool stopped = false;
        std::atomic<bool> stopDone{false};
        in.onMessage = [&](Driven&, UINT message, WAVEHDR* header) {
            if (message != WIM_DATA) return;
            if (++inDepth > 1) ++overlaps;
            if (!stopping) {
                WAVEHDR* play = plays[indexOf[header]].get();
                play->dwBufferLength = header->dwBytesRecorded;
                Append(written, std::vector<uint8_t>(header->lpData, header->lpData + header->dwBytesRecorded));
                ++writes;
                if (out.Queue(play) != MMSYSERR_NOERROR) ++failures;
                if (played.load() >= stopAfter) {
                    // Two more behind it, so that the stop finds buffers to give back.
                    for (WaveBuffer* tail : tails) {
                        Append(written, BytesOf(*tail));
                        ++writes;
                        if (out.Queue(&tail->header) != MMSYSERR_NOERROR) ++failures;
                    }
                    stopping = true;
                    std::unique_lock<std::mutex> lock(meetMutex);
                    // Inside WOM_DONE: at the meeting, or giving a buffer back already (it
                    // waits for this thread then, and this one must not wait for it).
                    stopped = meetChanged.wait_for(lock, kWaitLimit, [&] { return outState != kIdle; });
                    resetting = true;
                    lock.unlock();
                    meetChanged.notify_all();
                    stopResults.push_back(out.Send(WODM_RESET));
                    allBackAtReset = out.Returned().size() == static_cast<size_t>(writes.load());
                    stopResults.push_back(out.Send(WODM_CLOSE));
                    stopDone = true;
                }
            }
            --inDepth;
        };
        out.onMessage = [&](Driven&, UINT message, WAVEHDR* header) {
            if (message != WOM_DONE) return;
            if (++outDepth > 1) ++overlaps;
            ++played;
            {
                std::unique_lock<std::mutex> lock(meetMutex);
                if (stopping && !met) {
                    met = true;
                    outState = kAtMeeting;
                    meetChanged.notify_all();
                    if (!meetChanged.wait_for(lock, kWaitLimit, [&] { return resetting; })) ++failures;
                    if (bothWays) {
                        lock.unlock();
                        if (in.Send(WIDM_RESET) != MMSYSERR_NOERROR) ++failures;
                        lock.lock();
                    }
                }
                outState = kGivingBack;
                meetChanged.notify_all();
            }
            if (indexOf.count(header) != 0) {  // a recording, not one of the two behind the stop
                ++added;
                if (in.Queue(&recordings[indexOf[header]]->header) != MMSYSERR_NOERROR) ++failures;
            }
            {
                std::lock_guard<std::mutex> lock(meetMutex);
                outState = kIdle;
            }
            --outDepth;
        };
        ASSERT_EQ(out.Open(ByteFormat()), MMSYSERR_NOERROR);
        ASSERT_EQ(in.Open(ByteFormat()), MMSYSERR_NOERROR);
        for (auto& recording : recordings) ASSERT_EQ(in.Queue(&recording->header), MMSYSERR_NOERROR);
        ASSERT_EQ(in.Send(WIDM_START), MMSYSERR_NOERROR);
        ASSERT_TRUE(in.WaitFor("the stop in the recording callback", [&](const auto&) { return stopDone.load(); }));
        EXPECT_TRUE(stopped) << "the output's thread never came into WOM_DONE for the stop";
        ASSERT_EQ(stopResults.size(), 2u);
        if (bothWays && stopResults[1] == WAVERR_STILLPLAYING) {
            ASSERT_TRUE(out.WaitFor("the output's buffers after its thread's callback", [&](const auto& m) {
                return CountOf(m, WOM_DONE) == static_cast<size_t>(writes.load());
            }));
            stopResults[1] = out.Send(WODM_CLOSE);
        }
        ASSERT_EQ(stopResults, (std::vector<DWORD>{MMSYSERR_NOERROR, MMSYSERR_NOERROR})) << "the reset and the close";
        ASSERT_EQ(in.Send(WIDM_RESET), MMSYSERR_NOERROR);
        ASSERT_EQ(in.Send(WIDM_CLOSE), MMSYSERR_NOERROR);

        if (!bothWays) {
            EXPECT_TRUE(allBackAtReset) << "every buffer of the output back before its reset returned";
        }
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(overlaps.load(), 0) << "a callback inside or beside another of its client";
        const std::vector<UINT> outMessages = out.Messages();
        EXPECT_EQ(CountOf(outMessages, WOM_DONE), static_cast<size_t>(writes.load()));
        EXPECT_EQ(outMessages.back(), static_cast<UINT>(WOM_CLOSE)) << "nothing after the close";
        EXPECT_EQ(CountOf(in.Messages(), WIM_DATA), static_cast<size_t>(added.load()));
        const std::vector<uint8_t> sound = sink_->Bytes();
        ASSERT_LE(sound.size(), written.size());
        EXPECT_TRUE(std::equal(sound.begin(), sound.end(), written.begin())) << "what played is what went out, in order";
        driven_.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, DuplexStopTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "BothWays" : "OutputOnly"); });

// Two application threads reset the output and the input at the same moment, and the
// callbacks of the buffers the resets give back run at the same time (each waits until
// the other's has begun). Neither callback calls the driver, so nothing can wait for
// anything: each reset returns only once its own buffers are back, and the closes succeed.
TEST_F(CallbackTest, TwoResetsOnTwoThreadsAtOnceEachReturnWithTheirBuffersBack) {
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Driven& out = NewDriven(true);
        Driven& in = NewDriven(false);
        std::mutex meetMutex;
        std::condition_variable meetChanged;
        int arrived = 0;
        std::atomic<int> unmet{0};
        auto meet = [&](Driven&, UINT message, WAVEHDR*) {
            if (message != WOM_DONE && message != WIM_DATA) return;
            std::unique_lock<std::mutex> lock(meetMutex);
            if (++arrived == 2) meetChanged.notify_all();
            if (arrived <= 2 && !meetChanged.wait_for(lock, kWaitLimit, [&] { return arrived >= 2; })) ++unmet;
        };
        out.onMessage = meet;
        in.onMessage = meet;
        ASSERT_EQ(out.Open(ByteFormat()), MMSYSERR_NOERROR);
        ASSERT_EQ(in.Open(ByteFormat()), MMSYSERR_NOERROR);
        ASSERT_EQ(out.Send(WODM_PAUSE), MMSYSERR_NOERROR);  // both sides keep their buffers queued
        for (Driven* client : {&out, &in}) {
            for (int i = 0; i < 2; ++i) ASSERT_EQ(client->Queue(&Buffer(100 + 50 * i).header), MMSYSERR_NOERROR);
        }
        size_t backAtReturn[2] = {0, 0};
        DWORD results[2] = {MMSYSERR_ERROR, MMSYSERR_ERROR};
        std::thread outputThread([&] {
            results[0] = out.Send(WODM_RESET);
            backAtReturn[0] = out.Returned().size();
        });
        results[1] = in.Send(WIDM_RESET);
        backAtReturn[1] = in.Returned().size();
        outputThread.join();
        EXPECT_EQ(unmet.load(), 0) << "the two callbacks never ran at the same time";
        EXPECT_EQ(results[0], MMSYSERR_NOERROR);
        EXPECT_EQ(results[1], MMSYSERR_NOERROR);
        EXPECT_EQ(backAtReturn[0], 2u) << "the output's buffers back when its reset returned";
        EXPECT_EQ(backAtReturn[1], 2u) << "the input's buffers back when its reset returned";
        EXPECT_EQ(out.Send(WODM_CLOSE), MMSYSERR_NOERROR);
        EXPECT_EQ(in.Send(WIDM_CLOSE), MMSYSERR_NOERROR);
        driven_.clear();
    }
}

// ---- Freeing the library from a callback ----------------------------------------------------

// DRV_FREE sent from a buffer callback, on each device kind: the wave thread making the
// callback runs the caller, so it cannot be ended, nor the library freed under it. The
// message is refused (0) and changes nothing: the client goes on, the buffer added again
// from the same callback comes back, and the client resets and closes from this thread.
TEST_F(CallbackTest, DrvFreeFromABufferCallbackIsRefusedAndChangesNothing) {
    for (bool output : {true, false}) {
        SCOPED_TRACE(output ? "output" : "input");
        sink_->Clear();
        Driven& client = NewDriven(output);
        WaveBuffer& a = Buffer(300);
        Stamp(a, 4);
        constexpr int kRounds = 3;
        std::atomic<int> back{0};
        std::vector<LRESULT> freeResults;
        std::vector<DWORD> results;
        client.onMessage = [&](Driven& self, UINT message, WAVEHDR* header) {
            if (message != WOM_DONE && message != WIM_DATA) return;
            if (back.load() == 0) {
                BoundedWait wait("DRV_FREE sent from a buffer callback");
                freeResults.push_back(driver()->Send(DRV_FREE));
            }
            if (back.load() + 1 < kRounds) results.push_back(self.Queue(header));
            ++back;
        };
        ASSERT_EQ(client.Open(ByteFormat()), MMSYSERR_NOERROR);
        ASSERT_EQ(client.Queue(&a.header), MMSYSERR_NOERROR);
        if (!output) {
            ASSERT_EQ(client.Send(WIDM_START), MMSYSERR_NOERROR);
        }
        ASSERT_TRUE(client.WaitFor("every round back", [&](const auto&) { return back.load() == kRounds; }));
        EXPECT_EQ(freeResults, (std::vector<LRESULT>{0})) << "refused";
        EXPECT_EQ(results, (std::vector<DWORD>(kRounds - 1, MMSYSERR_NOERROR)));
        EXPECT_EQ(client.Returned(), (std::vector<WAVEHDR*>(kRounds, &a.header)));
        if (output) {
            std::vector<uint8_t> expected;
            for (int round = 0; round < kRounds; ++round) Append(expected, BytesOf(a));
            EXPECT_EQ(sink_->Bytes(), expected);
        }
        EXPECT_EQ(client.Send(output ? WODM_RESET : WIDM_RESET), MMSYSERR_NOERROR);
        EXPECT_EQ(client.Send(output ? WODM_CLOSE : WIDM_CLOSE), MMSYSERR_NOERROR);
        driven_.clear();
    }
}

// ---- Two threads on one client --------------------------------------------------------------

// A streaming thread queues buffers while a second thread, the user interface, pauses,
// restarts, breaks loops, asks the pitch and the position, starts and stops, and now and
// then resets; the clock runs on a third. Every call is answered, and every buffer comes
// back once, in the order it was queued.
class TwoThreadsTest : public WaveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoThreadsTest, TwoThreadsOnOneClientAreServedOneAfterTheOther) {
    const bool output = GetParam();
    auto* stream = Open(output);
    ASSERT_NE(stream, nullptr);
    constexpr int kWrites = 400;
    constexpr int kCommands = 400;
    std::vector<WaveBuffer*> buffers;
    std::mt19937 sizes(7);
    for (int i = 0; i < kWrites; ++i) {
        DWORD flags = output && i % 9 == 0 ? WHDR_BEGINLOOP | WHDR_ENDLOOP : 0;
        buffers.push_back(&Buffer(sizes() % 3000, flags, 1 + sizes() % 3));
    }
    std::atomic<int> failures{0};
    ClockThread clock(11, 400000);
    std::thread streaming([&] {
        for (WaveBuffer* buffer : buffers) {
            if (stream->Queue(&buffer->header) != MMSYSERR_NOERROR) ++failures;
        }
    });
    std::thread ui([&] {
        std::mt19937 random(5);
        for (int i = 0; i < kCommands; ++i) {
            DWORD result = MMSYSERR_NOERROR;
            DWORD value = 0;
            MMTIME time{};
            time.wType = TIME_BYTES;
            switch (random() % 6) {
                case 0: result = stream->Send(output ? WODM_PAUSE : WIDM_STOP); break;
                case 1: result = stream->Send(output ? WODM_RESTART : WIDM_START); break;
                case 2: result = output ? stream->Send(WODM_BREAKLOOP) : stream->Send(WIDM_START); break;
                case 3:
                    result = output ? stream->Send(WODM_GETPITCH, reinterpret_cast<DWORD_PTR>(&value)) : MMSYSERR_NOTSUPPORTED;
                    if (result == MMSYSERR_NOTSUPPORTED) result = MMSYSERR_NOERROR;  // the card has no pitch
                    break;
                case 4:
                    result = stream->Send(output ? WODM_GETPOS : WIDM_GETPOS, reinterpret_cast<DWORD_PTR>(&time), sizeof time);
                    break;
                default:
                    if (random() % 4 == 0) result = stream->Reset();
                    break;
            }
            if (result != MMSYSERR_NOERROR) ++failures;
        }
    });
    streaming.join();
    ui.join();
    ASSERT_EQ(stream->Reset(), MMSYSERR_NOERROR);
    EXPECT_EQ(failures.load(), 0);
    std::vector<WAVEHDR*> order;
    for (WaveBuffer* buffer : buffers) order.push_back(&buffer->header);
    EXPECT_EQ(stream->Returned(), order) << "every buffer back once, in queue order";
    for (WaveBuffer* buffer : buffers) {
        EXPECT_EQ(buffer->header.dwFlags & (WHDR_DONE | WHDR_INQUEUE | WHDR_COMPLETE | WHDR_SHORTREAD),
                  static_cast<DWORD>(WHDR_DONE));
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, TwoThreadsTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Output" : "Input"); });

// ---- Polling and freeing --------------------------------------------------------------------

DWORD FlagsNow(const WAVEHDR& header) { return __atomic_load_n(&header.dwFlags, __ATOMIC_ACQUIRE); }

// Waits (bounded) until the driver has set WHDR_DONE.
::testing::AssertionResult PollForDone(const WAVEHDR& header) {
    BoundedWait wait("WHDR_DONE on a polled header");
    while (!(FlagsNow(header) & WHDR_DONE)) std::this_thread::yield();
    return ::testing::AssertionSuccess();
}

// A client without a callback: it polls WHDR_DONE on each header and, the moment it sees
// it, frees the header or writes it again. The driver has finished with a header it gives
// back: nothing of it is read or written afterwards, and a header written again at once is
// queued like any other.
class PollingTest : public WaveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PollingTest, AClientThatPollsFreesOrWritesAgainTheMomentItSeesDone) {
    const bool reuse = GetParam();
    kernel::MachineClock().SetMode(kernel::ClockMode::Fast);
    auto sink = std::make_shared<kernel::NullSink>();
    out_->SetSink(sink);
    WAVEFORMATEX format = ByteFormat();
    WAVEOPENDESC desc{};
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
    DWORD_PTR instance = 0;
    ASSERT_EQ(BoundedWodMessage(0, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&instance),
                                reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_NULL),
              MMSYSERR_NOERROR);
    constexpr int kBuffers = 30000;
    uint64_t bytes = 0;
    auto kept = std::make_unique<WaveBuffer>(64);
    for (int i = 0; i < kBuffers; ++i) {
        std::unique_ptr<WaveBuffer> fresh;
        WaveBuffer* buffer = kept.get();
        if (!reuse) {
            fresh = std::make_unique<WaveBuffer>(i % 64);
            buffer = fresh.get();
        }
        DWORD result = BoundedWodMessage(0, WODM_WRITE, instance, reinterpret_cast<DWORD_PTR>(&buffer->header), sizeof(WAVEHDR));
        ASSERT_EQ(result, MMSYSERR_NOERROR) << "buffer " << i << ": " << host::WaveResultName(result);
        ASSERT_TRUE(PollForDone(buffer->header));
        ASSERT_EQ(FlagsNow(buffer->header), static_cast<DWORD>(WHDR_DONE | WHDR_PREPARED)) << "buffer " << i;
        bytes += buffer->header.dwBufferLength;
        // Freed here (a fresh one), or written again in the next pass.
    }
    EXPECT_EQ(BoundedWodMessage(0, WODM_RESET, instance, 0, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(BoundedWodMessage(0, WODM_CLOSE, instance, 0, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(sink->Size(), bytes);
}

INSTANTIATE_TEST_SUITE_P(Headers, PollingTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WrittenAgain" : "Freed"); });

}  // namespace
}  // namespace wavetest
