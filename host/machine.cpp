// The simulated machine the driver runs on: its registry and its card, kept in a state
// folder between runs of `corvex`, or the embedded default machine.

#include <filesystem>

#include "host/host.h"
#include "kernel/kernel.h"
#include "platform/sim/services.h"
#include "platform/sim/sim.h"

namespace host {

namespace {

const char kRegistryFile[] = "registry.reg";
const char kCardFile[] = "card.txt";

}  // namespace

bool BootMachine(std::string* error) {
    std::vector<std::u16string> failed = sim::BootServices();
    if (failed.empty()) {
        return true;
    }
    *error = "the service " + sim::Utf8(failed.front()) + " did not start at boot";
    return false;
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
    return true;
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

std::unique_ptr<Machine> Machine::Open(const std::string& stateDir, std::string* error) {
    std::unique_ptr<Machine> machine(new Machine);
    machine->stateDir_ = stateDir;
    namespace fs = std::filesystem;
    if (stateDir.empty()) {
        return SetUpDefaultMachine(error) ? std::move(machine) : nullptr;
    }
    if (!fs::exists(fs::path(stateDir) / kRegistryFile)) {
        // A state folder is made on first use: the card, with nothing installed yet.
        if (!SetUpBareMachine(error) || !machine->Save(error)) {
            return nullptr;
        }
        return machine;
    }
    sim::RegistryClear();
    sim::ResetServiceManager();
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
