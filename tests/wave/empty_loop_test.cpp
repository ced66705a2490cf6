// A loop whose pass holds no bytes (zero-length buffers between BEGINLOOP and ENDLOOP) with
// a large loop count: the wave thread used to send the whole count of empty requests at
// once, one request record each, before it next waited (found by the wave fuzz target with
// dwLoops 0xFF04FF04: the process ran out of memory). Such a pass now plays at most twice,
// and its buffers come back once each, done, after what was ahead of them.
#include "tests/wave/wave_fixture.h"

namespace wavetest {
namespace {

using host::WaveBuffer;

TEST_F(WaveTest, AnEmptyLoopPassIsNotRepeatedItsWholeCount) {
    constexpr DWORD kLoops = 10000;
    for (size_t buffersInLoop : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(buffersInLoop) + " empty buffers in the loop");
        auto* out = OpenOutForNextCase();
        ASSERT_NE(out, nullptr);
        WaveBuffer& before = Buffer(200);
        std::vector<WAVEHDR*> expected = {&before.header};
        if (buffersInLoop == 1) {
            expected.push_back(Header(0, WHDR_BEGINLOOP | WHDR_ENDLOOP, kLoops));
        } else {
            expected.push_back(Header(0, WHDR_BEGINLOOP, kLoops));
            expected.push_back(Header(0, WHDR_ENDLOOP));
        }
        WaveBuffer& after = Buffer(100);
        expected.push_back(&after.header);
        Stamp(before, 1);
        Stamp(after, 2);
        for (WAVEHDR* header : expected) ASSERT_EQ(out->Queue(header), MMSYSERR_NOERROR);
        // One request per buffer and pass, and at most two passes of the loop.
        EXPECT_LE(DataRequestSizes(sim::IrpKind::Write).size(), 2 + 2 * buffersInLoop);

        Play(out, 300);
        EXPECT_EQ(out->Returned(), expected);
        for (const WAVEHDR* header : expected) {
            EXPECT_EQ(header->dwFlags & (WHDR_DONE | WHDR_INQUEUE), static_cast<DWORD>(WHDR_DONE));
        }
        EXPECT_EQ(sink_->Bytes(), BytesOf({&before, &after}));
        ASSERT_EQ(out->Close(), MMSYSERR_NOERROR);
    }
}

}  // namespace
}  // namespace wavetest
