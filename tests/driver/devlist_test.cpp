// Kernel device discovery from the registry the kernel driver fills.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/io.h"

#include "tests/support/machine.h"

namespace {

// The tests lay out card keys by hand under this path, load the driver, and compare the device
// list it builds with what was written. AddCard has to come before LoadDriver, because loading
// already runs discovery; several tests then call sndFindDevices again to see its result code,
// which a load does not show, as it answers 1 even when discovery fails. The driver's global
// DeviceList is the shared state: a failed discovery must leave it null, and sndFreeDeviceList
// empties it between rounds. RegistryOpenKeys serves as the leak check, so the tests close their
// own keys before asking for it.
const char16_t kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters";

struct Value {
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};

// Stores the kind in little-endian order, as REG_DWORD data lies in memory: kind 6 becomes the
// bytes 6, 0, 0, 0.
Value Dword(const std::u16string& name, DWORD kind) {
    return {name, REG_DWORD,
            {BYTE(kind), BYTE(kind >> 8), BYTE(kind >> 16), BYTE(kind >> 24)}};
}

// A machine whose registry the test writes by hand; no kernel driver runs, so devices
// are found but cannot be opened.
class DiscoveryTest : public support::MachineTest {
protected:
    bool InstallService() const override { return false; }
    bool StartKernelDriver() const override { return false; }
    bool LoadLibraryAtSetUp() const override { return false; }

    // Writes one card with its values under "Devices", or directly on the card key when
    // withDevicesKey is false, which is how tests make a card that discovery rejects. An empty
    // card name with no "Devices" key creates just the Parameters key. It returns void because the
    // ASSERT macros need that.
    void AddCard(const std::u16string& card, const std::vector<Value>& values,
                 bool withDevicesKey = true) {
        std::u16string path = std::u16string(kParameters) + u"\\" + card;
        if (withDevicesKey) {
            path += u"\\Devices";
        }
        HKEY key;
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, path.c_str(), &key), ERROR_SUCCESS);
        for (const Value& value : values) {
            ASSERT_EQ(RegSetValueExW(key, value.name.c_str(), 0, value.type, value.data.data(),
                                     static_cast<DWORD>(value.data.size())),
                      ERROR_SUCCESS);
        }
        // A key left open here would be counted by RegistryOpenKeys and look like a leak in the
        // driver.
        RegCloseKey(key);
    }

    // The placeholder turns a missing entry into a readable mismatch instead of a null
    // dereference.
    std::u16string NameOf(DWORD kind, DWORD index) {
        const DeviceEntry* entry = sndFindDevice(kind, index);
        return entry ? std::u16string(entry->Name) : u"(none)";
    }
};

const DWORD kDeviceKinds[] = {WAVE_IN, WAVE_OUT, AUX_DEVICE, MIXER_DEVICE, SYNTH_DEVICE};

TEST_F(DiscoveryTest, EmptyParametersKeyGivesAnEmptyList) {
    AddCard(u"", {}, false);
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(DeviceList, nullptr);
    // Finding no cards is a success with an empty list, unlike the failures further down, which
    // also leave the list null but report an error.
    EXPECT_EQ(sndFindDevices(), MMSYSERR_NOERROR);
    EXPECT_EQ(DeviceList, nullptr);
    for (DWORD kind : kDeviceKinds) {
        EXPECT_EQ(sndGetNumDevs(kind), 0u) << "kind " << kind;
    }
    EXPECT_EQ(sim::RegistryOpenKeys(), 0u);
}

TEST_F(DiscoveryTest, MissingParametersKeyIsCreated) {
    // No AddCard comes first, so the key opened below must have been created by the load.
    ASSERT_EQ(LoadDriver(), 1);
    HKEY key;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, kParameters, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(DiscoveryTest, EachValueIsOneDeviceOfItsKind) {
    AddCard(u"Device0", {Dword(u"W", WAVE_OUT), Dword(u"R", WAVE_IN), Dword(u"M", MIXER_DEVICE)});
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(sndGetNumDevs(WAVE_OUT), 1u);
    EXPECT_EQ(sndGetNumDevs(WAVE_IN), 1u);
    EXPECT_EQ(sndGetNumDevs(MIXER_DEVICE), 1u);
    EXPECT_EQ(sndGetNumDevs(AUX_DEVICE), 0u);
    EXPECT_EQ(NameOf(WAVE_OUT, 0), u"W");
    // With one wave output the valid index is 0, so index 1 is the first that must give null.
    EXPECT_EQ(sndFindDevice(WAVE_OUT, 1), nullptr);
}

// A device of the test's own under a registry name, to see how the library opens it.
class OpenRecorder : public sim::Device {
public:
    // Completes each request with success, not just creates, so that opening and closing a handle
    // on this device both go through.
    void Dispatch(const sim::IrpPtr& irp) override {
        if (irp->kind == sim::IrpKind::Create) {
            std::lock_guard<std::mutex> lock(mutex);
            creates.push_back({irp->desiredAccess, irp->shareMode});
        }
        irp->Complete(ERROR_SUCCESS, 0);
    }
    std::mutex mutex;
    std::vector<std::pair<DWORD, DWORD>> creates;  // access, share mode
};

// Only an overlapped handle takes ReadFileEx; a synchronous one refuses it as a bad
// parameter before anything else is looked at.
bool IsOverlapped(HANDLE handle) {
    BYTE byte;
    OVERLAPPED overlapped = {};
    if (ReadFileEx(handle, &byte, 0, &overlapped, [](DWORD, DWORD, LPOVERLAPPED) {})) {
        // The alertable sleep lets the queued completion routine run while byte and overlapped are
        // still on this stack frame. Without it the routine would stay queued and run in some
        // later alertable wait, after the frame is gone.
        SleepEx(0, TRUE);
        return true;
    }
    // Any other error means the call got past the check of the handle type, so the handle still
    // counts as overlapped.
    return GetLastError() != ERROR_INVALID_PARAMETER;
}

TEST_F(DiscoveryTest, DeviceIsOpenedByItsValueNameSynchronouslyOnlyForReading) {
    AddCard(u"Device0", {Dword(u"W", WAVE_OUT), Dword(u"R", WAVE_IN), Dword(u"M", MIXER_DEVICE)});
    ASSERT_EQ(LoadDriver(), 1);
    auto device = std::make_shared<OpenRecorder>();
    // Linking after the load is enough, since discovery just lists names from the registry and the
    // name is resolved when the device is opened.
    sim::IoCreateSymbolicLink(u"W", device);
    const struct {
        DWORD access;
        bool overlapped;
    } kCases[] = {
        {GENERIC_READ, false},
        {GENERIC_WRITE, true},
        {GENERIC_READ | GENERIC_WRITE, true},
    };
    for (const auto& c : kCases) {
        HANDLE handle = INVALID_HANDLE_VALUE;
        ASSERT_EQ(sndOpenDev(WAVE_OUT, 0, &handle, c.access), MMSYSERR_NOERROR);
        EXPECT_EQ(IsOverlapped(handle), c.overlapped) << "access " << std::hex << c.access;
        CloseHandle(handle);
    }
    sim::IoDeleteSymbolicLink(u"W");
    // One create for each case shows that sndOpenDev opens the device once and does not retry with
    // other rights.
    ASSERT_EQ(device->creates.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(device->creates[i].first, kCases[i].access);
        EXPECT_EQ(device->creates[i].second, static_cast<DWORD>(FILE_SHARE_WRITE));
    }
}

TEST_F(DiscoveryTest, EntriesAreZeroFilledBeyondTheirName) {
    AddCard(u"Device0", {Dword(u"W", WAVE_OUT)});
    ASSERT_EQ(LoadDriver(), 1);
    const BYTE* block = reinterpret_cast<const BYTE*>(sndFindDevice(WAVE_OUT, 0));
    ASSERT_NE(block, nullptr);
    // Starts after "W" and its terminator, two WCHARs into Name, and ends one WCHAR past the
    // struct. The entry for a one-character name must therefore have at least that much room
    // behind it, and all of it must be zero.
    for (size_t i = offsetof(DeviceEntry, Name) + 2 * sizeof(WCHAR);
         i < sizeof(DeviceEntry) + sizeof(WCHAR); ++i) {
        EXPECT_EQ(block[i], 0) << "byte " << i;
    }
}

// Cards and values are met in the order A, B, C, and the list comes out reversed, as when each new
// entry goes to the front. Index 0 is therefore C on card 1, index 1 is B, and index 2 is A on
// card 0.
TEST_F(DiscoveryTest, TheValueFoundLastIsIndexZeroAndLaterCardsComeFirst) {
    AddCard(u"Device0", {Dword(u"A", WAVE_OUT), Dword(u"B", WAVE_OUT)});
    AddCard(u"Device1", {Dword(u"C", WAVE_OUT)});
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(NameOf(WAVE_OUT, 0), u"C");
    EXPECT_EQ(NameOf(WAVE_OUT, 1), u"B");
    EXPECT_EQ(NameOf(WAVE_OUT, 2), u"A");
    EXPECT_EQ(sndFindDevice(WAVE_OUT, 0)->Card, 1u);
    EXPECT_EQ(sndFindDevice(WAVE_OUT, 2)->Card, 0u);
}

TEST_F(DiscoveryTest, BinaryValueOfEightBytesGivesItsFirstFourAsTheKind) {
    // The first four bytes read as a little-endian 6, which is MIXER_DEVICE; the 0xAA to 0xDD
    // bytes must not influence the kind.
    AddCard(u"Device0", {{u"Bin", REG_BINARY, {6, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}}});
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(sndGetNumDevs(MIXER_DEVICE), 1u);
}

// One registry value that discovery must reject, with the two ways the failure shows: the result
// of sndFindDevices, and the last error after a direct sndProcessDevices call.
struct BadCard {
    const char* what;
    std::vector<Value> values;
    MMRESULT result;
    DWORD lastError;  // what sndProcessDevices leaves; kUntouched for a registry failure
};

// A marker set just before the call, so that an error code left alone can be told from one the
// driver set.
const DWORD kUntouched = 0xE0E0E0E0;

// GoogleTest finds this by argument-dependent lookup and prints the description instead of the raw
// bytes of the struct.
void PrintTo(const BadCard& card, std::ostream* os) { *os << card.what; }

class BadValueTest : public DiscoveryTest, public ::testing::WithParamInterface<BadCard> {};

TEST_P(BadValueTest, OneBadValueEmptiesTheWholeList) {
    // The good value goes in ahead of the bad one, so the driver has something valid that it must
    // throw away again.
    std::vector<Value> values = {Dword(u"Good", WAVE_OUT)};
    values.insert(values.end(), GetParam().values.begin(), GetParam().values.end());
    AddCard(u"Device0", values);
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(DeviceList, nullptr);
    EXPECT_EQ(sndFindDevices(), GetParam().result);
    EXPECT_EQ(DeviceList, nullptr);
    EXPECT_EQ(sim::RegistryOpenKeys(), 0u);

    HKEY devices;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE,
                          (std::u16string(kParameters) + u"\\Device0\\Devices").c_str(), &devices),
              ERROR_SUCCESS);
    SetLastError(kUntouched);
    // Called directly because sndFindDevices reports only a multimedia result, which does not tell
    // invalid data from a registry failure.
    EXPECT_FALSE(sndProcessDevices(devices, &DeviceList, 0));
    EXPECT_EQ(GetLastError(), GetParam().lastError);
    RegCloseKey(devices);
    // The direct call went round sndFindDevices, so the test empties the list itself.
    sndFreeDeviceList();
}

// The longest value name discovery accepts. With one more character, as in the last bad card
// below, the whole discovery fails.
const std::u16string kLongestName(79, u'n');

INSTANTIATE_TEST_SUITE_P(
    Values, BadValueTest,
    ::testing::Values(
        BadCard{"binary of two bytes", {{u"Short", REG_BINARY, {2, 0}}}, MMSYSERR_ERROR,
                ERROR_INVALID_DATA},
        BadCard{"string", {{u"Text", REG_SZ, {'2', 0, 0, 0}}}, MMSYSERR_ERROR,
                ERROR_INVALID_DATA},
        BadCard{"name of 80 characters", {Dword(kLongestName + u"x", WAVE_OUT)},
                MMSYSERR_ERROR, kUntouched}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "binary of two
        // bytes" becomes "binary_of_two_bytes". The results must also differ from one another.
        std::string name = info.param.what;
        for (char& c : name) {
            // The cast matters because isalnum is undefined for negative char values.
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST_F(DiscoveryTest, NameOfSeventyNineCharactersIsTaken) {
    AddCard(u"Device0", {Dword(kLongestName, AUX_DEVICE)});
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(NameOf(AUX_DEVICE, 0), kLongestName);
}

// A card without "Devices" is not skipped: it fails discovery as a whole, and the valid device of
// the first card is lost with it.
TEST_F(DiscoveryTest, SecondCardWithoutDevicesKeyFailsDiscovery) {
    AddCard(u"Device0", {Dword(u"W", WAVE_OUT)});
    AddCard(u"Device1", {}, false);
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(DeviceList, nullptr);
    EXPECT_EQ(sndFindDevices(), MMSYSERR_ERROR);
    EXPECT_EQ(sim::RegistryOpenKeys(), 0u);
}

TEST_F(DiscoveryTest, CardKeyNamesUpToFortyOneCharactersServe) {
    // The 41 characters, the 8 of "\Devices" and a terminator make 50.
    AddCard(std::u16string(41, u'k'), {Dword(u"W", WAVE_OUT)});
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(sndGetNumDevs(WAVE_OUT), 1u);
}

TEST_F(DiscoveryTest, CardKeyNameOfFortyTwoCharactersFailsDiscovery) {
    // One character more makes 51 with suffix and terminator, and discovery fails although the
    // card itself is well formed.
    AddCard(std::u16string(42, u'k'), {Dword(u"W", WAVE_OUT)});
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(DeviceList, nullptr);
}

TEST_F(DiscoveryTest, NoMemoryEmptiesTheListAndReportsIt) {
    AddCard(u"Device0", {Dword(u"A", WAVE_OUT), Dword(u"B", WAVE_OUT)});
    ASSERT_EQ(LoadDriver(), 1);
    // Each value takes a data buffer, then its entry: fail the second value's buffer, then
    // its entry.
    for (unsigned failing : {3u, 4u}) {
        // The list from the load, or from the round before, is freed before the counter is armed.
        // Allocations 1 and 2 then belong to the first value and 3 and 4 to the second, so in both
        // rounds a finished entry must be released.
        sndFreeDeviceList();
        sim::HeapFailNth(failing);
        EXPECT_EQ(sndFindDevices(), MMSYSERR_NOMEM) << "allocation " << failing;
        sim::HeapFailNth(0);
        EXPECT_EQ(DeviceList, nullptr);
    }
    EXPECT_EQ(sim::RegistryOpenKeys(), 0u);
}

TEST_F(DiscoveryTest, ParametersKeyThatCannotBeCreatedFailsDiscovery) {
    // The value sits on the card key itself, not under "Devices", so the load finds no device and
    // the test can take the keys away again.
    AddCard(u"Device0", {Dword(u"W", WAVE_OUT)}, false);
    ASSERT_EQ(LoadDriver(), 1);
    ASSERT_EQ(sndGetNumDevs(WAVE_OUT), 0u);
    HKEY key;
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, kParameters, &key), ERROR_SUCCESS);
    // RegDeleteKeyW refuses a key that still has subkeys, so the card goes before Parameters.
    ASSERT_EQ(RegDeleteKeyW(key, u"Device0"), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\corvex",
                          &key), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(key, u"Parameters"), ERROR_SUCCESS);
    RegCloseKey(key);
    // Set after the deletions, which need write access. Without it the driver would simply create
    // Parameters again and report success with an empty list.
    sim::RegistrySetReadOnly(u"SYSTEM\\CurrentControlSet\\Services\\corvex", true);
    EXPECT_EQ(sndFindDevices(), MMSYSERR_ERROR);
    EXPECT_EQ(DeviceList, nullptr);
}

// The three cases are the card key itself for an empty suffix, its "Devices" key for that suffix,
// and an index past the last card. The last still returns TRUE, and a null key marks the end of
// the enumeration.
TEST_F(DiscoveryTest, EnumKeyOpensTheNumberedSubkeyWithItsSuffix) {
    AddCard(u"Device0", {Dword(u"W", WAVE_OUT)});
    ASSERT_EQ(LoadDriver(), 1);
    HKEY parameters = sndOpenParametersKey();
    ASSERT_NE(parameters, nullptr);
    const struct {
        DWORD index;
        const WCHAR* suffix;
        const WCHAR* expectedSubkey;  // a subkey the opened key must have; null: no key
    } kCases[] = {{0, u"", u"Devices"}, {0, u"Devices", nullptr}, {1, u"Devices", nullptr}};
    for (const auto& c : kCases) {
        // A non-null start value proves that the null for index 1 was written by the call.
        HKEY key = reinterpret_cast<HKEY>(0x1);
        ASSERT_TRUE(sndEnumKey(parameters, c.index, c.suffix, &key));
        if (c.index == 1) {
            EXPECT_EQ(key, nullptr);
            continue;
        }
        ASSERT_NE(key, nullptr);
        if (c.expectedSubkey != nullptr) {
            HKEY subkey;
            EXPECT_EQ(RegOpenKeyW(key, c.expectedSubkey, &subkey), ERROR_SUCCESS);
            RegCloseKey(subkey);
        } else {
            DWORD values = 0;
            EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       &values, nullptr, nullptr, nullptr, nullptr),
                      ERROR_SUCCESS);
            EXPECT_EQ(values, 1u);  // the "Devices" key itself
        }
        RegCloseKey(key);
    }
    RegCloseKey(parameters);
    EXPECT_EQ(sim::RegistryOpenKeys(), 0u);
}

TEST_F(DiscoveryTest, InstanceDataIsFoundOnlyForExistingEntries) {
    AddCard(u"Device0", {Dword(u"M", MIXER_DEVICE)});
    ASSERT_EQ(LoadDriver(), 1);
    // A marker that shows whether a failed lookup leaves the caller's pointer alone.
    PVOID data = reinterpret_cast<PVOID>(0x1);
    EXPECT_FALSE(sndFindDeviceInstanceData(WAVE_OUT, 0, &data));
    EXPECT_EQ(data, reinterpret_cast<PVOID>(0x1));
    ASSERT_TRUE(sndFindDeviceInstanceData(MIXER_DEVICE, 0, &data));
    // A fresh entry has null instance data, so TRUE says that the entry exists, not that data has
    // been set.
    EXPECT_EQ(data, nullptr);
    // Taken from the driver's own heap because the list takes the block over and frees it there;
    // the test must not free it as well.
    PVOID block = HeapAlloc(hHeap, 0, 16);
    EXPECT_TRUE(sndSetDeviceInstanceData(MIXER_DEVICE, 0, block));
    // The return value is TRUE here too, so it does not tell a caller whether an entry took the
    // block.
    EXPECT_TRUE(sndSetDeviceInstanceData(WAVE_OUT, 3, block));  // no entry: nothing written
    ASSERT_TRUE(sndFindDeviceInstanceData(MIXER_DEVICE, 0, &data));
    EXPECT_EQ(data, block);
    sndFreeDeviceList();  // frees the instance data with its entry
    EXPECT_EQ(DeviceList, nullptr);
}

}  // namespace
