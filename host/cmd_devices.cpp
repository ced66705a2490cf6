// `corvex devices`: every device the driver offers, with its capabilities.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/host.h"
#include "live/live.h"
#include "platform/sim/sim.h"

namespace host {

namespace {

// A capability record's product name, 32 wide characters that need not end in a null.
std::string ProductName(const WCHAR* name) {
    std::u16string text;
    for (int i = 0; i < MAXPNAMELEN && name[i] != 0; ++i) {
        text.push_back(name[i]);
    }
    return sim::Utf8(text);
}

std::string Version(DWORD version) {
    return std::to_string(HIBYTE(LOWORD(version))) + "." +
           std::to_string(LOBYTE(LOWORD(version)));
}

struct DeviceKind {
    const char* label;
    DeviceMessageProc DriverEntryPoints::*entry;
    UINT getNumDevs;
    UINT getDevCaps;
};

const DeviceKind kKinds[] = {
    {"wave output", &DriverEntryPoints::wodMessage, WODM_GETNUMDEVS, WODM_GETDEVCAPS},
    {"wave input", &DriverEntryPoints::widMessage, WIDM_GETNUMDEVS, WIDM_GETDEVCAPS},
    {"MIDI output", &DriverEntryPoints::modMessage, MODM_GETNUMDEVS, MODM_GETDEVCAPS},
    {"auxiliary", &DriverEntryPoints::auxMessage, AUXDM_GETNUMDEVS, AUXDM_GETDEVCAPS},
    {"mixer", &DriverEntryPoints::mxdMessage, MXDM_GETNUMDEVS, MXDM_GETDEVCAPS},
};

// Every capability record starts with the manufacturer, product, version and name, in
// that order; the rest differs by kind and is shown as the kind's own fields.
struct CommonCaps {
    WORD wMid;
    WORD wPid;
    DWORD vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
};

// Lists the devices of one kind; returns how many there are.
DWORD ListKind(const Driver& driver, const DeviceKind& kind) {
    DeviceMessageProc message = driver.Entry().*kind.entry;
    if (message == nullptr) {
        return 0;
    }
    DWORD count = message(0, kind.getNumDevs, 0, 0, 0);
    for (DWORD id = 0; id < count; ++id) {
        union {
            CommonCaps common;
            BYTE bytes[512];
        } caps{};
        DWORD result = message(id, kind.getDevCaps, 0, reinterpret_cast<DWORD_PTR>(&caps),
                               sizeof(caps));
        if (result != MMSYSERR_NOERROR) {
            std::printf("%-12s %u: capabilities not available (error %u)\n", kind.label,
                        static_cast<unsigned>(id), static_cast<unsigned>(result));
            continue;
        }
        std::printf("%-12s %u: %s (manufacturer %u, product %u, version %s)\n", kind.label,
                    static_cast<unsigned>(id), ProductName(caps.common.szPname).c_str(),
                    caps.common.wMid, caps.common.wPid,
                    Version(caps.common.vDriverVersion).c_str());
    }
    return count;
}

const char16_t kCardKey[] = u"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters\\Device0";
const char16_t kMidimapKey[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Midimap";
const char kService[] = "corvex";

// A value of a key under HKEY_LOCAL_MACHINE, as raw bytes; false when it cannot be read.
bool ReadValue(const char16_t* path, const char16_t* name, DWORD* type, std::vector<BYTE>* data) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        data->assign(size, 0);
        status = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
        data->resize(size);
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// The message of the driver's own string table for a "Configuration Error" the kernel
// driver recorded, as its configuration dialog shows it.
std::string KernelErrorMessage(const Driver& driver) {
    DWORD type = 0;
    std::vector<BYTE> data;
    DWORD code = 0;
    if (ReadValue(kCardKey, u"Configuration Error", &type, &data) && type == REG_DWORD &&
        data.size() == sizeof(code)) {
        std::memcpy(&code, data.data(), sizeof(code));
    }
    UINT id = 0;
    switch (code) {
    case 1: id = 6; break;   // no chip
    case 2: id = 4; break;   // no free interrupt
    case 3: id = 23; break;  // no free DMA channel
    case 4: id = 21; break;  // not responding
    default: return "";
    }
    WCHAR text[256];
    int n = LoadStringW(driver.Module(), id, text, 256);
    return n > 0 ? sim::Utf8(std::u16string(text, text + n)) : "";
}

// Why a machine has no devices, with the command that leads on.
void SayWhyNoDevices(const Session& session) {
    const std::vector<std::string>& failed = session.machine->FailedAtBoot();
    if (std::find(failed.begin(), failed.end(), kService) != failed.end()) {
        std::string why = KernelErrorMessage(*session.driver);
        std::printf("no devices: the kernel driver did not start at boot%s%s "
                    "(corvex configure to choose other resources, corvex remove to remove the driver)\n",
                    why.empty() ? "" : ": ", why.c_str());
    } else if (!KernelServiceInstalled()) {
        std::printf("no devices: the kernel driver is not installed "
                    "(corvex install --configure sets the card up)\n");
    } else {
        std::printf("no devices: the kernel driver is installed but not running "
                    "(corvex configure sets the card up)\n");
    }
}

// The name the configuration gave the MIDI mapper, when it gave one.
void ShowMapper() {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadValue(kMidimapKey, u"Mapping Name", &type, &data) || type != REG_SZ) return;
    std::u16string name;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        name.push_back(c);
    }
    if (!name.empty()) std::printf("MIDI mapper: %s\n", sim::Utf8(name).c_str());
}

int RunDevices(const CommonOptions& common) {
    Session session;
    if (!OpenSession(common, &session)) {
        return 1;
    }
    DWORD total = 0;
    for (const DeviceKind& kind : kKinds) {
        total += ListKind(*session.driver, kind);
    }
    if (total == 0) {
        SayWhyNoDevices(session);
    }
    ShowMapper();
    return 0;
}

// The sound system's outputs, inputs and MIDI ports, for the live commands.
int RunAudioDevices() {
    std::string list;
    live::ListDevices(&list);
    std::fputs(list.c_str(), stdout);
    return 0;
}

const CommandRegistration kDevices("devices", [](CLI::App& app, const CommonOptions& common) {
    CLI::App* command = app.add_subcommand("devices", "list the driver's devices and their "
                                                      "capabilities");
    auto audio = std::make_shared<bool>(false);
    command->add_flag("--audio", *audio,
                      "list the sound system's outputs, inputs and MIDI ports instead (for synth, "
                      "play and midi without -o, record --source input)");
    command->callback([&common, audio]() {
        int code = *audio ? RunAudioDevices() : RunDevices(common);
        if (code != 0) {
            throw CLI::RuntimeError(code);
        }
    });
});

}  // namespace

}  // namespace host
