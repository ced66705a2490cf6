// `corvex mixer`: the mixer's destinations, sources and controls with their values, as the
// driver names them in the machine's language (or the one --lang picks); `corvex mixer set
// NAME VALUE` sets one control; `corvex mixer apply FILE` applies "NAME VALUE" lines one
// after another, each with the notifications it caused; `corvex mixer watch` prints change
// notifications as they come (and applies "NAME VALUE" lines read from its input, so that a
// session can watch its own changes).

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "host/input_file.h"
#include "host/mixer_lines.h"
#include "kernel/kernel.h"
#include "platform/sim/sim.h"

namespace host {

namespace {

constexpr char kProgram[] = "corvex";
// The largest list of changes `mixer apply` reads (a list is a few lines).
constexpr size_t kMaxMixerChangesBytes = size_t{1} << 20;

// ---- The subcommands ------------------------------------------------------------------------
bool OpenMixer(const CommonOptions& common, Session* session, std::unique_ptr<Mixer>* mixer,
               StateUse use = StateUse::Read) {
    if (!OpenSession(common, session, use)) return false;
    DeviceMessageProc message = session->driver->Entry().mxdMessage;
    if (message == nullptr || message(0, MXDM_GETNUMDEVS, 0, 0, 0) == 0) {
        if (kernel::DriverRunning() && !kernel::Card().GetFlag("mixer", true)) {
            std::fprintf(stderr, "corvex: the card has no mixer (its card.txt says \"mixer = no\")\n");
        } else if (kernel::DriverRunning()) {
            std::fprintf(stderr, "corvex: the driver offers no mixer, although the kernel driver is running\n");
        } else {
            std::fprintf(stderr, "corvex: the driver offers no mixer: the kernel driver is not running "
                                 "(corvex install, then corvex configure, set the card up)\n");
        }
        return false;
    }
    *mixer = std::make_unique<Mixer>(message);
    std::string error;
    if (!(*mixer)->Load(&error)) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return false;
    }
    return true;
}

int RunList(const CommonOptions& common) {
    Session session;
    std::unique_ptr<Mixer> mixer;
    if (!OpenMixer(common, &session, &mixer)) return 1;
    PrintMixer(*mixer);
    return 0;
}

int RunSet(const CommonOptions& common, const std::string& name, const std::string& value) {
    Session session;
    std::unique_ptr<Mixer> mixer;
    if (!OpenMixer(common, &session, &mixer, StateUse::Change)) return 1;
    std::string said;
    if (!SetMixerControl(*mixer, name, value, kProgram, &said)) return 1;
    std::string error;
    // The kernel driver keeps the mixer's state in the registry; keep it with the machine,
    // and say what was set once it is kept.
    if (!session.machine->Save(&error)) {
        std::fprintf(stderr, "corvex: %s; nothing was changed\n", error.c_str());
        return 1;
    }
    std::fputs(said.c_str(), stdout);
    return 0;
}

// Change notifications, handed from the driver's notification thread to the printer.
struct Notifications {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::pair<UINT, DWORD>> queue;
    size_t total = 0;
};

void CALLBACK OnMixerChange(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR id, DWORD_PTR) {
    auto* notifications = reinterpret_cast<Notifications*>(instance);
    std::lock_guard<std::mutex> lock(notifications->mutex);
    notifications->queue.emplace_back(message, static_cast<DWORD>(id));
    ++notifications->total;
    notifications->arrived.notify_all();
}

int RunWatch(const CommonOptions& common, size_t count) {
    Session session;
    std::unique_ptr<Mixer> mixer;
    if (!OpenMixer(common, &session, &mixer, StateUse::Change)) return 1;
    Notifications notifications;
    MIXEROPENDESC desc = {};
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&OnMixerChange);
    desc.dwInstance = reinterpret_cast<DWORD_PTR>(&notifications);
    DWORD_PTR client = 0;
    DWORD result = mixer->Send(MXDM_OPEN, reinterpret_cast<DWORD_PTR>(&client),
                               reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "corvex: the mixer cannot be opened (error %u)\n", static_cast<unsigned>(result));
        return 1;
    }
    std::fprintf(stderr, "watching the mixer; type NAME VALUE to set a control\n");

    // Lines of the input set controls; its end ends the watch once the changes it made
    // have been printed.
    std::mutex inputMutex;
    bool inputDone = false;
    bool failed = false;
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            std::string name;
            std::string value;
            if (!SplitMixerNameValue(*mixer, line, &name, &value)) {
                std::fprintf(stderr, "corvex: expected NAME VALUE, got \"%s\"\n", line.c_str());
                std::lock_guard<std::mutex> lock(inputMutex);
                failed = true;
                continue;
            }
            if (!SetMixerControl(*mixer, name, value, kProgram)) {
                std::lock_guard<std::mutex> lock(inputMutex);
                failed = true;
            }
        }
        std::lock_guard<std::mutex> lock(notifications.mutex);
        inputDone = true;
        notifications.arrived.notify_all();
    });

    size_t printed = 0;
    std::unique_lock<std::mutex> lock(notifications.mutex);
    for (;;) {
        if (count != 0 && printed >= count) break;
        if (notifications.queue.empty()) {
            if (inputDone) {
                // The changes of the last line may still be on their way from the kernel.
                if (!notifications.arrived.wait_for(lock, std::chrono::milliseconds(250),
                                                    [&] { return !notifications.queue.empty(); })) {
                    break;
                }
            } else {
                notifications.arrived.wait(lock, [&] { return !notifications.queue.empty() || inputDone; });
            }
            continue;
        }
        auto [message, id] = notifications.queue.front();
        notifications.queue.pop_front();
        lock.unlock();
        PrintMixerNotification(*mixer, message, id);
        ++printed;
        lock.lock();
    }
    const bool inputEnded = inputDone;
    lock.unlock();
    mixer->Send(MXDM_CLOSE, client, 0, 0);
    if (input.joinable()) {
        if (inputEnded) {
            input.join();
        } else {
            input.detach();  // still reading a terminal; the process ends anyway
        }
    }
    std::string error;
    if (!session.machine->Save(&error)) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return 1;
    }
    std::lock_guard<std::mutex> inputLock(inputMutex);
    return failed ? 1 : 0;
}

int RunApply(const CommonOptions& common, const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadInputFile(path, kMaxMixerChangesBytes, "a list of mixer changes", &bytes, &error)) {
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> lines;
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    Session session;
    std::unique_ptr<Mixer> mixer;
    if (!OpenMixer(common, &session, &mixer, StateUse::Change)) return 1;
    int code = ApplyMixerChanges(*mixer, lines, kProgram);
    if (!session.machine->Save(&error)) {
        std::fprintf(stderr, "corvex: %s; none of the changes above was kept\n", error.c_str());
        return 1;
    }
    return code;
}

struct MixerOptions {
    std::string name;
    std::string value;
    std::string file;
    std::string lang;
    size_t count = 0;
};

const CommandRegistration kMixer("mixer", [](CLI::App& app, const CommonOptions& common) {
    auto options = std::make_shared<MixerOptions>();
    CLI::App* mixer = app.add_subcommand(
        "mixer", "show the mixer's destinations, sources and controls with their values");
    mixer->require_subcommand(0, 1);
    CLI::App* set = mixer->add_subcommand("set", "set a control: NAME is CONTROL, LINE/CONTROL or "
                                                 "DESTINATION/SOURCE/CONTROL (short or full names, any "
                                                 "case); VALUE is a number (decimal, or hexadecimal written 0x...), "
                                                 "LEFT,RIGHT, a percentage, "
                                                 "on/off or a list item's name");
    set->add_option("NAME", options->name, "the control")->required();
    set->add_option("VALUE", options->value, "its new value")->required();
    CLI::App* watch = mixer->add_subcommand(
        "watch", "print change notifications as they come; lines NAME VALUE on the input set controls "
        "(NAME as for set, in double quotes if you like; VALUE as for set)");
    watch->add_option("--count", options->count, "stop after this many notifications");
    CLI::App* apply = mixer->add_subcommand(
        "apply", "apply the NAME VALUE lines of FILE one after another (as for set; blank lines and lines "
        "starting with # are skipped), printing after each the notifications it caused");
    apply->add_option("FILE", options->file, "the changes")->required();
    mixer->add_option("--lang", options->lang,
                      "the machine's system locale first: en, de, es, fr, it, ja, da ... or a number");
    mixer->callback([&common, options, set, watch, apply]() {
        if (!options->lang.empty()) {
            LCID lcid = 0;
            if (!ParseLanguage(options->lang, &lcid)) {
                std::fprintf(stderr, "corvex: --lang wants en, de, es, fr, it, ja or a locale number, not %s\n",
                             options->lang.c_str());
                throw CLI::RuntimeError(2);
            }
            sim::SetSystemDefaultLocale(lcid);
        }
        int code;
        if (apply->parsed()) {
            RequireStateFolder(common, "mixer apply");
            code = RunApply(common, options->file);
        } else if (set->parsed()) {
            RequireStateFolder(common, "mixer set");
            code = RunSet(common, options->name, options->value);
        } else if (watch->parsed()) {
            code = RunWatch(common, options->count);
        } else {
            code = RunList(common);
        }
        if (code != 0) throw CLI::RuntimeError(code);
    });
});

}  // namespace

}  // namespace host
