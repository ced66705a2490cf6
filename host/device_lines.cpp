// The device lines of `corvex devices`.

#include "host/device_lines.h"

#include <cstdio>
#include <string>

#include "host/mixer_lines.h"

namespace host {

namespace {

// A capability record's product name, 32 wide characters that need not end in a null, in
// UTF-8.
std::string ProductName(const WCHAR* name) { return Utf8Of(name, MAXPNAMELEN); }

std::string Version(DWORD version) {
    return std::to_string(HIBYTE(LOWORD(version))) + "." +
           std::to_string(LOBYTE(LOWORD(version)));
}

// What a wave output offers beyond every output's volume: the card chooses these.
std::string WaveOutFeatures(const void* caps) {
    const DWORD support = static_cast<const WAVEOUTCAPSW*>(caps)->dwSupport;
    std::string features;
    if (support & WAVECAPS_PITCH) features += ", pitch";
    if (support & WAVECAPS_PLAYBACKRATE) features += ", playback rate";
    return features;
}

struct DeviceKind {
    const char* label;
    DeviceMessageProc DriverEntryPoints::*entry;
    UINT getNumDevs;
    UINT getDevCaps;
    std::string (*features)(const void* caps);  // or null
};

const DeviceKind kKinds[] = {
    {"wave output", &DriverEntryPoints::wodMessage, WODM_GETNUMDEVS, WODM_GETDEVCAPS, WaveOutFeatures},
    {"wave input", &DriverEntryPoints::widMessage, WIDM_GETNUMDEVS, WIDM_GETDEVCAPS, nullptr},
    {"MIDI output", &DriverEntryPoints::modMessage, MODM_GETNUMDEVS, MODM_GETDEVCAPS, nullptr},
    {"auxiliary", &DriverEntryPoints::auxMessage, AUXDM_GETNUMDEVS, AUXDM_GETDEVCAPS, nullptr},
    {"mixer", &DriverEntryPoints::mxdMessage, MXDM_GETNUMDEVS, MXDM_GETDEVCAPS, nullptr},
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
DWORD ListKind(const DriverEntryPoints& entry, const DeviceKind& kind) {
    DeviceMessageProc message = entry.*kind.entry;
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
        const std::string features = kind.features != nullptr ? kind.features(caps.bytes) : "";
        std::printf("%-12s %u: %s (manufacturer %u, product %u, version %s%s)\n", kind.label,
                    static_cast<unsigned>(id), ProductName(caps.common.szPname).c_str(),
                    caps.common.wMid, caps.common.wPid,
                    Version(caps.common.vDriverVersion).c_str(), features.c_str());
    }
    return count;
}

}  // namespace

DWORD PrintDeviceLines(const DriverEntryPoints& entry) {
    DWORD total = 0;
    for (const DeviceKind& kind : kKinds) {
        total += ListKind(entry, kind);
    }
    return total;
}

}  // namespace host
