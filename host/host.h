// The host library: the multimedia system's side of the driver. It loads the driver and
// keeps the simulated machine (registry, card, kernel driver); the wave client and the
// device and mixer listings beside it stand on this frame.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace host {

typedef DWORD(WINAPI* DeviceMessageProc)(UINT uDeviceId, UINT uMsg, DWORD_PTR dwUser,
                                          DWORD_PTR dwParam1, DWORD_PTR dwParam2);

// The driver's exported entry points, as the multimedia system finds them by name.
// An entry point the driver does not export is null.
struct DriverEntryPoints {
    DRIVERPROC driverProc = nullptr;
    DeviceMessageProc auxMessage = nullptr;
    DeviceMessageProc wodMessage = nullptr;
    DeviceMessageProc widMessage = nullptr;
    DeviceMessageProc modMessage = nullptr;
    DeviceMessageProc mxdMessage = nullptr;
};

// Names of the six entry points, in the order of DriverEntryPoints.
extern const char* const kEntryPointNames[6];

// A driver as the driver manager holds it: its module (with resources), its handle, and
// its entry points. Loading sends DRV_LOAD; destruction sends DRV_FREE.
class Driver {
public:
    // Loads the shared library at `libraryPath` by name lookup of its exports, with the
    // resource image at `resourcePath`.
    static std::unique_ptr<Driver> LoadShared(const std::string& libraryPath,
                                              const std::string& resourcePath,
                                              std::string* error);
    // A driver whose entry points are already in this process (tests, benchmarks).
    static std::unique_ptr<Driver> FromEntryPoints(const DriverEntryPoints& entryPoints,
                                                   const std::string& resourcePath,
                                                   std::string* error);
    ~Driver();

    LRESULT Send(UINT message, LPARAM lParam1 = 0, LPARAM lParam2 = 0);
    // What DriverProc answered to DRV_LOAD.
    LRESULT LoadResult() const { return loadResult_; }
    const DriverEntryPoints& Entry() const { return entry_; }
    HDRVR Handle() const { return handle_; }
    HMODULE Module() const { return module_; }

private:
    Driver() = default;
    bool Attach(const std::string& resourcePath, std::string* error);

    void* library_ = nullptr;
    DriverEntryPoints entry_;
    HMODULE module_ = nullptr;
    HDRVR handle_ = nullptr;
    LRESULT loadResult_ = 0;
};

// Where the installed driver (the shared library and its resource image) lives:
// CORVEX_DRIVER and CORVEX_DRIVER_RESOURCES when set; else found from the executable's
// folder, beside it (the build tree) or where an installed tree keeps them
// (lib/.../corvex/corvex32.so, share/corvex/corvex32.res), wherever that tree was moved;
// else the build tree's own. The resources are taken from beside the library first.
std::string InstalledDriverLibrary();
std::string InstalledDriverResources();

// ---- The simulated machine ------------------------------------------------------------
// A machine is a registry and a card. Kept in a state folder (registry.reg, card.txt),
// or the embedded default machine when no folder is given.
//
// Commands that change the machine hold the folder for themselves from their read to the
// end of their write, so that two commands on one folder never lose each other's changes;
// commands that only read it wait only while the files are put in place. A lock another
// process holds is waited for at most kStateLockWaitSeconds, then named.
enum class StateUse { Read, Change };
inline constexpr int kStateLockWaitSeconds = 5;

class Machine {
public:
    // Sets the process up as the machine kept in `stateDir` (a bare machine, saved there,
    // when the folder holds none yet), or as the default machine when `stateDir` is empty.
    static std::unique_ptr<Machine> Open(const std::string& stateDir, StateUse use, std::string* error);
    ~Machine();
    // Writes the registry and card back to the state folder (nothing without a folder).
    bool Save(std::string* error);
    const std::string& StateDir() const { return stateDir_; }
    // The services that did not start when the machine booted (kept state folders only).
    const std::vector<std::string>& FailedAtBoot() const { return failedAtBoot_; }
    // The folder held no machine: a bare one was made there (with the card its card.txt
    // describes, when it has one).
    bool Made() const { return made_; }
    bool MadeWithCard() const { return madeWithCard_; }

private:
    Machine() = default;
    void ReleaseIfReading(StateUse use);
    // Renames each written file into its place, as one step for the readers of the folder.
    bool KeepFiles(const std::vector<std::pair<std::string, std::string>>& renames, std::string* error);
    std::string stateDir_;
    std::vector<std::string> failedAtBoot_;
    int lock_ = -1;  // the state folder's lock file, while the machine holds the folder
    bool made_ = false;
    bool madeWithCard_ = false;
};

// A fresh machine: the default card, and nothing installed.
bool SetUpBareMachine(std::string* error);
// The default machine: a fresh machine with the default card, on which the driver's own
// install and configure flows ran unattended, so that its kernel driver runs.
bool SetUpDefaultMachine(std::string* error);

// The driver's hardware configuration dialog (its template id).
inline constexpr int kConfigDialog = 11;

// Runs the driver's own install and configure flows unattended on the machine it is
// loaded into (host/unattended.cpp): DRV_INSTALL, DRV_QUERYCONFIGURE and DRV_CONFIGURE
// with every dialog, page and message accepted. False with a message when a step fails.
bool InstallAndConfigureUnattended(Driver& driver, std::string* error);
// What a boot does: starts every service with boot or system start (the kernel driver's
// among them, with its checks of the hardware). Returns the services that failed to start.
std::vector<std::string> BootMachine();
// Whether the machine has the kernel driver's service "corvex".
bool KernelServiceInstalled();

}  // namespace host
