// The `corvex` command's frame: what every subcommand shares (the common options, the
// registration of a subcommand, the terminal's progress line, the session every subcommand
// opens first). Only the command's own files (cli/) include it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/win32.h"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace host {

// ---- Subcommands of `corvex` ---------------------------------------------------------------
// What `corvex` exits with: 0 when it did what was asked, kUsageExit for a command line it
// cannot take (nothing was done), kFailureExit when the work failed (one line said why).
inline constexpr int kUsageExit = 2;
inline constexpr int kFailureExit = 1;

// Option checks that refuse in the command's words: "must be a whole number from 8000 to
// 192000, not 44100.5", "must be auto, adlib or tamro, not foo".
CLI::Validator WholeNumberIn(unsigned low, unsigned high);
// "a, b or c".
std::string OrList(const std::vector<std::string>& words);
CLI::Validator OneOf(const std::vector<std::string>& choices);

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
// A finite number from `low` to `high` (above `low` when `aboveLow`); anything else is
// refused with `rule`, which gives the range.
CLI::Validator FiniteNumber(const char* name, double low, double high, const char* rule, bool aboveLow = false);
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
// An output that names one of the inputs is refused with one line
// (CLI::RuntimeError(kFailureExit)), before anything is read or written.
void RefuseOutputNamingAnInput(const std::string& output, const std::vector<std::string>& inputs);

// A language as the commands take it (en, de, es, fr, it, ja, da ... or a locale number);
// false for anything else.
bool ParseLanguage(const std::string& text, LCID* lcid);

}  // namespace host
