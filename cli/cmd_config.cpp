// `corvex install`, `corvex configure`, `corvex pnp-install` and `corvex remove`: the
// driver's own configuration flows, with its dialogs drawn in the terminal (or accepted
// unattended) and its message boxes printed with their caption.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "kernel/kernel.h"
#include "platform/sim/setupapi.h"
#include "platform/sim/sim.h"
#include "platform/sim/ui_agent.h"

namespace host {

namespace {

const char16_t kCardKey[] = u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters\\Device0";

// Controls of dialog 11 that --set names.
constexpr int kPortList = 1034, kIrqList = 1035, kDualDma = 1001, kMpuEnable = 1036,
              kMpuPortList = 1037, kMpuIrqList = 1038;
constexpr int kPlayButtons[] = {1002, 1003, 1004};
constexpr int kRecordButtons[] = {1046, 1047, 1048};

struct ConfigOptions {
    bool yes = false;
    std::string set;
    std::string lang;
    std::string hardwareId = "*QZV0007";
    bool quiet = false;
    bool configure = false;  // install: configure at once, as the control panel does
};

}  // namespace

bool ParseLanguage(const std::string& text, LCID* lcid) {
    static const std::map<std::string, LCID> kNames = {
        {"en", 0x409}, {"de", 0x407}, {"es", 0x40A}, {"fr", 0x40C}, {"it", 0x410},
        {"ja", 0x411}, {"da", 0x406}, {"nl", 0x413}, {"sv", 0x41D}, {"en-gb", 0x809}};
    auto it = kNames.find(text);
    if (it != kNames.end()) {
        *lcid = it->second;
        return true;
    }
    try {
        size_t used = 0;
        unsigned long value = std::stoul(text, &used, 0);
        if (used == text.size() && value <= 0xFFFF) {
            *lcid = static_cast<LCID>(value);
            return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

namespace {

std::string Text(const std::u16string& s) { return sim::Utf8(s); }

// ---- The terminal's picture of a dialog ---------------------------------------------------------------
std::string Describe(const sim::ControlState& c) {
    std::string id = c.id > 0 ? " #" + std::to_string(c.id) : "";
    std::string state = c.enabled ? "" : " (disabled)";
    switch (c.kind) {
    case sim::ControlKind::CheckBox:
        return std::string(c.checked ? "[x] " : "[ ] ") + Text(c.text) + id + state;
    case sim::ControlKind::RadioButton:
        return std::string(c.checked ? "(o) " : "( ) ") + Text(c.text) + id + state;
    case sim::ControlKind::PushButton:
        return "<" + Text(c.text) + ">" + id + state;
    case sim::ControlKind::ComboBox:
    case sim::ControlKind::ListBox: {
        std::string line = "list" + id + state + ":";
        for (size_t i = 0; i < c.items.size(); ++i) {
            bool selected = static_cast<int>(i) == c.selection;
            line += " " + std::to_string(i) + ")" + (selected ? "*" : " ") + Text(c.items[i]);
        }
        return line;
    }
    case sim::ControlKind::GroupBox:
        return "-- " + Text(c.text) + " --";
    default:
        return Text(c.text) + (c.id > 0 && !c.text.empty() ? id : "") + state;
    }
}

void Draw(const sim::DialogSession& d) {
    std::printf("\n== %s ==\n", Text(d.Caption()).c_str());
    for (const sim::ControlState& c : d.Controls()) {
        if (!c.visible) continue;
        if (c.kind == sim::ControlKind::Static && c.text.empty()) continue;
        std::printf("  %s\n", Describe(c).c_str());
    }
}

// How a run of the configuration dialog went, as its agents saw it: what the command
// says at the end and whether the run is kept.
enum class Ending { Open, Ok, Cancel, Close };

struct DialogOutcome {
    Ending ending = Ending::Open;  // what ended the configuration dialog
    bool refused = false;          // an OK left it open: the card refused the configuration
    std::string lastMessage;       // the driver's last message box

    // Notes what was pressed in the configuration dialog (OK ends it only when it applied
    // or had nothing to do).
    void Pressed(const sim::DialogSession& d, Ending how) {
        if (d.TemplateId() != kConfigDialog || how == Ending::Open) return;
        if (how == Ending::Ok && !d.Ended()) refused = true;
        if (d.Ended()) ending = how;
    }
};

const char kTerminalHelp[] =
    "  ok              press OK: apply the configuration\n"
    "  cancel          press Cancel\n"
    "  close           close the window\n"
    "  <id>            click the control #<id> (a button, check box or radio button)\n"
    "  <id>=<item>     choose item <item> of the list #<id>\n"
    "  help            this list\n";

// A whole decimal number, nothing before or after it.
bool ParseWhole(const std::string& text, int* value) {
    if (text.empty() || text.size() > 9) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

std::string Trimmed(const std::string& line) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    size_t last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

// ---- Ctrl-C in a dialog ----------------------------------------------------------------------
// A stop signal while a flow runs is Cancel in the dialog waiting for the person: the
// signal ends the read of the input, the flow goes on as cancelled, what it did before is
// kept and said, and the command ends with the signal's exit code.
volatile sig_atomic_t gFlowStop = 0;
pthread_t gFlowThread;
constexpr int kFlowSignals[] = {SIGINT, SIGTERM, SIGHUP};

void StopFlow(int signal) {
    const int saved = errno;
    // The read to end is the one on the flow's thread.
    if (!pthread_equal(pthread_self(), gFlowThread)) {
        pthread_kill(gFlowThread, signal);
    } else if (gFlowStop == 0) {
        gFlowStop = signal;
        // A read under way ends with EINTR; one about to begin must not wait for the person
        // either: from now on the input is at its end.
        const int nothing = open("/dev/null", O_RDONLY);
        if (nothing >= 0) {
            dup2(nothing, STDIN_FILENO);
            close(nothing);
        }
    }
    errno = saved;
}

class FlowSignals {
public:
    FlowSignals() {
        gFlowStop = 0;
        gFlowThread = pthread_self();
        struct sigaction action = {};
        action.sa_handler = StopFlow;  // no SA_RESTART: the read of the input ends
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < kCount; ++i) sigaction(kFlowSignals[i], &action, &previous_[i]);
    }
    ~FlowSignals() {
        for (int i = 0; i < kCount; ++i) sigaction(kFlowSignals[i], &previous_[i], nullptr);
    }

private:
    static constexpr int kCount = 3;
    struct sigaction previous_[kCount];
};

// The end of the person's input is Cancel (the close box where there is no Cancel button);
// a box that neither ends is left with its default button.
void EndOfInput(sim::DialogSession& d, DialogOutcome* outcome) {
    const bool interrupted = gFlowStop != 0 || errno == EINTR;
    std::printf(interrupted ? "\n(interrupted: cancel)\n" : "\n(end of input: cancel)\n");
    if (!d.Click(IDCANCEL)) d.Close();
    outcome->Pressed(d, Ending::Cancel);
    if (!d.Ended()) d.Click(IDOK);
}

// Runs one action typed by the person: "ok", "cancel", "close", "<id>" to click, "<id>=<n>"
// to select item n of a list. Only an action that reached the dialog ends the turn: a line
// that is not understood, or names a control that cannot act now, is answered and the
// person asked again, so nothing is ever pressed for them.
void AskTerminal(sim::DialogSession& d, DialogOutcome* outcome) {
    Draw(d);
    for (;;) {
        std::printf("choose (ok, cancel, close, <id> to click, <id>=<item> to select, help): ");
        std::fflush(stdout);
        std::string raw;
        errno = 0;  // a read a signal ended says EINTR
        if (!std::getline(std::cin, raw)) {
            EndOfInput(d, outcome);
            return;
        }
        std::string line = Trimmed(raw);
        if (line.empty()) continue;
        std::string word = line;
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (word == "help" || word == "?" || word == "ok" || word == "cancel" || word == "close") line = word;
        if (line == "help" || line == "?") {
            std::printf("%s", kTerminalHelp);
            continue;
        }
        if (line == "ok") {
            if (d.Click(IDOK)) {
                outcome->Pressed(d, Ending::Ok);
                return;
            }
            std::printf("OK cannot be pressed now; type help for the choices\n");
            continue;
        }
        if (line == "cancel") {
            if (!d.Click(IDCANCEL)) d.Close();
            outcome->Pressed(d, Ending::Cancel);
            return;
        }
        if (line == "close") {
            d.Close();
            outcome->Pressed(d, Ending::Close);
            return;
        }
        size_t equals = line.find('=');
        int id = 0;
        int item = 0;
        if (!ParseWhole(line.substr(0, equals), &id) ||
            (equals != std::string::npos && !ParseWhole(line.substr(equals + 1), &item))) {
            std::printf("not understood: %s; type help for the choices\n", line.c_str());
            continue;
        }
        bool done = equals == std::string::npos ? d.Click(id) : d.Select(id, item);
        if (done) {
            outcome->Pressed(d, id == IDOK ? Ending::Ok : id == IDCANCEL ? Ending::Cancel : Ending::Open);
            return;
        }
        if (!d.Has(id)) {
            std::printf("there is no control #%d; type help for the choices\n", id);
        } else if (equals != std::string::npos) {
            std::printf("list #%d has no item %d, or cannot be changed now (disabled or hidden)\n", id, item);
        } else {
            std::printf("control #%d cannot be clicked now (disabled or hidden)\n", id);
        }
    }
}

// ---- --set choices --------------------------------------------------------------------------------------
bool ParseNumber(const std::string& text, unsigned* value) {
    try {
        size_t used = 0;
        unsigned long v = std::stoul(text, &used, 0);
        *value = static_cast<unsigned>(v);
        return used == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

bool ParseSwitch(const std::string& text, bool* on) {
    if (text == "on" || text == "yes" || text == "1" || text == "true") {
        *on = true;
        return true;
    }
    if (text == "off" || text == "no" || text == "0" || text == "false") {
        *on = false;
        return true;
    }
    return false;
}

std::string ListText(bool port, unsigned value) {
    char text[16];
    if (port) {
        std::snprintf(text, sizeof(text), "%03Xh", value);
    } else {
        std::snprintf(text, sizeof(text), "%2u", value);
    }
    return text;
}

bool SelectValue(sim::DialogSession& d, int list, bool port, unsigned value, std::string* error) {
    std::u16string wanted = sim::Utf16(ListText(port, value));
    const sim::ControlState c = d.Control(list);
    for (size_t i = 0; i < c.items.size(); ++i) {
        if (c.items[i] == wanted) {
            if (!d.Select(list, static_cast<int>(i))) {
                *error = "that choice cannot be changed on this card";
                return false;
            }
            return true;
        }
    }
    *error = ListText(port, value) + " is not one of the card's choices";
    return false;
}

bool ClickChannel(sim::DialogSession& d, const int (&buttons)[3], unsigned channel, std::string* error) {
    std::u16string wanted = sim::Utf16("DRQ" + std::to_string(channel));
    for (int id : buttons) {
        sim::ControlState c = d.Control(id);
        if (c.visible && c.text == wanted) {
            if (!d.Click(id)) {
                *error = "DMA channel " + std::to_string(channel) + " cannot be chosen now";
                return false;
            }
            return true;
        }
    }
    *error = "DMA channel " + std::to_string(channel) + " is not offered";
    return false;
}

bool SetSwitch(sim::DialogSession& d, int id, bool on, std::string* error) {
    if (d.Control(id).checked == on) return true;
    if (!d.Click(id)) {
        *error = "that choice cannot be changed on this card";
        return false;
    }
    return true;
}

// Applies "port=0xE80,irq=7,dma=1,dmain=0,dual=on,mpu=on,mpuport=0x330,mpuirq=9" in an
// order that makes every choice reachable (dual DMA before the recording channel).
bool ApplyChoices(sim::DialogSession& d, const std::string& choices, std::string* error) {
    std::map<std::string, std::string> values;
    std::stringstream items(choices);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item.empty()) continue;
        size_t equals = item.find('=');
        if (equals == std::string::npos) {
            *error = "--set wants name=value, not \"" + item + "\"";
            return false;
        }
        values[item.substr(0, equals)] = item.substr(equals + 1);
    }
    static const char* const kOrder[] = {"port", "irq", "dual", "dma", "dmain", "mpu", "mpuport", "mpuirq"};
    for (const auto& [name, value] : values) {
        bool known = false;
        for (const char* k : kOrder) known = known || name == k;
        if (!known) {
            *error = "--set knows port, irq, dma, dmain, dual, mpu, mpuport and mpuirq, not " + name;
            return false;
        }
    }
    for (const char* name : kOrder) {
        auto it = values.find(name);
        if (it == values.end()) continue;
        const std::string& v = it->second;
        std::string key = name;
        unsigned number = 0;
        bool on = false;
        bool isSwitch = key == "dual" || key == "mpu";
        if (isSwitch ? !ParseSwitch(v, &on) : !ParseNumber(v, &number)) {
            *error = "--set " + key + ": cannot read \"" + v + "\"";
            return false;
        }
        bool ok = true;
        if (key == "port") ok = SelectValue(d, kPortList, true, number, error);
        if (key == "irq") ok = SelectValue(d, kIrqList, false, number, error);
        if (key == "mpuport") ok = SelectValue(d, kMpuPortList, true, number, error);
        if (key == "mpuirq") ok = SelectValue(d, kMpuIrqList, false, number, error);
        if (key == "dual") ok = SetSwitch(d, kDualDma, on, error);
        if (key == "mpu") ok = SetSwitch(d, kMpuEnable, on, error);
        if (key == "dma") ok = ClickChannel(d, kPlayButtons, number, error);
        if (key == "dmain") ok = ClickChannel(d, kRecordButtons, number, error);
        if (!ok) {
            *error = "--set " + key + ": " + *error;
            return false;
        }
    }
    return true;
}

// ---- Agents ------------------------------------------------------------------------------------------------
void InstallAgents(const ConfigOptions& options, std::string* choiceError, DialogOutcome* outcome) {
    sim::SetMessageBoxAgent([outcome](const sim::MessageBoxRequest& box) {
        std::printf("[%s] %s\n", Text(box.caption).c_str(), Text(box.text).c_str());
        outcome->lastMessage = Text(box.text);
        return IDOK;
    });
    bool unattended = options.yes || !options.set.empty();
    std::string choices = options.set;
    sim::SetDialogAgent([unattended, choices, choiceError, outcome, applied = false](sim::DialogSession& d) mutable {
        if (!unattended) {
            AskTerminal(d, outcome);
            return;
        }
        if (d.TemplateId() != kConfigDialog) {
            d.Click(IDOK);
            return;
        }
        if (applied) {
            // Still open after our OK: the card refused the configuration. Cancel, as a person
            // would who does not want to try again; the run is not kept.
            if (!d.Click(IDCANCEL)) d.Close();
            outcome->Pressed(d, Ending::Cancel);
            return;
        }
        applied = true;
        Draw(d);
        if (!choices.empty() && !ApplyChoices(d, choices, choiceError)) {
            if (!d.Click(IDCANCEL)) d.Close();
            outcome->Pressed(d, Ending::Cancel);
            return;
        }
        d.Click(IDOK);
        outcome->Pressed(d, Ending::Ok);
    });
    sim::SetPropertySheetAgent([unattended](const sim::PropertySheetRequest& sheet) {
        std::printf("\n== %s ==\n", Text(sheet.caption).c_str());
        for (const auto& page : sheet.pages) {
            std::printf("  page: %s for %s\n", Text(page.title).c_str(), Text(page.deviceInstanceId).c_str());
        }
        if (unattended) return true;
        std::printf("accept the resources the system chose? [y/n]: ");
        std::fflush(stdout);
        std::string line;
        return std::getline(std::cin, line) && (line == "y" || line == "yes");
    });
}

void RemoveAgents() {
    sim::SetDialogAgent(nullptr);
    sim::SetPropertySheetAgent(nullptr);
    sim::SetMessageBoxAgent(nullptr);
}

// ---- The Plug and Play device of the card ---------------------------------------------------------------------
std::vector<sim::DeviceResource> CardResources() {
    const kernel::CardDescription& card = kernel::Card();
    auto io = [&](const char* key, uint32_t fallback) {
        return sim::DeviceResource{sim::ResourceKind::Io, card.GetNumber(key, fallback), 8};
    };
    return {io("port.sb", 0x220), io("port.codec", 0x530), io("port.fm", 0x388),
            io("port.mpu", 0x330), io("port.ctrl", 0x370),
            {sim::ResourceKind::Dma, 1, 1}, {sim::ResourceKind::Dma, 0, 1},
            {sim::ResourceKind::Irq, 5, 1}, {sim::ResourceKind::Irq, 9, 1}};
}

std::u16string StoredPnPDevice() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCardKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return u"";
    WCHAR id[261] = {};
    DWORD size = 520;
    DWORD type = 0;
    LSTATUS status = RegQueryValueExW(key, u"PnP Device", nullptr, &type, reinterpret_cast<BYTE*>(id), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::u16string(id) : u"";
}

// The simulated machine keeps no Plug and Play tree between runs: a card installed by
// Plug and Play is enumerated again from what the driver recorded, while the card is in
// the machine (a card taken out in card.txt is not found again).
void EnumerateStoredDevice(const std::string& hardwareId) {
    std::u16string id = StoredPnPDevice();
    if (id.empty() || sim::GetDevice(id, nullptr) || !kernel::Card().GetFlag("chip.present", true)) return;
    sim::DeviceDescription device;
    device.instanceId = id;
    device.hardwareIds = {sim::Utf16(hardwareId)};
    device.service = u"corvex";
    device.pageChoice = CardResources();
    device.forcedConfig = device.pageChoice;
    device.hasForcedConfig = true;
    sim::AddDevice(device);
}

void DeleteServiceNamed(const char16_t* name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return;
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    if (service) {
        DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

// ---- The commands ------------------------------------------------------------------------------------------------
// What a flow leaves for the end of the run.
struct RunState {
    std::string choiceError;  // a --set choice the dialog could not take
    DialogOutcome dialog;
    bool unattended = false;
    std::string said;  // what the run did, printed once it is kept
    // A change that did not go through keeps nothing of the run, so the state folder stays
    // as it was: a --set choice the dialog could not take, or a configuration the card
    // refused that was then cancelled (always so unattended). A person who closes the
    // window after a refusal gets what the driver does then (it deletes the service).
    bool Keep() const {
        if (!choiceError.empty()) return false;
        if (!dialog.refused || dialog.ending == Ending::Ok) return true;
        return !unattended && dialog.ending == Ending::Close;
    }
};

using Flow = std::function<int(Session& session, const ConfigOptions& options, RunState* run)>;

int Run(const CommonOptions& common, const ConfigOptions& options, const Flow& flow) {
    if (!options.lang.empty()) {
        LCID lcid = 0;
        if (!ParseLanguage(options.lang, &lcid)) {
            std::fprintf(stderr, "corvex: --lang wants en, de, es, fr, it, ja or a locale number, not %s\n",
                         options.lang.c_str());
            return 2;
        }
        sim::SetSystemDefaultLocale(lcid);
    }
    Session session;
    if (!OpenSession(common, &session, StateUse::Change)) return 1;
    EnumerateStoredDevice(options.hardwareId);
    RunState run;
    run.unattended = options.yes || !options.set.empty();
    InstallAgents(options, &run.choiceError, &run.dialog);
    int code = 0;
    {
        FlowSignals signals;
        code = flow(session, options, &run);
    }
    RemoveAgents();
    session.driver.reset();  // DRV_FREE before the machine is saved
    std::string error;
    if (run.Keep() && !session.machine->Save(&error)) {
        std::fprintf(stderr, "corvex: %s; nothing was changed\n", error.c_str());
        return 1;
    }
    if (run.Keep()) std::fputs(run.said.c_str(), stdout);
    if (gFlowStop != 0) {
        std::fprintf(stderr, "corvex: stopped by %s\n", strsignal(gFlowStop));
        return 128 + gFlowStop;
    }
    return code;
}

int Report(LRESULT result, const char* success, const char* failure, RunState& run) {
    if (!run.choiceError.empty()) {
        std::fprintf(stderr, "corvex: %s\n", run.choiceError.c_str());
        return 1;
    }
    if (result == DRVCNF_CANCEL) {
        std::fprintf(stderr, "corvex: %s\n", failure);
        return 1;
    }
    run.said += std::string(success) + (result == DRVCNF_RESTART ? " (the driver asks for a restart)" : "") + "\n";
    return 0;
}

int Configure(Session& session, const ConfigOptions& options, RunState* run);

// The control panel adds a driver with DRV_INSTALL and then configures the same loaded
// driver, which is when the driver names its synthesizer in the MIDI mapper.
int Install(Session& session, const ConfigOptions& options, RunState* run) {
    const size_t before = run->said.size();
    int code = Report(session.driver->Send(DRV_INSTALL), "the driver is installed",
                      "the driver cannot be installed: the service manager cannot be reached", *run);
    if (code != 0 || !(options.configure || run->unattended)) return code;
    code = Configure(session, options, run);
    if (!KernelServiceInstalled()) {
        // The driver takes an installation back when its first configuration is cancelled.
        run->said.erase(before, run->said.find('\n', before) + 1 - before);
        std::fprintf(stderr, "corvex: the driver took its installation back: nothing is installed\n");
    }
    return code;
}

int Configure(Session& session, const ConfigOptions&, RunState* run) {
    if (session.driver->Send(DRV_QUERYCONFIGURE) == 0) {
        std::fprintf(stderr, "corvex: the driver cannot be configured now\n");
        return 1;
    }
    LRESULT result = session.driver->Send(DRV_CONFIGURE);
    if (run->dialog.refused && !run->Keep() && run->choiceError.empty()) {
        std::fprintf(stderr, "corvex: the card refused the configuration, nothing was changed%s%s\n",
                     run->dialog.lastMessage.empty() ? "" : ": ", run->dialog.lastMessage.c_str());
        return 1;
    }
    if (result == DRVCNF_CANCEL && run->dialog.ending == Ending::Ok && run->choiceError.empty()) {
        run->said += "the configuration is unchanged\n";
        return 0;
    }
    return Report(result, "the card is configured", "the configuration was cancelled", *run);
}

int PnPInstall(Session& session, const ConfigOptions& options, RunState* run) {
    sim::DeviceDescription device;
    device.instanceId = u"ISAPNP\\" + sim::Utf16(options.hardwareId.substr(options.hardwareId.find('*') == 0 ? 1 : 0)) + u"\\0";
    device.hardwareIds = {sim::Utf16(options.hardwareId)};
    device.service = u"corvex";
    device.pageChoice = CardResources();
    device.installFlags = options.quiet ? DI_QUIETINSTALL : 0;
    device.hasForcedConfig = options.quiet;
    device.forcedConfig = options.quiet ? device.pageChoice : std::vector<sim::DeviceResource>{};
    if (!sim::GetDevice(device.instanceId, nullptr)) sim::AddDevice(device);
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    if (!SetupDiOpenDeviceInfoW(set, device.instanceId.c_str(), nullptr, 0, &data)) {
        SetupDiDestroyDeviceInfoList(set);
        std::fprintf(stderr, "corvex: the Plug and Play device cannot be opened\n");
        return 1;
    }
    // The device's setup information installs the service the device names before the
    // driver's own installer runs, as the system's device installer does; a quiet
    // installation relies on it, since it makes no detection load that would create it.
    std::string error;
    const bool newService = !KernelServiceInstalled();
    if (newService && !kernel::InstallDefaultService(&error)) {
        SetupDiDestroyDeviceInfoList(set);
        std::fprintf(stderr, "corvex: %s\n", error.c_str());
        return 1;
    }
    std::printf("Plug and Play found %s (%s)\n", options.hardwareId.c_str(), Text(device.instanceId).c_str());
    LRESULT result = session.driver->Send(DRV_PNPINSTALL, reinterpret_cast<LPARAM>(set),
                                          reinterpret_cast<LPARAM>(&data));
    SetupDiDestroyDeviceInfoList(set);
    // A device the driver declined (not one of its IDs) keeps no service of ours.
    if (!result && newService) DeleteServiceNamed(u"corvex");
    return Report(result ? DRVCNF_OK : DRVCNF_CANCEL, "the Plug and Play card is installed",
                  "the driver did not install the device", *run);
}

int Remove(Session& session, const ConfigOptions&, RunState* run) {
    return Report(session.driver->Send(DRV_REMOVE), "the driver is removed", "the driver was not removed", *run);
}

enum Choices { NoChoices, ChoicesOfTheDialog, ChoicesAfterInstall };

void AddCommand(CLI::App& app, const CommonOptions& common, const char* name, const char* help,
                Flow flow, Choices choices, bool pnp) {
    auto options = std::make_shared<ConfigOptions>();
    CLI::App* command = app.add_subcommand(name, help);
    command->add_option("--lang", options->lang,
                        "the machine's system locale first: en, de, es, fr, it, ja, da ... or a number");
    if (choices == ChoicesAfterInstall) {
        command->add_flag("--configure", options->configure,
                          "then configure the card at once, as the control panel does (the only way "
                          "the driver names its synthesizer in the MIDI mapper)");
    }
    if (choices != NoChoices) {
        command->add_flag("--yes,-y", options->yes,
                          choices == ChoicesAfterInstall ? "configure at once, accepting the dialog unattended"
                                                         : "accept the dialog unattended");
        command->add_option("--set", options->set,
                            "choose, then accept: port=0xE80,irq=7,dma=1,dmain=0,dual=on,mpu=on,"
                            "mpuport=0x330,mpuirq=9");
    }
    if (pnp) {
        command->add_option("--id", options->hardwareId, "the device's hardware ID (*QZV0007)");
        command->add_flag("--quiet", options->quiet,
                          "a quiet installation of a device that already has its resources");
        command->add_flag("--yes,-y", options->yes, "accept the resource page unattended");
    }
    command->callback([&common, options, flow, name = std::string(name)]() {
        RequireStateFolder(common, name);
        int code = Run(common, *options, flow);
        if (code != 0) throw CLI::RuntimeError(code);
    });
}

const CommandRegistration kInstall("install", [](CLI::App& app, const CommonOptions& common) {
    AddCommand(app, common, "install", "install the driver (DRV_INSTALL)", Install, ChoicesAfterInstall,
               false);
});

const CommandRegistration kConfigure("configure", [](CLI::App& app, const CommonOptions& common) {
    AddCommand(app, common, "configure",
               "configure the card: detection, defaults and the hardware configuration dialog "
               "(DRV_CONFIGURE)",
               Configure, ChoicesOfTheDialog, false);
});

const CommandRegistration kPnPInstall("pnp-install", [](CLI::App& app, const CommonOptions& common) {
    AddCommand(app, common, "pnp-install",
               "install the card as a Plug and Play device, with the resource page (DRV_PNPINSTALL)",
               PnPInstall, NoChoices, true);
});

const CommandRegistration kRemove("remove", [](CLI::App& app, const CommonOptions& common) {
    AddCommand(app, common, "remove", "remove the driver and its kernel service (DRV_REMOVE)", Remove,
               NoChoices, false);
});

}  // namespace

}  // namespace host
