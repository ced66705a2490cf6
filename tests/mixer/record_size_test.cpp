// Query records smaller than their structure: the mixer system refuses them before it
// calls a driver, and so do we when an application calls us directly, without writing a
// byte into or past the caller's record. (Found by the mixer fuzz target: a MIXERLINEW of
// fewer bytes than the structure got the whole structure written into it.)
#include <vector>

#include "tests/mixer/mixer_support.h"

namespace mixertest {
namespace {

struct ShortRecord {
    const char* name;
    UINT message;
    DWORD size;  // the structure's own size
    DWORD flags;
};

class MixerRecordSizeTest : public MixerTest {};

TEST_F(MixerRecordSizeTest, RecordsOneByteShortAreRefusedUntouched) {
    const ShortRecord kCases[] = {
        {"MXDM_GETLINEINFO", MXDM_GETLINEINFO, sizeof(MIXERLINEW), MIXER_GETLINEINFOF_DESTINATION},
        {"MXDM_GETLINECONTROLS", MXDM_GETLINECONTROLS, sizeof(MIXERLINECONTROLSW),
         MIXER_GETLINECONTROLSF_ONEBYID},
        {"MXDM_GETCONTROLDETAILS", MXDM_GETCONTROLDETAILS, sizeof(MIXERCONTROLDETAILS),
         MIXER_GETCONTROLDETAILSF_VALUE},
        {"MXDM_SETCONTROLDETAILS", MXDM_SETCONTROLDETAILS, sizeof(MIXERCONTROLDETAILS),
         MIXER_SETCONTROLDETAILSF_VALUE},
    };
    constexpr uint8_t kSentinel = 0xA5;
    for (const ShortRecord& c : kCases) {
        for (DWORD size : {DWORD(0), DWORD(sizeof(DWORD)), c.size - 1}) {
            SCOPED_TRACE(std::string(c.name) + " with cbStruct " + std::to_string(size));
            // The caller's record, then bytes that are not the caller's to give.
            std::vector<uint8_t> memory(c.size + 64, kSentinel);
            std::memcpy(memory.data(), &size, sizeof size);
            const std::vector<uint8_t> before = memory;
            EXPECT_EQ(Mxd(c.message, 0, reinterpret_cast<DWORD_PTR>(memory.data()), c.flags),
                      R(MMSYSERR_INVALPARAM));
            EXPECT_EQ(memory, before);
        }
    }
}

TEST_F(MixerRecordSizeTest, RecordsOfTheirSizeOrLargerAreAnswered) {
    for (DWORD size : {DWORD(sizeof(MIXERLINEW)), DWORD(sizeof(MIXERLINEW) + 16)}) {
        std::vector<uint8_t> memory(size + 16, 0);
        std::memcpy(memory.data(), &size, sizeof size);
        EXPECT_EQ(Mxd(MXDM_GETLINEINFO, 0, reinterpret_cast<DWORD_PTR>(memory.data()),
                      MIXER_GETLINEINFOF_DESTINATION),
                  R(MMSYSERR_NOERROR));
    }
}

}  // namespace
}  // namespace mixertest
