// The kernel refuses the change-notification request: a client's open used to wait for
// the first request to be taken, for ever while the kernel kept refusing (found by the
// kernel-answer sweep). The open still waits through a few refusals (device_test.cpp has
// two), then goes on; the thread keeps asking, stays stoppable, and once the kernel takes
// a request the client hears of changes as before.
#include <thread>

#include "tests/mixer/mixer_support.h"

namespace mixertest {
namespace {

class RefusedNotificationTest : public MixerTest {};

TEST_F(RefusedNotificationTest, AnOpenGoesOnAndNotificationsFollowOnceTheKernelTakesTheRequest) {
    kernel::Fault refuse;
    refuse.ioControlCode = IOCTL_MIXER_WAIT_CHANGE;
    refuse.error = ERROR_GEN_FAILURE;
    kernel::InjectFault(refuse);
    Client client;
    ASSERT_EQ(Open(&client, CALLBACK_FUNCTION, 3), R(MMSYSERR_NOERROR));

    const size_t refused = CountRequests(IOCTL_MIXER_WAIT_CHANGE);
    EXPECT_GE(refused, 10u) << "the open waited through a few refusals";
    kernel::ClearFaults();  // the thread's next try is taken and waits for a change
    while (CountRequests(IOCTL_MIXER_WAIT_CHANGE) <= refused) {
        // The retry comes from the thread's own timed wait; yield until the kernel has it.
        std::this_thread::yield();
    }
    ASSERT_EQ(Write(kBass, {100}, 1), R(MMSYSERR_NOERROR));
    ASSERT_TRUE(CallLog::Get().WaitFor(1));
    EXPECT_EQ(CallLog::Get().Calls()[0], Expected(client, MM_MIXM_CONTROL_CHANGE, kBass));
    ASSERT_EQ(Close(client), R(MMSYSERR_NOERROR));
}

TEST_F(RefusedNotificationTest, AClientOfAKernelThatAlwaysRefusesClosesAndTheLibraryFrees) {
    kernel::Fault refuse;
    refuse.ioControlCode = IOCTL_MIXER_WAIT_CHANGE;
    kernel::InjectFault(refuse);
    Client client;
    ASSERT_EQ(Open(&client, CALLBACK_FUNCTION, 4), R(MMSYSERR_NOERROR));
    ASSERT_EQ(Close(client), R(MMSYSERR_NOERROR));
    UnloadDriver();  // DRV_FREE stops the thread while it waits to try again
    kernel::ClearFaults();
}

}  // namespace
}  // namespace mixertest
