#include "tests/wave/wave_fixture.h"
namespace wavetest { namespace {
TEST_F(WaveTest, Debug) {
    auto* out = OpenOut();
    WAVEHDR* h = Header(1000);
    ASSERT_EQ(out->Queue(h), 0u);
    Play(out, 300);
    ASSERT_EQ(out->Send(WODM_PAUSE), 0u);
    Play(out, 5000);
    MMTIME time{};
    time.wType = TIME_BYTES;
    ASSERT_EQ(out->Send(WODM_GETPOS, reinterpret_cast<DWORD_PTR>(&time), sizeof(time)), MMSYSERR_NOERROR);
    ASSERT_EQ(out->Send(WODM_RESTART), 0u);
    kernel::MachineClock().AdvanceFrames(700, 8000);
    auto st = out_->Status();
    size_t r0 = out->ReturnedCount();
    Settle(out);
    size_t r1 = out->ReturnedCount();
    Settle(out);
    size_t r2 = out->ReturnedCount();
    out->WaitForReturned(1, std::chrono::milliseconds(2000));
    size_t r3 = out->ReturnedCount();
    printf("pending=%zu pos=%lu r0=%zu r1=%zu r2=%zu r3=%zu sink=%zu\n", st.pendingRequests, (unsigned long)st.positionBytes, r0, r1, r2, r3, sink_->Size());
}
}}
