// The synth's volume-change request answered at once with less than a volume, again and
// again: the MIDI device used to ask again in a loop for as long as the kernel answered so
// (found by the kernel-answer sweep, where a message never returned). Now it asks once
// per message, and the messages go on; a whole answer is still taken as the new volume.
#include "tests/midi/fm_test.h"

namespace fmtest {
namespace {

class VolumeWaitTest : public FmTest {};

size_t VolumeWaits() {
    size_t waits = 0;
    for (const kernel::LoggedRequest& r : kernel::RequestLog()) {
        waits += r.kind == sim::IrpKind::DeviceControl && r.ioControlCode == IOCTL_SYNTH_WAIT_VOLUME;
    }
    return waits;
}

TEST_F(VolumeWaitTest, AShortAnswerIsAskedAgainAtTheNextMessageOnly) {
    for (DWORD length : {0u, 4u}) {
        SCOPED_TRACE("answers of " + std::to_string(length) + " bytes");
        kernel::Fault shortWait;
        shortWait.device = SynthName();
        shortWait.ioControlCode = IOCTL_SYNTH_WAIT_VOLUME;
        shortWait.action = kernel::Fault::Action::Short;
        shortWait.shortLength = length;
        shortWait.count = 1000;  // bounds the loop this test is about
        kernel::InjectFault(shortWait);
        kernel::ClearRequestLog();
        ASSERT_EQ(Open(), static_cast<DWORD>(MMSYSERR_NOERROR));
        const size_t afterOpen = VolumeWaits();
        EXPECT_LE(afterOpen, 2u);
        EXPECT_MMR(MMSYSERR_NOERROR, Short(0x90, 60, 100));
        EXPECT_MMR(MMSYSERR_NOERROR, Short(0x80, 60, 0));
        EXPECT_LE(VolumeWaits(), afterOpen + 2);
        ASSERT_EQ(Close(), static_cast<DWORD>(MMSYSERR_NOERROR));
        kernel::ClearFaults();
    }
}

}  // namespace
}  // namespace fmtest
