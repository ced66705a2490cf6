// The frame every subcommand of `corvex` shares.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "host/output_file.h"
#include "kernel/kernel.h"

namespace host {

namespace {

std::vector<RegisteredCommand>& Registry() {
    static std::vector<RegisteredCommand> commands;
    return commands;
}

}  // namespace

CommandRegistration::CommandRegistration(const char* name, CommandSetup setup) {
    Registry().push_back({name, std::move(setup)});
}

const std::vector<RegisteredCommand>& RegisteredCommands() { return Registry(); }

ProgressReport TerminalProgress(const std::string& label, bool quiet) {
    if (quiet || !isatty(STDERR_FILENO)) return nullptr;
    struct State {
        std::chrono::steady_clock::time_point last;
        bool ended = false;
    };
    auto state = std::make_shared<State>();
    return [label, state](double done, double total) {
        const auto now = std::chrono::steady_clock::now();
        const bool finished = done >= total;
        if (state->ended || (!finished && now - state->last < std::chrono::milliseconds(100))) return;
        state->last = now;
        state->ended = finished;
        const int percent = total > 0 ? static_cast<int>(100.0 * done / total) : 100;
        std::fprintf(stderr, "\r%s: %.1f s of %.1f s (%d%%)%s", label.c_str(), done, total, percent,
                     finished ? "\n" : "");
        std::fflush(stderr);
    };
}

CLI::Validator FiniteNumber(const char* name, double low, double high, const char* rule, bool aboveLow) {
    return CLI::Validator(
        [low, high, rule, aboveLow](std::string& text) {
            double value = 0;
            const bool number = CLI::detail::lexical_cast(text, value);
            const bool good = number && std::isfinite(value) && (aboveLow ? value > low : value >= low) && value <= high;
            return std::string(good ? "" : rule);
        },
        name);
}

CLI::Validator WholeNumberIn(unsigned low, unsigned high) {
    return CLI::Validator(
        [low, high](std::string& text) {
            unsigned long long value = 0;
            const bool whole = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
                               CLI::detail::lexical_cast(text, value);
            if (whole && value >= low && value <= high) return std::string();
            return "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ", not " +
                   text;
        },
        std::to_string(low) + ".." + std::to_string(high));
}

std::string OrList(const std::vector<std::string>& words) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    }
    return text;
}

CLI::Validator OneOf(const std::vector<std::string>& choices) {
    const std::string all = OrList(choices);
    return CLI::Validator(
        [choices, all](std::string& text) {
            if (std::find(choices.begin(), choices.end(), text) != choices.end()) return std::string();
            return "must be " + all + ", not " + text;
        },
        all);
}

void AddQuietFlag(CLI::App* command, bool* quiet, const char* what) {
    command->add_flag("-q,--quiet", *quiet, what);
}

bool OpenSession(const CommonOptions& common, Session* session, StateUse use) {
    std::string error;
    session->machine = Machine::Open(common.stateDir, use, &error);
    if (!session->machine) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return false;
    }
    if (session->machine->Made()) {
        // A folder named for the first time, or by a slip of the keyboard.
        std::fprintf(stderr, "corvex: made a new machine in %s (%s, nothing installed)\n", common.stateDir.c_str(),
                     session->machine->MadeWithCard() ? "the card its card.txt describes" : "the default card");
    }
    // Nothing the command does reads the kernel's request log back: left on, it would keep
    // every request of a long run (a synth left playing for an evening) until the end.
    kernel::SetRequestLogEnabled(false);
    session->driver =
        Driver::LoadShared(InstalledDriverLibrary(), InstalledDriverResources(), &error);
    if (!session->driver) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return false;
    }
    return true;
}

void RequireStateFolder(const CommonOptions& common, const std::string& command) {
    if (!common.stateDir.empty()) return;
    std::fprintf(stderr,
                 "corvex: %s changes the machine, which is kept only in a state folder: give --state DIR "
                 "(without it every command starts from the embedded default machine)\n",
                 command.c_str());
    throw CLI::RuntimeError(2);
}

void RefuseOutputNamingAnInput(const std::string& output, const std::vector<std::string>& inputs) {
    std::string error;
    if (OutputIsNoInput(output, inputs, &error)) return;
    std::fprintf(stderr, "corvex: %s\n", error.c_str());
    throw CLI::RuntimeError(kFailureExit);
}

}  // namespace host
