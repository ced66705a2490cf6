// The installable-driver entry point: loading, the messages that do nothing, the family
// tag and what goes on to the driver manager.

#include <dlfcn.h>

#include <cstdlib>
#include <optional>

#include "tests/support/machine.h"

namespace {

// These tests send messages to the driver's entry point and check the answer, the global state and
// whether the message goes on. A DefDriverProc defined in this executable takes the place of the
// platform's: it stores the call in lastDefaultCall, then returns defaultReply if a test has set
// one, or else calls the real function. Both variables outlive a single test, so tests reset
// lastDefaultCall before sending and clear defaultReply when done. The fixtures differ in how much
// of the machine is set up before the library loads.
struct DefaultCall {
    DWORD_PTR driverId;
    HDRVR driver;
    UINT message;
    LPARAM lParam1;
    LPARAM lParam2;
};
// Empty means that nothing has reached the driver manager since the last reset.
std::optional<DefaultCall> lastDefaultCall;
std::optional<LRESULT> defaultReply;  // what the driver manager answers, when a test says

}  // namespace

// Stands in front of the driver manager's DefDriverProc in this executable, to see what
// reaches it; it answers as the real one unless a test gives the answer.
LRESULT WINAPI DefDriverProc(DWORD_PTR driverId, HDRVR driver, UINT message, LPARAM lParam1,
                             LPARAM lParam2) {
    // Recorded before a reply is chosen, so the call is seen whether the answer is canned or real.
    lastDefaultCall = DefaultCall{driverId, driver, message, lParam1, lParam2};
    if (defaultReply) return *defaultReply;
    using Proc = LRESULT(WINAPI*)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);
    // The platform library's own, by its linker name.
    static const Proc real =
        reinterpret_cast<Proc>(dlsym(RTLD_NEXT, "_Z13DefDriverProcmP7HDRVR__jll"));
    // Stops at once when the symbol is not found, since the call below would otherwise go through
    // a null pointer.
    if (real == nullptr) std::abort();
    return real(driverId, driver, message, lParam1, lParam2);
}

namespace {

using support::MachineTest;

const DWORD kDeviceKinds[] = {WAVE_IN, WAVE_OUT, AUX_DEVICE, MIXER_DEVICE, SYNTH_DEVICE};

// Leaves LoadLibraryAtSetUp alone, so the library is already loaded when the test body starts, on
// a machine with no service and no kernel driver.
class BareMachineTest : public MachineTest {
protected:
    bool InstallService() const override { return false; }
    bool StartKernelDriver() const override { return false; }
};

TEST_F(BareMachineTest, LoadsWithoutParametersAndOffersNoDevices) {
    EXPECT_EQ(driver()->LoadResult(), 1);
    for (DWORD kind : kDeviceKinds) {
        EXPECT_EQ(sndGetNumDevs(kind), 0u) << "kind " << kind;
    }
    // Each family's own entry point is asked as well, since the count has to be right there and
    // not just in sndGetNumDevs.
    EXPECT_EQ(auxMessage(0, AUXDM_GETNUMDEVS, 0, 0, 0), 0u);
    EXPECT_EQ(wodMessage(0, WODM_GETNUMDEVS, 0, 0, 0), 0u);
    EXPECT_EQ(widMessage(0, WIDM_GETNUMDEVS, 0, 0, 0), 0u);
    EXPECT_EQ(modMessage(0, MODM_GETNUMDEVS, 0, 0, 0), 0u);
    EXPECT_EQ(mxdMessage(0, MXDM_GETNUMDEVS, 0, 0, 0), 0u);
}

TEST_F(MachineTest, MessagesWithoutWorkAnswerOneAndChangeNothing) {
    const DeviceEntry* before = DeviceList;
    for (UINT message : {DRV_ENABLE, DRV_OPEN, DRV_CLOSE, DRV_DISABLE}) {
        // The two parameters are arbitrary and not valid pointers, so the driver must not follow
        // them for these messages.
        EXPECT_EQ(driver()->Send(message, 0x1234, 0x5678), 1) << "message " << message;
    }
    EXPECT_EQ(DeviceList, before);
    EXPECT_EQ(sndGetNumDevs(AUX_DEVICE), 2u);
}

TEST_F(MachineTest, QueryTagAnswersTheFamilyTagOnlyForAnEightByteRecord) {
    const UINT kQueryTag = 0x4878;
    // The first DWORD is the record's size in bytes and the second receives the tag; two DWORDs
    // make the 8.
    DWORD record[2] = {8, 0};
    ASSERT_EQ(driver()->Send(kQueryTag, reinterpret_cast<LPARAM>(record)), 1);
    // The length is given because the four tag characters have no terminator after them.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record[1]), 4), "COVX");

    // A wrong size must be refused before anything is written, and the marker in the second DWORD
    // shows that.
    DWORD shortRecord[2] = {4, 0xDEADBEEF};
    EXPECT_EQ(driver()->Send(kQueryTag, reinterpret_cast<LPARAM>(shortRecord)), 0);
    EXPECT_EQ(shortRecord[1], 0xDEADBEEFu);
    EXPECT_EQ(driver()->Send(kQueryTag, 0), 0);
}

TEST_F(MachineTest, OtherMessagesGoToTheDriverManagerUnchanged) {
    for (UINT message : {0x0Fu, static_cast<UINT>(DRV_EXITSESSION), 0x7FFFu}) {
        lastDefaultCall.reset();
        // The reply differs for each message, 0x5EED000F for 0x0F, so the comparison shows that
        // the driver manager's answer comes back unchanged.
        defaultReply = 0x5EED0000 + message;
        const DWORD_PTR id = 0xD1D0;
        // The negative value would come out different if it passed through an unsigned 32-bit type
        // on the way.
        const LPARAM lParam1 = 0x11112222, lParam2 = -3;
        // Called directly rather than through Send, so that the test picks the driver id it looks
        // for afterwards.
        EXPECT_EQ(DriverProc(id, driver()->Handle(), message, lParam1, lParam2),
                  0x5EED0000 + static_cast<LRESULT>(message));
        ASSERT_TRUE(lastDefaultCall) << "message " << message;
        EXPECT_EQ(lastDefaultCall->driverId, id);
        EXPECT_EQ(lastDefaultCall->driver, driver()->Handle());
        EXPECT_EQ(lastDefaultCall->message, message);
        EXPECT_EQ(lastDefaultCall->lParam1, lParam1);
        EXPECT_EQ(lastDefaultCall->lParam2, lParam2);
    }
    // The variable is global, and a reply left in it would answer for the driver manager in later
    // tests.
    defaultReply.reset();
}

TEST_F(MachineTest, MessagesOfItsOwnDoNotReachTheDriverManager) {
    DWORD record[2] = {8, 0};
    // Forgets whatever SetUp may have sent on, so the final check covers just the messages below.
    lastDefaultCall.reset();
    for (UINT message : {DRV_ENABLE, DRV_OPEN, DRV_CLOSE, DRV_DISABLE}) {
        driver()->Send(message);
    }
    driver()->Send(0x4878, reinterpret_cast<LPARAM>(record));
    EXPECT_FALSE(lastDefaultCall);
}

// Discovery fails on this machine: its one card has no "Devices" key.
class BrokenRegistryTest : public MachineTest {
protected:
    bool InstallService() const override { return false; }
    bool StartKernelDriver() const override { return false; }
    // The load has to wait until the test has written the faulty card.
    bool LoadLibraryAtSetUp() const override { return false; }
};

TEST_F(BrokenRegistryTest, FailedDiscoveryStillLoadsWithNoDevicesAndWithoutTheLock) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE,
                            u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters\\Device0",
                            &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The load reports success in spite of the failed discovery; the failure shows as an empty
    // list and zero counts.
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(DeviceList, nullptr);
    EXPECT_EQ(mmDrvCritSec.LockObject, nullptr);  // deleted again
    EXPECT_EQ(auxMessage(0, AUXDM_GETNUMDEVS, 0, 0, 0), 0u);
    EXPECT_EQ(wodMessage(0, WODM_GETNUMDEVS, 0, 0, 0), 0u);
    EXPECT_EQ(widMessage(0, WIDM_GETNUMDEVS, 0, 0, 0), 0u);
    EXPECT_EQ(modMessage(0, MODM_GETNUMDEVS, 0, 0, 0), 0u);
    EXPECT_EQ(mxdMessage(0, MXDM_GETNUMDEVS, 0, 0, 0), 0u);
    // DRV_FREE must cope with a lock that the failed discovery has already deleted.
    EXPECT_EQ(driver()->Send(DRV_FREE), 1);
}

TEST_F(MachineTest, LoadCreatesTheLockAndFreeDeletesIt) {
    EXPECT_NE(mmDrvCritSec.LockObject, nullptr);
    EXPECT_EQ(ghModule, driver()->Module());
    EXPECT_EQ(hInstance, ghModule);
    EXPECT_EQ(hHeap, GetProcessHeap());
    // Remembered so that the check after DRV_FREE can show the same list is still in place, not
    // freed or rebuilt.
    const DeviceEntry* list = DeviceList;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(driver()->Send(DRV_FREE), 1);
    EXPECT_EQ(mmDrvCritSec.LockObject, nullptr);
    EXPECT_EQ(DeviceList, list);  // the list lives as long as the process
    EXPECT_EQ(DrvLibInit(ghModule, 2, 0), 1u);  // an unknown reason does nothing
}

}  // namespace
