// The simulated machine the driver runs on: its registry and its card, kept in a state
// folder between runs of `corvex`, or the embedded default machine.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "host/host.h"
#include "kernel/kernel.h"
#include "platform/sim/services.h"
#include "platform/sim/sim.h"

namespace host {

namespace {

const char kRegistryFile[] = "registry.reg";
const char kCardFile[] = "card.txt";
const char kLockFile[] = ".lock";
const char16_t kCardKey[] = u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters\\Device0";
const char16_t kMidimapKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Midimap";

// The devices a kernel driver publishes under its card key live as long as it is loaded
// (a volatile key on NT), but the state file keeps them with the rest of the registry: a
// boot drops them before the drivers start, so a driver that does not start lists none.
void ForgetPublishedDevices() {
    HKEY card = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCardKey, 0, KEY_ALL_ACCESS, &card) != ERROR_SUCCESS) return;
    RegDeleteKeyW(card, u"Devices");
    RegCloseKey(card);
}

}  // namespace

std::vector<std::string> BootMachine() {
    std::vector<std::string> failed;
    for (const std::u16string& name : sim::BootServices()) {
        failed.push_back(sim::Utf8(name));
    }
    return failed;
}

namespace {

// Keys every NT machine has, which the driver writes into but never creates: the MIDI
// mapper's settings, where the configuration dialog names the synthesizer.
bool CreateSystemKeys(std::string* error) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMidimapKey, 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        *error = "cannot create the MIDI mapper's registry key (error " + std::to_string(status) + ")";
        return false;
    }
    RegCloseKey(key);
    return true;
}

}  // namespace

bool KernelServiceInstalled() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, u"corvex", SERVICE_QUERY_STATUS);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

bool SetUpBareMachine(std::string* error) {
    sim::RegistryClear();
    sim::ResetServiceManager();
    kernel::Reset();
    std::string cardError;
    if (!kernel::Card().Parse(kernel::DefaultCardText(), &cardError)) {
        *error = "the default card description is broken: " + cardError;
        return false;
    }
    return CreateSystemKeys(error);
}

bool SetUpDefaultMachine(std::string* error) {
    if (!SetUpBareMachine(error)) {
        return false;
    }
    // The driver installs and configures itself, as on a real machine; the library is
    // then freed, as the control panel frees it, so that the next load finds the devices
    // of the kernel driver it started.
    std::unique_ptr<Driver> installer =
        Driver::LoadShared(InstalledDriverLibrary(), InstalledDriverResources(), error);
    if (!installer) {
        return false;
    }
    return InstallAndConfigureUnattended(*installer, error);
}

namespace {

// What a state folder holds at `path`: false with a message when it cannot be looked at
// or is not a file; `*present` tells whether it is there.
bool StateFile(const std::filesystem::path& path, bool* present, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    *present = fs::exists(status);
    if (ec && status.type() != fs::file_type::not_found) {
        *error = path.string() + ": " + ec.message();
        return false;
    }
    if (*present && !fs::is_regular_file(status)) {
        *error = path.string() + ": not a file";
        return false;
    }
    return true;
}

// The command line of process `pid`, its words joined by spaces ("" when it is gone).
std::string CommandLineOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string words((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    while (!words.empty() && words.back() == '\0') words.pop_back();
    std::replace(words.begin(), words.end(), '\0', ' ');
    return words;
}

// The state folder's lock file has two locks: kChangeLock, which a command that changes the
// machine holds from its read to the end of its write, and kWriteLock, which a write holds
// while it puts the files in place and a read while it reads them. A command that only
// reads thus never waits for one that changes the machine, only for its write.
constexpr off_t kChangeLock = 0;
constexpr off_t kWriteLock = 1;

// Opens (makes) the lock file of the state folder `dir`, making the folder when missing;
// -1 with a message when it cannot. A folder that cannot be written gives a lock file
// that can only be read by, and *writable false.
int OpenLockFile(const std::string& dir, bool* writable, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) {
        *error = "cannot make the state folder " + dir + ": " + (ec ? ec.message() : "a file of that name is there");
        return -1;
    }
    const std::string path = (fs::path(dir) / kLockFile).string();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    *writable = fd >= 0;
    if (fd < 0) {
        *error = "cannot keep the machine in " + dir + ": " + std::strerror(errno);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // enough to read by
    }
    return fd;
}

// Takes (`type` F_RDLCK, F_WRLCK) or lets go (F_UNLCK) one of the locks of the lock file
// `fd`. Waits kStateLockWaitSeconds at most for a process that holds it, then names that
// process in *error.
bool StateLock(int fd, off_t which, short type, const std::string& dir, std::string* error) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = which;
    lock.l_len = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStateLockWaitSeconds);
    while (fcntl(fd, F_SETLK, &lock) != 0) {
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
            *error = "cannot lock the state folder " + dir + ": " + std::strerror(errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            struct flock holder = lock;
            const bool known = fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
            const std::string command = known ? CommandLineOf(holder.l_pid) : "";
            *error = "the state folder " + dir + " is in use by " +
                     (known ? "process " + std::to_string(holder.l_pid) + (command.empty() ? "" : " (" + command + ")")
                            : "another process") +
                     "; waited " + std::to_string(kStateLockWaitSeconds) + " s for it";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

std::unique_ptr<Machine> Machine::Open(const std::string& stateDir, StateUse use, std::string* error) {
    std::unique_ptr<Machine> machine(new Machine);
    machine->stateDir_ = stateDir;
    namespace fs = std::filesystem;
    if (stateDir.empty()) {
        return SetUpDefaultMachine(error) ? std::move(machine) : nullptr;
    }
    const fs::path registry = fs::path(stateDir) / kRegistryFile;
    const fs::path card = fs::path(stateDir) / kCardFile;
    bool hasRegistry = false;
    bool hasCard = false;
    if (!StateFile(registry, &hasRegistry, error) || !StateFile(card, &hasCard, error)) {
        return nullptr;
    }
    bool writable = false;
    machine->lock_ = OpenLockFile(stateDir, &writable, error);
    // Making the machine is a change too.
    const bool changing = use == StateUse::Change || !hasRegistry;
    if (machine->lock_ < 0 || (changing && !writable)) return nullptr;
    if (!StateLock(machine->lock_, changing ? kChangeLock : kWriteLock, changing ? F_WRLCK : F_RDLCK, stateDir,
                   error)) {
        return nullptr;
    }
    // Another command may have made or changed the machine while this one waited.
    if (!StateFile(registry, &hasRegistry, error) || !StateFile(card, &hasCard, error)) {
        return nullptr;
    }
    if (!hasRegistry) {
        // A state folder is made on first use: the card, with nothing installed yet. A card
        // the user described there already is the machine's card.
        if (!SetUpBareMachine(error) || (hasCard && !kernel::LoadCardFile(card.string(), error)) ||
            !machine->Save(error)) {
            return nullptr;
        }
        machine->made_ = true;
        machine->madeWithCard_ = hasCard;
        machine->ReleaseIfReading(use);
        return machine;
    }
    sim::RegistryClear();
    sim::ResetServiceManager();
    kernel::Reset();
    if (!sim::RegistryLoadFile(registry.string(), error)) {
        return nullptr;
    }
    if (hasCard && !kernel::LoadCardFile(card.string(), error)) {
        return nullptr;
    }
    // A folder kept before the machine had the mapper's key gets it now.
    if (!CreateSystemKeys(error)) {
        return nullptr;
    }
    // As on NT, a driver that fails to start leaves the machine up with that service
    // stopped; what the failed start recorded stays in the registry for whoever looks.
    ForgetPublishedDevices();
    machine->failedAtBoot_ = BootMachine();
    machine->ReleaseIfReading(use);
    return machine;
}

void Machine::ReleaseIfReading(StateUse use) {
    // What only reads the machine has read it; a change holds the folder until it is kept.
    if (use == StateUse::Read && lock_ >= 0) {
        close(lock_);
        lock_ = -1;
    }
}

bool Machine::KeepFiles(const std::vector<std::pair<std::string, std::string>>& renames, std::string* error) {
    // No reader reads the files while they change.
    if (lock_ >= 0 && !StateLock(lock_, kWriteLock, F_WRLCK, stateDir_, error)) return false;
    std::error_code ec;
    for (const auto& [from, to] : renames) {
        std::filesystem::rename(from, to, ec);
        if (ec) break;
    }
    std::string ignored;
    if (lock_ >= 0) StateLock(lock_, kWriteLock, F_UNLCK, stateDir_, &ignored);
    if (ec) *error = "cannot keep the machine in " + stateDir_ + ": " + ec.message();
    return !ec;
}

Machine::~Machine() {
    if (lock_ >= 0) close(lock_);
}

bool Machine::Save(std::string* error) {
    if (stateDir_.empty()) {
        return true;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(stateDir_, ec);
    if (ec) {
        *error = "cannot create the state folder " + stateDir_ + ": " + ec.message();
        return false;
    }
    if (access(stateDir_.c_str(), W_OK) != 0) {
        *error = "cannot keep the machine in " + stateDir_ + ": " + std::strerror(errno);
        return false;
    }
    // Both files are written under other names first and then put in place, so that a
    // save that fails half-way leaves the machine as it was kept before.
    const fs::path registry = fs::path(stateDir_) / kRegistryFile;
    const fs::path card = fs::path(stateDir_) / kCardFile;
    const std::string suffix = "." + std::to_string(::getpid()) + ".part";
    const fs::path registryPart = registry.string() + suffix;
    const fs::path cardPart = card.string() + suffix;
    bool saved = sim::RegistrySaveFile(registryPart.string(), error) &&
                 kernel::SaveCardFile(cardPart.string(), error);
    if (saved) {
        saved = KeepFiles({{cardPart.string(), card.string()}, {registryPart.string(), registry.string()}}, error);
    }
    fs::remove(registryPart, ec);
    fs::remove(cardPart, ec);
    return saved;
}

}  // namespace host
