// Standard MIDI Files: reading types 0, 1 and 2 (whose tracks play one after another, each
// from where the previous one ended), with the tempo map that turns ticks into seconds.
//
// A track ends at its End of Track event, which may come well after its last note (a
// song that loops keeps its rests there); the song ends when its last track ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct MidiEvent {
    enum class Kind { Short, SysEx, Tempo };
    uint64_t tick = 0;       // absolute, in the file's ticks
    double seconds = 0;      // from the tempo map
    Kind kind = Kind::Short;
    uint32_t message = 0;    // Short: status | data1 << 8 | data2 << 16
    std::vector<uint8_t> data;  // SysEx: the whole message, F0 ... F7
    uint32_t tempo = 0;      // Tempo: microseconds per quarter note
};

struct MidiFile {
    int format = 0;
    int trackCount = 0;
    int division = 0;        // ticks per quarter note, or the SMPTE form (negative high byte)
    std::vector<MidiEvent> events;  // all tracks merged by time; ties keep track order
    uint64_t endTick = 0;           // the song's end: the latest End of Track
    double durationSeconds = 0;     // the song's end in seconds
    int noteOns = 0;
};

// The largest MIDI file read: far above any song (they are kilobytes), and small enough
// that its events (about 30 bytes of memory for each byte of the file, at most) fit.
inline constexpr size_t kMaxMidiFileBytes = size_t{16} << 20;

// Parses a file's bytes; false with one line saying what is wrong.
bool ParseMidiFile(const std::vector<uint8_t>& bytes, MidiFile* file, std::string* error);
// Reads a regular file or a pipe of at most kMaxMidiFileBytes and parses it; the error names
// the path.
bool ReadMidiFile(const std::string& path, MidiFile* file, std::string* error);

}  // namespace host
