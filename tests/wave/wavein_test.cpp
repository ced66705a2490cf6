// The wave thread on the input side: reads before and after start, the stop sequence with
// a half-filled buffer, reset, and what the source delivers.

#include "tests/wave/wave_fixture.h"

namespace wavetest {
namespace {

using host::WaveBuffer;

// What the input's tone source gives for the first `size` bytes of a stream.
std::vector<uint8_t> ToneBytes(const WAVEFORMATEX& format, size_t size, size_t skip = 0) {
    // A new source starts the tone at its first byte, so a later stretch is reached by generating
    // everything before it and dropping that. ToneBytes(format, 4000, 10000) reads 14000 bytes and
    // keeps the last 4000.
    kernel::ToneSource tone(440.0);
    tone.Begin(format);
    std::vector<uint8_t> bytes(skip + size);
    tone.Read(bytes.data(), bytes.size());
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
}

// The copy ends at dwBytesRecorded, not at the buffer's length, so comparing the result with the
// tone checks the count together with the data. The count must not exceed the size of the data.
std::vector<uint8_t> Recorded(const WaveBuffer& buffer) {
    return std::vector<uint8_t>(buffer.data.begin(), buffer.data.begin() + buffer.header.dwBytesRecorded);
}

TEST_F(WaveTest, BuffersAddedBeforeStartAreAlreadyAtTheKernelAndFillOnceRecording) {
    auto* in = OpenIn();
    ASSERT_NE(in, nullptr);
    WaveBuffer& a = Buffer(10000);
    WaveBuffer& b = Buffer(3000);
    a.header.dwBytesRecorded = 77;  // an earlier use: cleared when queued
    ASSERT_EQ(in->Queue(&a.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Queue(&b.header), MMSYSERR_NOERROR);
    EXPECT_EQ(a.header.dwBytesRecorded, 0u);
    // A request carries at most 8192 bytes and does not run across two buffers: 10000 becomes 8192
    // and 1808, and the 3000 of the second buffer go separately.
    EXPECT_EQ(in_->Status().pendingSizes, (std::vector<DWORD>{8192, 1808, 3000}));

    // Stopped: time passes, nothing is recorded.
    Play(in, 5000);
    EXPECT_EQ(in_->Status().positionBytes, 0u);
    EXPECT_TRUE(in->Returned().empty());

    ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
    // One byte short of the whole buffer. The 8192-byte request is already full by now, but the
    // header may come back only when its second request is full too.
    Play(in, 9999);
    EXPECT_TRUE(in->Returned().empty());
    Play(in, 1);
    ASSERT_EQ(in->Returned(), (std::vector<WAVEHDR*>{&a.header}));
    EXPECT_EQ(a.header.dwBytesRecorded, 10000u);
    Play(in, 3000);
    ASSERT_EQ(in->Returned(), (std::vector<WAVEHDR*>{&a.header, &b.header}));
    EXPECT_EQ(b.header.dwBytesRecorded, 3000u);

    // The flags are those seen at the moment of the callback. The driver's own marks, queued and
    // complete, must be gone by then and done must be set, since the client may look at the header
    // from there on.
    for (const auto& callback : in->Callbacks()) {
        if (callback.message != WIM_DATA) continue;
        EXPECT_EQ(callback.flags & (WHDR_DONE | WHDR_INQUEUE | WHDR_COMPLETE), static_cast<DWORD>(WHDR_DONE));
    }
    // Joined, the two buffers must be one unbroken stretch of tone. A byte lost or repeated
    // between requests (at 8192) or between buffers (at 10000) would shift all that follows.
    std::vector<uint8_t> recorded = Recorded(a);
    Append(recorded, Recorded(b));
    EXPECT_EQ(recorded, ToneBytes(ByteFormat(), 13000));
}

TEST_F(WaveTest, StopGivesBackAHalfFilledFirstBufferWithWhatItRecordedAndKeepsTheRest) {
    const WAVEFORMATEX format = host::PcmFormat(8000, 2, 16);
    auto* in = OpenIn(format);
    ASSERT_NE(in, nullptr);
    WaveBuffer& first = Buffer(20000);   // three requests
    WaveBuffer& second = Buffer(4000);
    ASSERT_EQ(in->Queue(&first.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Queue(&second.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
    // 2500 samples of 4 bytes are 10000 bytes: 8192 fill the first request and 1808 go into the
    // second, while the third, of 3616, is still empty.
    Play(in, 2500);  // 10000 bytes: one request full, the second part filled

    EXPECT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Returned(), (std::vector<WAVEHDR*>{&first.header}));
    EXPECT_EQ(first.header.dwBytesRecorded, 10000u);
    EXPECT_EQ(Recorded(first), ToneBytes(format, 10000));
    EXPECT_NE(second.header.dwFlags & WHDR_INQUEUE, 0u);
    EXPECT_EQ(second.header.dwBytesRecorded, 0u);
    // The stop takes just the first buffer off the queue. The second moves up to the head, and its
    // 4000 bytes are all that is still counted as outstanding, matching the one request pending at
    // the kernel.
    WaveClient* client = ClientOf(in);
    EXPECT_EQ(client->QueueHead, &second.header);
    EXPECT_EQ(client->BytesOutstanding, 4000u);
    EXPECT_EQ(in_->Status().pendingSizes, std::vector<DWORD>{4000});

    // Stopped, nothing more comes; started again, the second buffer goes on from there.
    Play(in, 2000);
    EXPECT_EQ(in->ReturnedCount(), 1u);
    ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
    Play(in, 1000);
    ASSERT_EQ(in->Returned(), (std::vector<WAVEHDR*>{&first.header, &second.header}));
    // The second buffer starts at byte 10000 of the tone. The 2000 samples of time that passed
    // while stopped used up nothing of the stream; otherwise it would start at 18000.
    EXPECT_EQ(Recorded(second), ToneBytes(format, 4000, 10000));
}

TEST_F(WaveTest, AStopTheKernelRefusesIsOnlyTheKernelsAnswer) {
    auto* in = OpenIn();
    ASSERT_NE(in, nullptr);
    WaveBuffer& a = Buffer(1000);
    ASSERT_EQ(in->Queue(&a.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
    Play(in, 400);
    // Emptied so that the count below covers the stop alone and not what the open and the start
    // sent.
    kernel::ClearRequestLog();
    kernel::InjectFault({.device = kernel::kWaveInName, .ioControlCode = IOCTL_WAVE_CHANGE_STATE,
                         .error = ERROR_NOT_SUPPORTED, .count = 1});
    DWORD result = in->Send(WIDM_STOP);
    EXPECT_EQ(result, MMSYSERR_NOTSUPPORTED) << host::WaveResultName(result);
    // No stop sequence: the buffer stays queued and goes on filling.
    EXPECT_EQ(ControlRequests(IOCTL_WAVE_CHANGE_STATE).size(), 1u);
    EXPECT_TRUE(in->Returned().empty());
    // Both marks are looked at: the buffer must still be queued and must not have been marked
    // complete by the refused stop. The 600 bytes played next then fill it up from 400 to 1000.
    EXPECT_EQ(a.header.dwFlags & (WHDR_INQUEUE | WHDR_COMPLETE), static_cast<DWORD>(WHDR_INQUEUE));
    Play(in, 600);
    ASSERT_EQ(in->Returned(), (std::vector<WAVEHDR*>{&a.header}));
    EXPECT_EQ(a.header.dwBytesRecorded, 1000u);
}

TEST_F(WaveTest, StopWithTheFirstBufferNotYetSentWholeMovesSendingOnToTheNext) {
    auto* in = OpenIn();
    ASSERT_NE(in, nullptr);
    WaveBuffer& big = Buffer(60000);  // more than may be in flight
    WaveBuffer& next = Buffer(100);
    ASSERT_EQ(in->Queue(&big.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Queue(&next.header), MMSYSERR_NOERROR);
    // Part of the big buffer is still unsent, so it remains the one to send from, and the small
    // one has not had its turn.
    EXPECT_EQ(ClientOf(in)->NextBuffer, &big.header);
    ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
    Play(in, 1000);
    EXPECT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Returned(), (std::vector<WAVEHDR*>{&big.header}));
    EXPECT_EQ(big.header.dwBytesRecorded, 1000u);
    // Sending has to leave the returned buffer behind, or it would go on into memory the client
    // has back. An outstanding count of exactly 100 shows that the next buffer has now been sent
    // and that nothing of the 60000 is still counted.
    EXPECT_EQ(ClientOf(in)->QueueHead, &next.header);
    EXPECT_EQ(ClientOf(in)->BytesOutstanding, 100u);
}

// The stop's record-and-stop rounds may record past the buffer they are finishing: through
// an empty buffer, complete at once, into the next. That one recorded, and goes back too,
// before WIDM_STOP returns. With the clock running as fast as possible each round records
// everything at the kernel, so the moment comes every time.
TEST_F(WaveTest, StopGivesBackABufferItsRoundsRecordedIntoBehindAnEmptyOne) {
    struct FastClock {
        FastClock() { kernel::MachineClock().SetMode(kernel::ClockMode::Fast); }
        ~FastClock() { kernel::MachineClock().SetMode(kernel::ClockMode::Virtual); }
    } fast;
    auto* in = OpenIn();
    ASSERT_NE(in, nullptr);
    WaveBuffer& first = Buffer(30000);
    WaveBuffer& empty = Buffer(0);
    WaveBuffer& next = Buffer(30000);  // only its first read fits in flight behind the first
    for (WaveBuffer* buffer : {&first, &empty, &next}) ASSERT_EQ(in->Queue(&buffer->header), MMSYSERR_NOERROR);
    EXPECT_EQ(ClientOf(in)->BytesOutstanding, 30000u + 8192u);
    EXPECT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Returned(), (std::vector<WAVEHDR*>{&first.header, &empty.header, &next.header}));
    EXPECT_EQ(Recorded(first), ToneBytes(ByteFormat(), 30000));
    EXPECT_EQ(Recorded(next), ToneBytes(ByteFormat(), 8192, 30000));
    EXPECT_EQ(next.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE));
    EXPECT_EQ(ClientOf(in)->QueueHead, nullptr);
    EXPECT_EQ(ClientOf(in)->NextBuffer, nullptr);
}

TEST_F(WaveTest, StopBeforeAnythingWasRecordedGivesTheFirstBufferBackEmpty) {
    auto* in = OpenIn();
    ASSERT_NE(in, nullptr);
    WaveBuffer& a = Buffer(1000);
    WaveBuffer& b = Buffer(1000);
    ASSERT_EQ(in->Queue(&a.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Queue(&b.header), MMSYSERR_NOERROR);
    // The input was never started, yet the stop still takes the first buffer off the queue and
    // returns it with a count of 0.
    EXPECT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Returned(), (std::vector<WAVEHDR*>{&a.header}));
    EXPECT_EQ(a.header.dwBytesRecorded, 0u);
    // A stop with nothing queued is only the kernel's.
    EXPECT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
    EXPECT_EQ(in->ReturnedCount(), 2u);
    EXPECT_EQ(in->Send(WIDM_STOP), MMSYSERR_NOERROR);
    EXPECT_EQ(in->ReturnedCount(), 2u);
}

TEST_F(WaveTest, InputResetGivesBackEveryBufferWithWhatItHolds) {
    auto* in = OpenIn();
    ASSERT_NE(in, nullptr);
    std::vector<WAVEHDR*> headers;
    for (size_t size : {3000u, 3000u, 3000u}) headers.push_back(Header(size));
    for (WAVEHDR* header : headers) ASSERT_EQ(in->Queue(header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
    // 4000 bytes fill the first buffer and put 1000 into the second; the third gets none. Unlike a
    // stop, the reset returns all three, in the order they were queued.
    Play(in, 4000);
    EXPECT_EQ(in->Reset(), MMSYSERR_NOERROR);
    EXPECT_EQ(in->Returned(), headers);
    EXPECT_EQ(headers[0]->dwBytesRecorded, 3000u);
    EXPECT_EQ(headers[1]->dwBytesRecorded, 1000u);
    EXPECT_EQ(headers[2]->dwBytesRecorded, 0u);
    EXPECT_EQ(ClientOf(in)->BytesOutstanding, 0u);
    EXPECT_EQ(in_->Status().state, static_cast<DWORD>(WaveStateStop));
    // A close goes through only with an empty queue, so this also shows that the reset left
    // nothing behind.
    EXPECT_EQ(in->Close(), MMSYSERR_NOERROR);
}

// A reset the kernel refuses: the library cancels its reads. A cancelled read ends with an
// error status, so, as on NT, none of its bytes reach the buffer or its count, however much
// of it the kernel had filled.
TEST_F(WaveTest, AReadCancelledPartWayBringsNothingBackAndCountsNothing) {
    auto* in = OpenIn();
    ASSERT_NE(in, nullptr);
    WaveBuffer& full = Buffer(3000);
    WaveBuffer& part = Buffer(3000);
    std::fill(part.data.begin(), part.data.end(), char(0x5A));
    ASSERT_EQ(in->Queue(&full.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Queue(&part.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
    Play(in, 4000);  // the first buffer whole, 1000 bytes of the second's read
    ASSERT_EQ(in_->Status().positionBytes, 4000u);
    kernel::InjectFault({.device = kernel::kWaveInName, .ioControlCode = IOCTL_WAVE_CHANGE_STATE,
                         .error = ERROR_GEN_FAILURE, .count = 1});
    EXPECT_EQ(in->Reset(), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Returned(), (std::vector<WAVEHDR*>{&full.header, &part.header}));
    EXPECT_EQ(Recorded(full), ToneBytes(ByteFormat(), 3000));
    EXPECT_EQ(part.header.dwBytesRecorded, 0u);
    EXPECT_EQ(std::count(part.data.begin(), part.data.end(), char(0x5A)), 3000);
    EXPECT_EQ(ClientOf(in)->BytesOutstanding, 0u);
}

TEST_F(WaveTest, RecordingRunsOnWhileTheClientKeepsAddingBuffers) {
    auto* in = OpenIn();
    ASSERT_NE(in, nullptr);
    // Eight buffers of 8192: five reads in flight, the rest follow as the first complete.
    std::vector<WaveBuffer*> buffers;
    for (int i = 0; i < 8; ++i) {
        buffers.push_back(&Buffer(8192));
        ASSERT_EQ(in->Queue(&buffers.back()->header), MMSYSERR_NOERROR);
    }
    // Five reads of 8192 make 40960 bytes in flight. The other three buffers wait on the client's
    // side, and each needs a completion before it can be sent, so recording them depends on the
    // wave thread sending more as it goes.
    EXPECT_EQ(in_->DataRequestsReceived(), 5u);
    ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
    Play(in, 8 * 8192);
    ASSERT_EQ(in->ReturnedCount(), 8u);
    std::vector<uint8_t> recorded;
    for (WaveBuffer* buffer : buffers) Append(recorded, Recorded(*buffer));
    EXPECT_EQ(recorded, ToneBytes(ByteFormat(), 8 * 8192));
}

TEST_F(WaveTest, AShortReadEndsTheBuffersRecordedRunAndTheNextBufferGoesOn) {
    auto* in = OpenIn();
    ASSERT_NE(in, nullptr);
    // Split up, the three buffers make five reads: 8192, then 8192, 8192 and 3616, then 3000. That
    // is few enough for all of them to be with the kernel before the start.
    WaveBuffer& first = Buffer(8192);
    WaveBuffer& cut = Buffer(20000);
    WaveBuffer& next = Buffer(3000);
    ASSERT_EQ(in->Queue(&first.header), MMSYSERR_NOERROR);
    // The first of the three reads of the second buffer comes back with 1000 of its 8192 bytes.
    kernel::InjectFault({.device = kernel::kWaveInName, .kind = sim::IrpKind::Read,
                         .action = kernel::Fault::Action::Short, .shortLength = 1000, .count = 1});
    // The first buffer's read has already gone out, so the fault, good for one read, meets the
    // first read of this buffer.
    ASSERT_EQ(in->Queue(&cut.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Queue(&next.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
    Play(in, 8192 + 19999);
    // Its later reads are recorded into but not counted: it goes back when the last is done.
    ASSERT_EQ(in->Returned(), (std::vector<WAVEHDR*>{&first.header}));
    Play(in, 1);
    ASSERT_EQ(in->Returned(), (std::vector<WAVEHDR*>{&first.header, &cut.header}));
    // The count stops at the gap. Adding the later 8192 and 3616 bytes would claim an unbroken run
    // of data that the buffer does not hold.
    EXPECT_EQ(cut.header.dwBytesRecorded, 1000u);
    EXPECT_EQ(Recorded(cut), ToneBytes(ByteFormat(), 1000, 8192));
    EXPECT_EQ(cut.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE));
    Play(in, 3000);
    ASSERT_EQ(in->ReturnedCount(), 3u);
    // The short read still used up its full 8192 bytes of the stream, so the next buffer starts at
    // 28192 and not earlier.
    EXPECT_EQ(Recorded(next), ToneBytes(ByteFormat(), 3000, 8192 + 20000));
}

TEST_F(WaveTest, AReadTheKernelRefusesWithNothingInFlightGivesTheBufferBackEmpty) {
    auto* in = OpenIn();
    ASSERT_NE(in, nullptr);
    kernel::InjectFault({.device = kernel::kWaveInName, .kind = sim::IrpKind::Read, .error = ERROR_BUSY, .count = 1});
    WaveBuffer& a = Buffer(100);
    // With no read in flight, no later completion could bring the buffer back, so it is returned
    // at once. The client gets both the error and the header, with the kernel's busy answer turned
    // into MMSYSERR_ALLOCATED.
    EXPECT_EQ(in->Queue(&a.header), MMSYSERR_ALLOCATED);
    ASSERT_EQ(in->Returned(), (std::vector<WAVEHDR*>{&a.header}));
    EXPECT_EQ(a.header.dwBytesRecorded, 0u);
}

}  // namespace
}  // namespace wavetest
