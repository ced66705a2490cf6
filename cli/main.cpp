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
#include "corvex_version.h"

namespace {

// The subcommand that was being read when the command line went wrong: "corvex mixer".
const CLI::App* Deepest(const CLI::App* app, std::string* path) {
    *path = "corvex";
    for (std::vector<CLI::App*> parsed = app->get_subcommands(); !parsed.empty();
         parsed = parsed.front()->get_subcommands()) {
        app = parsed.front();
        *path += " " + app->get_name();
    }
    return app;
}

std::vector<std::string> SubcommandNames(const CLI::App* app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(sub->get_name());
    }
    return names;
}

// The long options a subcommand takes, its own and those of the commands above it.
std::vector<std::string> OptionNames(const CLI::App* app) {
    std::vector<std::string> names;
    for (; app != nullptr; app = app->get_parent()) {
        for (const CLI::Option* option : app->get_options()) {
            for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        }
    }
    return names;
}

// What a person asked for when a word is off by a slip or two: the known name at the
// fewest edits (a swap of two neighbours counts as one), or nothing beyond two.
std::string Nearest(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    size_t bestDistance = 3;
    for (const std::string& name : names) {
        const size_t n = word.size(), m = name.size();
        std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
        for (size_t i = 0; i <= n; ++i) d[i][0] = i;
        for (size_t j = 0; j <= m; ++j) d[0][j] = j;
        for (size_t i = 1; i <= n; ++i) {
            for (size_t j = 1; j <= m; ++j) {
                const size_t cost = word[i - 1] == name[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                if (i > 1 && j > 1 && word[i - 1] == name[j - 2] && word[i - 2] == name[j - 1]) {
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        if (d[n][m] < bestDistance) {
            bestDistance = d[n][m];
            best = name;
        }
    }
    return best;
}

std::string Unknown(const char* what, const std::string& word, const std::vector<std::string>& names) {
    const std::string nearest = Nearest(word, names);
    return std::string("unknown ") + what + " \"" + word + "\"" +
           (nearest.empty() ? "" : " (did you mean \"" + nearest + "\"?)");
}

// The first word on the command line after the options of `corvex` itself: the
// subcommand asked for. Empty when there is none, or when an option `corvex` does not
// know comes first (the parser says so).
std::string SubcommandWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--state") {
            ++i;
        } else if (arg.rfind("--state=", 0) == 0 || arg == "--help" || arg == "-h" || arg == "--version") {
            continue;
        } else {
            return arg.empty() || arg[0] != '-' ? arg : "";
        }
    }
    return "";
}

// A mistake on the command line in the command's own words, like every other error one
// line, naming the help of the subcommand that was being read.
std::string UsageError(const CLI::App* app, const CLI::Error& e) {
    std::string path;
    const CLI::App* at = Deepest(app, &path);
    std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        // CLI11 lists the words it did not expect last first.
        std::string first = what.substr(what.find(": ") + 2);
        first = first.substr(first.find_last_of(' ') + 1);
        const std::vector<std::string> subcommands = SubcommandNames(at);
        if (first.rfind("-", 0) == 0 && first.size() > 1) {
            what = Unknown("option", first.substr(0, first.find('=')), OptionNames(at));
        } else if (!subcommands.empty() && at->get_subcommands().empty()) {
            what = Unknown("subcommand", first, subcommands);
        } else {
            what = "\"" + first + "\" is one argument too many";
        }
    } else if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && what == "A subcommand is required") {
        what = "which subcommand? " + host::OrList(SubcommandNames(at));
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
               what.find("At Most 1 required") != std::string::npos) {
        what = what.substr(0, what.find(": ")) + " is given more than once";
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && what.find(" missing") != std::string::npos) {
        what = what.substr(0, what.find(": ")) + " needs a value";
    } else if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
        const size_t excludes = what.find(" excludes ");
        if (excludes != std::string::npos) {
            what = what.substr(0, excludes) + " and " + what.substr(excludes + 10) + " cannot be given together";
        }
    }
    return "corvex: " + what + " (see " + path + " --help)\n";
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
    app.set_version_flag(
        "--version",
        [] {
            return "corvex " CORVEX_VERSION " (commit " CORVEX_COMMIT ")\ndriver: " + host::InstalledDriverLibrary() +
                   "\nresources: " + host::InstalledDriverResources();
        },
        "print the driver's version, the build's commit and where the driver is found, and exit");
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
    const std::string word = SubcommandWord(argc, argv);
    const std::vector<std::string> names = SubcommandNames(&app);
    if (!word.empty() && std::find(names.begin(), names.end(), word) == names.end()) {
        std::fprintf(stderr, "corvex: %s (see corvex --help)\n",
                     Unknown("subcommand", word, names).c_str());
        return host::kUsageExit;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return StandardOutputWritten(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return StandardOutputWritten(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        return StandardOutputWritten(app.exit(e));
    } catch (const CLI::RuntimeError& e) {
        // A subcommand that failed has said why: 1, 2 for a usage error it found itself, or
        // 128 + N when signal N stopped it.
        return StandardOutputWritten(e.get_exit_code());
    } catch (const CLI::ParseError& e) {
        std::fputs(UsageError(&app, e).c_str(), stderr);
        return host::kUsageExit;
    } catch (const std::exception& e) {
        // What a subcommand did not foresee (a folder it may not look into ...) is still one line.
        std::fprintf(stderr, "corvex: %s\n", e.what());
        return StandardOutputWritten(host::kFailureExit);
    }
    return StandardOutputWritten(0);
}
