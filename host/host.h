// The host library: the multimedia system's side of the driver. It loads the driver,
// keeps the simulated machine (registry, card, kernel driver) and offers the `corvex`
// command's subcommands a common frame.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace CLI {
class App;
}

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

// Where the installed driver (the shared library and its resource image) lives.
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

// Runs the driver's own install and configure flows unattended on the machine it is
// loaded into (host/cmd_config.cpp): DRV_INSTALL, DRV_QUERYCONFIGURE and DRV_CONFIGURE
// with every dialog, page and message accepted. False with a message when a step fails.
bool InstallAndConfigureUnattended(Driver& driver, std::string* error);
// What a boot does: starts every service with boot or system start (the kernel driver's
// among them, with its checks of the hardware). Returns the services that failed to start.
std::vector<std::string> BootMachine();
// Whether the machine has the kernel driver's service "corvex".
bool KernelServiceInstalled();

// ---- Subcommands of `corvex` ---------------------------------------------------------------
// Options every subcommand shares.
struct CommonOptions {
    std::string stateDir;  // --state DIR
};

// A subcommand registers itself from its own file with a static CommandRegistration;
// `corvex` builds its command line from every registration. A subcommand that fails
// prints one line on stderr and throws CLI::RuntimeError(exit code).
using CommandSetup = std::function<void(CLI::App& app, const CommonOptions& common)>;
struct CommandRegistration {
    CommandRegistration(const char* name, CommandSetup setup);
};
struct RegisteredCommand {
    const char* name;
    CommandSetup setup;
};
const std::vector<RegisteredCommand>& RegisteredCommands();

// Progress of long work (seconds done of seconds in all), on stderr only when a person can
// watch it there: "label: 1.2 s of 3.4 s (35%)", rewritten in place at most ten times a
// second, ending its line at the end. Empty (nothing shown) when `quiet` or when stderr is
// not a terminal.
using ProgressReport = std::function<void(double done, double total)>;
ProgressReport TerminalProgress(const std::string& label, bool quiet);
// The -q flag of the commands that show progress.
void AddQuietFlag(CLI::App* command, bool* quiet, const char* what = "no progress");

// Opens the machine and loads the installed driver, printing one clear line on stderr
// on failure. What every subcommand does first.
struct Session {
    std::unique_ptr<Machine> machine;
    std::unique_ptr<Driver> driver;
};
bool OpenSession(const CommonOptions& common, Session* session, StateUse use = StateUse::Read);
// A command that changes the machine needs a state folder to keep the change in: without
// --state it is refused with one line (CLI::RuntimeError(2)), before anything is done.
void RequireStateFolder(const CommonOptions& common, const std::string& command);

// A language as the commands take it (en, de, es, fr, it, ja, da ... or a locale number);
// false for anything else.
bool ParseLanguage(const std::string& text, LCID* lcid);

}  // namespace host
