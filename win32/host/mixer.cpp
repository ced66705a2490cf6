// corvexhost's mixer command: the mixer walked through mxdMessage and printed by the host
// library's mixer lines, a client with a callback receiving the change notifications.

#include "win32/host/mixer.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/mixer_lines.h"

namespace {

const char kProgram[] = "corvexhost";

}  // namespace

int RunMixer(const host::DriverEntryPoints& entry, int argc, char** argv) {
    const bool apply = argc >= 3 && std::string(argv[2]) == "apply";
    if ((argc != 2 && !apply) || (apply && argc != 4)) {
        std::fprintf(stderr, "usage: corvexhost mixer [apply FILE]\n");
        return 2;
    }
    std::vector<std::string> lines;
    if (apply) {
        std::ifstream file(argv[3]);
        if (!file) {
            std::fprintf(stderr, "%s: cannot read %s\n", kProgram, argv[3]);
            return 1;
        }
        for (std::string line; std::getline(file, line);) lines.push_back(line);
    }
    if (entry.mxdMessage(0, MXDM_GETNUMDEVS, 0, 0, 0) == 0) {
        std::fprintf(stderr, "%s: the driver offers no mixer\n", kProgram);
        return 1;
    }
    host::Mixer mixer(entry.mxdMessage);
    std::string error;
    if (!mixer.Load(&error)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return 1;
    }
    if (!apply) {
        host::PrintMixer(mixer);
        return 0;
    }
    return host::ApplyMixerChanges(mixer, lines, kProgram);
}
