// `corvex`: the driver on the simulated machine, from the command line.

#include <algorithm>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "host/host.h"

int main(int argc, char** argv) {
    CLI::App app{"corvex: the Corvex sound driver on a simulated machine"};
    app.require_subcommand(1);
    host::CommonOptions common;
    app.add_option("--state", common.stateDir,
                   "folder that keeps the machine (registry and card) between runs; "
                   "the embedded default machine when not given");

    std::vector<host::RegisteredCommand> commands = host::RegisteredCommands();
    std::sort(commands.begin(), commands.end(),
              [](const auto& a, const auto& b) { return std::string(a.name) < b.name; });
    for (const auto& command : commands) {
        command.setup(app, common);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return 0;
}
