// The auxiliary devices through auxMessage, against the kernel's CD and line devices.

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/support/machine.h"

namespace {

using support::MachineTest;

DWORD Aux(UINT id, UINT message, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0) {
    return auxMessage(id, message, 0, p1, p2);
}

std::u16string NameOf(const AUXCAPSW& caps) {
    return std::u16string(caps.szPname, std::char_traits<char16_t>::length(caps.szPname));
}

const std::u16string& KernelName(UINT id) {
    static std::u16string name;
    name = sndFindDevice(AUX_DEVICE, id)->Name;
    return name;
}

TEST_F(MachineTest, ListsTheCdAndLineDevicesWithNamesFromTheStringTable) {
    ASSERT_EQ(Aux(0, AUXDM_GETNUMDEVS), 2u);
    std::vector<std::u16string> names;
    for (UINT id = 0; id < 2; ++id) {
        AUXCAPSW caps = {};
        ASSERT_EQ(Aux(id, AUXDM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
                  MMSYSERR_NOERROR);
        names.push_back(NameOf(caps));
        EXPECT_NE(caps.dwSupport & AUXCAPS_VOLUME, 0u);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Corvex Aux In", u"Corvex CD-Audio"}));
}

TEST_F(MachineTest, CapsAreCutToTheCallersSize) {
    struct {
        AUXCAPSW caps;
        BYTE beyond[8];
    } record;
    std::memset(&record, 0xCC, sizeof(record));
    ASSERT_EQ(Aux(0, AUXDM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&record), 4),
              MMSYSERR_NOERROR);
    BYTE untouched[sizeof(record) - 4];
    std::memset(untouched, 0xCC, sizeof(untouched));
    EXPECT_EQ(std::memcmp(reinterpret_cast<BYTE*>(&record) + 4, untouched, sizeof(untouched)), 0);
    EXPECT_NE(record.caps.wMid, 0xCCCC);

    ASSERT_EQ(Aux(0, AUXDM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&record), sizeof(record)),
              MMSYSERR_NOERROR);
    EXPECT_EQ(std::memcmp(record.beyond, untouched, sizeof(record.beyond)), 0);
    EXPECT_FALSE(NameOf(record.caps).empty());
}

TEST_F(MachineTest, SetThenGetVolumeRoundTripsThroughTheKernel) {
    for (DWORD volume : {0xFFFF0000u, 0x0000FFFFu, 0x12345678u, 0u}) {
        ASSERT_EQ(Aux(1, AUXDM_SETVOLUME, volume), MMSYSERR_NOERROR);
        DWORD read = 0xDEADBEEF;
        ASSERT_EQ(Aux(1, AUXDM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&read)), MMSYSERR_NOERROR);
        EXPECT_EQ(read, volume);
    }
}

TEST_F(MachineTest, SetVolumeSendsEachSideInTheUpperHalf) {
    ASSERT_EQ(Aux(0, AUXDM_SETVOLUME, 0xFFFF0000u), MMSYSERR_NOERROR);
    auto log = kernel::RequestLog();
    auto store = std::find_if(log.rbegin(), log.rend(), [](const kernel::LoggedRequest& r) {
        return r.ioControlCode == IOCTL_AUX_STORE_VOLUME;
    });
    ASSERT_NE(store, log.rend());
    ASSERT_EQ(store->input.size(), sizeof(KernelVolume));
    KernelVolume sent;
    std::memcpy(&sent, store->input.data(), sizeof(sent));
    EXPECT_EQ(sent.Left, 0u);
    EXPECT_EQ(sent.Right, 0xFFFF0000u);
}

TEST_F(MachineTest, GetVolumeDropsTheKernelsLowerHalves) {
    // Whichever slot device 0 is, set both so that the test does not depend on the order.
    for (auto slot : {kernel::VolumeSlot::AuxCd, kernel::VolumeSlot::AuxLine}) {
        kernel::SharedHardware().SetVolume(slot, KernelVolume{0x1111ABCD, 0x2222EF01});
    }
    DWORD read = 0;
    ASSERT_EQ(Aux(0, AUXDM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&read)), MMSYSERR_NOERROR);
    EXPECT_EQ(read, 0x22221111u);
}

TEST_F(MachineTest, DeviceNotInTheListIsABadDeviceId) {
    DWORD read = 0xDEADBEEF;
    EXPECT_EQ(Aux(2, AUXDM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&read)), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(read, 0xDEADBEEFu);
    EXPECT_EQ(Aux(2, AUXDM_SETVOLUME, 0), MMSYSERR_BADDEVICEID);
    AUXCAPSW caps;
    EXPECT_EQ(Aux(7, AUXDM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              MMSYSERR_BADDEVICEID);
}

TEST_F(MachineTest, KernelBusyBecomesAllocatedAndLeavesTheCallerAlone) {
    kernel::Fault fault;
    fault.device = KernelName(0);
    fault.error = ERROR_BUSY;
    for (DWORD code : {static_cast<DWORD>(IOCTL_AUX_QUERY_VOLUME),
                       static_cast<DWORD>(IOCTL_AUX_QUERY_CAPS),
                       static_cast<DWORD>(IOCTL_AUX_STORE_VOLUME)}) {
        fault.ioControlCode = code;
        kernel::InjectFault(fault);
    }
    DWORD read = 0xDEADBEEF;
    EXPECT_EQ(Aux(0, AUXDM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&read)), MMSYSERR_ALLOCATED);
    EXPECT_EQ(read, 0xDEADBEEFu);
    AUXCAPSW caps;
    std::memset(&caps, 0xCC, sizeof(caps));
    EXPECT_EQ(Aux(0, AUXDM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              MMSYSERR_ALLOCATED);
    EXPECT_EQ(caps.wMid, 0xCCCC);
    EXPECT_EQ(Aux(0, AUXDM_SETVOLUME, 0x1234), MMSYSERR_ALLOCATED);
}

TEST_F(MachineTest, OtherMessagesAreNotSupported) {
    for (UINT message : {0u, 1u, 2u, 7u, 100u}) {
        EXPECT_EQ(Aux(0, message), MMSYSERR_NOTSUPPORTED) << "message " << message;
    }
}

class NoAuxMachineTest : public MachineTest {
protected:
    bool StartKernelDriver() const override { return false; }
};

TEST_F(NoAuxMachineTest, NoAuxiliaryDeviceInTheRegistryCountsZero) {
    EXPECT_EQ(Aux(0, AUXDM_GETNUMDEVS), 0u);
}

}  // namespace
