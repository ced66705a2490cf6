// `corvex devices`: every device the driver offers, with its capabilities.

#include <cstdio>
#include <string>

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
        std::printf("no devices: the kernel driver is not running "
                    "(corvex install, then corvex configure, set the card up)\n");
    }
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
