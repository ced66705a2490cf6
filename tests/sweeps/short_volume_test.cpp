// Volume queries the kernel answers with fewer bytes than a volume: what the caller gets
// is built from zeros for the missing bytes, never from what was on the library's stack
// (found by the kernel-answer sweep: MODM_GETVOLUME and WODM_GETVOLUME handed over the
// bytes of an uninitialised local record). The auxiliary devices already did so.
#include <cstring>

#include "tests/support/machine.h"

namespace {

__attribute__((noinline)) void PaintStack(uint8_t value) {
    volatile uint8_t area[16 * 1024];
    for (size_t i = 0; i < sizeof area; ++i) area[i] = value;
}

struct Query {
    const char* name;
    DWORD(WINAPI* entry)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
    UINT message;
    DWORD code;
    const char16_t* device;
};

class ShortVolumeTest : public support::MachineTest {};

TEST_F(ShortVolumeTest, MissingBytesReadAsZero) {
    const Query kQueries[] = {
        {"MODM_GETVOLUME", modMessage, MODM_GETVOLUME, IOCTL_SYNTH_QUERY_VOLUME, u""},
        {"WODM_GETVOLUME", wodMessage, WODM_GETVOLUME, IOCTL_WAVE_QUERY_VOLUME, u""},
        {"AUXDM_GETVOLUME", auxMessage, AUXDM_GETVOLUME, IOCTL_AUX_QUERY_VOLUME, u""},
    };
    for (const Query& q : kQueries) {
        for (DWORD length : {0u, 2u}) {
            SCOPED_TRACE(std::string(q.name) + " answered with " + std::to_string(length) + " bytes");
            kernel::Fault cut;
            cut.ioControlCode = q.code;
            cut.action = kernel::Fault::Action::Short;
            cut.shortLength = length;
            kernel::InjectFault(cut);
            DWORD volume = 0x12345678;
            PaintStack(0xA5);
            const DWORD result = q.entry(0, q.message, 0, reinterpret_cast<DWORD_PTR>(&volume), 0);
            kernel::ClearFaults();
            ASSERT_EQ(result, static_cast<DWORD>(MMSYSERR_NOERROR));
            // Only the left volume's upper half could have come (the kernel keeps each side
            // in the upper half of its 32 bits): the right one reads 0.
            EXPECT_EQ(volume >> 16, 0u) << std::hex << volume;
            if (length == 0) {
                EXPECT_EQ(volume, 0u) << std::hex << volume;
            }
        }
    }
}

}  // namespace
