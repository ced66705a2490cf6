// The service control manager: its database in the registry, handles, the lock, start
// and stop through a service's image, deletion and a simulated boot.
#include <optional>

#include <gtest/gtest.h>

#include "platform/sim/services.h"
#include "platform/sim/sim.h"

namespace {

// Drives the simulated service manager through a single service, testdrv, whose driver is a set of
// callbacks in the fixture. Calls go through the manager handle to a service handle, then to the
// registry key named here and to the image. Tests steer the image through the fixture's error
// fields and look at its running flag, at the key and at the last error. Since the registry and
// the manager are global, both are reset before and after every test.
const char16_t kKey[] = u"SYSTEM\\CurrentControlSet\\Services\\testdrv";

// Stands in for the driver and gives each test an empty registry, an open manager and a registered
// image. No service exists until the test creates one.
class ServiceManager : public ::testing::Test {
protected:
    void SetUp() override {
        sim::RegistryClear();
        sim::ResetServiceManager();
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
        sim::ServiceImage image;
        // The callbacks capture the fixture and read its fields at each call, so a test changes
        // the next outcome just by setting a field. The count rises before the error check, so
        // refused starts are counted as well. The DWORD conversion keeps both return statements of
        // one type, which the lambda's deduced return type needs.
        image.start = [this] {
            ++starts_;
            if (startError_ != ERROR_SUCCESS) return startError_;
            running_ = true;
            return DWORD(ERROR_SUCCESS);
        };
        // A refused stop leaves the running flag set, as for a driver that stays loaded.
        image.stop = [this] {
            if (stopError_ != ERROR_SUCCESS) return stopError_;
            running_ = false;
            return DWORD(ERROR_SUCCESS);
        };
        image.running = [this] { return running_; };
        sim::RegisterServiceImage(u"testdrv", image);
    }
    void TearDown() override {
        // The handle is null if SetUp failed to open the manager, and closing null is an error.
        if (manager_) CloseServiceHandle(manager_);
        sim::ResetServiceManager();
        sim::RegistryClear();
    }
    // Creates testdrv with full access and returns a handle that the caller must close. It returns
    // null when the service exists or is marked for deletion, with the reason in the last error.
    SC_HANDLE Create(DWORD start = SERVICE_DEMAND_START, DWORD type = SERVICE_KERNEL_DRIVER) {
        return CreateServiceW(manager_, u"testdrv", nullptr, SERVICE_ALL_ACCESS, type, start,
                              SERVICE_ERROR_NORMAL, u"\\SystemRoot\\System32\\drivers\\testdrv.SYS",
                              u"Base", nullptr, u"", nullptr, nullptr);
    }
    // Reads a DWORD from the service key. A missing key, a missing value and a value of another
    // type all give nullopt, so comparing with a number fails in each of these cases.
    std::optional<DWORD> Value(const char16_t* name) {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
        DWORD value = 0, size = sizeof(value), type = 0;
        LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
        return value;
    }
    bool KeyExists() {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
    SC_HANDLE manager_ = nullptr;
    bool running_ = false;
    // Counts how often the image was asked to start, which shows whether the manager refused a
    // start before reaching it.
    int starts_ = 0;
    DWORD startError_ = ERROR_SUCCESS;
    // While this is not ERROR_SUCCESS the image refuses to stop, as if one of its devices were
    // still open.
    DWORD stopError_ = ERROR_SUCCESS;
};

TEST_F(ServiceManager, CreateWritesTheServiceKey) {
    SC_HANDLE service = Create();
    ASSERT_NE(service, nullptr);
    // The numbers are the stored forms of the arguments of Create: 1 is a kernel driver, 3 a start
    // on demand and 1 normal error control.
    EXPECT_EQ(Value(u"Type"), 1u);
    EXPECT_EQ(Value(u"Start"), 3u);
    EXPECT_EQ(Value(u"ErrorControl"), 1u);
    EXPECT_EQ(Create(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    // The two handles are the manager and the first service; the failed second creation leaves
    // none behind.
    EXPECT_EQ(sim::OpenServiceHandles(), 2u);
    CloseServiceHandle(service);
    EXPECT_EQ(sim::OpenServiceHandles(), 1u);
}

// The registry is the database itself, so a key written without CreateServiceW is enough to make a
// service that can be opened. Only Type is written here, and the status reports it back.
TEST_F(ServiceManager, OpenFindsServicesWrittenStraightIntoTheRegistry) {
    EXPECT_EQ(OpenServiceW(manager_, u"testdrv", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    HKEY key;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kKey, &key), ERROR_SUCCESS);
    DWORD one = 1;
    RegSetValueExW(key, u"Type", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
    RegCloseKey(key);
    SC_HANDLE service = OpenServiceW(manager_, u"TESTDRV", SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr) << "names compare without case";
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwServiceType, 1u);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // Rights are fixed when the handle is opened. This one may only query, so the start is refused
    // although the service is stopped.
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "opened without SERVICE_START";
    CloseServiceHandle(service);
}

TEST_F(ServiceManager, StartStopAndStatusFollowTheImage) {
    SC_HANDLE service = Create();
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

    // The image's own error reaches the caller unchanged, and the service goes on running.
    // Clearing the field lets the same request succeed.
    stopError_ = ERROR_DEVICE_IN_USE;
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_IN_USE));
    EXPECT_TRUE(running_);
    stopError_ = ERROR_SUCCESS;
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    // Pausing is refused as a control this service doesn't take, and that error wins even though
    // the service is already stopped.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));

    startError_ = ERROR_GEN_FAILURE;
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    CloseServiceHandle(service);
}

// With the option on, a stop that the image refuses is accepted and left pending. The test follows
// that state until the image agrees, with a deletion requested in between.
TEST_F(ServiceManager, ADriverInUseStopsPendingWhenTheOptionIsOn) {
    SC_HANDLE service = Create();
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    stopError_ = ERROR_DEVICE_IN_USE;  // a handle to one of its devices is open
    sim::SetServiceStopPends(u"testdrv", true);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << "the stop is taken";
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(status.dwControlsAccepted, 0u);
    EXPECT_TRUE(running_) << "still loaded";
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    // The status is filled in even though the control failed, so the caller can see why.
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    // The second start was refused by the manager and never reached the image.
    EXPECT_EQ(starts_, 1);
    // This only marks the service. The key must outlast both the request and the closed handle
    // because the driver is still running.
    ASSERT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    EXPECT_TRUE(KeyExists()) << "a stopping driver keeps its key";

    stopError_ = ERROR_SUCCESS;  // the last handle is closed: the stop can finish
    // Nobody asks for the stop again. Opening and querying are enough for the manager to try the
    // pending stop once more, so the state is STOPPED by the time the query returns.
    service = OpenServiceW(manager_, u"testdrv", SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(running_);
    CloseServiceHandle(service);
    EXPECT_FALSE(KeyExists()) << "stopped, closed and marked: gone";
}

TEST_F(ServiceManager, ADriverInUseRefusesTheStopByDefault) {
    SC_HANDLE service = Create();
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    stopError_ = ERROR_DEVICE_IN_USE;
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_IN_USE));
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // Switching the option on and off again must bring back the refusal, not leave the stop
    // pending.
    sim::SetServiceStopPends(u"testdrv", true);
    sim::SetServiceStopPends(u"testdrv", false);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << "switched off again";
    CloseServiceHandle(service);
}

TEST_F(ServiceManager, StartRefusals) {
    SC_HANDLE service = Create(SERVICE_DISABLED);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DISABLED));
    // SERVICE_NO_CHANGE and null arguments keep the stored values, so only Start changes, from
    // disabled to 3.
    ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(Value(u"Start"), 3u);
    EXPECT_EQ(Value(u"Type"), 1u) << "unchanged";

    // The key is still there and the service is enabled, so the missing image is the only thing
    // left to stop the start.
    sim::UnregisterServiceImage(u"testdrv");
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << "no image behind it";
    CloseServiceHandle(service);
}

// The check can refuse a start with its own error before the image is called, which the count of 0
// proves. Passing nullptr removes it.
TEST_F(ServiceManager, AStartCheckRunsBeforeTheImage) {
    SC_HANDLE service = Create();
    sim::SetServiceStartCheck(u"testdrv", [] { return DWORD(ERROR_NOT_READY); });
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(starts_, 0);
    sim::SetServiceStartCheck(u"testdrv", nullptr);
    EXPECT_TRUE(StartServiceW(service, 0, nullptr));
    CloseServiceHandle(service);
}

// The lock blocks starting and a second lock but not creation. It can be released once, and only
// with the value that was handed out.
TEST_F(ServiceManager, TheDatabaseLock) {
    SC_LOCK lock = LockServiceDatabase(manager_);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(LockServiceDatabase(manager_), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DATABASE_LOCKED));
    SC_HANDLE service = Create();
    ASSERT_NE(service, nullptr) << "creating is not blocked";
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DATABASE_LOCKED));
    // The address of a local variable serves as a lock value that the manager never gave out.
    int bogus = 0;
    EXPECT_FALSE(UnlockServiceDatabase(&bogus));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_LOCK));
    EXPECT_TRUE(UnlockServiceDatabase(lock));
    EXPECT_FALSE(UnlockServiceDatabase(lock));
    EXPECT_TRUE(StartServiceW(service, 0, nullptr));
    CloseServiceHandle(service);

    // Locking needs a right that a plain connection lacks, so this fails on access although the
    // database is free by now.
    SC_HANDLE connectOnly = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    EXPECT_EQ(LockServiceDatabase(connectOnly), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseServiceHandle(connectOnly);
}

TEST_F(ServiceManager, AnotherProgramHoldsTheLockForAWhile) {
    // The argument is the number of lock attempts to refuse. The first two fail and the third is
    // granted without any explicit release.
    sim::HoldServiceDatabase(2);
    unsigned before = sim::ServiceDatabaseRefusals();
    EXPECT_EQ(LockServiceDatabase(manager_), nullptr);
    EXPECT_TRUE(sim::ServiceDatabaseLocked());
    EXPECT_EQ(LockServiceDatabase(manager_), nullptr);
    SC_LOCK lock = LockServiceDatabase(manager_);
    EXPECT_NE(lock, nullptr) << "granted on the third try";
    // Measured as a difference, so refusals counted before this test don't matter.
    EXPECT_EQ(sim::ServiceDatabaseRefusals() - before, 2u);
    UnlockServiceDatabase(lock);

    // Without a number the hold lasts until it is released.
    sim::HoldServiceDatabase();
    EXPECT_EQ(LockServiceDatabase(manager_), nullptr);
    sim::ReleaseServiceDatabase();
    lock = LockServiceDatabase(manager_);
    EXPECT_NE(lock, nullptr);
    UnlockServiceDatabase(lock);
}

// A deleted service goes away only when it is both stopped and without open handles. The test
// meets these conditions one at a time: first the handle is closed while the driver runs, then the
// driver stops while a new handle is open.
TEST_F(ServiceManager, DeletionWaitsForHandlesAndTheDriver) {
    SC_HANDLE service = Create();
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    ASSERT_TRUE(DeleteService(service));
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    // The mark is kept in the key itself. Until the key goes, the name can't be created again.
    EXPECT_EQ(Value(u"DeleteFlag"), 1u);
    EXPECT_EQ(Create(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    CloseServiceHandle(service);
    EXPECT_TRUE(KeyExists()) << "still running";
    // A marked service can still be opened, and that is needed here to stop it.
    service = OpenServiceW(manager_, u"testdrv", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(KeyExists()) << "a handle is still open";
    CloseServiceHandle(service);
    EXPECT_FALSE(KeyExists());
    EXPECT_FALSE(sim::ServiceMarkedForDeletion(u"testdrv"));
}

// The error set here makes new connections fail with it; ERROR_SUCCESS lifts it. It is lifted
// before the next call so that the refusal there comes from the name of another machine.
TEST_F(ServiceManager, AnUnreachableManager) {
    sim::SetServiceManagerUnreachable(ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    sim::SetServiceManagerUnreachable(ERROR_SUCCESS);
    EXPECT_EQ(OpenSCManagerW(u"\\\\OTHER", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_FALSE(CloseServiceHandle(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ServiceManager, BootStartsSystemStartServicesAndDropsMarkedOnes) {
    SC_HANDLE service = Create(SERVICE_SYSTEM_START);
    CloseServiceHandle(service);
    // The result lists the services that failed to start, so an empty list means that testdrv was
    // started.
    EXPECT_TRUE(sim::BootServices().empty());
    EXPECT_TRUE(running_);

    // Clearing the flag by hand makes the driver count as stopped without a stop request, so
    // deletion waits only for the handle.
    running_ = false;
    service = OpenServiceW(manager_, u"testdrv", SERVICE_ALL_ACCESS);
    ASSERT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    EXPECT_FALSE(KeyExists()) << "stopped and closed: gone at once";

    // The name is free again because the key went with the last handle. This time the image fails,
    // and the boot reports the service by name.
    service = Create(SERVICE_SYSTEM_START);
    CloseServiceHandle(service);
    startError_ = ERROR_GEN_FAILURE;
    EXPECT_EQ(sim::BootServices(), std::vector<std::u16string>{u"testdrv"});
}

// The registry failure a test arms is meant for the code under test: every call of the
// manager, though its database lives in the registry, leaves it for the next registry call
// the caller makes itself.
TEST_F(ServiceManager, ARegistryFailureArmedIsLeftToTheCallerSOwnRegistryCall) {
    const DWORD kError = ERROR_ACCESS_DENIED;
    sim::RegistryFailNth(1, kError);
    SERVICE_STATUS status{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_LOCK lock = LockServiceDatabase(manager);
    ASSERT_NE(lock, nullptr);
    SC_HANDLE service = CreateServiceW(manager, u"testdrv", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"\\SystemRoot\\testdrv.SYS",
                                       u"Base", nullptr, u"", nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(UnlockServiceDatabase(lock));
    EXPECT_TRUE(CloseServiceHandle(service));
    service = OpenServiceW(manager, u"testdrv", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_SYSTEM_START, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(StartServiceW(service, 0, nullptr));
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(DeleteService(service));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager));
    EXPECT_EQ(sim::BootServices(), std::vector<std::u16string>{});
    ASSERT_TRUE(sim::RegistryFailPending()) << "the manager took the failure meant for the caller";

    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_READ, &key), LSTATUS(kError));
    EXPECT_FALSE(sim::RegistryFailPending());
    EXPECT_FALSE(KeyExists()) << "deleted, stopped and closed";
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);

    // Counted in the caller's own calls only: the third of them fails, whatever the manager
    // does in between.
    sim::RegistryFailNth(3, kError);
    EXPECT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvex", &key), ERROR_SUCCESS);
    RegCloseKey(key);
    service = Create();
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvex", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvex", 0, KEY_READ, &key), LSTATUS(kError));
}

// Closing a handle may change the thread's last error on NT; here it always does, so that
// a caller reading an earlier call's error after a close is caught.
TEST_F(ServiceManager, ASuccessfulCloseClearsTheLastErrorAndAFailedOneSetsIt) {
    SC_HANDLE service = Create();
    ASSERT_NE(service, nullptr);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    for (SC_HANDLE handle : {service, manager}) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        EXPECT_TRUE(CloseServiceHandle(handle));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseServiceHandle(handle)) << "closed twice";
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
}

}  // namespace
