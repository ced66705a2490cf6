// The simulated machine the driver runs on: its registry and its card, kept in a state
// folder between runs of `corvex`, or the embedded default machine.

#include <filesystem>

#include "host/host.h"
#include "kernel/kernel.h"
#include "platform/sim/sim.h"

namespace host {

namespace {

const char kRegistryFile[] = "registry.reg";
const char kCardFile[] = "card.txt";
const char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\corvex";

// Start type of the kernel driver's service, or -1 when it is not installed.
int KernelServiceStartType() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return -1;
    }
    DWORD start = 0;
    DWORD size = sizeof(start);
    DWORD type = 0;
    LONG result = RegQueryValueExW(key, u"Start", nullptr, &type,
                                   reinterpret_cast<BYTE*>(&start), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_DWORD ? static_cast<int>(start) : -1;
}

}  // namespace

bool BootMachine(std::string* error) {
    int start = KernelServiceStartType();
    if (start == SERVICE_BOOT_START || start == SERVICE_SYSTEM_START) {
        return kernel::StartDriver(error);
    }
    return true;
}

bool SetUpDefaultMachine(std::string* error) {
    sim::RegistryClear();
    kernel::Reset();
    std::string cardError;
    if (!kernel::Card().Parse(kernel::DefaultCardText(), &cardError)) {
        *error = "the default card description is broken: " + cardError;
        return false;
    }
    return kernel::InstallDefaultService(error) && BootMachine(error);
}

std::unique_ptr<Machine> Machine::Open(const std::string& stateDir, std::string* error) {
    std::unique_ptr<Machine> machine(new Machine);
    machine->stateDir_ = stateDir;
    namespace fs = std::filesystem;
    if (stateDir.empty() || !fs::exists(fs::path(stateDir) / kRegistryFile)) {
        if (!SetUpDefaultMachine(error)) {
            return nullptr;
        }
        return machine;
    }
    sim::RegistryClear();
    kernel::Reset();
    if (!sim::RegistryLoadFile((fs::path(stateDir) / kRegistryFile).string(), error)) {
        return nullptr;
    }
    fs::path card = fs::path(stateDir) / kCardFile;
    if (fs::exists(card) && !kernel::LoadCardFile(card.string(), error)) {
        return nullptr;
    }
    if (!BootMachine(error)) {
        return nullptr;
    }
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
    return sim::RegistrySaveFile((fs::path(stateDir_) / kRegistryFile).string(), error) &&
           kernel::SaveCardFile((fs::path(stateDir_) / kCardFile).string(), error);
}

}  // namespace host
