// The simulated machine the driver runs on: its registry and its card, kept in a state
// folder between runs of `corvex`, or the embedded default machine.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/host.h"
#include "kernel/kernel.h"
#include "platform/sim/services.h"
#include "platform/sim/sim.h"

namespace host {

namespace {

const char kRegistryFile[] = "registry.reg";
const char kCardFile[] = "card.txt";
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

}  // namespace

std::unique_ptr<Machine> Machine::Open(const std::string& stateDir, std::string* error) {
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
    if (!hasRegistry) {
        // A state folder is made on first use: the card, with nothing installed yet. A card
        // the user described there already is the machine's card.
        if (!SetUpBareMachine(error) || (hasCard && !kernel::LoadCardFile(card.string(), error)) ||
            !machine->Save(error)) {
            return nullptr;
        }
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
    return machine;
}

Machine::~Machine() = default;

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
        fs::rename(cardPart, card, ec);
        if (!ec) fs::rename(registryPart, registry, ec);
        if (ec) {
            *error = "cannot keep the machine in " + stateDir_ + ": " + ec.message();
            saved = false;
        }
    }
    fs::remove(registryPart, ec);
    fs::remove(cardPart, ec);
    return saved;
}

}  // namespace host
