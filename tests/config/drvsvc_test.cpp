// The kernel driver's service: create, start, stop, delete, the configuration cycle and
// the MIDI mapper name.
#include "config/hwconfig.h"
#include "tests/support/config_fixture.h"

namespace {

using support::ConfigTest;
using support::kServiceKey;

// Reads a string value of the service key. A missing key, a missing value and a failed read all
// give "?", which lets a test check that a value is absent. The type is not checked.
std::u16string ServiceString(const char16_t* name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"?";
    // RegQueryValueExW does not add a terminator, so the zeros after the data end the string.
    WCHAR buffer[300] = {};
    DWORD size = sizeof(buffer);
    DWORD type = 0;
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::u16string(buffer) : u"?";
}

class KernelService : public ConfigTest {
protected:
    // RegAccess is global, so a connection left open by a test is closed before the base class
    // cleans up. This also runs after tests in which the connection was already dropped.
    void TearDown() override {
        DrvCloseServiceManager(&RegAccess);
        ConfigTest::TearDown();
    }
    // With `create` FALSE a missing service gives FALSE, yet the manager connection stays open for
    // further calls.
    BOOL Connect(BOOL create) { return DrvCreateServicesNode(u"corvex", 1, &RegAccess, create); }
    // The kernel driver started through its service, with a handle open to one of its
    // devices (which keeps it from stopping).
    void LoadAndOpenADevice(HANDLE* open) {
        ASSERT_TRUE(Connect(TRUE));
        ASSERT_TRUE(DrvLoadKernelDriver(&RegAccess));
        auto devices = kernel::Devices();
        ASSERT_FALSE(devices.empty());
        *open = CreateFileW((u"\\\\.\\" + devices[0]->Name()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
        ASSERT_NE(*open, INVALID_HANDLE_VALUE);
    }
};

TEST_F(KernelService, CreatesAMissingServiceAsNTKeepsIt) {
    ASSERT_TRUE(Connect(TRUE));
    EXPECT_NE(RegAccess.ServiceManager, nullptr);
    // Type 1 is a kernel driver, Start 3 is on demand and ErrorControl 1 is normal. A new service
    // is therefore not started by the system until a successful load raises its start type.
    EXPECT_EQ(ServiceValue(u"Type"), 1u);
    EXPECT_EQ(ServiceValue(u"Start"), 3u);
    EXPECT_EQ(ServiceValue(u"ErrorControl"), 1u);
    EXPECT_EQ(ServiceString(u"ImagePath"), u"\\SystemRoot\\System32\\drivers\\corvex.SYS");
    EXPECT_EQ(ServiceString(u"Group"), u"Base");
    // Parameters passed as null to CreateServiceW leave no value in the key, not an empty one.
    for (const char16_t* absent : {u"DisplayName", u"DependOnService", u"ObjectName", u"Tag"}) {
        EXPECT_EQ(ServiceString(absent), u"?") << sim::Utf8(absent);
    }
    EXPECT_FALSE(DrvIsDriverLoaded(&RegAccess));
    EXPECT_EQ(sim::OpenServiceHandles(), 1u) << "only the manager connection stays open";
}

TEST_F(KernelService, AnExistingKernelDriverIsUsedAsItIs) {
    std::string error;
    ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
    ASSERT_TRUE(Connect(TRUE));
    // A service made by Connect would have Start 3, so the 1 shows that the installed entry was
    // kept.
    EXPECT_EQ(ServiceValue(u"Start"), 1u) << "nothing was created over it";
}

TEST_F(KernelService, AMissingServiceWithoutCreateLeavesTheConnectionOpen) {
    // A failed result does not mean there is no connection. Deleting or unloading a missing
    // service relies on this state.
    EXPECT_FALSE(Connect(FALSE));
    EXPECT_NE(RegAccess.ServiceManager, nullptr);
    EXPECT_FALSE(ServiceValue(u"Type"));
}

TEST_F(KernelService, AServiceOfAnotherKindIsNeverUsed) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // Registers the same name as an ordinary Win32 process, so the name matches and the type does
    // not.
    SC_HANDLE other = CreateServiceW(manager, u"corvex", nullptr, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, u"corvex.exe", nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    // Both handles are closed first, so that the count of 0 at the end measures only what Connect
    // left behind.
    CloseServiceHandle(other);
    CloseServiceHandle(manager);
    EXPECT_FALSE(Connect(TRUE));
    EXPECT_EQ(RegAccess.ServiceManager, nullptr) << "the connection is dropped";
    EXPECT_EQ(sim::OpenServiceHandles(), 0u);
}

TEST_F(KernelService, AnUnreachableManagerGivesNothing) {
    sim::SetServiceManagerUnreachable(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Connect(TRUE));
    EXPECT_EQ(RegAccess.ServiceManager, nullptr);
    EXPECT_FALSE(ServiceValue(u"Type"));
    sim::SetServiceManagerUnreachable(ERROR_SUCCESS);
}

TEST_F(KernelService, CreationWaitsForTheDatabaseLock) {
    // The counter keeps running across calls, so only the difference is meaningful.
    unsigned before = sim::ServiceDatabaseRefusals();
    // Three tries are refused and the fourth gets the lock. Connect has to repeat the attempt
    // instead of failing on the first refusal.
    sim::HoldServiceDatabase(3);  // another installer holds it for three more tries
    ASSERT_TRUE(Connect(TRUE));
    EXPECT_EQ(sim::ServiceDatabaseRefusals() - before, 3u);
    EXPECT_FALSE(sim::ServiceDatabaseLocked()) << "the lock was given back after creating";
    EXPECT_EQ(ServiceValue(u"Type"), 1u);
}

TEST_F(KernelService, DeletionWaitsForTheDatabaseLock) {
    ASSERT_TRUE(Connect(TRUE));
    unsigned before = sim::ServiceDatabaseRefusals();
    sim::HoldServiceDatabase(2);
    EXPECT_TRUE(DrvDeleteServicesNode(&RegAccess));
    EXPECT_EQ(sim::ServiceDatabaseRefusals() - before, 2u);
    EXPECT_FALSE(sim::ServiceDatabaseLocked()) << "the lock was given back after deleting";
    // The key disappears at once only if no handle to the service is left open, so this also
    // checks that the delete closed its own.
    EXPECT_FALSE(KeyExists(kServiceKey));
}

TEST_F(KernelService, StopAndDeleteOfAMissingServiceSucceed) {
    // Gives an open manager without a service. Stopping and deleting then count as done, so a
    // cleanup can be repeated without an error.
    ASSERT_FALSE(Connect(FALSE));
    EXPECT_TRUE(DrvUnloadKernelDriver(&RegAccess));
    EXPECT_TRUE(DrvDeleteServicesNode(&RegAccess));
    EXPECT_FALSE(DrvIsDriverLoaded(&RegAccess));
}

// The start type follows the driver: 3 when created, 1 after a successful start and 3 again after
// the stop.
TEST_F(KernelService, LoadStartsWithSystemStartUnloadStopsWithDemandStart) {
    ASSERT_TRUE(Connect(TRUE));
    ASSERT_TRUE(DrvLoadKernelDriver(&RegAccess));
    EXPECT_TRUE(kernel::DriverRunning());
    EXPECT_TRUE(DrvIsDriverLoaded(&RegAccess));
    EXPECT_EQ(ServiceValue(u"Start"), 1u);
    // FALSE does not imply that the driver is stopped. A caller who needs the state must ask
    // DrvIsDriverLoaded.
    EXPECT_FALSE(DrvLoadKernelDriver(&RegAccess)) << "already running";
    ASSERT_TRUE(DrvUnloadKernelDriver(&RegAccess));
    EXPECT_FALSE(kernel::DriverRunning());
    EXPECT_EQ(ServiceValue(u"Start"), 3u);
}

TEST_F(KernelService, AFailingStartLeavesTheStartType) {
    // Without a chip the driver's start fails, so the raise from 3 to 1, which follows a
    // successful start, never happens.
    ASSERT_TRUE(kernel::Card().Parse("chip.present = no\n", nullptr));
    ASSERT_TRUE(Connect(TRUE));
    EXPECT_FALSE(DrvLoadKernelDriver(&RegAccess));
    EXPECT_EQ(ServiceValue(u"Start"), 3u);
    EXPECT_FALSE(DrvIsDriverLoaded(&RegAccess));
}

BOOL SaveFails(DWORD_PTR) { return FALSE; }
// The save callback is a plain function pointer and cannot capture, so its effect is collected in
// a global that each test resets.
int gSaved;
// Adds its argument instead of counting calls: one call with 5 gives 5, and a second would give
// 10.
BOOL SaveCounts(DWORD_PTR argument) {
    gSaved += static_cast<int>(argument);
    return TRUE;
}

TEST_F(KernelService, ConfigurationCycleStopsAtAFailingSave) {
    std::string error;
    ASSERT_TRUE(kernel::InstallDefaultService(&error)) << error;
    ASSERT_TRUE(kernel::StartDriver(&error)) << error;
    // The cycle stops the driver, saves and starts it again. A failed save ends it in the middle,
    // so the driver that was running stays stopped and on demand start.
    EXPECT_FALSE(DrvConfigureDriver(&RegAccess, u"corvex", 1, SaveFails, 0));
    EXPECT_FALSE(kernel::DriverRunning());
    EXPECT_EQ(ServiceValue(u"Start"), 3u);
}

TEST_F(KernelService, ConfigurationCycleSavesAndStartsWithSystemStart) {
    gSaved = 0;
    // No service exists yet, so the cycle also has to create it before it can save and start.
    EXPECT_TRUE(DrvConfigureDriver(&RegAccess, u"corvex", 1, SaveCounts, 5));
    EXPECT_EQ(gSaved, 5);
    EXPECT_TRUE(kernel::DriverRunning());
    EXPECT_EQ(ServiceValue(u"Start"), 1u);
    // The driver is running now, so this pass includes a stop. A null callback skips the saving
    // and still restarts the driver.
    EXPECT_TRUE(DrvConfigureDriver(&RegAccess, u"corvex", 1, nullptr, 0)) << "no save function";
}

TEST_F(KernelService, RemoveAnswersByWhetherTheDriverRan) {
    struct Case {
        const char* name;
        bool running;
        LRESULT expected;
    } cases[] = {{"running", true, DRVCNF_RESTART}, {"stopped", false, DRVCNF_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round deleted the service, so each round creates a new one.
        ASSERT_TRUE(Connect(TRUE));
        if (c.running) {
            ASSERT_TRUE(DrvLoadKernelDriver(&RegAccess));
        }
        EXPECT_EQ(DrvRemoveDriver(&RegAccess), c.expected);
        EXPECT_FALSE(kernel::DriverRunning());
        EXPECT_FALSE(KeyExists(kServiceKey)) << "deleted once stopped and no handle is open";
    }
}

TEST_F(KernelService, RemoveOfADriverInUseMarksItForDeletion) {
    HANDLE open = INVALID_HANDLE_VALUE;
    ASSERT_NO_FATAL_FAILURE(LoadAndOpenADevice(&open));
    gSaved = 0;
    // The open handle makes the stop fail, and the cycle ends there, before the save callback is
    // called.
    EXPECT_FALSE(DrvConfigureDriver(&RegAccess, u"corvex", 1, SaveCounts, 5));
    EXPECT_EQ(gSaved, 0) << "no settings are stored while the old driver still runs";
    EXPECT_EQ(ServiceValue(u"Start"), 3u) << "the stop failed after the start type was set";
    EXPECT_FALSE(DrvUnloadKernelDriver(&RegAccess));
    // Removal goes on after a failed stop. The delete is accepted, but the service is only marked
    // while the driver runs, so the user is asked to restart.
    EXPECT_EQ(DrvRemoveDriver(&RegAccess), DRVCNF_RESTART);
    EXPECT_TRUE(kernel::DriverRunning()) << "a driver in use cannot stop";
    EXPECT_TRUE(sim::ServiceMarkedForDeletion(u"corvex"));
    EXPECT_TRUE(KeyExists(kServiceKey));
    CloseHandle(open);
}

// A removal that could not stop the driver leaves its service marked and asks for a
// restart. Until then the service takes no change: a second removal, once nothing holds
// the driver, fails and stops nothing, and a configuration stores nothing and starts
// nothing. The restart deletes the service, and the driver is gone for good.
TEST_F(KernelService, AfterARemovalThatCouldNotStopTheDriverOnlyARestartFinishesIt) {
    HANDLE open = INVALID_HANDLE_VALUE;
    ASSERT_NO_FATAL_FAILURE(LoadAndOpenADevice(&open));
    EXPECT_EQ(DrvRemoveDriver(&RegAccess), DRVCNF_RESTART);
    ASSERT_TRUE(sim::ServiceMarkedForDeletion(u"corvex"));
    CloseHandle(open);

    EXPECT_FALSE(DrvUnloadKernelDriver(&RegAccess));
    EXPECT_TRUE(kernel::DriverRunning()) << "a service that takes no change is not stopped";
    EXPECT_EQ(DrvRemoveDriver(&RegAccess), DRVCNF_CANCEL);
    EXPECT_TRUE(kernel::DriverRunning());
    gSaved = 0;
    EXPECT_FALSE(DrvConfigureDriver(&RegAccess, u"corvex", 1, SaveCounts, 5));
    EXPECT_EQ(gSaved, 0);
    EXPECT_TRUE(kernel::DriverRunning());
    EXPECT_TRUE(KeyExists(kServiceKey));

    std::string error;
    ASSERT_TRUE(kernel::StopDriver(&error)) << error;  // the machine goes down
    EXPECT_TRUE(sim::BootServices().empty());
    EXPECT_FALSE(KeyExists(kServiceKey));
    EXPECT_FALSE(kernel::DriverRunning());
    EXPECT_EQ(DrvRemoveDriver(&RegAccess), DRVCNF_OK);
}

// A service that another program marked for deletion and holds open stays stopped: the
// configuration cycle fails at its stop, before it stores the settings.
TEST_F(KernelService, AConfigurationOfAServiceMarkedForDeletionStoresNothingAndStartsNothing) {
    ASSERT_TRUE(Connect(TRUE));
    SC_HANDLE held = OpenServiceW(RegAccess.ServiceManager, u"corvex", SERVICE_ALL_ACCESS);
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(DeleteService(held));
    gSaved = 0;
    EXPECT_FALSE(DrvUnloadKernelDriver(&RegAccess));
    EXPECT_FALSE(DrvConfigureDriver(&RegAccess, u"corvex", 1, SaveCounts, 5));
    EXPECT_EQ(gSaved, 0) << "the settings were stored for a start that cannot come";
    EXPECT_FALSE(kernel::DriverRunning());
    CloseServiceHandle(held);
    EXPECT_FALSE(KeyExists(kServiceKey));
}

// When the driver's state cannot be read the removal does not stop it; the service then
// stays until a restart, and the answer says so.
TEST_F(KernelService, RemoveOfADriverWhoseStateCannotBeReadAsksForARestart) {
    ASSERT_TRUE(Connect(TRUE));
    ASSERT_TRUE(DrvLoadKernelDriver(&RegAccess));
    // Must stay directly before the removal, because the next service call uses the failure up.
    // ServiceFailPending then proves that it was used.
    sim::ServiceFailNth(1, ERROR_ACCESS_DENIED);  // the removal's first look at the service
    EXPECT_EQ(DrvRemoveDriver(&RegAccess), DRVCNF_RESTART);
    EXPECT_FALSE(sim::ServiceFailPending());
    EXPECT_TRUE(kernel::DriverRunning());
    EXPECT_TRUE(sim::ServiceMarkedForDeletion(u"corvex"));
}

TEST_F(KernelService, RemoveFailsWhenTheServiceCannotBeDeleted) {
    ASSERT_TRUE(Connect(TRUE));
    SC_HANDLE held = OpenServiceW(RegAccess.ServiceManager, u"corvex", SERVICE_ALL_ACCESS);
    ASSERT_NE(held, nullptr);
    // The driver is not running, so no stop can release the service. The removal's own delete is
    // refused because of the mark, and the answer is DRVCNF_CANCEL.
    ASSERT_TRUE(DeleteService(held));  // somebody else marked it and keeps it open
    EXPECT_EQ(DrvRemoveDriver(&RegAccess), DRVCNF_CANCEL);
    // Closing the last handle completes the earlier delete, which is why the key is gone although
    // the removal failed.
    CloseServiceHandle(held);
    EXPECT_FALSE(KeyExists(kServiceKey));
}

// Goes through three states of the key: missing, read-only and writable. The function reports
// nothing, so the registry is the only evidence.
TEST_F(KernelService, MapperNameIsStoredOnlyWhereItMayBe) {
    const char16_t kMidimap[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Midimap";
    DrvSetMapperName(u"CORVEX-FM");
    EXPECT_FALSE(KeyExists(kMidimap)) << "the key is opened, never made";

    HKEY key;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kMidimap, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    sim::RegistrySetReadOnly(kMidimap, true);
    DrvSetMapperName(u"CORVEX-FM");
    sim::RegistrySetReadOnly(kMidimap, false);

    auto read = [&]() {
        HKEY k;
        RegOpenKeyW(HKEY_LOCAL_MACHINE, kMidimap, &k);
        WCHAR name[64] = {};
        DWORD size = sizeof(name);
        DWORD type = 0;
        LSTATUS status = RegQueryValueExW(k, u"Mapping Name", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
        RegCloseKey(k);
        // Accepts the value only as a REG_SZ of exactly 20 bytes: nine characters and the
        // terminator, two bytes each. A write that forgot the terminator would give 18 and read as
        // "-".
        return status == ERROR_SUCCESS && type == REG_SZ && size == 20 ? std::u16string(name) : std::u16string(u"-");
    };
    EXPECT_EQ(read(), u"-") << "a read-only key changes nothing";
    DrvSetMapperName(u"CORVEX-FM");
    EXPECT_EQ(read(), u"CORVEX-FM");
}

}  // namespace
