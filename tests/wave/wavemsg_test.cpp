// The wave messages: devices and capabilities, opening and closing clients, the record
// and its reuse, format queries, queueing guards, position, volume, pitch and rate.

#include "tests/wave/wave_fixture.h"

namespace wavetest {
namespace {

using host::WaveBuffer;
using host::WaveResultName;
using host::WaveStream;

// The bound of MAXPNAMELEN keeps the loop inside the array even when a name fills it with no
// terminating zero.
std::u16string NameOf(const WCHAR* name) {
    std::u16string text;
    for (int i = 0; i < MAXPNAMELEN && name[i] != 0; ++i) text.push_back(name[i]);
    return text;
}

// Counts open and closed records alike, because a record stays in the list after its client
// closes. The tests use this to tell a reused record from a new one.
size_t ClientCount() {
    size_t count = 0;
    for (WaveClient* client = WaveHandleList; client != nullptr; client = client->Next) ++count;
    return count;
}

TEST_F(WaveTest, EachSideHasOneDeviceNamedFromTheStringTable) {
    EXPECT_EQ(wodMessage(0, WODM_GETNUMDEVS, 0, 0, 0), 1u);
    EXPECT_EQ(widMessage(0, WIDM_GETNUMDEVS, 0, 0, 0), 1u);

    WAVEOUTCAPSW out{};
    ASSERT_EQ(wodMessage(0, WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&out), sizeof(out)),
              MMSYSERR_NOERROR);
    EXPECT_EQ(NameOf(out.szPname), u"Corvex Playback");
    EXPECT_EQ(out.wChannels, 2);
    EXPECT_NE(out.dwSupport & WAVECAPS_LRVOLUME, 0u);
    // The default card has neither pitch nor rate. PitchCardTest below turns both on and expects
    // the same two bits set.
    EXPECT_EQ(out.dwSupport & (WAVECAPS_PITCH | WAVECAPS_PLAYBACKRATE), 0u);

    WAVEINCAPSW in{};
    ASSERT_EQ(widMessage(0, WIDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&in), sizeof(in)),
              MMSYSERR_NOERROR);
    EXPECT_EQ(NameOf(in.szPname), u"Corvex Recording");
    EXPECT_EQ(in.dwFormats, 0xFFFFu);

    // There is one device, with index 0, so 1 is the first index out of range.
    EXPECT_EQ(wodMessage(1, WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&out), sizeof(out)),
              MMSYSERR_BADDEVICEID);
}

TEST_F(WaveTest, CapsAreCutToTheCallersSizeAndTheirOwnLength) {
    // The bytes behind the caps make a write past their end visible without touching other memory.
    struct {
        WAVEINCAPSW caps;
        BYTE beyond[8];
    } record;
    // The last case claims 8 bytes more than the caps have. The driver must stop at the caps' own
    // length there, and at the caller's size in the first case.
    const struct {
        DWORD size;
        size_t written;
    } kCases[] = {{4, 4}, {sizeof(WAVEINCAPSW), sizeof(WAVEINCAPSW)}, {sizeof(record), sizeof(WAVEINCAPSW)}};
    for (const auto& c : kCases) {
        std::memset(&record, 0xCC, sizeof(record));
        ASSERT_EQ(widMessage(0, WIDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&record), c.size),
                  MMSYSERR_NOERROR);
        const BYTE* bytes = reinterpret_cast<const BYTE*>(&record);
        // Counts the filler bytes left behind the expected end. This shows that not too much was
        // written but would also hold if nothing had been, which is why wMid is checked as well:
        // it lies within the first 4 bytes and so must change in each case.
        size_t untouched = std::count(bytes + c.written, bytes + sizeof(record), 0xCC);
        EXPECT_EQ(untouched, sizeof(record) - c.written) << "size " << c.size;
        EXPECT_NE(record.caps.wMid, 0xCCCC) << "size " << c.size;
    }
}

TEST_F(WaveTest, AShortAnswerFromTheKernelLeavesTheRestOfTheRecordsZero) {
    // The position query further down needs an open client. The capabilities query goes by device
    // index and would do without one.
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    kernel::Fault fault;
    fault.device = kernel::kWaveOutName;
    fault.action = kernel::Fault::Action::Short;
    fault.shortLength = 4;
    fault.ioControlCode = IOCTL_WAVE_QUERY_CAPS;
    fault.count = 1;
    kernel::InjectFault(fault);
    WAVEOUTCAPSW caps;
    // Filled with a value other than zero, so that the zeros found behind the first 4 bytes must
    // have been written by the driver and were not there before.
    std::memset(&caps, 0xCC, sizeof(caps));
    ASSERT_EQ(wodMessage(0, WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              MMSYSERR_NOERROR);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&caps);
    EXPECT_EQ(std::count(bytes + 4, bytes + sizeof(caps), 0), static_cast<std::ptrdiff_t>(sizeof(caps) - 4));

    fault.ioControlCode = IOCTL_WAVE_QUERY_POSITION;
    // The kernel now reports success with no data at all. The position must then read as 0, and
    // neither as the caller's 0xABCD nor as leftover stack contents.
    fault.shortLength = 0;
    kernel::InjectFault(fault);
    MMTIME time{};
    time.wType = TIME_BYTES;
    time.u.cb = 0xABCD;
    ASSERT_EQ(out->Send(WODM_GETPOS, reinterpret_cast<DWORD_PTR>(&time), sizeof(time)), MMSYSERR_NOERROR);
    EXPECT_EQ(time.u.cb, 0u);
}

TEST_F(WaveTest, OpenTellsTheClientAndCloseToo) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    // The pointer is used again after the close. That works because closing keeps the record in
    // the list and only resets its device handle.
    WaveClient* client = ClientOf(out);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client, WaveHandleList);
    EXPECT_EQ(client->DeviceKind, static_cast<DWORD>(WAVE_OUT));
    EXPECT_NE(client->DeviceHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim::ThreadPriority(client->Thread), THREAD_PRIORITY_TIME_CRITICAL);
    ASSERT_EQ(out->Close(), MMSYSERR_NOERROR);
    EXPECT_EQ(client->DeviceHandle, INVALID_HANDLE_VALUE);

    auto callbacks = out->Callbacks();
    ASSERT_EQ(callbacks.size(), 2u);
    EXPECT_EQ(callbacks[0].message, static_cast<UINT>(WOM_OPEN));
    EXPECT_EQ(callbacks[1].message, static_cast<UINT>(WOM_CLOSE));
    // The stream's own address serves as both handle and instance, so each callback can be traced
    // to the client that opened. Open and close concern no header, hence the zero parameter.
    for (const auto& callback : callbacks) {
        EXPECT_EQ(callback.handle, reinterpret_cast<HDRVR>(out));
        EXPECT_EQ(callback.instance, reinterpret_cast<DWORD_PTR>(out));
        EXPECT_EQ(callback.param1, 0u);
    }
}

TEST_F(WaveTest, ASecondOpenIsRefusedAndAfterCloseTheRecordAndThreadAreReused) {
    for (bool output : {true, false}) {
        SCOPED_TRACE(output ? "output" : "input");
        auto* first = Open(output);
        ASSERT_NE(first, nullptr);
        WaveClient* client = ClientOf(first);
        // Thread, events and the two counts are noted while the first client is open, to be
        // compared with the same state after a close and a second open.
        HANDLE thread = client->Thread;
        HANDLE events[] = {client->IoEvent, client->CommandEvent, client->DoneEvent};
        size_t handles = sim::LiveHandles();
        size_t blocks = sim::HeapLiveBlocks();

        DWORD result = 0;
        // Opened directly, since a refusal is expected here and its result code is needed.
        auto second = WaveStream::Open(output ? wodMessage : widMessage, output, 0, ByteFormat(), &result);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(result, MMSYSERR_ALLOCATED) << WaveResultName(result);

        ASSERT_EQ(first->Close(), MMSYSERR_NOERROR);
        auto* again = Open(output);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(ClientOf(again), client);
        EXPECT_EQ(client->Thread, thread);
        EXPECT_EQ(client->IoEvent, events[0]);
        EXPECT_EQ(client->CommandEvent, events[1]);
        EXPECT_EQ(client->DoneEvent, events[2]);
        // Equal counts show that the reopened client took no new handle or heap block and that the
        // refused open in between left none behind.
        EXPECT_EQ(sim::LiveHandles(), handles);
        EXPECT_EQ(sim::HeapLiveBlocks(), blocks);
        ASSERT_EQ(again->Close(), MMSYSERR_NOERROR);
    }
    // One record for each side, although each side was opened twice and refused once.
    EXPECT_EQ(ClientCount(), 2u);
}

TEST_F(WaveTest, FormatQueriesAskTheKernelAndMakeNoRecord) {
    // Every other field stays that of a valid PCM format, so the tag alone is the reason for the
    // refusal.
    WAVEFORMATEX adpcm = ByteFormat();
    adpcm.wFormatTag = 2;
    // The rates are tried on both sides of each limit: 5512 and 48000 are accepted, 5511 and 48001
    // are not.
    const struct {
        const char* what;
        WAVEFORMATEX format;
        DWORD result;
    } kCases[] = {
        {"8-bit mono at the lowest rate", host::PcmFormat(5512, 1, 8), MMSYSERR_NOERROR},
        {"16-bit stereo at the highest rate", host::PcmFormat(48000, 2, 16), MMSYSERR_NOERROR},
        {"22050 Hz 16-bit mono", host::PcmFormat(22050, 1, 16), MMSYSERR_NOERROR},
        {"below the lowest rate", host::PcmFormat(5511, 1, 8), WAVERR_BADFORMAT},
        {"above the highest rate", host::PcmFormat(48001, 2, 16), WAVERR_BADFORMAT},
        {"24-bit", host::PcmFormat(44100, 2, 24), WAVERR_BADFORMAT},
        {"three channels", host::PcmFormat(44100, 3, 16), WAVERR_BADFORMAT},
        {"not PCM", adpcm, WAVERR_BADFORMAT},
    };
    for (bool output : {true, false}) {
        for (const auto& c : kCases) {
            DWORD result = WaveStream::Query(output ? wodMessage : widMessage, output, 0, c.format);
            EXPECT_EQ(result, c.result) << c.what << (output ? " (output): " : " (input): ")
                                        << WaveResultName(result);
        }
    }
    // A query must leave no trace: there is no client record, and no format was selected on the
    // device, even for those the kernel accepted.
    EXPECT_EQ(WaveHandleList, nullptr);
    EXPECT_TRUE(ControlRequests(IOCTL_WAVE_SELECT_FORMAT).empty());
}

TEST_F(WaveTest, TheKernelGetsPcmWithoutAndOtherFormatsWithTheirExtraBytes) {
    // The extra bytes have to follow the format directly in memory, because cbSize tells the
    // driver to read on past the end of WAVEFORMATEX.
    struct {
        WAVEFORMATEX format;
        BYTE extra[2];
    } adpcm{};
    adpcm.format = ByteFormat();
    adpcm.format.wFormatTag = 2;
    adpcm.format.cbSize = 2;
    WAVEFORMATEX pcm = ByteFormat();
    pcm.cbSize = 22;  // a PCM format's cbSize is not looked at

    // The same two opens run first as queries and then for real. The lengths sent must agree,
    // whichever control code carries the format.
    for (DWORD flags : {static_cast<DWORD>(WAVE_FORMAT_QUERY), 0u}) {
        kernel::ClearRequestLog();
        DWORD_PTR instance = 0;
        WAVEOPENDESC desc{};
        desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&adpcm);
        EXPECT_EQ(wodMessage(0, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&instance),
                             reinterpret_cast<DWORD_PTR>(&desc), flags),
                  WAVERR_BADFORMAT);
        desc.lpFormat = reinterpret_cast<LPWAVEFORMAT>(&pcm);
        DWORD result = wodMessage(0, WODM_OPEN, reinterpret_cast<DWORD_PTR>(&instance),
                                  reinterpret_cast<DWORD_PTR>(&desc), flags);
        EXPECT_EQ(result, MMSYSERR_NOERROR);

        DWORD code = flags ? IOCTL_WAVE_CHECK_FORMAT : IOCTL_WAVE_SELECT_FORMAT;
        auto sent = ControlRequests(code);
        ASSERT_EQ(sent.size(), 2u);
        // WAVEFORMATEX has 18 bytes, and the 2 extra ones make 20. A PCM format is sent only up to
        // cbSize, which leaves 16, so the 22 claimed there has no effect.
        EXPECT_EQ(sent[0].input.size(), 20u);
        EXPECT_EQ(sent[1].input.size(), 16u);
        // Only the real open made a client, and it stored the instance that the close needs.
        // Without this close the client would stay open beyond the test.
        if (!flags) {
            EXPECT_EQ(wodMessage(0, WODM_CLOSE, instance, 0, 0), MMSYSERR_NOERROR);
        }
    }
}

TEST_F(WaveTest, FailedOpensLeaveTheRecordClosed) {
    DWORD result = 0;
    // The record is made before the kernel is asked for the device, so even an index that does not
    // exist leaves one in the list, closed.
    EXPECT_EQ(WaveStream::Open(wodMessage, true, 1, ByteFormat(), &result), nullptr);
    EXPECT_EQ(result, MMSYSERR_BADDEVICEID) << WaveResultName(result);
    ASSERT_EQ(ClientCount(), 1u);
    EXPECT_EQ(WaveHandleList->DeviceIndex, 1u);
    EXPECT_EQ(WaveHandleList->DeviceHandle, INVALID_HANDLE_VALUE);

    EXPECT_EQ(WaveStream::Open(wodMessage, true, 0, host::PcmFormat(44100, 2, 24), &result), nullptr);
    EXPECT_EQ(result, WAVERR_BADFORMAT) << WaveResultName(result);
    // Index 0 gets a record of its own beside the one for index 1: a record is reused only for the
    // same device.
    ASSERT_EQ(ClientCount(), 2u);
    EXPECT_EQ(WaveHandleList->DeviceHandle, INVALID_HANDLE_VALUE);
    // The format is refused before a thread is made, and the device handle opened for asking is
    // given back.
    EXPECT_EQ(WaveHandleList->Thread, nullptr);
    EXPECT_EQ(out_->OpenHandles(), 0);

    kernel::Fault busy;
    busy.device = kernel::kWaveOutName;
    busy.kind = sim::IrpKind::Create;
    busy.error = ERROR_BUSY;
    busy.count = 1;
    kernel::InjectFault(busy);
    EXPECT_EQ(WaveStream::Open(wodMessage, true, 0, ByteFormat(), &result), nullptr);
    EXPECT_EQ(result, MMSYSERR_ALLOCATED) << WaveResultName(result);

    // The same record opens once the kernel lets it.
    EXPECT_NE(OpenOut(), nullptr);
    // Still two: the busy open and the successful one both used the record that the refused format
    // had left for index 0.
    EXPECT_EQ(ClientCount(), 2u);
}

TEST_F(WaveTest, NoMemoryForTheRecordMakesNone) {
    // Fails the first allocation from here on. It is switched off again right after the open,
    // before the checks, so that nothing else runs short of memory.
    sim::HeapFailNth(1);
    DWORD result = 0;
    EXPECT_EQ(WaveStream::Open(widMessage, false, 0, ByteFormat(), &result), nullptr);
    sim::HeapFailNth(0);
    EXPECT_EQ(result, MMSYSERR_NOMEM) << WaveResultName(result);
    EXPECT_EQ(WaveHandleList, nullptr);
    EXPECT_EQ(in_->OpenHandles(), 0);
}

// Each of the four events and the thread in turn cannot be made: the open answers no
// memory and gives back what it made; the record stays closed and opens afterwards.
TEST_F(WaveTest, AnOpenWhoseEventsOrThreadCannotBeMadeLeavesTheRecordClosed) {
    // A pointer to the failing function and the number of the call to fail let events and thread
    // share one loop. With the second event armed, for example, the first is made and then has to
    // be given back.
    const struct {
        const char* what;
        void (*arm)(unsigned);
        unsigned nth;
    } kCases[] = {
        {"first event", sim::EventFailNth, 1}, {"second event", sim::EventFailNth, 2},
        {"third event", sim::EventFailNth, 3}, {"fourth event", sim::EventFailNth, 4},
        {"thread", sim::ThreadFailNth, 1},
    };
    // Taken before any open. Each case must come back to this count twice: after the failed open,
    // and after the library has ended the thread of the successful one.
    const size_t handles = sim::LiveHandles();
    for (bool output : {true, false}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.what) + (output ? " (output)" : " (input)"));
            c.arm(c.nth);
            DWORD result = 0;
            auto failed = WaveStream::Open(output ? wodMessage : widMessage, output, 0, ByteFormat(), &result);
            c.arm(0);
            EXPECT_EQ(failed, nullptr);
            EXPECT_EQ(result, MMSYSERR_NOMEM) << WaveResultName(result);
            ASSERT_NE(WaveHandleList, nullptr);
            WaveClient* client = WaveHandleList;
            EXPECT_EQ(client->DeviceKind, static_cast<DWORD>(output ? WAVE_OUT : WAVE_IN));
            EXPECT_EQ(client->DeviceHandle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(client->Thread, nullptr);
            // All four are looked at, not just the one that failed: a stale handle left in the
            // record would be taken for a usable event at the next open.
            for (HANDLE event : {client->IoEvent, client->CommandEvent, client->DoneEvent, client->CallerEvent}) {
                EXPECT_EQ(event, nullptr);
            }
            EXPECT_EQ((output ? out_ : in_)->OpenHandles(), 0);
            EXPECT_EQ(sim::LiveHandles(), handles);

            auto* again = Open(output);
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(ClientOf(again), client);
            EXPECT_NE(client->Thread, nullptr);
            ASSERT_EQ(again->Close(), MMSYSERR_NOERROR);
            // Ends the thread, so that the next case has to make everything anew.
            TerminateWave();
            EXPECT_EQ(sim::LiveHandles(), handles);
        }
    }
    // Ten cases with two opens each still leave one record for each side.
    EXPECT_EQ(ClientCount(), 2u);
}

TEST_F(WaveTest, QueueingKeepsOnlyTheFlagsOfItsSide) {
    auto* out = OpenOut();
    auto* in = OpenIn();
    ASSERT_TRUE(out && in);
    // An output header keeps prepared and the two loop flags; an input header loses the loop flags
    // as well. When accepted, done is cleared and queued is set. Stray bits are dropped even when
    // an unprepared header is refused, so 0x80000000 with done leaves done. An already queued
    // header is refused before anything is written, so its 0x40 stays.
    const struct {
        const char* what;
        bool output;
        DWORD flags;
        DWORD result;
        DWORD flagsAfter;  // before the buffer comes back
    } kCases[] = {
        {"output, bit 31 and prepared", true, 0x80000000 | WHDR_PREPARED, MMSYSERR_NOERROR,
         WHDR_PREPARED | WHDR_INQUEUE},
        {"output, loop flags and stray bits", true, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP | 0x100,
         MMSYSERR_NOERROR, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP | WHDR_INQUEUE},
        {"output, done from an earlier use", true, WHDR_PREPARED | WHDR_DONE, MMSYSERR_NOERROR,
         WHDR_PREPARED | WHDR_INQUEUE},
        {"output, not prepared", true, 0x80000000 | WHDR_DONE, WAVERR_UNPREPARED, WHDR_DONE},
        {"output, already queued", true, WHDR_PREPARED | WHDR_INQUEUE | 0x40, WAVERR_STILLPLAYING,
         WHDR_PREPARED | WHDR_INQUEUE | 0x40},
        {"input, loop flags", false, WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP, MMSYSERR_NOERROR,
         WHDR_PREPARED | WHDR_INQUEUE},
        {"input, not prepared", false, WHDR_BEGINLOOP, WAVERR_UNPREPARED, 0},
        {"input, already queued", false, WHDR_PREPARED | WHDR_INQUEUE, WAVERR_STILLPLAYING,
         WHDR_PREPARED | WHDR_INQUEUE},
    };
    for (const auto& c : kCases) {
        // A new header for each case. The ones said to be already queued carry only the flag and
        // are in no queue; the refusal goes by the flag alone.
        WAVEHDR& header = *Header(64);
        header.dwFlags = c.flags;
        header.dwUser = 0x5EED;
        header.dwLoops = 3;
        DWORD result = (c.output ? out : in)->Queue(&header);
        EXPECT_EQ(result, c.result) << c.what << ": " << WaveResultName(result);
        // No time has been played and the input is not started, so no buffer can have come back
        // yet to change the flags.
        EXPECT_EQ(header.dwFlags, c.flagsAfter) << c.what << ": " << FlagNames(header.dwFlags);
        EXPECT_EQ(header.dwUser, 0x5EEDu) << c.what;
        EXPECT_EQ(header.dwLoops, 3u) << c.what;
        if (c.result == MMSYSERR_NOERROR) {
            // The driver keeps the owning record in the header's reserved field. The user value
            // and loop count belong to the application and must pass through unchanged.
            EXPECT_EQ(header.reserved, reinterpret_cast<DWORD_PTR>(ClientOf(c.output ? out : in))) << c.what;
        }
    }
}

// A thread of the application writes a header again that is still queued, at the moment
// the wave thread has marked it complete and is giving back the one before it: the refusal
// leaves the header to the wave thread, and it comes back.
TEST_F(WaveTest, AQueuedHeaderWrittenAgainWhileItsBufferCompletesStillComesBack) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    WaveBuffer& a = Buffer(100);
    WaveBuffer& b = Buffer(100);
    // Starts as a code other than the one expected, so that a second call that never ran cannot
    // pass for a refusal.
    DWORD again = MMSYSERR_ERROR;
    DWORD flagsSeen = 0;
    // Runs on the wave thread in the middle of giving a back. Only a's return starts the second
    // write; b's own return later must not.
    out->OnReturned([&](WAVEHDR* header) {
        if (header != &a.header) return;
        flagsSeen = b.header.dwFlags;
        // The other thread's call runs while the wave thread waits here for it.
        std::thread writer([&] { again = out->Queue(&b.header); });
        // The wave thread is held here until the other call has ended, which places that call
        // between b's completion and its return. The call must therefore be answered without the
        // wave thread, or neither would go on.
        writer.join();
    });
    ASSERT_EQ(out->Queue(&a.header), MMSYSERR_NOERROR);
    ASSERT_EQ(out->Queue(&b.header), MMSYSERR_NOERROR);
    Play(out, 200);  // both buffers' bytes fall due in one step
    // Both completions usually run in the one wait that gives a back; where the machine's
    // threads take them in two (seen under the thread sanitizer), the moment this is about
    // did not come.
    if (!(flagsSeen & WHDR_COMPLETE)) {
        GTEST_SKIP() << "b was not yet complete when a came back: " << FlagNames(flagsSeen);
    }
    EXPECT_EQ(again, static_cast<DWORD>(WAVERR_STILLPLAYING)) << WaveResultName(again);
    Settle(out);
    // A count of 1 would mean that the refused call had changed b's flags and that the wave thread
    // no longer saw it as complete.
    ASSERT_EQ(out->ReturnedCount(), 2u) << "b: " << FlagNames(b.header.dwFlags);
    EXPECT_EQ(out->Returned()[1], &b.header);
    EXPECT_EQ(b.header.dwFlags & (WHDR_DONE | WHDR_INQUEUE), static_cast<DWORD>(WHDR_DONE));
}

TEST_F(WaveTest, CloseWithBuffersQueuedIsRefusedAndChangesNothing) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    WaveBuffer& a = Buffer(100);
    WaveBuffer& b = Buffer(100);
    ASSERT_EQ(out->Queue(&a.header), MMSYSERR_NOERROR);
    ASSERT_EQ(out->Queue(&b.header), MMSYSERR_NOERROR);
    EXPECT_EQ(out->Close(), WAVERR_STILLPLAYING);
    EXPECT_TRUE(out->IsOpen());
    // The refusal must come before anything is taken apart: the queue, the link between the
    // headers and both requests at the kernel are as they were.
    EXPECT_EQ(ClientOf(out)->QueueHead, &a.header);
    EXPECT_EQ(a.header.lpNext, &b.header);
    EXPECT_EQ(out_->Status().pendingRequests, 2u);

    // A reset gives everything back, so the close that follows goes through.
    ASSERT_EQ(out->Reset(), MMSYSERR_NOERROR);
    EXPECT_EQ(out->Close(), MMSYSERR_NOERROR);
    EXPECT_EQ(out->Returned(), (std::vector<WAVEHDR*>{&a.header, &b.header}));
    auto callbacks = out->Callbacks();
    // The close callback comes last, after both headers are back, so the client hears nothing more
    // about its buffers once it has been told of the close.
    EXPECT_EQ(callbacks.back().message, static_cast<UINT>(WOM_CLOSE));
}

TEST_F(WaveTest, PositionComesInSamplesUnlessBytesAreAskedFor) {
    const WAVEFORMATEX format = host::PcmFormat(8000, 2, 16);  // 4 bytes a sample
    auto* out = OpenOut(format);
    ASSERT_NE(out, nullptr);
    WaveBuffer& a = Buffer(4000);
    ASSERT_EQ(out->Queue(&a.header), MMSYSERR_NOERROR);
    Play(out, 250);  // 250 samples, 1000 bytes

    // Milliseconds and SMPTE are not offered. The driver answers in samples instead and changes
    // wType to say so, which means that a caller has to read the type before the value. At 4 bytes
    // a sample, 250 samples are the same position as 1000 bytes.
    const struct {
        UINT asked;
        UINT answered;
        DWORD value;
    } kCases[] = {{TIME_MS, TIME_SAMPLES, 250}, {TIME_SAMPLES, TIME_SAMPLES, 250},
                  {TIME_BYTES, TIME_BYTES, 1000}, {TIME_SMPTE, TIME_SAMPLES, 250}};
    for (const auto& c : kCases) {
        MMTIME time{};
        time.wType = c.asked;
        ASSERT_EQ(out->Send(WODM_GETPOS, reinterpret_cast<DWORD_PTR>(&time), sizeof(time)),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(time.wType, c.answered) << "asked " << c.asked;
        // The members of MMTIME's union share their storage, so reading the sample member also
        // gives the byte count in the TIME_BYTES case.
        EXPECT_EQ(time.u.sample, c.value) << "asked " << c.asked;
    }

    MMTIME time{};
    time.wType = TIME_BYTES;
    time.u.cb = 0xABCD;
    // One byte less than a whole MMTIME is refused, and the caller's value is left alone.
    EXPECT_EQ(out->Send(WODM_GETPOS, reinterpret_cast<DWORD_PTR>(&time), sizeof(time) - 1),
              MMSYSERR_ERROR);
    EXPECT_EQ(time.u.cb, 0xABCDu);

    // The position query has an event of its own: the wave thread's is not touched.
    WaveClient* client = ClientOf(out);
    EXPECT_NE(client->CallerEvent, client->IoEvent);
}

TEST_F(WaveTest, InputPositionCountsTheBytesRecorded) {
    auto* in = OpenIn(host::PcmFormat(8000, 1, 16));
    ASSERT_NE(in, nullptr);
    WaveBuffer& a = Buffer(1000);
    ASSERT_EQ(in->Queue(&a.header), MMSYSERR_NOERROR);
    ASSERT_EQ(in->Send(WIDM_START), MMSYSERR_NOERROR);
    // 100 samples of 2 bytes give 200, well before the 1000-byte buffer is full: the position
    // follows the recording itself and not the buffers returned.
    Play(in, 100);
    MMTIME time{};
    time.wType = TIME_BYTES;
    ASSERT_EQ(in->Send(WIDM_GETPOS, reinterpret_cast<DWORD_PTR>(&time), sizeof(time)), MMSYSERR_NOERROR);
    EXPECT_EQ(time.u.cb, 200u);
}

TEST_F(WaveTest, VolumeGoesToTheKernelWithEachSideInTheUpperHalf) {
    // The low word is the left side and the high word the right. Each 16-bit value moves to the
    // upper half of its own 32-bit field: 0xFFFF becomes 0xFFFF0000 and 0x8000 becomes 0x80000000.
    ASSERT_EQ(wodMessage(0, WODM_SETVOLUME, 0, 0x8000FFFF, 0), MMSYSERR_NOERROR);
    auto sent = ControlRequests(IOCTL_WAVE_STORE_VOLUME);
    ASSERT_EQ(sent.size(), 1u);
    KernelVolume volume;
    ASSERT_EQ(sent[0].input.size(), sizeof(volume));
    std::memcpy(&volume, sent[0].input.data(), sizeof(volume));
    EXPECT_EQ(volume.Left, 0xFFFF0000u);
    EXPECT_EQ(volume.Right, 0x80000000u);
    // The request shows what was sent; this shows that the hardware state took it over.
    KernelVolume shared = kernel::SharedHardware().Volume(kernel::VolumeSlot::WaveOut);
    EXPECT_EQ(shared.Left, 0xFFFF0000u);
    EXPECT_EQ(shared.Right, 0x80000000u);

    for (DWORD value : {0x12345678u, 0u, 0xFFFFFFFFu}) {
        ASSERT_EQ(wodMessage(0, WODM_SETVOLUME, 0, value, 0), MMSYSERR_NOERROR);
        // Starts with a value not among those set, so a read that wrote nothing would be noticed.
        DWORD read = 0xDEADBEEF;
        ASSERT_EQ(wodMessage(0, WODM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&read), 0), MMSYSERR_NOERROR);
        EXPECT_EQ(read, value);
    }
    // No client needs to be open, and a device that is not there is refused.
    EXPECT_EQ(WaveHandleList, nullptr);
    DWORD read = 0;
    EXPECT_EQ(wodMessage(1, WODM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&read), 0), MMSYSERR_BADDEVICEID);
}

TEST_F(WaveTest, PitchAndRateAreRefusedByACardWithoutThem) {
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    // Handed to both reads. A refused read must not write to it, which the last check confirms.
    DWORD value = 0xABCD;
    EXPECT_EQ(out->Send(WODM_GETPITCH, reinterpret_cast<DWORD_PTR>(&value)), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(out->Send(WODM_SETPITCH, 0x20000), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(out->Send(WODM_GETPLAYBACKRATE, reinterpret_cast<DWORD_PTR>(&value)), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(out->Send(WODM_SETPLAYBACKRATE, 0x8000), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(value, 0xABCDu);
}

// The two settings are added after the default text, so the card differs from the usual one only
// in having pitch and rate. The leading newline keeps the first of them off the last default line.
class PitchCardTest : public WaveTest {
protected:
    std::string CardText() const override {
        return std::string(kernel::DefaultCardText()) + "\nwave.pitch = yes\nwave.rate = yes\n";
    }
};

TEST_F(PitchCardTest, PitchAndRateRoundTripOnTheWaveThread) {
    WAVEOUTCAPSW caps{};
    ASSERT_EQ(wodMessage(0, WODM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              MMSYSERR_NOERROR);
    EXPECT_EQ(caps.dwSupport & (WAVECAPS_PITCH | WAVECAPS_PLAYBACKRATE),
              static_cast<DWORD>(WAVECAPS_PITCH | WAVECAPS_PLAYBACKRATE));

    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    const struct {
        UINT set;
        UINT get;
        DWORD code;
    } kCases[] = {{WODM_SETPITCH, WODM_GETPITCH, IOCTL_WAVE_STORE_PITCH},
                  {WODM_SETPLAYBACKRATE, WODM_GETPLAYBACKRATE, IOCTL_WAVE_STORE_RATE}};
    // Both values are 16.16 fixed point: a card starts at 0x10000, which is 1.0, and 0x18000 is
    // 1.5.
    for (const auto& c : kCases) {
        DWORD value = 0;
        ASSERT_EQ(out->Send(c.get, reinterpret_cast<DWORD_PTR>(&value)), MMSYSERR_NOERROR);
        EXPECT_EQ(value, 0x10000u);
        ASSERT_EQ(out->Send(c.set, 0x18000), MMSYSERR_NOERROR);
        ASSERT_EQ(out->Send(c.get, reinterpret_cast<DWORD_PTR>(&value)), MMSYSERR_NOERROR);
        EXPECT_EQ(value, 0x18000u);
        // Only the set sends this control code, so one request is expected despite the two reads
        // around it. The DWORD travels in little-endian order, which puts the low byte of 0x18000
        // first.
        auto sent = ControlRequests(c.code);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].input, (std::vector<uint8_t>{0x00, 0x80, 0x01, 0x00}));
    }
}

TEST_F(WaveTest, UnknownAndPrepareMessagesAreNotSupported) {
    auto* out = OpenOut();
    auto* in = OpenIn();
    ASSERT_TRUE(out && in);
    WaveBuffer& a = Buffer(10);
    // Answering not supported to prepare and unprepare is a valid reply: the system's wave library
    // then does the preparing itself.
    for (UINT message : std::vector<UINT>{WODM_PREPARE, WODM_UNPREPARE, 21, 0x4093}) {
        EXPECT_EQ(out->Send(message, reinterpret_cast<DWORD_PTR>(&a.header)), MMSYSERR_NOTSUPPORTED) << message;
    }
    for (UINT message : std::vector<UINT>{WIDM_PREPARE, WIDM_UNPREPARE, 61, 0x4094}) {
        EXPECT_EQ(in->Send(message, reinterpret_cast<DWORD_PTR>(&a.header)), MMSYSERR_NOTSUPPORTED) << message;
    }
}

TEST_F(WaveTest, AYieldedInputLetsASecondClientOpenWithARecordOfItsOwn) {
    // Both yield messages must have the same effect, so the whole sequence runs once for each.
    for (UINT yield : {static_cast<UINT>(WIDM_YIELDDEVICE), static_cast<UINT>(WIDM_YIELDDEVICE_LONG)}) {
        SCOPED_TRACE(yield);
        auto* first = OpenIn();
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->Send(yield), MMSYSERR_NOERROR);
        EXPECT_EQ(ClientOf(first)->ClientFlags, static_cast<DWORD>(WAVE_CLIENT_YIELDED));
        EXPECT_EQ(ControlRequests(IOCTL_WAVE_YIELD_DEVICE).size(), 1u);

        auto* second = OpenIn();
        ASSERT_NE(second, nullptr);
        // The yielded client is still open and its record in use, so the second one cannot take it
        // over. Both hold the device open at once.
        EXPECT_NE(ClientOf(second), ClientOf(first));
        EXPECT_EQ(in_->OpenWriters(), 2);

        // The second client records; the yielded one stands still.
        WaveBuffer& a = Buffer(100);
        WaveBuffer& b = Buffer(100);
        ASSERT_EQ(first->Queue(&a.header), MMSYSERR_NOERROR);
        ASSERT_EQ(second->Queue(&b.header), MMSYSERR_NOERROR);
        ASSERT_EQ(second->Send(WIDM_START), MMSYSERR_NOERROR);
        Play(second, 100);
        Settle(first);
        EXPECT_EQ(second->Returned(), (std::vector<WAVEHDR*>{&b.header}));
        EXPECT_TRUE(first->Returned().empty());

        // The yielded client's buffer is still queued, and a close would be refused for that, so a
        // reset has to come first.
        ASSERT_EQ(first->Reset(), MMSYSERR_NOERROR);
        ASSERT_EQ(first->Close(), MMSYSERR_NOERROR);
        // The yielded mark must go with the close. Left in the record, it would count for
        // whichever client opens with it next.
        EXPECT_EQ(ClientOf(first)->ClientFlags, 0u);
        ASSERT_EQ(second->Close(), MMSYSERR_NOERROR);
        // The next round starts without old streams and with an empty log, since it again expects
        // exactly one yield request.
        streams_.clear();
        kernel::ClearRequestLog();
    }
    // Both records stay for later opens.
    EXPECT_EQ(ClientCount(), 2u);
}

TEST_F(WaveTest, WithoutAYieldTheKernelIsNotEvenAsked) {
    auto* first = OpenIn();
    ASSERT_NE(first, nullptr);
    kernel::ClearRequestLog();
    DWORD result = 0;
    EXPECT_EQ(WaveStream::Open(widMessage, false, 0, ByteFormat(), &result), nullptr);
    EXPECT_EQ(result, MMSYSERR_ALLOCATED);
    // The driver refuses from its own list of clients. No request of any kind reaches the kernel,
    // not even one to open the device.
    EXPECT_TRUE(kernel::RequestLog().empty());
}

TEST_F(WaveTest, FreeingTheLibraryEndsTheThreadsAndALaterOpenMakesNewOnes) {
    // Noted before the first open, so that it must be reached again once the library has given up
    // the thread, its events and the device.
    size_t handles = sim::LiveHandles();
    auto* out = OpenOut();
    ASSERT_NE(out, nullptr);
    WaveClient* client = ClientOf(out);
    WaveBuffer& a = Buffer(100);
    ASSERT_EQ(out->Queue(&a.header), MMSYSERR_NOERROR);

    // Still open at DRV_FREE: the buffer goes back, the device closes, the thread ends.
    TerminateWave();
    EXPECT_EQ(out->Returned(), (std::vector<WAVEHDR*>{&a.header}));
    EXPECT_EQ(client->Thread, nullptr);
    EXPECT_EQ(client->IoEvent, nullptr);
    EXPECT_EQ(client->DeviceHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(out_->OpenHandles(), 0);
    EXPECT_EQ(sim::LiveHandles(), handles);
    out->Abandon();

    auto* again = OpenOut();
    ASSERT_NE(again, nullptr);
    // The record outlives the freeing of the library and is used again, but with a new thread and
    // new events. Playing a buffer through shows that the new thread really serves the queue.
    EXPECT_EQ(ClientOf(again), client);
    EXPECT_NE(client->Thread, nullptr);
    WaveBuffer& b = Buffer(100);
    ASSERT_EQ(again->Queue(&b.header), MMSYSERR_NOERROR);
    Play(again, 100);
    EXPECT_EQ(again->Returned(), (std::vector<WAVEHDR*>{&b.header}));
}

}  // namespace
}  // namespace wavetest
