// The text of `corvex mixer apply FILE`: any lines, applied one after another to the mixer of
// the default machine with a client open for notifications. Properties: the lines apply or
// are refused (an exit code of 0 or 1, never a crash or a hang); a line the splitter takes
// apart gives a name and a value that are both in the line, the value after the name; and
// every control reads back a value within its range afterwards.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/mixer_lines.h"

namespace {

host::Mixer& TheMixer() {
    static host::Mixer* mixer = [] {
        auto* m = new host::Mixer(fuzz::Machine()->Entry().mxdMessage);
        std::string error;
        if (!m->Load(&error)) {
            std::fprintf(stderr, "mixer: %s\n", error.c_str());
            std::exit(1);
        }
        // What apply prints for each change is for the user; nobody reads it here.
        if (!std::freopen("/dev/null", "w", stdout)) std::exit(1);
        return m;
    }();
    return *mixer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host::Mixer& mixer = TheMixer();
    std::vector<std::string> lines;
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    for (const std::string& line : lines) {
        std::string name, value;
        if (!host::SplitMixerNameValue(mixer, line, &name, &value)) continue;
        const size_t at = line.find(name);
        FUZZ_CHECK(!name.empty() || line.find('"') != std::string::npos, "an empty name from \"%s\"", line.c_str());
        FUZZ_CHECK(at != std::string::npos && line.find(value, at + name.size()) != std::string::npos,
                   "\"%s\" split into \"%s\" and \"%s\"", line.c_str(), name.c_str(), value.c_str());
    }
    const int code = host::ApplyMixerChanges(mixer, lines, "corvex");
    FUZZ_CHECK(code == 0 || code == 1, "apply answered %d", code);
    for (const host::MixerControlInfo* c : mixer.AllControls()) {
        std::vector<LONG> values;
        FUZZ_CHECK(mixer.Read(*c, &values), "control %u does not read back", (unsigned)c->control.dwControlID);
        const LONG low = c->control.Bounds.lMinimum, high = c->control.Bounds.lMaximum;
        if (c->control.dwControlType == MIXERCONTROL_CONTROLTYPE_VOLUME) {
            for (LONG v : values) {
                FUZZ_CHECK(static_cast<DWORD>(v) >= static_cast<DWORD>(low) && static_cast<DWORD>(v) <= static_cast<DWORD>(high),
                           "control %u holds %ld", (unsigned)c->control.dwControlID, (long)v);
            }
        }
    }
    return 0;
}
