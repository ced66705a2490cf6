// The wave thread on the output side: requests and the in-flight limit, zero-length
// buffers, loops and their breaks, pause, restart, reset, and the failure paths.

#include "tests/wave/wave_fixture.h"

namespace wavetest {
namespace {

using host::WaveBuffer;
using host::WaveResultName;

// Lists the write requests in the order the kernel logged them, refused ones included. A buffer
// that is sent again shows up once per attempt, and an end-of-loop marker shows up as a 0.
std::vector<size_t> WriteSizes() {
    std::vector<size_t> sizes;
    for (const auto& request : kernel::RequestLog()) {
        if (request.kind == sim::IrpKind::Write) sizes.push_back(request.input.size());
    }
    return sizes;
}

// Reads the DWORD each change-state request carried, in log order. The device is not checked, so
// requests of an output and an input stream would come back mixed.
std::vector<DWORD> StatesSent() {
    std::vector<DWORD> states;
    for (const auto& request : kernel::RequestLog()) {
        if (request.kind != sim::IrpKind::DeviceControl || request.ioControlCode != IOCTL_WAVE_CHANGE_STATE) {
            continue;
        }
        DWORD state = 0;
        // The copy is capped at the input's own size, so a short input is not read past its end
        // and the missing bytes of the state stay zero.
        std::memcpy(&state, request.input.data(), std::min<size_t>(request.input.size(), sizeof(state)));
        states.push_back(state);
    }
    return states;
}

// Every buffer given back is marked done and no longer queued, and carries none of the
// driver's own marks.
void ExpectGivenBack(host::WaveStream* stream, const std::vector<WAVEHDR*>& expected) {
    // The returned list grows over the whole stream, so callers pass every header given back so
    // far, in order, and not just the newest ones.
    EXPECT_EQ(stream->Returned(), expected);
    for (const auto& callback : stream->Callbacks()) {
        if (callback.message != WOM_DONE && callback.message != WIM_DATA) continue;
        // Three bits are compared and the rest masked off, since a returned header may still carry
        // its prepared or loop flags. The flags are those recorded with the callback.
        EXPECT_EQ(callback.flags & (WHDR_DONE | WHDR_INQUEUE | WHDR_COMPLETE), static_cast<DWORD>(WHDR_DONE))
            << FlagNames(callback.flags);
        EXPECT_EQ(callback.message, static_cast<UINT>(stream->Output() ? WOM_DONE : WIM_DATA));
    }
}

TEST_F(WaveTest, ABufferGoesOutInRequestsOfAtMost8192BytesAndComesBackAfterItsLast) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    WaveBuffer& a = Buffer(20000);
    Stamp(a, 1);
    ASSERT_EQ(out->Queue(&a.header), MMSYSERR_NOERROR);
    // 20000 = 8192 + 8192 + 3616, so the last request is the short one.
    EXPECT_EQ(out_->Status().pendingSizes, (std::vector<DWORD>{8192, 8192, 3616}));
    EXPECT_EQ(ClientOf(out)->BytesOutstanding, 20000u);

    Play(out, 16384);  // the two full requests
    EXPECT_EQ(ClientOf(out)->BytesOutstanding, 3616u);
    EXPECT_TRUE(out->Returned().empty());
    EXPECT_NE(a.header.dwFlags & WHDR_INQUEUE, 0u);

    // One byte short of the end: 16384 + 3615 = 19999. The buffer must stay with the driver until
    // byte 20000 has been played.
    Play(out, 3615);
    EXPECT_TRUE(out->Returned().empty());
    Play(out, 1);
    ExpectGivenBack(out, {&a.header});
    EXPECT_EQ(ClientOf(out)->BytesOutstanding, 0u);
    // The header must be unlinked as well as returned, because the client may queue it again or
    // free it from here on.
    EXPECT_EQ(ClientOf(out)->QueueHead, nullptr);
    EXPECT_EQ(a.header.lpNext, nullptr);
    EXPECT_EQ(sink_->Bytes(), BytesOf(a));
}

TEST_F(WaveTest, SixFullBuffersKeepFiveRequestsInFlight) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    std::vector<WAVEHDR*> headers;
    std::vector<uint8_t> expected;
    for (int i = 0; i < 6; ++i) {
        WaveBuffer& buffer = Buffer(8192);
        Stamp(buffer, static_cast<uint8_t>(i + 1));
        Append(expected, BytesOf(buffer));
        headers.push_back(&buffer.header);
        ASSERT_EQ(out->Queue(&buffer.header), MMSYSERR_NOERROR);
    }
    // Five requests of 8192 bytes make 40960, which fills the in-flight limit exactly. The sixth
    // buffer is accepted but waits as the next one to send.
    EXPECT_EQ(out_->DataRequestsReceived(), 5u);
    EXPECT_EQ(ClientOf(out)->BytesOutstanding, static_cast<DWORD>(WAVE_MAX_OUTSTANDING));
    EXPECT_EQ(ClientOf(out)->NextBuffer, headers[5]);

    // A request frees its share of the limit only when all of it has been played, so 8191 bytes do
    // not let the sixth one out. The next byte does, and five are in flight again.
    Play(out, 8191);
    EXPECT_EQ(out_->DataRequestsReceived(), 5u);
    Play(out, 1);
    ExpectGivenBack(out, {headers[0]});
    EXPECT_EQ(out_->DataRequestsReceived(), 6u);
    EXPECT_EQ(out_->Status().pendingRequests, 5u);

    Play(out, 5 * 8192);
    ExpectGivenBack(out, headers);
    EXPECT_EQ(sink_->Bytes(), expected);
}

TEST_F(WaveTest, AZeroLengthBufferGoesOutAsAZeroLengthRequestAndComesBackInItsTurn) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    WaveBuffer& a = Buffer(300);
    WaveBuffer& empty = Buffer(0);
    WaveBuffer& b = Buffer(300);
    Stamp(a, 1);
    Stamp(b, 2);
    for (WaveBuffer* buffer : {&a, &empty, &b}) ASSERT_EQ(out->Queue(&buffer->header), MMSYSERR_NOERROR);
    // The empty buffer is not skipped: its request keeps its place between the other two at the
    // kernel, and that is what keeps the return order right.
    EXPECT_EQ(WriteSizes(), (std::vector<size_t>{300, 0, 300}));

    Play(out, 299);
    EXPECT_TRUE(out->Returned().empty());
    Play(out, 1);
    // The empty request takes no play time, so it completes together with the end of the buffer
    // before it, at byte 300.
    ExpectGivenBack(out, {&a.header, &empty.header});
    Play(out, 300);
    ExpectGivenBack(out, {&a.header, &empty.header, &b.header});
    EXPECT_EQ(sink_->Bytes(), BytesOf({&a, &b}));
}

TEST_F(WaveTest, ALoopOfThreeBuffersPlaysItsPassesBeforeTheBufferAfterIt) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    WaveBuffer& one = Buffer(1000, WHDR_BEGINLOOP, 3);
    WaveBuffer& two = Buffer(1500);
    WaveBuffer& three = Buffer(500, WHDR_ENDLOOP);
    WaveBuffer& four = Buffer(700);
    uint8_t tag = 1;
    for (WaveBuffer* buffer : {&one, &two, &three, &four}) {
        Stamp(*buffer, tag++);
        ASSERT_EQ(out->Queue(&buffer->header), MMSYSERR_NOERROR);
    }
    std::vector<uint8_t> pass = BytesOf({&one, &two, &three});
    // Three passes of three requests plus the buffer after the loop give ten requests. Their 9700
    // bytes stay under the in-flight limit, so all of them are out before anything has played.
    EXPECT_EQ(WriteSizes(), (std::vector<size_t>{1000, 1500, 500, 1000, 1500, 500, 1000, 1500, 500, 700}));

    // Two passes: nothing back yet, the loop head holds up the rest.
    Play(out, 2 * 3000);
    EXPECT_TRUE(out->Returned().empty());
    // Each buffer of the last pass comes back as it ends, then the buffer after the loop.
    Play(out, 1000);
    ExpectGivenBack(out, {&one.header});
    // The last two buffers of the pass, 1500 + 500 bytes, end within this step.
    Play(out, 2000);
    ExpectGivenBack(out, {&one.header, &two.header, &three.header});
    Play(out, 700);
    ExpectGivenBack(out, {&one.header, &two.header, &three.header, &four.header});

    std::vector<uint8_t> expected;
    for (int i = 0; i < 3; ++i) Append(expected, pass);
    Append(expected, BytesOf(four));
    EXPECT_EQ(sink_->Bytes(), expected);
}

// The loop count is the total number of passes, not of repeats: 1 plays once and 2 plays twice. A
// count of 0 still plays once.
TEST_F(WaveTest, ASingleBufferLoopPlaysItsPassesAndComesBackOnce) {
    const struct {
        DWORD loops;
        int passes;
    } kCases[] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}};
    for (const auto& c : kCases) {
        SCOPED_TRACE("dwLoops " + std::to_string(c.loops));
        auto* out = OpenOutForNextCase();
        ASSERT_NE(out, nullptr);
        WaveBuffer& loop = Buffer(3000, WHDR_BEGINLOOP | WHDR_ENDLOOP, c.loops);
        Stamp(loop, 9);
        ASSERT_EQ(out->Queue(&loop.header), MMSYSERR_NOERROR);
        // Stops one byte before the end of the last pass; for a count of 4 that is byte 11999 of
        // 12000. A buffer returned after an earlier pass would show here.
        Play(out, 3000 * c.passes - 1);
        EXPECT_TRUE(out->Returned().empty());
        // The extra 10000 bytes of play time leave room for three more passes, so a loop that ran
        // on would show in the sink or as a second return.
        Play(out, 1 + 10000);
        ExpectGivenBack(out, {&loop.header});
        std::vector<uint8_t> expected;
        for (int i = 0; i < c.passes; ++i) Append(expected, BytesOf(loop));
        EXPECT_EQ(sink_->Bytes(), expected);
        ASSERT_EQ(out->Close(), MMSYSERR_NOERROR);
    }
}

// Counts end-of-loop markers, which are the only zero-length writes as long as the test queues no
// empty buffer itself.
size_t ZeroLengthWrites() {
    auto sizes = WriteSizes();
    return static_cast<size_t>(std::count(sizes.begin(), sizes.end(), 0u));
}

TEST_F(WaveTest, ABreakDuringTheSecondPassEndsTheLoopAfterThatPassWithTheMarker) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    // Four requests a pass: the first pass and the start of the second are in flight.
    WaveBuffer& loop = Buffer(4 * 8192, WHDR_BEGINLOOP | WHDR_ENDLOOP, 4);
    WaveBuffer& after = Buffer(100);
    Stamp(loop, 3);
    Stamp(after, 4);
    ASSERT_EQ(out->Queue(&loop.header), MMSYSERR_NOERROR);
    ASSERT_EQ(out->Queue(&after.header), MMSYSERR_NOERROR);
    // The limit admits five requests: the four of the first pass and one of the second. The second
    // pass has therefore already begun when the break arrives.
    EXPECT_EQ(WriteSizes().size(), 5u);

    ASSERT_EQ(out->Send(WODM_BREAKLOOP), MMSYSERR_NOERROR);
    // Two passes of 32768 bytes and the 100 bytes after them, 65636 in all, which is exactly what
    // should be left to hear.
    Play(out, 2 * 4 * 8192 + 100);
    ExpectGivenBack(out, {&loop.header, &after.header});
    EXPECT_EQ(ZeroLengthWrites(), 1u);
    auto sizes = WriteSizes();
    // Four requests for each of the two passes, the marker, and the following buffer: 4 + 4 + 1 +
    // 1 = 10. That puts the marker at index 8.
    ASSERT_EQ(sizes.size(), 10u);
    EXPECT_EQ(sizes[8], 0u);  // the marker follows the last request of the second pass

    EXPECT_EQ(sink_->Bytes(), BytesOf({&loop, &loop, &after}));
}

TEST_F(WaveTest, ABreakBeforeTheNextPassStartsPlaysThatPassAsTheLast) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    // Five requests: exactly one pass is in flight, the next has not started.
    WaveBuffer& loop = Buffer(5 * 8192, WHDR_BEGINLOOP | WHDR_ENDLOOP, 4);
    Stamp(loop, 5);
    ASSERT_EQ(out->Queue(&loop.header), MMSYSERR_NOERROR);
    ASSERT_EQ(out->Send(WODM_BREAKLOOP), MMSYSERR_NOERROR);
    // The count of 4 is cut to two passes, 81920 bytes. The second pass had not begun at the
    // break, so it can be sent as the last one from its start and needs no marker.
    Play(out, 2 * 5 * 8192);
    ExpectGivenBack(out, {&loop.header});
    EXPECT_EQ(ZeroLengthWrites(), 0u);
    EXPECT_EQ(sink_->Bytes(), BytesOf({&loop, &loop}));
    // The loop state has to be cleared with the loop, or buffers queued later would be taken as
    // part of it.
    EXPECT_EQ(ClientOf(out)->LoopHead, nullptr);
}

TEST_F(WaveTest, ABrokenLoopOfSeveralBuffersGivesBackTheWholePassAndWhatFollows) {
    // Three buffers of two requests: a pass cannot be in flight at once, so the break
    // meets the second pass while one of its buffers is being sent.
    const struct {
        const char* what;
        uint64_t playedBeforeBreak;
        int sending;  // the buffer of the second pass being sent at the break
        size_t markers;
    } kCases[] = {
        // The loop ends where its next buffer starts; the loop head's pass is done then.
        {"break while the loop head is sent", 16384, 0, 0},
        // The buffer that ends the loop ends it, with the marker.
        {"break while the loop end is sent", 3 * 16384, 2, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto* out = OpenOutForNextCase();
        ASSERT_NE(out, nullptr);
        WaveBuffer& one = Buffer(16384, WHDR_BEGINLOOP, 5);
        WaveBuffer& two = Buffer(16384);
        WaveBuffer& three = Buffer(16384, WHDR_ENDLOOP);
        WaveBuffer& four = Buffer(500);
        WaveBuffer* loop[] = {&one, &two, &three};
        uint8_t tag = 1;
        for (WaveBuffer* buffer : {&one, &two, &three, &four}) {
            Stamp(*buffer, tag++);
            ASSERT_EQ(out->Queue(&buffer->header), MMSYSERR_NOERROR);
        }
        // A pass is six requests and five may be in flight. After 16384 bytes two are done and
        // seven sent, so the second pass is halfway through its first buffer. After 49152 bytes
        // six are done and eleven sent, which is halfway through its third buffer.
        Play(out, c.playedBeforeBreak);
        EXPECT_TRUE(out->Returned().empty());
        EXPECT_EQ(ClientOf(out)->LoopHead, &one.header);
        EXPECT_EQ(ClientOf(out)->NextBuffer, &loop[c.sending]->header);
        // Half of a 16384-byte buffer has been sent, so the break really does land in the middle
        // of a buffer and not between two.
        EXPECT_EQ(ClientOf(out)->NextOffset, 8192u);
        ASSERT_EQ(out->Send(WODM_BREAKLOOP), MMSYSERR_NOERROR);
        // Far more time than the 98804 bytes of two passes and the last buffer need, so a loop
        // that ignored the break would be heard going on.
        Play(out, 4 * 49152);

        ExpectGivenBack(out, {&one.header, &two.header, &three.header, &four.header});
        EXPECT_EQ(ZeroLengthWrites(), c.markers);
        // Two passes of the loop, then the buffer after it.
        EXPECT_EQ(sink_->Bytes(), BytesOf({&one, &two, &three, &one, &two, &three, &four}));
        EXPECT_EQ(out->Close(), MMSYSERR_NOERROR);
        out->ClearCallbacks();
    }
}

TEST_F(WaveTest, BreakOutsideALoopChangesNothing) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    WaveBuffer& a = Buffer(1000);
    ASSERT_EQ(out->Queue(&a.header), MMSYSERR_NOERROR);
    EXPECT_EQ(out->Send(WODM_BREAKLOOP), MMSYSERR_NOERROR);
    // The break must not leave a count behind, since no loop is there to use it up.
    EXPECT_EQ(ClientOf(out)->LoopCount, 0u);
    Play(out, 1000);
    ExpectGivenBack(out, {&a.header});
    EXPECT_EQ(ZeroLengthWrites(), 0u);
}

TEST_F(WaveTest, PauseHoldsThePlayAndRestartGoesOn) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    WaveBuffer& a = Buffer(1000);
    Stamp(a, 7);
    ASSERT_EQ(out->Queue(&a.header), MMSYSERR_NOERROR);
    Play(out, 300);
    ASSERT_EQ(out->Send(WODM_PAUSE), MMSYSERR_NOERROR);
    // Time for 5000 bytes passes, yet the sink and the reported position both stay at 300.
    Play(out, 5000);
    EXPECT_EQ(sink_->Size(), 300u);
    MMTIME time{};
    time.wType = TIME_BYTES;
    ASSERT_EQ(out->Send(WODM_GETPOS, reinterpret_cast<DWORD_PTR>(&time), sizeof(time)), MMSYSERR_NOERROR);
    EXPECT_EQ(time.u.cb, 300u);
    EXPECT_TRUE(out->Returned().empty());

    ASSERT_EQ(out->Send(WODM_RESTART), MMSYSERR_NOERROR);
    Play(out, 700);
    ExpectGivenBack(out, {&a.header});
    EXPECT_EQ(sink_->Bytes(), BytesOf(a));
    // Pause and restart are the only state changes in the log; queueing and playing the buffer
    // sent none.
    EXPECT_EQ(StatesSent(), (std::vector<DWORD>{WaveStateStop, WaveStatePlay}));
}

// The parameter says whether the kernel refuses the reset's state change. The client must see the
// same result either way.
class ResetTest : public WaveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResetTest, ResetGivesBackEveryBufferInOrderAndAnswersNoError) {
    const bool kernelRefuses = GetParam();
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    std::vector<WAVEHDR*> headers;
    // 58192 bytes in all, more than the in-flight limit, so the reset meets a partly played
    // request, others waiting at the kernel, and data not sent yet.
    for (size_t size : {20000u, 8192u, 30000u}) {
        WaveBuffer& buffer = Buffer(size);
        // The tag keeps just the low byte of the size: 32, 0 and 48 for the three buffers, so they
        // still differ.
        Stamp(buffer, static_cast<uint8_t>(size));
        headers.push_back(&buffer.header);
        ASSERT_EQ(out->Queue(&buffer.header), MMSYSERR_NOERROR);
    }
    Play(out, 5000);
    if (kernelRefuses) {
        // A count of 1 spends the fault on the reset itself.
        kernel::InjectFault({.device = kernel::kWaveOutName, .ioControlCode = IOCTL_WAVE_CHANGE_STATE,
                             .error = ERROR_GEN_FAILURE, .count = 1});
    }
    EXPECT_EQ(out->Reset(), MMSYSERR_NOERROR);
    ExpectGivenBack(out, headers);
    WaveClient* client = ClientOf(out);
    EXPECT_EQ(client->QueueHead, nullptr);
    EXPECT_EQ(client->NextBuffer, nullptr);
    EXPECT_EQ(client->BytesOutstanding, 0u);
    EXPECT_EQ(out_->Status().pendingRequests, 0u);
    // Whatever had not been played by the reset is dropped: the buffers come back, but the sink
    // gets nothing beyond the first 5000 bytes.
    EXPECT_EQ(sink_->Size(), 5000u);
    EXPECT_EQ(out->Close(), MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(KernelAnswer, ResetTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Refused" : "Accepted"; });

TEST_F(WaveTest, AfterAResetTheDevicePlaysFromPositionZero) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    WaveBuffer& a = Buffer(1000);
    ASSERT_EQ(out->Queue(&a.header), MMSYSERR_NOERROR);
    Play(out, 400);
    ASSERT_EQ(out->Reset(), MMSYSERR_NOERROR);
    MMTIME time{};
    time.wType = TIME_BYTES;
    ASSERT_EQ(out->Send(WODM_GETPOS, reinterpret_cast<DWORD_PTR>(&time), sizeof(time)), MMSYSERR_NOERROR);
    // The 400 bytes already played no longer count towards the position.
    EXPECT_EQ(time.u.cb, 0u);

    WaveBuffer& b = Buffer(600);
    Stamp(b, 2);
    ASSERT_EQ(out->Queue(&b.header), MMSYSERR_NOERROR);
    Play(out, 600);
    ExpectGivenBack(out, {&a.header, &b.header});
    // The sink keeps what was heard before the reset, so the 400 bytes of the first buffer precede
    // the whole second one.
    std::vector<uint8_t> expected(a.data.begin(), a.data.begin() + 400);
    Append(expected, BytesOf(b));
    EXPECT_EQ(sink_->Bytes(), expected);
}

TEST_F(WaveTest, AWriteTheKernelRefusesWithNothingInFlightGivesTheBufferBackAtOnce) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    kernel::InjectFault({.device = kernel::kWaveOutName, .kind = sim::IrpKind::Write, .error = ERROR_GEN_FAILURE,
                         .count = 1});
    WaveBuffer& a = Buffer(1000);
    // Counted once the buffer exists, so the comparison below covers only what queueing leaves
    // allocated.
    size_t blocks = sim::HeapLiveBlocks();
    DWORD result = out->Queue(&a.header);
    EXPECT_EQ(result, MMSYSERR_ERROR) << WaveResultName(result);
    // The client gets both the error code and the returned header here, unlike in the next test,
    // where the buffer stays queued.
    ExpectGivenBack(out, {&a.header});
    EXPECT_EQ(sim::HeapLiveBlocks(), blocks);  // the request was freed
}

TEST_F(WaveTest, AWriteTheKernelRefusesWhileOthersAreInFlightIsSentAgainLater) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    WaveBuffer& a = Buffer(1000);
    WaveBuffer& b = Buffer(1000);
    Stamp(a, 1);
    Stamp(b, 2);
    ASSERT_EQ(out->Queue(&a.header), MMSYSERR_NOERROR);
    kernel::InjectFault({.device = kernel::kWaveOutName, .kind = sim::IrpKind::Write, .error = ERROR_NOT_ENOUGH_MEMORY,
                         .count = 1});
    DWORD result = out->Queue(&b.header);
    // The kernel's error is translated: not enough memory becomes MMSYSERR_NOMEM, while the
    // general failure above became MMSYSERR_ERROR. The code alone does not tell the client whether
    // the buffer was kept.
    EXPECT_EQ(result, MMSYSERR_NOMEM) << WaveResultName(result);
    EXPECT_TRUE(out->Returned().empty());
    // Not given back: the thread sends it again once the command is done.
    EXPECT_EQ(WriteSizes(), (std::vector<size_t>{1000, 1000, 1000}));

    Play(out, 2000);
    ExpectGivenBack(out, {&a.header, &b.header});
    EXPECT_EQ(sink_->Bytes(), BytesOf({&a, &b}));
}

TEST_F(WaveTest, NoMemoryForARequestLeavesTheBufferQueuedAndItIsSentLater) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    WaveBuffer& a = Buffer(1000);
    Stamp(a, 1);
    // Fails the first allocation from here on, and only that one, so the thread's next attempt
    // finds memory. Passing 0 turns the failure off again.
    sim::HeapFailNth(1);
    DWORD result = out->Queue(&a.header);
    sim::HeapFailNth(0);
    EXPECT_EQ(result, MMSYSERR_NOMEM) << WaveResultName(result);
    // Still marked as queued despite the error, so the client must not free or reuse the buffer
    // yet.
    EXPECT_NE(a.header.dwFlags & WHDR_INQUEUE, 0u);
    // The thread tries again as soon as the command is done.
    EXPECT_EQ(out_->DataRequestsReceived(), 1u);
    Play(out, 1000);
    ExpectGivenBack(out, {&a.header});
    EXPECT_EQ(sink_->Bytes(), BytesOf(a));
}

TEST_F(WaveTest, StateMessagesSendTheirStates) {
    auto* out = OpenOut();
    auto* in = OpenIn();
    ASSERT_TRUE(out && in);
    const struct {
        host::WaveStream* stream;
        UINT message;
        DWORD state;
    } kCases[] = {{out, WODM_PAUSE, WaveStateStop},  {out, WODM_RESTART, WaveStatePlay},
                  {out, WODM_RESET, WaveStateReset}, {in, WIDM_START, WaveStateRecord},
                  {in, WIDM_STOP, WaveStateStop},    {in, WIDM_RESET, WaveStateReset}};
    for (const auto& c : kCases) {
        // The log is emptied for each message, so the comparison also shows that one message sends
        // exactly one state.
        kernel::ClearRequestLog();
        EXPECT_EQ(c.stream->Send(c.message), MMSYSERR_NOERROR) << c.message;
        EXPECT_EQ(StatesSent(), std::vector<DWORD>{c.state}) << c.message;
    }
}

TEST_F(WaveTest, AnEventCallbackIsSetForEveryMessage) {
    // An auto-reset event: each successful wait clears it, so every later wait proves a new signal
    // and not a leftover one.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    WAVEFORMATEX format = ByteFormat();
    WAVEOPENDESC desc{};
    desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&format);
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(event);
    DWORD_PTR instance = 0;
    ASSERT_EQ(wodMessage(0, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&instance),
                         reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_EVENT),
              MMSYSERR_NOERROR);
    // With a timeout of zero, the event must already be set when the open call returns. The same
    // holds for the close below.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // WOM_OPEN
    WAVEHDR* header = Header(100);
    ASSERT_EQ(wodMessage(0, WODM_WRITE, instance, reinterpret_cast<DWORD_PTR>(header), sizeof(WAVEHDR)),
              MMSYSERR_NOERROR);
    kernel::MachineClock().AdvanceFrames(100, 8000);
    // Completion is reported by the wave thread, so this wait allows real time for it, unlike the
    // waits around the synchronous calls.
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);  // WOM_DONE
    EXPECT_NE(header->dwFlags & WHDR_DONE, 0u);
    ASSERT_EQ(wodMessage(0, WODM_CLOSE, instance, 0, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // WOM_CLOSE
    CloseHandle(event);
}

// Two loops broken one after the other: the second loop's end-of-loop marker goes out
// while the first one's is still at the kernel, so it needs a request block of its own.
// Without memory for it, the second loop's buffer is sent once more as its last pass.
TEST_F(WaveTest, TwoBrokenLoopsInARowEachEndWithTheirOwnMarker) {
    const struct {
        const char* what;
        bool markerMemory;
    } kCases[] = {{"memory for the second marker", true}, {"no memory for the second marker", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto* out = OpenOutForNextCase();
        ASSERT_NE(out, nullptr);
        WaveBuffer& first = Buffer(4 * 8192, WHDR_BEGINLOOP | WHDR_ENDLOOP, 4);
        WaveBuffer& second = Buffer(3 * 8192, WHDR_BEGINLOOP | WHDR_ENDLOOP, 4);
        Stamp(first, 1);
        Stamp(second, 2);
        ASSERT_EQ(out->Queue(&first.header), MMSYSERR_NOERROR);
        ASSERT_EQ(out->Queue(&second.header), MMSYSERR_NOERROR);
        ASSERT_EQ(out->Send(WODM_BREAKLOOP), MMSYSERR_NOERROR);  // during the first's second pass
        // Four requests complete, and five data requests are in flight again: the four of the
        // first loop's second pass and the first of the second loop. The first marker sits between
        // them.
        Play(out, 4 * 8192);  // its second pass goes out with the marker; the second loop starts
        EXPECT_EQ(ClientOf(out)->LoopHead, &second.header);
        ASSERT_EQ(out->Send(WODM_BREAKLOOP), MMSYSERR_NOERROR);  // during the second's first pass
        size_t blocks = sim::HeapLiveBlocks();
        // The second and third requests of that pass, then the marker.
        if (!c.markerMemory) sim::HeapFailNth(3);
        Play(out, 2 * 8192);
        sim::HeapFailNth(0);
        // Two finished requests are freed and two new ones allocated, which cancels out. A block
        // more than before is therefore the second marker's own.
        EXPECT_EQ(sim::HeapLiveBlocks(), blocks + (c.markerMemory ? 1 : 0));
        EXPECT_TRUE(out->Returned().empty());

        Play(out, 2 * 8192);  // the first loop's second pass is over
        EXPECT_EQ(out->Returned(), (std::vector<WAVEHDR*>{&first.header}));
        const int passes = c.markerMemory ? 1 : 2;
        // With its marker the second loop ends after the pass under way, 24576 bytes. Without it
        // one more pass is sent, so the end moves to 49152. Stopping a byte early pins down the
        // exact moment of return.
        Play(out, passes * 3 * 8192 - 1);
        EXPECT_EQ(out->Returned(), (std::vector<WAVEHDR*>{&first.header}));
        Play(out, 1);
        EXPECT_EQ(out->Returned(), (std::vector<WAVEHDR*>{&first.header, &second.header}));
        std::vector<uint8_t> expected = BytesOf({&first, &first});
        for (int i = 0; i < passes; ++i) Append(expected, BytesOf(second));
        EXPECT_EQ(sink_->Bytes(), expected);
        // In the case without memory, only the first loop's marker was ever sent.
        EXPECT_EQ(ZeroLengthWrites(), c.markerMemory ? 2u : 1u);
        EXPECT_EQ(out->Close(), MMSYSERR_NOERROR);
        out->ClearCallbacks();
    }
}

TEST_F(WaveTest, ARefusedResetTakesBackBothMarkersOfTwoBrokenLoops) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    // Taken while the stream is open and idle, so the count must come back to this once the reset
    // has freed every request and marker.
    size_t blocks = sim::HeapLiveBlocks();
    WaveBuffer& first = Buffer(4 * 8192, WHDR_BEGINLOOP | WHDR_ENDLOOP, 4);
    WaveBuffer& second = Buffer(3 * 8192, WHDR_BEGINLOOP | WHDR_ENDLOOP, 4);
    ASSERT_EQ(out->Queue(&first.header), MMSYSERR_NOERROR);
    ASSERT_EQ(out->Queue(&second.header), MMSYSERR_NOERROR);
    ASSERT_EQ(out->Send(WODM_BREAKLOOP), MMSYSERR_NOERROR);
    Play(out, 4 * 8192);
    ASSERT_EQ(out->Send(WODM_BREAKLOOP), MMSYSERR_NOERROR);
    Play(out, 2 * 8192);
    // At this point five data requests are in flight too: two of the first loop's last pass and
    // three of the second loop's.
    ASSERT_EQ(ClientOf(out)->MarkersOutstanding, 2u);

    kernel::InjectFault({.device = kernel::kWaveOutName, .ioControlCode = IOCTL_WAVE_CHANGE_STATE, .count = 1});
    EXPECT_EQ(out->Reset(), MMSYSERR_NOERROR);
    EXPECT_EQ(out->Returned(), (std::vector<WAVEHDR*>{&first.header, &second.header}));
    // Markers carry no bytes, so an outstanding byte count of zero would not reveal one left
    // behind. They are checked by their own count.
    EXPECT_EQ(ClientOf(out)->MarkersOutstanding, 0u);
    EXPECT_EQ(ClientOf(out)->BytesOutstanding, 0u);
    // The kernel refused the state change, yet nothing may stay pending there, because a request
    // completing later would refer to a buffer the client already has back.
    EXPECT_EQ(out_->Status().pendingRequests, 0u);
    EXPECT_EQ(sim::HeapLiveBlocks(), blocks);
    EXPECT_EQ(out->Close(), MMSYSERR_NOERROR);
}

}  // namespace
}  // namespace wavetest
