// The auxiliary devices through auxMessage, against the kernel's CD and line devices.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/io.h"
#include "tests/support/machine.h"

namespace {

using support::MachineTest;

// Fixes the third argument at 0. p1 carries a pointer for the queries and the packed volume itself
// for AUXDM_SETVOLUME, while p2 is the byte size that AUXDM_GETDEVCAPS may fill.
DWORD Aux(UINT id, UINT message, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0) {
    return auxMessage(id, message, 0, p1, p2);
}

// Reads up to the first zero character without a bound, so szPname must hold a terminated name.
std::u16string NameOf(const AUXCAPSW& caps) {
    return std::u16string(caps.szPname, std::char_traits<char16_t>::length(caps.szPname));
}

// The reference is to one static string that the next call overwrites, so a caller that needs the
// name for longer copies it. The lookup result is dereferenced unchecked, so id must be in the
// device list.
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
    // Sorting keeps the test independent of which device got id 0; the A of Aux sorts before the C
    // of CD.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Corvex Aux In", u"Corvex CD-Audio"}));
}

TEST_F(MachineTest, CapsAreCutToTheCallersSize) {
    // The bytes behind caps catch a copy that runs past the end of the structure.
    struct {
        AUXCAPSW caps;
        BYTE beyond[8];
    } record;
    std::memset(&record, 0xCC, sizeof(record));
    // Four bytes cover just wMid and wPid, two bytes each. From offset 4 on, the 0xCC fill must
    // survive.
    ASSERT_EQ(Aux(0, AUXDM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&record), 4),
              MMSYSERR_NOERROR);
    BYTE untouched[sizeof(record) - 4];
    std::memset(untouched, 0xCC, sizeof(untouched));
    EXPECT_EQ(std::memcmp(reinterpret_cast<BYTE*>(&record) + 4, untouched, sizeof(untouched)), 0);
    EXPECT_NE(record.caps.wMid, 0xCCCC);

    // Here the stated size is larger than AUXCAPSW (88 bytes against 80), so the copy has to stop
    // at the structure's own end and leave beyond at 0xCC.
    ASSERT_EQ(Aux(0, AUXDM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&record), sizeof(record)),
              MMSYSERR_NOERROR);
    EXPECT_EQ(std::memcmp(record.beyond, untouched, sizeof(record.beyond)), 0);
    EXPECT_FALSE(NameOf(record.caps).empty());
}

TEST_F(MachineTest, SetThenGetVolumeRoundTripsThroughTheKernel) {
    // The unequal halves would show a swap of left and right, and 0 shows that silence is stored
    // like other values.
    for (DWORD volume : {0xFFFF0000u, 0x0000FFFFu, 0x12345678u, 0u}) {
        ASSERT_EQ(Aux(1, AUXDM_SETVOLUME, volume), MMSYSERR_NOERROR);
        // Preset to a value outside the tested set, so a get that reports success without writing
        // fails the comparison.
        DWORD read = 0xDEADBEEF;
        ASSERT_EQ(Aux(1, AUXDM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&read)), MMSYSERR_NOERROR);
        EXPECT_EQ(read, volume);
    }
}

// The packed volume has left in the low word and right in the high word. For 0xFFFF0000 left is 0
// and right is 0xFFFF, which becomes 0xFFFF0000 once moved to the upper half of its own DWORD.
TEST_F(MachineTest, SetVolumeSendsEachSideInTheUpperHalf) {
    ASSERT_EQ(Aux(0, AUXDM_SETVOLUME, 0xFFFF0000u), MMSYSERR_NOERROR);
    auto log = kernel::RequestLog();
    // Searching from the end finds the latest store, whatever requests were logged before it.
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
    // Left 0x1111ABCD gives 0x1111 in the low word and right 0x2222EF01 gives 0x2222 in the high
    // word; ABCD and EF01 are lost.
    EXPECT_EQ(read, 0x22221111u);
}

TEST_F(MachineTest, DeviceNotInTheListIsABadDeviceId) {
    DWORD read = 0xDEADBEEF;
    // With two devices the valid ids are 0 and 1, so 2 is the first one past the end. The preset
    // value shows that the failed call wrote nothing.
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
        // The same record is injected three times with just the control code changed, so both
        // queries and the store meet ERROR_BUSY.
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
        // Device 0 exists, so the refusal has to come from the message number and not from the id.
        EXPECT_EQ(Aux(0, message), MMSYSERR_NOTSUPPORTED) << "message " << message;
    }
}

// A stand-in for the kernel's aux device 0: answers the capabilities the test gives and a
// full volume, and records what reaches it.
class StandInAuxDevice : public sim::Device {
public:
    // Keeps its own copy of the capabilities, so the caller's structure may change or go away
    // afterwards.
    explicit StandInAuxDevice(const AUXCAPSW& caps) : caps_(caps) {}
    // What one request looked like on arrival. The defaulted comparison lets a test check a whole
    // sequence at once.
    struct Seen {
        sim::IrpKind kind;
        DWORD code;
        size_t inputSize;
        DWORD outputLength;
        DWORD access;
        bool operator==(const Seen&) const = default;
    };
    // Records the request before answering it, then completes it exactly once on whichever path it
    // takes.
    void Dispatch(const sim::IrpPtr& irp) override {
        {
            // The lock covers just the recording, so the mutex is not held while the request is
            // completed.
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({irp->kind, irp->ioControlCode, irp->input.size(), irp->outputLength,
                            irp->desiredAccess});
        }
        if (irp->kind == sim::IrpKind::DeviceControl && irp->ioControlCode == IOCTL_AUX_QUERY_CAPS) {
            const BYTE* bytes = reinterpret_cast<const BYTE*>(&caps_);
            irp->output.assign(bytes, bytes + sizeof(caps_));
            irp->Complete(ERROR_SUCCESS, sizeof(caps_));
            return;
        }
        if (irp->kind == sim::IrpKind::DeviceControl &&
            irp->ioControlCode == IOCTL_AUX_QUERY_VOLUME) {
            // Both sides become 0xFFFFFFFF, whose upper halves pack into the caller's 0xFFFFFFFF.
            irp->output.assign(sizeof(KernelVolume), 0xFF);
            irp->Complete(ERROR_SUCCESS, sizeof(KernelVolume));
            return;
        }
        // Create, close and the volume store end here: success with no bytes returned.
        irp->Complete(ERROR_SUCCESS, 0);
    }
    std::mutex mutex;
    std::vector<Seen> seen;

private:
    AUXCAPSW caps_;
};

TEST_F(MachineTest, EachMessageIsOneRequestOnAReadHandleOfItsOwn) {
    const std::u16string name = KernelName(0);
    std::shared_ptr<sim::Device> kernelDevice = sim::IoFindDevice(name);
    AUXCAPSW kernelCaps = {};
    auto device = std::make_shared<StandInAuxDevice>(kernelCaps);
    sim::IoCreateSymbolicLink(name, device);
    AUXCAPSW caps;
    DWORD volume = 0;
    EXPECT_EQ(Aux(0, AUXDM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              MMSYSERR_NOERROR);
    EXPECT_EQ(Aux(0, AUXDM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&volume)), MMSYSERR_NOERROR);
    EXPECT_EQ(volume, 0xFFFFFFFFu);
    EXPECT_EQ(Aux(0, AUXDM_SETVOLUME, 0x80004000), MMSYSERR_NOERROR);
    sim::IoCreateSymbolicLink(name, kernelDevice);

    using K = sim::IrpKind;
    const DWORD read = GENERIC_READ;
    // Three messages give three runs of create, one control request and close. Even the volume
    // store opens with read access alone. The sizes are 80 bytes for AUXCAPSW and 8 for the two
    // DWORDs of KernelVolume.
    const std::vector<StandInAuxDevice::Seen> expected = {
        {K::Create, 0, 0, 0, read},  {K::DeviceControl, IOCTL_AUX_QUERY_CAPS, 0, 80, 0},
        {K::Close, 0, 0, 0, 0},      {K::Create, 0, 0, 0, read},
        {K::DeviceControl, IOCTL_AUX_QUERY_VOLUME, 0, 8, 0},
        {K::Close, 0, 0, 0, 0},      {K::Create, 0, 0, 0, read},
        {K::DeviceControl, IOCTL_AUX_STORE_VOLUME, 8, 0, 0},
        {K::Close, 0, 0, 0, 0},
    };
    EXPECT_TRUE(device->seen == expected);
}

TEST_F(MachineTest, TheWholeNameFieldIsReplacedByTheStringItNumbers) {
    const std::u16string name = KernelName(0);
    std::shared_ptr<sim::Device> kernelDevice = sim::IoFindDevice(name);
    ASSERT_NE(kernelDevice, nullptr);
    // The kernel puts a string number in the first four bytes of szPname, and the caller gets the
    // text for it. Number 0 gives an empty name.
    const struct {
        DWORD stringId;
        std::u16string expected;
    } kCases[] = {{105, u"Corvex CD-Audio"}, {0, u""}};
    for (const auto& c : kCases) {
        AUXCAPSW kernelCaps;
        // The X fill makes leftovers visible: name characters behind the number must not reach the
        // caller, while the fields outside the name must arrive unchanged.
        std::memset(&kernelCaps, 'X', sizeof(kernelCaps));
        std::memcpy(kernelCaps.szPname, &c.stringId, sizeof(c.stringId));
        sim::IoCreateSymbolicLink(name, std::make_shared<StandInAuxDevice>(kernelCaps));
        AUXCAPSW caps;
        std::memset(&caps, 0xCC, sizeof(caps));
        EXPECT_EQ(Aux(0, AUXDM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
                  MMSYSERR_NOERROR);
        EXPECT_EQ(NameOf(caps), c.expected) << c.stringId;
        // Starts at the terminator, so for the 15-character CD name characters 15 to the end of
        // the field must be zero, and for the empty name the whole field.
        for (size_t i = c.expected.size(); i < MAXPNAMELEN; ++i) {
            EXPECT_EQ(caps.szPname[i], 0) << c.stringId << ", character " << i;
        }
        EXPECT_EQ(caps.wMid, kernelCaps.wMid);
        EXPECT_EQ(caps.dwSupport, kernelCaps.dwSupport);
    }
    sim::IoCreateSymbolicLink(name, kernelDevice);
}

// Leaves a recognisable pattern in the stack below the caller, where the next call's
// locals will be.
__attribute__((noinline)) void DirtyTheStack() {
    // volatile keeps the compiler from dropping writes to an array that nothing reads.
    volatile BYTE junk[4096];
    for (size_t i = 0; i < sizeof(junk); ++i) junk[i] = 0xA5;
}

TEST_F(MachineTest, ShortKernelAnswersLeaveTheRestZero) {
    kernel::Fault fault;
    fault.device = KernelName(0);
    fault.action = kernel::Fault::Action::Short;
    // Four bytes are wMid and wPid of the capabilities, but just the left side of a volume.
    fault.shortLength = 4;
    fault.ioControlCode = IOCTL_AUX_QUERY_CAPS;
    kernel::InjectFault(fault);
    fault.ioControlCode = IOCTL_AUX_QUERY_VOLUME;
    kernel::InjectFault(fault);
    for (auto slot : {kernel::VolumeSlot::AuxCd, kernel::VolumeSlot::AuxLine}) {
        kernel::SharedHardware().SetVolume(slot, KernelVolume{0x12340000, 0x56780000});
    }

    AUXCAPSW caps;
    std::memset(&caps, 0xCC, sizeof(caps));
    DirtyTheStack();
    ASSERT_EQ(Aux(0, AUXDM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&caps), sizeof(caps)),
              MMSYSERR_NOERROR);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&caps);
    // A 0xCC here would mean the caller's bytes were left alone, and a 0xA5 that uninitialised
    // stack was copied out.
    for (size_t i = 4; i < sizeof(caps); ++i) {
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }

    DWORD read = 0;
    DirtyTheStack();
    ASSERT_EQ(Aux(0, AUXDM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&read)), MMSYSERR_NOERROR);
    EXPECT_EQ(read, 0x00001234u);  // the right side never came
}

// The kernel driver runs, but the card has no CD or line input: other devices only.
class NoAuxMachineTest : public MachineTest {
protected:
    // Turns both inputs off in the default card text. Each line must occur there exactly as
    // spelled, because the result of find goes straight into replace, which throws when the text
    // is absent.
    std::string CardText() const override {
        std::string text = kernel::DefaultCardText();
        for (std::string key : {"aux.cd", "aux.line"}) {
            std::string line = key + " = yes";
            text.replace(text.find(line), line.size(), key + " = no");
        }
        return text;
    }
};

TEST_F(NoAuxMachineTest, NoAuxiliaryDeviceInTheRegistryCountsZero) {
    // An existing list shows that the count of zero comes from a list without auxiliary entries,
    // not from a missing list.
    ASSERT_NE(DeviceList, nullptr);
    EXPECT_EQ(Aux(0, AUXDM_GETNUMDEVS), 0u);
    DWORD read = 0;
    EXPECT_EQ(Aux(0, AUXDM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&read)), MMSYSERR_BADDEVICEID);
}

}  // namespace
