/*
 * Plays one 1000-byte buffer to its end and prints how many headers came back.
 */
#include "tests/wave/wave_fixture.h"
namespace wavetest { namespace {
TEST_F(WaveTest, DebugB) {
    auto* out = OpenOut();
    WAVEHDR* h = Header(1000);
    ASSERT_EQ(out->Queue(h), 0u);
    kernel::MachineClock().AdvanceFrames(1000, 8000);
    Settle(out);
    printf("r1=%zu\n", out->ReturnedCount());
}
}}
