// `corvex devices`: every device the driver offers, with its capabilities.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "host/device_lines.h"
#include "live/live.h"
#include "platform/sim/sim.h"

namespace host {

namespace {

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
    if (PrintDeviceLines(session.driver->Entry()) == 0) {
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
