// Changes to the machine are kept or refused, never reported and forgotten: a change needs
// a state folder, two commands on one folder do not lose each other's changes, a folder
// made is said, and success is printed only once the change is kept.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/cli.h"

namespace {

using support::Cli;
using support::CliRun;
namespace fs = std::filesystem;

bool IsOneErrorLine(const std::string& output) {
    return output.rfind("corvex: ", 0) == 0 && std::count(output.begin(), output.end(), '\n') == 1;
}

struct Child {
    pid_t pid = -1;
    int input = -1;   // its standard input, while the test holds it open
    int output = -1;  // its standard output and error, one pipe
};

class StateCli : public Cli {
protected:
    // corvex --state FOLDER ARGUMENTS in a process of its own, with a pipe for its input
    // and one for what it prints; `fileSizeLimit` as ulimit -f sets it.
    Child Spawn(const std::vector<std::string>& arguments, rlim_t fileSizeLimit = RLIM_INFINITY) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) ADD_FAILURE() << "no pipe";
        Child child;
        child.pid = fork();
        if (child.pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(in[1]);
            close(out[0]);
            if (fileSizeLimit != RLIM_INFINITY) {
                const struct rlimit limit = {fileSizeLimit, fileSizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            std::vector<std::string> all = {"--state", state_.string()};
            all.insert(all.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv = {const_cast<char*>(corvex_.c_str())};
            for (const std::string& a : all) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(corvex_.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        child.input = in[1];
        child.output = out[0];
        return child;
    }
    // Reads what the child prints until `text` has come (true) or it ends (false).
    static bool ReadUntil(Child& child, const std::string& text, std::string* seen) {
        char c;
        while (seen->find(text) == std::string::npos) {
            const ssize_t n = read(child.output, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            seen->push_back(c);
        }
        return true;
    }
    // Closes its input, reads the rest of what it prints and waits for it: its exit code
    // (or 128 + the signal that ended it).
    static int Finish(Child& child, std::string* seen) {
        if (child.input >= 0) close(child.input);
        child.input = -1;
        char buffer[4096];
        ssize_t n;
        while ((n = read(child.output, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) seen->append(buffer, static_cast<size_t>(n));
        }
        close(child.output);
        int status = 0;
        waitpid(child.pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Reads the rest of what the child prints and waits for it, its input still open; one
    // that does not end by itself within a minute is killed and fails.
    static int FinishKeepingInput(Child& child, std::string* seen) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[4096];
        for (;;) {
            pollfd ready{child.output, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
                ADD_FAILURE() << "the command did not end with its input open";
                kill(child.pid, SIGKILL);
                break;
            }
            const ssize_t n = read(child.output, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            seen->append(buffer, static_cast<size_t>(n));
        }
        return Finish(child, seen);
    }
    int Run(const std::vector<std::string>& arguments, std::string* seen, rlim_t fileSizeLimit = RLIM_INFINITY) {
        Child child = Spawn(arguments, fileSizeLimit);
        return Finish(child, seen);
    }
    // The value `corvex mixer` lists for a control.
    std::string MixerValue(const std::string& control) {
        CliRun list = Corvex("mixer");
        const size_t at = list.output.find("    " + control + " ");
        if (at == std::string::npos) return "(" + control + " not listed)";
        const size_t end = list.output.find('\n', at);
        std::string value = list.output.substr(at + 4 + control.size(), end - at - 4 - control.size());
        value.erase(0, value.find_first_not_of(' '));
        return value.substr(0, value.find("  ["));
    }
    void InstallAndConfigure() {
        ASSERT_EQ(Corvex("install").exitCode, 0);
        ASSERT_EQ(Corvex("configure --yes").exitCode, 0);
    }
};

// Without --state a change would be made on the embedded machine and forgotten: it is
// refused with one line naming --state, and nothing runs.
TEST_F(StateCli, ChangeWithoutAStateFolderIsRefused) {
    std::ofstream(state_.string() + ".changes") << "\"Master Mute\" on\n";
    for (const std::string& command : std::vector<std::string>{"install", "install --configure --yes", "configure --yes", "remove",
                                      "pnp-install --yes", "mixer set \"Master Mute\" on",
                                      "mixer apply " + state_.string() + ".changes"}) {
        CliRun run = CorvexOnDefaultMachine(command);
        EXPECT_EQ(run.exitCode, 2) << command << "\n" << run.output;
        EXPECT_TRUE(IsOneErrorLine(run.output)) << command << "\n" << run.output;
        EXPECT_NE(run.output.find("--state DIR"), std::string::npos) << command << "\n" << run.output;
    }
    fs::remove(state_.string() + ".changes");
    // What only reads the machine runs on the embedded one as before.
    EXPECT_EQ(CorvexOnDefaultMachine("devices").exitCode, 0);
    EXPECT_EQ(CorvexOnDefaultMachine("mixer").exitCode, 0);
    // The help says so.
    EXPECT_NE(CorvexOnDefaultMachine("--help").output.find("changes need it"), std::string::npos);
}

// A folder that held no machine gets a new one, and the command says so (a mistyped
// --state is seen at once); the next command on it says nothing.
TEST_F(StateCli, NewMachineIsSaid) {
    CliRun first = Corvex("devices");
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_NE(first.output.find("corvex: made a new machine in " + state_.string() + " (the default card"),
              std::string::npos)
        << first.output;
    CliRun second = Corvex("devices");
    EXPECT_EQ(second.output.find("made a new machine"), std::string::npos) << second.output;
}

// Several `mixer set` at once on different controls of one folder: every value is kept,
// each command's read, change and write done while the others wait.
TEST_F(StateCli, ChangesAtOnceAreAllKept) {
    InstallAndConfigure();
    const char* controls[] = {"Master Volume Level", "Synthesis Volume Level", "Wave Out Volume Level",
                              "CD Audio Volume Level"};
    for (int round = 1; round <= 3; ++round) {
        const std::string value = std::to_string(1000 * round);
        std::vector<Child> children;
        for (const char* control : controls) children.push_back(Spawn({"mixer", "set", control, value}));
        for (size_t i = 0; i < children.size(); ++i) {
            std::string seen;
            EXPECT_EQ(Finish(children[i], &seen), 0) << controls[i] << ": " << seen;
        }
        for (const char* control : controls) {
            EXPECT_EQ(MixerValue(control), value + ", " + value) << control << " in round " << round;
        }
    }
}

// A command that holds the folder (a `mixer watch` open on it) makes a change wait a
// bounded time and then fail with one line naming the process; what only reads the
// machine goes on meanwhile. Once the holder has ended, the change goes through.
TEST_F(StateCli, FolderInUseIsWaitedForThenNamed) {
    InstallAndConfigure();
    Child watch = Spawn({"mixer", "watch"});
    std::string watched;
    ASSERT_TRUE(ReadUntil(watch, "watching the mixer", &watched)) << watched;

    std::string said;
    const int code = Run({"mixer", "set", "Master Mute", "on"}, &said);
    EXPECT_EQ(code, 1) << said;
    EXPECT_TRUE(IsOneErrorLine(said)) << said;
    EXPECT_NE(said.find("is in use by process " + std::to_string(watch.pid) + " ("), std::string::npos) << said;
    EXPECT_NE(said.find("mixer watch)"), std::string::npos) << said;
    EXPECT_NE(said.find("waited 5 s"), std::string::npos) << said;
    EXPECT_EQ(Corvex("devices").exitCode, 0) << "a reader waits only for writes";

    EXPECT_EQ(Finish(watch, &watched), 0) << watched;
    std::string after;
    EXPECT_EQ(Run({"mixer", "set", "Master Mute", "on"}, &after), 0) << after;
    EXPECT_EQ(MixerValue("Master Mute"), "on");
}

// A change that cannot be kept (a folder that cannot be written; a file-size limit, as a
// full disk) prints no success, only one line saying why, and leaves the folder as it was.
TEST_F(StateCli, SuccessIsPrintedOnlyOnceTheChangeIsKept) {
    InstallAndConfigure();
    const std::string registry = Registry();
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        const char* success;
    };
    const Case cases[] = {
        {"mixer set", {"mixer", "set", "Master Mute", "on"}, "Master Mute = on"},
        {"configure", {"configure", "--set", "irq=7"}, "the card is configured"},
        {"remove", {"remove"}, "the driver is removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string said;
        EXPECT_EQ(Run(c.arguments, &said, 100), 1) << said;  // card.txt and registry.reg are larger
        EXPECT_EQ(said.find(c.success), std::string::npos) << said;
        EXPECT_NE(said.find("corvex: "), std::string::npos) << said;
        EXPECT_NE(said.find("; nothing was changed\n"), std::string::npos) << said;
        EXPECT_EQ(Registry(), registry);
    }
    if (geteuid() != 0) {  // the superuser writes into a read-only folder all the same
        fs::permissions(state_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        std::string said;
        EXPECT_EQ(Run({"mixer", "set", "Master Mute", "on"}, &said), 1) << said;
        EXPECT_TRUE(IsOneErrorLine(said)) << said;
        fs::permissions(state_, fs::perms::owner_write, fs::perm_options::add);
        EXPECT_EQ(Registry(), registry);
    }
}

// `install --configure` says what it did once it is kept. Ctrl-C in its dialog is Cancel
// there: the driver then takes its installation back, what it leaves is kept and said (no
// "installed"), and the command ends as interrupted.
TEST_F(StateCli, InstallThenConfigureSaysWhatWasKeptAfterItIsKept) {
    ASSERT_EQ(Corvex("devices").exitCode, 0);  // the bare machine
    Child install = Spawn({"install", "--configure"});
    std::string seen;
    ASSERT_TRUE(ReadUntil(install, "choose (ok, cancel", &seen)) << seen;
    EXPECT_EQ(seen.find("the driver is installed"), std::string::npos) << "said before it was kept:\n" << seen;
    // The signal may come before the dialog reads its input, or while it does; the input
    // stays open meanwhile, as a person's terminal does.
    kill(install.pid, SIGINT);
    const int code = FinishKeepingInput(install, &seen);
    EXPECT_EQ(code, 130) << seen;
    EXPECT_NE(seen.find("(interrupted: cancel)"), std::string::npos) << seen;
    EXPECT_NE(seen.find("corvex: the driver took its installation back"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("the driver is installed"), std::string::npos) << seen;
    EXPECT_NE(seen.find("corvex: stopped by Interrupt"), std::string::npos) << seen;
    EXPECT_EQ(Registry().find("Services\\corvex]"), std::string::npos) << "what was said is what was kept";
    EXPECT_NE(Corvex("devices").output.find("not installed"), std::string::npos);

    // Unattended, the two lines come after both steps were kept, in order.
    fs::remove_all(state_);
    CliRun run = Corvex("install --configure --yes");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const size_t installed = run.output.find("the driver is installed");
    const size_t configured = run.output.find("the card is configured");
    ASSERT_NE(installed, std::string::npos) << run.output;
    ASSERT_NE(configured, std::string::npos) << run.output;
    EXPECT_LT(installed, configured);
    EXPECT_GT(installed, run.output.find("<Cancel>")) << "said before the dialog:\n" << run.output;
}

}  // namespace
