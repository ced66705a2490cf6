// corvexhost.exe: the multimedia system's side of CORVEX32.DLL on a real Win32 platform.
// It loads the driver by name as the driver manager does, sends the DRV_ messages, calls
// the device entry points and prints what it saw in the lines the Linux build's `corvex`
// prints, so that the two can be compared.
//
//   corvexhost devices          the DRV_ answers, the devices and their capabilities
//   corvexhost midi FILE [N [S]]  plays a Standard MIDI File into modMessage on a clock,
//                               N times faster than written (default 1), at most its
//                               first S seconds (as `corvex midi --seconds S`)
//   corvexhost midi-checks      the MIDI output and auxiliary control paths through modMessage
//                               and auxMessage (midi_checks.h)
//   corvexhost play FILE.wav [CALLBACK [pause|reset|loop|breakloop]]   streams a PCM WAV
//                               file through wodMessage; CALLBACK: function (default), event,
//                               window or thread; pause and restart once, reset part way, or
//                               play its start as a loop (broken part way: wave.h)
//   corvexhost record FILE.wav SECONDS [RATE CHANNELS BITS [CALLBACK [stop]]]   records
//                               through widMessage (default 22050 Hz, 1 channel, 16 bits);
//                               stop and start again once
//   corvexhost resets ROUNDS [AIMED]  ROUNDS rounds of buffers on the output, then the
//                               input, each ended by a reset part way, and AIMED (default
//                               ROUNDS) reset as a tick completes them, through the
//                               library and on corvex.sys itself; nothing comes back late
//   corvexhost dialogs PREFIX   the configuration dialog and its About box, walked and
//                               saved as PREFIX-11.png and PREFIX-10.png (dialogs.h)
//   corvexhost mixer [apply FILE]  the mixer's lines; or FILE's changes applied, with the
//                               notifications each caused (win32/host/mixer.h)
//   corvexhost install [--configure] | configure | remove
//                               the configuration flows, their dialogs answered unattended

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/device_lines.h"
#include "smf/midifile.h"
#include "smf/sequencer.h"
#include "win32/host/dialogs.h"
#include "win32/host/flows.h"
#include "win32/host/midi_checks.h"
#include "win32/host/mixer.h"
#include "win32/host/wave.h"

namespace {

const char kDriverName[] = "CORVEX32.DLL";
// The exports the multimedia system looks up, in the order of host::DriverEntryPoints.
const char* const kEntryNames[6] = {"DriverProc", "auxMessage", "wodMessage",
                                    "widMessage", "modMessage", "mxdMessage"};

struct Loaded {
    HMODULE module = nullptr;
    HDRVR driver = nullptr;
    host::DriverEntryPoints entry;
};

// Opens the driver through the driver manager (which sends DRV_LOAD, DRV_ENABLE and
// DRV_OPEN and gives the driver a real driver handle) and finds the entry points by name.
// An export as the function type it has (GetProcAddress hands every export out alike).
template <typename T>
T As(FARPROC proc) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(proc));
}

bool Load(Loaded* loaded) {
    loaded->driver = OpenDriver(L"CORVEX32.DLL", nullptr, 0);
    if (loaded->driver == nullptr) {
        std::fprintf(stderr, "corvexhost: the driver manager cannot open %s\n", kDriverName);
        return false;
    }
    loaded->module = GetDriverModuleHandle(loaded->driver);
    if (loaded->module == nullptr) loaded->module = GetModuleHandleA(kDriverName);
    if (loaded->module == nullptr) {
        std::fprintf(stderr, "corvexhost: %s is open but not loaded\n", kDriverName);
        return false;
    }
    FARPROC procs[6];
    for (int i = 0; i < 6; ++i) {
        procs[i] = GetProcAddress(loaded->module, kEntryNames[i]);
        if (procs[i] == nullptr) {
            std::fprintf(stderr, "corvexhost: %s exports no %s\n", kDriverName,
                         kEntryNames[i]);
            return false;
        }
    }
    loaded->entry.driverProc = As<DRIVERPROC>(procs[0]);
    loaded->entry.auxMessage = As<host::DeviceMessageProc>(procs[1]);
    loaded->entry.wodMessage = As<host::DeviceMessageProc>(procs[2]);
    loaded->entry.widMessage = As<host::DeviceMessageProc>(procs[3]);
    loaded->entry.modMessage = As<host::DeviceMessageProc>(procs[4]);
    loaded->entry.mxdMessage = As<host::DeviceMessageProc>(procs[5]);
    return true;
}

// CloseDriver sends DRV_CLOSE, DRV_DISABLE and DRV_FREE.
void Unload(Loaded* loaded) {
    if (loaded->driver != nullptr) CloseDriver(loaded->driver, 0, 0);
    loaded->driver = nullptr;
}

// A registry name in UTF-8, as the Linux build prints names.
std::string Narrow(const WCHAR* name, int chars) {
    char text[4 * 80 + 1];
    int length = 0;
    while (length < chars && name[length] != 0) ++length;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, name, length, text, sizeof text - 1, nullptr, nullptr);
    return std::string(text, bytes > 0 ? bytes : 0);
}

// The values of the card key's "Devices" subkey in the order the registry enumerates them
// (the library numbers the devices of a kind in that order).
void ShowPublishedDevices() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      L"SYSTEM\\CurrentControlSet\\Services\\corvex\\Parameters\\Device0\\Devices",
                      0, KEY_READ, &key) != ERROR_SUCCESS) {
        std::printf("# Devices: none published\n");
        return;
    }
    std::printf("# Devices, as enumerated:");
    for (DWORD index = 0;; ++index) {
        WCHAR name[80];
        DWORD chars = 80;
        if (RegEnumValueW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        std::printf(" %s", Narrow(name, static_cast<int>(chars)).c_str());
    }
    std::printf("\n");
    RegCloseKey(key);
}

// The DRV_ messages the driver manager does not send by itself, with their answers.
void ShowDriverMessages(const Loaded& loaded) {
    DWORD tag[2] = {8, 0};
    LRESULT answer = SendDriverMessage(loaded.driver, 0x4878 /* DRV_QUERYTAG */,
                                       reinterpret_cast<LPARAM>(tag), 0);
    std::printf("# DRV_QUERYTAG: %ld, tag %08lX\n", static_cast<long>(answer),
                static_cast<unsigned long>(tag[1]));
    answer = SendDriverMessage(loaded.driver, DRV_QUERYCONFIGURE, 0, 0);
    std::printf("# DRV_QUERYCONFIGURE: %ld\n", static_cast<long>(answer));
}

// Plays the file into modMessage at `speed` times its own pace, on the system's clock, up
// to `maxSeconds` of it (0: all), then closes the device (which keys off what still sounds).
int PlayMidi(const Loaded& loaded, const char* path, double speed, double maxSeconds) {
    host::MidiFile file;
    std::string error;
    if (!host::ReadMidiFile(path, &file, &error)) {
        std::fprintf(stderr, "corvexhost: %s\n", error.c_str());
        return 1;
    }
    host::Sequencer sequencer(loaded.entry.modMessage);
    if (!sequencer.Open(&error)) {
        std::fprintf(stderr, "corvexhost: %s\n", error.c_str());
        return 1;
    }
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    size_t played = 0;
    for (const host::MidiEvent& event : file.events) {
        if (maxSeconds > 0 && event.seconds > maxSeconds) break;
        const double due = event.seconds / speed;
        for (;;) {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            const double elapsed = static_cast<double>(now.QuadPart - start.QuadPart) /
                                   static_cast<double>(frequency.QuadPart);
            if (elapsed >= due) break;
            Sleep(static_cast<DWORD>((due - elapsed) * 1000.0));
        }
        sequencer.Send(event);
        ++played;
    }
    sequencer.Close();
    std::printf("# played %zu events, %d refused\n", played, sequencer.Refused());
    return sequencer.Refused() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: corvexhost devices | midi FILE [SPEED [SECONDS]] | midi-checks\n"
                             "                  | play FILE.wav [CALLBACK [pause|reset|loop|breakloop]]\n"
                             "                  | record FILE.wav SECONDS [RATE CHANNELS BITS [CALLBACK [stop]]] | resets ROUNDS [AIMED]\n"
                             "                  | mixer [apply FILE]\n"
                             "                  | install [--configure] | configure | remove | dialogs PREFIX\n");
        return 2;
    }
    const std::string command = argv[1];
    Loaded loaded;
    if (!Load(&loaded)) return 1;
    int code = 2;
    if (command == "devices") {
        ShowDriverMessages(loaded);
        ShowPublishedDevices();
        host::PrintDeviceLines(loaded.entry);
        code = 0;
    } else if (command == "dialogs" && argc >= 3) {
        code = ShowDialogs(loaded.driver, argv[2]);
    } else if (command == "midi" && argc >= 3) {
        const double speed = argc >= 4 ? std::atof(argv[3]) : 1.0;
        if (speed <= 0) {
            std::fprintf(stderr, "corvexhost: the speed must be a positive number\n");
        } else {
            code = PlayMidi(loaded, argv[2], speed, argc >= 5 ? std::atof(argv[4]) : 0.0);
        }
    } else if (command == "midi-checks") {
        code = winhost::RunMidiChecks(loaded.entry.modMessage, loaded.entry.auxMessage);
    } else if (command == "play" && argc >= 3) {
        code = winhost::PlayWave(loaded.entry, argv[2], argc >= 4 ? argv[3] : "function", argc >= 5 ? argv[4] : "");
    } else if (command == "record" && argc >= 4) {
        code = winhost::RecordWave(loaded.entry, argv[2], std::atof(argv[3]),
                                   argc >= 5 ? std::strtoul(argv[4], nullptr, 10) : 22050,
                                   static_cast<WORD>(argc >= 6 ? std::atoi(argv[5]) : 1),
                                   static_cast<WORD>(argc >= 7 ? std::atoi(argv[6]) : 16),
                                   argc >= 8 ? argv[7] : "function", argc >= 9 ? argv[8] : "");
    } else if (command == "resets" && argc >= 3) {
        code = winhost::ResetWaves(loaded.entry, std::atoi(argv[2]), std::atoi(argc >= 4 ? argv[3] : argv[2]));
    } else if (command == "mixer") {
        code = RunMixer(loaded.entry, argc, argv);
    } else if (IsFlowCommand(command)) {
        code = RunFlow(loaded.driver, command, argc >= 3 && std::string(argv[2]) == "--configure");
    } else {
        std::fprintf(stderr, "corvexhost: unknown command %s\n", command.c_str());
    }
    Unload(&loaded);
    return code;
}
