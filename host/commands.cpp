// The frame every subcommand of `corvex` shares.

#include <cstdio>

#include "host/host.h"

namespace host {

namespace {

// Collects the subcommands and gives them their common session and progress output. Each
// CommandRegistration object adds its name and setup function to one list, which
// RegisteredCommands hands out. The list is a static inside the function, so it exists by the
// first registration, whatever order the files' static objects are built in.
std::vector<RegisteredCommand>& Registry() {
    static std::vector<RegisteredCommand> commands;
    return commands;
}

}  // namespace

CommandRegistration::CommandRegistration(const char* name, CommandSetup setup) {
    Registry().push_back({name, std::move(setup)});
}

const std::vector<RegisteredCommand>& RegisteredCommands() { return Registry(); }

bool OpenSession(const CommonOptions& common, Session* session) {
    std::string error;
    session->machine = Machine::Open(common.stateDir, &error);
    if (!session->machine) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return false;
    }
    session->driver =
        Driver::LoadShared(InstalledDriverLibrary(), InstalledDriverResources(), &error);
    if (!session->driver) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return false;
    }
    return true;
}

}  // namespace host
