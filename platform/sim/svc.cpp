// The service control manager, keeping its database in the registry as NT does: one key
// per service under SYSTEM\CurrentControlSet\Services with Type, Start, ErrorControl,
// ImagePath and Group. The registry is read on every call, so a service that an installer
// wrote straight into the registry is as real as one made with CreateServiceW.
//
// What only the manager knows lives here: open handles, the database lock, services marked
// for deletion, and the images that stand behind services (platform/sim/services.h).

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/call_failure.h"
#include "platform/sim/services.h"
#include "platform/sim/sim.h"
#include "platform/win32.h"

namespace {

constexpr uint32_t kManagerMagic = 0x4D435343;  // "CSCM"
constexpr uint32_t kServiceMagic = 0x56524553;  // "SERV"
constexpr uint32_t kLockMagic = 0x4B434F4C;     // "LOCK"
constexpr DWORD kErrorDatabaseDoesNotExist = 1065;
constexpr DWORD kStopWaitHint = 1000;  // ms a stopping driver asks its watchers to wait

const char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

// What an SC_HANDLE points to. NewHandle makes it, the Manager's handles set holds it and
// CloseServiceHandle frees it. access is the mask the caller asked for; later calls test the bits
// they need against it.
struct ScObject {
    uint32_t magic;
    DWORD access;
    std::u16string name;  // the service's name as stored (services only)
};

struct LockToken {
    uint32_t magic;
};

// Upper-cases ASCII letters and nothing else. The result keys the maps and sets in Manager, so
// lookups there must go through it: "MyDrv" and "MYDRV" meet in one entry.
std::u16string Fold(const std::u16string& name) {
    std::u16string folded = name;
    for (auto& c : folded) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return folded;
}

// The manager's state besides the registry. The exported functions lock mutex before they touch
// it, and the helpers in this namespace expect it held. It is recursive, so an image callback or
// start check, which runs under the lock, can call back in from the same thread.
struct Manager {
    std::recursive_mutex mutex;
    // Open manager and service handles alike; a pointer outside this set is refused before it is
    // read.
    std::set<ScObject*> handles;
    std::map<std::u16string, sim::ServiceImage> images;  // by folded name
    // By folded name; a result other than ERROR_SUCCESS stops the start before the image is asked.
    std::map<std::u16string, std::function<DWORD()>> startChecks;
    std::map<std::u16string, bool> ownRunning;           // services without `running`
    std::set<std::u16string> marked;                     // folded names
    std::set<std::u16string> stopsPend;                  // folded names (SetServiceStopPends)
    std::set<std::u16string> stopPending;                // folded names, in SERVICE_STOP_PENDING
    DWORD unreachable = ERROR_SUCCESS;
    bool outsideHolder = false;
    unsigned outsideRefusals = 0;  // 0 = until released
    unsigned refusals = 0;
    LockToken* lock = nullptr;
};

Manager& M() {
    static Manager manager;
    return manager;
}

std::u16string ServiceKeyPath(const std::u16string& name) {
    return std::u16string(kServicesKey) + u"\\" + name;
}

// Succeeds for a REG_DWORD of exactly four bytes; otherwise out keeps its value, so a caller can
// put a default there first, as ReadService does for Start.
bool ReadDword(HKEY key, const char16_t* value, DWORD* out) {
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof(data);
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(data)) {
        return false;
    }
    *out = data;
    return true;
}

// The service's entry: it exists when its key holds a service type.
bool ReadService(const std::u16string& name, DWORD* type, DWORD* start) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    DWORD t = 0;
    // A service without a readable Start value counts as demand-start, which BootServices skips.
    DWORD s = SERVICE_DEMAND_START;
    bool exists = ReadDword(key, u"Type", &t);
    ReadDword(key, u"Start", &s);
    RegCloseKey(key);
    if (exists) {
        if (type) *type = t;
        if (start) *start = s;
    }
    return exists;
}

bool WriteDword(HKEY key, const char16_t* value, DWORD data) {
    return RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                          sizeof(data)) == ERROR_SUCCESS;
}

// Writes text with its terminators counted in bytes: "abc" as REG_SZ is 4 characters, 8 bytes.
// text must not be null.
bool WriteString(HKEY key, const char16_t* value, DWORD type, const WCHAR* text) {
    DWORD bytes = static_cast<DWORD>((lstrlenW(text) + 1) * sizeof(WCHAR));
    if (type == REG_MULTI_SZ) {
        // A multi-string ends with an empty string.
        const WCHAR* p = text;
        while (*p) p += lstrlenW(p) + 1;
        // For "A", "BC" and the closing empty string p stops 5 characters in; one more for the
        // last terminator makes 6, so 12 bytes.
        bytes = static_cast<DWORD>((p - text + 1) * sizeof(WCHAR));
    }
    return RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(text), bytes) ==
           ERROR_SUCCESS;
}

// Deletes depth first, because RegDeleteKeyW does not delete a key that has subkeys. The first
// error stops the work and is returned, and what was deleted by then stays deleted.
LSTATUS DeleteTree(HKEY parent, const std::u16string& sub) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(parent, sub.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return status;
    WCHAR child[256];
    // Index 0 is right each time, as deleting that child moves the next one up; a rising index
    // would skip children.
    while ((status = RegEnumKeyW(key, 0, child, 256)) == ERROR_SUCCESS) {
        status = DeleteTree(key, child);
        if (status != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    // Running out of children is the normal end of the loop; another status, from the listing or
    // from a child, keeps this key.
    if (status != ERROR_NO_MORE_ITEMS) return status;
    return RegDeleteKeyW(parent, sub.c_str());
}

// An image that can report its own state is believed; otherwise the manager's own record counts,
// and a service with no record is stopped.
bool IsRunning(const std::u16string& name) {
    Manager& m = M();
    auto image = m.images.find(Fold(name));
    if (image != m.images.end() && image->second.running) return image->second.running();
    auto own = m.ownRunning.find(Fold(name));
    return own != m.ownRunning.end() && own->second;
}

bool HandleOpenFor(const std::u16string& folded) {
    for (ScObject* object : M().handles) {
        if (object->magic == kServiceMagic && Fold(object->name) == folded) return true;
    }
    return false;
}

// A service marked for deletion goes once nobody holds a handle to it and it is stopped.
void CollectDeleted(const std::u16string& name) {
    Manager& m = M();
    std::u16string folded = Fold(name);
    // The handle a call came in on counts as open too, so a service deleted and stopped through
    // one handle keeps its key until CloseServiceHandle takes that handle out of the set and calls
    // here.
    if (!m.marked.count(folded) || HandleOpenFor(folded) || IsRunning(name)) return;
    HKEY services = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &services) ==
        ERROR_SUCCESS) {
        DeleteTree(services, name);
        RegCloseKey(services);
    }
    // Image and start check stay, so a service created again under this name finds them.
    m.marked.erase(folded);
    m.ownRunning.erase(folded);
}

// A stop that waited for the driver's last handle finishes once its image lets go; the
// manager looks again whenever it is asked about the service.
void SettleStop(const std::u16string& name) {
    Manager& m = M();
    std::u16string folded = Fold(name);
    if (!m.stopPending.count(folded)) return;
    auto image = m.images.find(folded);
    if (image == m.images.end() || !image->second.stop) return;
    if (image->second.running && !image->second.running()) {
        m.stopPending.erase(folded);  // unloaded behind the manager's back
    } else if (image->second.stop() == ERROR_SUCCESS) {
        m.stopPending.erase(folded);
        // An image that does not report its state relies on this record; without the change
        // IsRunning would go on answering true.
        if (!image->second.running) m.ownRunning[folded] = false;
    } else {
        return;
    }
    CollectDeleted(name);
}

bool StopPending(const std::u16string& name) { return M().stopPending.count(Fold(name)) != 0; }

ScObject* AsManager(SC_HANDLE handle) {
    auto* object = reinterpret_cast<ScObject*>(handle);
    // The set is searched before magic is read, so a closed or made-up handle is not dereferenced;
    // magic then tells a manager handle from a service handle.
    if (!object || !M().handles.count(object) || object->magic != kManagerMagic) return nullptr;
    return object;
}

ScObject* AsService(SC_HANDLE handle) {
    auto* object = reinterpret_cast<ScObject*>(handle);
    if (!object || !M().handles.count(object) || object->magic != kServiceMagic) return nullptr;
    return object;
}

// access is stored as asked, without being weighed against any rights. The object lives until
// CloseServiceHandle or ResetServiceManager.
SC_HANDLE NewHandle(uint32_t magic, DWORD access, std::u16string name) {
    auto* object = new ScObject{magic, access, std::move(name)};
    M().handles.insert(object);
    return reinterpret_cast<SC_HANDLE>(object);
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

void FillStatus(const std::u16string& name, DWORD type, LPSERVICE_STATUS status) {
    if (!status) return;
    bool running = IsRunning(name);
    // A pending mark counts while the driver still runs; once it has stopped, the state is
    // SERVICE_STOPPED whatever the mark says.
    bool stopping = running && StopPending(name);
    status->dwServiceType = type;
    status->dwCurrentState = stopping  ? SERVICE_STOP_PENDING
                             : running ? SERVICE_RUNNING
                                       : SERVICE_STOPPED;
    // A service on its way down takes no more controls.
    status->dwControlsAccepted = running && !stopping ? SERVICE_ACCEPT_STOP : 0;
    status->dwWin32ExitCode = NO_ERROR;
    status->dwServiceSpecificExitCode = 0;
    status->dwCheckPoint = stopping ? 1 : 0;
    status->dwWaitHint = stopping ? kStopWaitHint : 0;
}

// An outside holder and a lock from LockServiceDatabase shut out StartServiceW alike. BootServices
// does not ask, as it calls StartByName directly.
bool Locked() {
    return M().outsideHolder || M().lock != nullptr;
}

// Starts a service by name; the manager's mutex is held.
DWORD StartByName(const std::u16string& name) {
    Manager& m = M();
    std::u16string folded = Fold(name);
    DWORD start = 0;
    // A stop that can now finish must be settled first, or IsRunning below would still see the old
    // run and the start fail with ERROR_SERVICE_ALREADY_RUNNING.
    SettleStop(name);
    if (!ReadService(name, nullptr, &start)) return ERROR_SERVICE_DOES_NOT_EXIST;
    // The order of the tests decides which error wins: a service both marked and disabled reports
    // the mark.
    if (m.marked.count(folded)) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    if (IsRunning(name)) return ERROR_SERVICE_ALREADY_RUNNING;
    auto image = m.images.find(folded);
    if (image == m.images.end() || !image->second.start) return ERROR_PATH_NOT_FOUND;
    auto check = m.startChecks.find(folded);
    if (check != m.startChecks.end()) {
        DWORD error = check->second();
        if (error != ERROR_SUCCESS) return error;
    }
    DWORD error = image->second.start();
    // Images with `running` report for themselves; the others depend on this record. The entry is
    // read after start() returns, so it must remain registered during the call.
    if (error == ERROR_SUCCESS && !image->second.running) m.ownRunning[folded] = true;
    return error;
}


// The n-th service-manager call from now fails with a chosen error before it looks at
// anything (closing a handle and releasing the lock are not counted).
sim::CallFailure<DWORD>& InjectedFailure() {
    static auto* failure = new sim::CallFailure<DWORD>;
    return *failure;
}

// Zero means that the call may go on; anything else is the error to report. The functions ask
// before they take the mutex or check arguments, so an injected failure comes first whatever they
// were given.
DWORD TakeInjectedFailure() { return InjectedFailure().Take(); }

}  // namespace

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName,
                                DWORD dwDesiredAccess) {
    sim::RegistryOwnCalls own;  // the database lives in the registry
    if (DWORD failed = TakeInjectedFailure()) {
        SetLastError(failed);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    if (M().unreachable != ERROR_SUCCESS) {
        SetLastError(M().unreachable);
        return nullptr;
    }
    if (lpMachineName && lpMachineName[0]) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Null means the default database. The name is compared without regard to case; an empty one
    // is not the default and fails.
    if (lpDatabaseName && lstrcmpiW(lpDatabaseName, u"ServicesActive") != 0) {
        SetLastError(kErrorDatabaseDoesNotExist);
        return nullptr;
    }
    return NewHandle(kManagerMagic, dwDesiredAccess, u"");
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName,
                              DWORD dwDesiredAccess) {
    sim::RegistryOwnCalls own;  // the database lives in the registry
    if (DWORD failed = TakeInjectedFailure()) {
        SetLastError(failed);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    if (!AsManager(hSCManager)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!lpServiceName || !lpServiceName[0]) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::u16string name(lpServiceName);
    // Marked services can still be opened, and the new handle then keeps them from being
    // collected.
    if (!ReadService(name, nullptr, nullptr)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return NewHandle(kServiceMagic, dwDesiredAccess, name);
}

// Creates the registry entry and returns a handle to it, without starting the service. The checks
// run from handle and rights through arguments to name clashes, and the first to fail gives the
// error. Writing begins after the last of them, so a refused call changes nothing in the registry.
SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName,
                                LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                                DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                                LPCWSTR lpServiceStartName, LPCWSTR lpPassword) {
    sim::RegistryOwnCalls own;  // the database lives in the registry
    if (DWORD failed = TakeInjectedFailure()) {
        SetLastError(failed);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    ScObject* manager = AsManager(hSCManager);
    if (!manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!lpServiceName || !lpServiceName[0] || !lpBinaryPathName || !lpBinaryPathName[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool driver = (dwServiceType & SERVICE_DRIVER) != 0;
    // Boot and system start (0 and 1) are for drivers: another kind of service with start 1 is
    // refused, one with 2 (automatic) passes.
    if (dwStartType > SERVICE_DISABLED || dwErrorControl > SERVICE_ERROR_CRITICAL ||
        (!driver && dwStartType < SERVICE_AUTO_START) || dwServiceType == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string name(lpServiceName);
    // Has to come before ReadService: a marked service still has its key and would be reported as
    // ERROR_SERVICE_EXISTS.
    if (M().marked.count(Fold(name))) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return nullptr;
    }
    if (ReadService(name, nullptr, nullptr)) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    HKEY key = nullptr;
    // A key without a Type value is not a service, so the name may have a key already;
    // RegCreateKeyExW then opens it and the values go in there.
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), 0,
                                     nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                     &key, nullptr);
    if (status != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(status));
        return nullptr;
    }
    bool ok = WriteDword(key, u"Type", dwServiceType) && WriteDword(key, u"Start", dwStartType) &&
              WriteDword(key, u"ErrorControl", dwErrorControl) &&
              WriteString(key, u"ImagePath", REG_EXPAND_SZ, lpBinaryPathName);
    if (ok && lpLoadOrderGroup && lpLoadOrderGroup[0]) {
        ok = WriteString(key, u"Group", REG_SZ, lpLoadOrderGroup);
    }
    if (ok && lpDependencies && lpDependencies[0]) {
        ok = WriteString(key, u"DependOnService", REG_MULTI_SZ, lpDependencies);
    }
    if (ok && lpDisplayName && lpDisplayName[0]) {
        ok = WriteString(key, u"DisplayName", REG_SZ, lpDisplayName);
    }
    if (ok && lpServiceStartName && lpServiceStartName[0]) {
        ok = WriteString(key, u"ObjectName", REG_SZ, lpServiceStartName);
    }
    if (ok && lpdwTagId) {
        *lpdwTagId = 1;
        ok = WriteDword(key, u"Tag", 1);
    }
    (void)lpPassword;
    RegCloseKey(key);
    // An incomplete entry is taken out again; if its Type remained, the service would count as
    // existing. The caller gets ERROR_ACCESS_DENIED whichever write failed.
    if (!ok) {
        HKEY services = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &services) ==
            ERROR_SUCCESS) {
            DeleteTree(services, name);
            RegCloseKey(services);
        }
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return NewHandle(kServiceMagic, dwDesiredAccess, name);
}

BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs,
                          LPCWSTR* lpServiceArgVectors) {
    sim::RegistryOwnCalls own;  // the database lives in the registry
    if (DWORD failed = TakeInjectedFailure()) return Fail(failed);
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    ScObject* service = AsService(hService);
    if (!service) return Fail(ERROR_INVALID_HANDLE);
    if (!(service->access & SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
    // The database lock keeps every start out while it is held.
    if (Locked()) return Fail(ERROR_SERVICE_DATABASE_LOCKED);
    (void)dwNumServiceArgs;  // drivers get no arguments
    (void)lpServiceArgVectors;
    DWORD error = StartByName(service->name);
    if (error != ERROR_SUCCESS) return Fail(error);
    return TRUE;
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl,
                           LPSERVICE_STATUS lpServiceStatus) {
    sim::RegistryOwnCalls own;  // the database lives in the registry
    if (DWORD failed = TakeInjectedFailure()) return Fail(failed);
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    ScObject* service = AsService(hService);
    if (!service) return Fail(ERROR_INVALID_HANDLE);
    DWORD type = 0;
    // A pending stop may be able to finish by now, and then the service counts as stopped rather
    // than on its way down.
    SettleStop(service->name);
    if (!ReadService(service->name, &type, nullptr)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (StopPending(service->name)) {
        // Nothing reaches a driver that is already on its way down.
        FillStatus(service->name, type, lpServiceStatus);
        return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
    switch (dwControl) {
    case SERVICE_CONTROL_STOP: {
        if (!(service->access & SERVICE_STOP)) return Fail(ERROR_ACCESS_DENIED);
        if (!IsRunning(service->name)) {
            FillStatus(service->name, type, lpServiceStatus);
            return Fail(ERROR_SERVICE_NOT_ACTIVE);
        }
        std::u16string folded = Fold(service->name);
        auto image = M().images.find(folded);
        DWORD error = ERROR_INVALID_SERVICE_CONTROL;  // a driver that cannot unload
        if (image != M().images.end() && image->second.stop) error = image->second.stop();
        // ERROR_DEVICE_IN_USE means that the driver cannot go yet. If SetServiceStopPends is on
        // for the service, the call succeeds with SERVICE_STOP_PENDING and SettleStop tries again
        // later; otherwise the caller gets the error and no stop is left pending.
        if (error == ERROR_DEVICE_IN_USE && M().stopsPend.count(folded)) {
            // The stop is taken: the driver goes once its last handle is closed.
            M().stopPending.insert(folded);
            FillStatus(service->name, type, lpServiceStatus);
            return TRUE;
        }
        // Must come before FillStatus, or the status would still say running.
        if (error == ERROR_SUCCESS && (image == M().images.end() || !image->second.running)) {
            M().ownRunning[folded] = false;
        }
        // The status is filled for success and these two errors; for others, such as
        // ERROR_DEVICE_IN_USE, the caller's structure stays untouched.
        if (error == ERROR_SUCCESS || error == ERROR_INVALID_SERVICE_CONTROL ||
            error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
            FillStatus(service->name, type, lpServiceStatus);
        }
        if (error != ERROR_SUCCESS) return Fail(error);
        CollectDeleted(service->name);
        return TRUE;
    }
    case SERVICE_CONTROL_INTERROGATE:
        if (!(service->access & SERVICE_INTERROGATE)) return Fail(ERROR_ACCESS_DENIED);
        // Filled before the running test, so a stopped service yields FALSE with
        // ERROR_SERVICE_NOT_ACTIVE and a status that says SERVICE_STOPPED.
        FillStatus(service->name, type, lpServiceStatus);
        if (!IsRunning(service->name)) return Fail(ERROR_SERVICE_NOT_ACTIVE);
        return TRUE;
    default:
        // Kernel drivers accept nothing but stop.
        FillStatus(service->name, type, lpServiceStatus);
        return Fail(ERROR_INVALID_SERVICE_CONTROL);
    }
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    sim::RegistryOwnCalls own;  // the database lives in the registry
    if (DWORD failed = TakeInjectedFailure()) return Fail(failed);
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    ScObject* service = AsService(hService);
    if (!service) return Fail(ERROR_INVALID_HANDLE);
    if (!(service->access & SERVICE_QUERY_STATUS)) return Fail(ERROR_ACCESS_DENIED);
    if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
    // Watchers drive a pending stop on: polling this function makes SettleStop ask the image
    // again, until one poll sees SERVICE_STOPPED.
    SettleStop(service->name);
    DWORD type = 0;
    if (!ReadService(service->name, &type, nullptr)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    FillStatus(service->name, type, lpServiceStatus);
    return TRUE;
}

// Writes the given settings over the entry. SERVICE_NO_CHANGE or a null string leaves a value as
// it is, while an empty string is stored, unlike in CreateServiceW. Whether the service runs is
// neither asked nor changed.
BOOL WINAPI ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                                 DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                                 LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                 LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                 LPCWSTR lpPassword, LPCWSTR lpDisplayName) {
    sim::RegistryOwnCalls own;  // the database lives in the registry
    if (DWORD failed = TakeInjectedFailure()) return Fail(failed);
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    ScObject* service = AsService(hService);
    if (!service) return Fail(ERROR_INVALID_HANDLE);
    if (!(service->access & SERVICE_CHANGE_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
    if (M().marked.count(Fold(service->name))) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // SERVICE_NO_CHANGE is 0xFFFFFFFF, above both limits, so it has to be let through before the
    // range test.
    if ((dwStartType != SERVICE_NO_CHANGE && dwStartType > SERVICE_DISABLED) ||
        (dwErrorControl != SERVICE_NO_CHANGE && dwErrorControl > SERVICE_ERROR_CRITICAL)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(service->name).c_str(), 0,
                                   KEY_ALL_ACCESS, &key);
    if (status == ERROR_FILE_NOT_FOUND) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (status != ERROR_SUCCESS) return Fail(static_cast<DWORD>(status));
    bool ok = true;
    // The values are written in this order up to the first failure. Those written by then stay, as
    // nothing is rolled back here.
    if (ok && dwServiceType != SERVICE_NO_CHANGE) ok = WriteDword(key, u"Type", dwServiceType);
    if (ok && dwStartType != SERVICE_NO_CHANGE) ok = WriteDword(key, u"Start", dwStartType);
    if (ok && dwErrorControl != SERVICE_NO_CHANGE) {
        ok = WriteDword(key, u"ErrorControl", dwErrorControl);
    }
    if (ok && lpBinaryPathName) ok = WriteString(key, u"ImagePath", REG_EXPAND_SZ, lpBinaryPathName);
    if (ok && lpLoadOrderGroup) ok = WriteString(key, u"Group", REG_SZ, lpLoadOrderGroup);
    if (ok && lpDependencies) ok = WriteString(key, u"DependOnService", REG_MULTI_SZ, lpDependencies);
    if (ok && lpServiceStartName) ok = WriteString(key, u"ObjectName", REG_SZ, lpServiceStartName);
    if (ok && lpDisplayName) ok = WriteString(key, u"DisplayName", REG_SZ, lpDisplayName);
    if (ok && lpdwTagId) *lpdwTagId = 1;
    (void)lpPassword;
    RegCloseKey(key);
    if (!ok) return Fail(ERROR_ACCESS_DENIED);
    return TRUE;
}

// Marks the service; the key goes later, in CollectDeleted once its handles are closed and it is
// stopped, or in BootServices. Until then creating, starting or reconfiguring it fails with
// ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL WINAPI DeleteService(SC_HANDLE hService) {
    sim::RegistryOwnCalls own;  // the database lives in the registry
    if (DWORD failed = TakeInjectedFailure()) return Fail(failed);
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    ScObject* service = AsService(hService);
    if (!service) return Fail(ERROR_INVALID_HANDLE);
    if (!(service->access & DELETE)) return Fail(ERROR_ACCESS_DENIED);
    std::u16string folded = Fold(service->name);
    if (M().marked.count(folded)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (!ReadService(service->name, nullptr, nullptr)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(service->name).c_str(), 0,
                      KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        WriteDword(key, u"DeleteFlag", 1);  // NT's own mark, kept until the key goes
        RegCloseKey(key);
    }
    M().marked.insert(folded);
    return TRUE;
}

SC_LOCK WINAPI LockServiceDatabase(SC_HANDLE hSCManager) {
    sim::RegistryOwnCalls own;  // the database lives in the registry
    if (DWORD failed = TakeInjectedFailure()) {
        SetLastError(failed);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    Manager& m = M();
    ScObject* manager = AsManager(hSCManager);
    if (!manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!(manager->access & SC_MANAGER_LOCK)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // A refusal counts toward a limited outside hold. After HoldServiceDatabase(2) the first two
    // calls fail, the second of them ending the hold, and the third can get the lock. With 0 the
    // test before the decrement keeps the counter from wrapping, and the hold stays until it is
    // released.
    if (m.outsideHolder || m.lock) {
        ++m.refusals;
        if (m.outsideHolder && m.outsideRefusals != 0 && --m.outsideRefusals == 0) {
            m.outsideHolder = false;
        }
        SetLastError(ERROR_SERVICE_DATABASE_LOCKED);
        return nullptr;
    }
    // The token's address is the lock handle that UnlockServiceDatabase compares. It is not tied
    // to hSCManager, so closing that handle leaves the database locked.
    m.lock = new LockToken{kLockMagic};
    return m.lock;
}

BOOL WINAPI UnlockServiceDatabase(SC_LOCK ScLock) {
    sim::RegistryOwnCalls own;  // the database lives in the registry
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    Manager& m = M();
    if (!ScLock || ScLock != m.lock) return Fail(ERROR_INVALID_SERVICE_LOCK);
    delete m.lock;
    m.lock = nullptr;
    return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
    sim::RegistryOwnCalls own;  // the database lives in the registry
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    auto* object = reinterpret_cast<ScObject*>(hSCObject);
    if (!object || !M().handles.count(object)) return Fail(ERROR_INVALID_HANDLE);
    M().handles.erase(object);
    std::u16string name = object->name;
    bool service = object->magic == kServiceMagic;
    object->magic = 0;
    delete object;
    if (service) {
        SettleStop(name);
        CollectDeleted(name);
    }
    // NT does not promise to keep the thread's last error across a successful close, and
    // its manager may leave its own there: it is cleared here, so that a caller that reads
    // the error of an earlier call after closing is caught.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace sim {

void RegisterServiceImage(const std::u16string& name, ServiceImage image) {
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    M().images[Fold(name)] = std::move(image);
}

void UnregisterServiceImage(const std::u16string& name) {
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    M().images.erase(Fold(name));
}

void SetServiceStartCheck(const std::u16string& name, std::function<DWORD()> check) {
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    if (check) {
        M().startChecks[Fold(name)] = std::move(check);
    } else {
        M().startChecks.erase(Fold(name));
    }
}

// Affects stops asked for from now on; one that is already pending stays so when this is turned
// off.
void SetServiceStopPends(const std::u16string& name, bool pends) {
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    if (pends) {
        M().stopsPend.insert(Fold(name));
    } else {
        M().stopsPend.erase(Fold(name));
    }
}

// Applies to OpenSCManagerW alone, so handles already open go on working. ERROR_SUCCESS makes the
// manager reachable again.
void SetServiceManagerUnreachable(DWORD error) {
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    M().unreachable = error;
}

void HoldServiceDatabase(unsigned refusals) {
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    M().outsideHolder = true;
    M().outsideRefusals = refusals;
}

void ReleaseServiceDatabase() {
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    M().outsideHolder = false;
    M().outsideRefusals = 0;
}

// Counts refused LockServiceDatabase calls since the last reset; StartServiceW calls refused for
// the lock are not included.
unsigned ServiceDatabaseRefusals() {
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    return M().refusals;
}

bool ServiceDatabaseLocked() {
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    return Locked();
}

size_t OpenServiceHandles() {
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    return M().handles.size();
}

bool ServiceMarkedForDeletion(const std::u16string& name) {
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    return M().marked.count(Fold(name)) != 0;
}

std::vector<std::u16string> BootServices() {
    sim::RegistryOwnCalls own;  // the database lives in the registry
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    Manager& m = M();
    // Services marked for deletion go at boot; what remains starts by its start type.
    std::vector<std::u16string> marked(m.marked.begin(), m.marked.end());
    for (const auto& folded : marked) {
        HKEY services = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &services) ==
            ERROR_SUCCESS) {
            DeleteTree(services, folded);
            RegCloseKey(services);
        }
        m.marked.erase(folded);
    }
    std::vector<std::u16string> names;
    HKEY services = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &services) ==
        ERROR_SUCCESS) {
        WCHAR name[256];
        for (DWORD i = 0; RegEnumKeyW(services, i, name, 256) == ERROR_SUCCESS; ++i) {
            names.emplace_back(name);
        }
        RegCloseKey(services);
    }
    std::vector<std::u16string> failed;
    for (const auto& name : names) {
        DWORD start = SERVICE_DEMAND_START;
        SettleStop(name);
        if (!ReadService(name, nullptr, &start) || start > SERVICE_SYSTEM_START) continue;
        if (IsRunning(name)) continue;
        if (StartByName(name) != ERROR_SUCCESS) failed.push_back(name);
    }
    return failed;
}

void ResetServiceManager() {
    std::lock_guard<std::recursive_mutex> guard(M().mutex);
    Manager& m = M();
    for (ScObject* object : m.handles) {
        object->magic = 0;
        delete object;
    }
    // With the set empty, handles from before the reset are refused with ERROR_INVALID_HANDLE. The
    // registry is not touched, so the services still exist, but without images to start.
    m.handles.clear();
    m.images.clear();
    m.ownRunning.clear();
    m.marked.clear();
    m.stopsPend.clear();
    m.stopPending.clear();
    m.unreachable = ERROR_SUCCESS;
    m.outsideHolder = false;
    m.outsideRefusals = 0;
    m.refusals = 0;
    delete m.lock;
    m.lock = nullptr;
}

}  // namespace sim

namespace sim {

// One counter serves the functions here together: with n = 3, OpenSCManagerW and OpenServiceW go
// through and a StartServiceW after them fails with error.
void ServiceFailNth(unsigned n, DWORD error) { InjectedFailure().Arm(n, error); }

bool ServiceFailPending() { return InjectedFailure().Pending(); }

}  // namespace sim
