// Standard MIDI Files from anywhere: a file that reads gives its events in time order,
// at finite times that never go back, with every event's bytes inside the file, and ends
// no earlier than its last event.
#include <cmath>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "smf/midifile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    host::MidiFile file;
    std::string error;
    if (!host::ParseMidiFile(bytes, &file, &error)) {
        FUZZ_CHECK(!error.empty(), "a refused file says why");
        return 0;
    }
    FUZZ_CHECK(file.format >= 0 && file.format <= 2, "format %d", file.format);
    FUZZ_CHECK(file.trackCount >= 1, "tracks %d", file.trackCount);
    FUZZ_CHECK(file.division != 0, "division 0");
    uint64_t lastTick = 0;
    double lastSeconds = 0;
    size_t bytesInEvents = 0;
    int noteOns = 0;
    for (size_t i = 0; i < file.events.size(); ++i) {
        const host::MidiEvent& e = file.events[i];
        FUZZ_CHECK(e.tick >= lastTick, "event %zu at tick %llu after %llu", i,
                   (unsigned long long)e.tick, (unsigned long long)lastTick);
        FUZZ_CHECK(std::isfinite(e.seconds) && e.seconds >= lastSeconds,
                   "event %zu at %.9f s after %.9f s", i, e.seconds, lastSeconds);
        lastTick = e.tick;
        lastSeconds = e.seconds;
        switch (e.kind) {
        case host::MidiEvent::Kind::Short: {
            const uint32_t status = e.message & 0xFF;
            FUZZ_CHECK(status >= 0x80 && status < 0xF0 && (e.message & 0x8080'00u) == 0 &&
                           (e.message >> 24) == 0,
                       "event %zu: message %08X", i, e.message);
            bytesInEvents += 2;
            if ((status & 0xF0) == 0x90 && (e.message >> 16) != 0) ++noteOns;
            break;
        }
        case host::MidiEvent::Kind::SysEx:
            FUZZ_CHECK(!e.data.empty() && e.data.size() <= size, "event %zu: %zu sysex bytes", i,
                       e.data.size());
            bytesInEvents += e.data.size();
            break;
        case host::MidiEvent::Kind::Tempo:
            FUZZ_CHECK(e.tempo > 0 && e.tempo <= 0xFFFFFF, "event %zu: tempo %u", i, e.tempo);
            bytesInEvents += 3;
            break;
        }
    }
    // Every event stands for bytes of its own in the file (running status saves at most
    // the status byte, an F0 message gets its implied F0 back).
    FUZZ_CHECK(bytesInEvents <= size + file.events.size(), "%zu bytes of events from a %zu-byte file",
               bytesInEvents, size);
    FUZZ_CHECK(noteOns == file.noteOns, "%d note-ons counted, %d in the events", file.noteOns, noteOns);
    // The song ends at its latest End of Track, which no event comes after.
    FUZZ_CHECK(file.endTick >= lastTick, "end at tick %llu before an event at %llu",
               (unsigned long long)file.endTick, (unsigned long long)lastTick);
    FUZZ_CHECK(std::isfinite(file.durationSeconds) && file.durationSeconds >= lastSeconds,
               "duration %.9f with an event at %.9f s", file.durationSeconds, lastSeconds);
    return 0;
}
