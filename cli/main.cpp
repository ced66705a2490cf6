// `corvex`: the driver on the simulated machine, from the command line.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cli.h"

namespace {

// A mistake on the command line is one line, like every other error, naming the help of the
// subcommand that was being read.
std::string UsageError(const CLI::App* app, const CLI::Error& e) {
    std::string help = "corvex";
    for (std::vector<CLI::App*> parsed = app->get_subcommands(); !parsed.empty();
         parsed = parsed.front()->get_subcommands()) {
        help += " " + parsed.front()->get_name();
    }
    return std::string("corvex: ") + e.what() + " (see " + help + " --help)\n";
}

// What was printed reached the standard output, or one line says why not (a full disk, a
// closed pipe ...), and the command fails.
int StandardOutputWritten(int code) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return code;
    std::fprintf(stderr, "corvex: cannot write the standard output: %s\n", std::strerror(errno));
    return code != 0 ? code : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A file-size limit (ulimit -f) is a write that fails, like a full disk, so that what
    // was there is kept and the partial output goes; not the end of the process.
    std::signal(SIGXFSZ, SIG_IGN);
    CLI::App app{"corvex: the Corvex sound driver on a simulated machine"};
    app.require_subcommand(1);
    app.failure_message(UsageError);
    host::CommonOptions common;
    app.add_option("--state", common.stateDir,
                   "folder that keeps the machine (registry and card) between runs, made on first use; "
                   "without it every command starts from the embedded default machine, so changes need it "
                   "(install, configure, pnp-install, remove, mixer set and mixer apply are refused without it)");

    std::vector<host::RegisteredCommand> commands = host::RegisteredCommands();
    std::sort(commands.begin(), commands.end(),
              [](const auto& a, const auto& b) { return std::string(a.name) < b.name; });
    for (const auto& command : commands) {
        command.setup(app, common);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return StandardOutputWritten(app.exit(e));
    } catch (const std::exception& e) {
        // What a subcommand did not foresee (a folder it may not look into ...) is still one line.
        std::fprintf(stderr, "corvex: %s\n", e.what());
        return StandardOutputWritten(1);
    }
    return StandardOutputWritten(0);
}
