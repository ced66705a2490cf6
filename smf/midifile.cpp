// Standard MIDI File reader.

#include "smf/midifile.h"

#include <algorithm>
#include <limits>

#include "host/input_file.h"

namespace host {

namespace {

constexpr uint32_t kDefaultTempo = 500000;  // 120 quarter notes a minute
constexpr uint8_t kMetaEvent = 0xFF;
constexpr uint8_t kMetaTempo = 0x51;
constexpr uint8_t kMetaEndOfTrack = 0x2F;
constexpr uint8_t kSysEx = 0xF0;
constexpr uint8_t kSysExContinue = 0xF7;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool AtEnd() const { return pos_ >= size_; }
    size_t Pos() const { return pos_; }
    size_t Left() const { return size_ - pos_; }
    bool Byte(uint8_t* b) {
        if (pos_ >= size_) return false;
        *b = data_[pos_++];
        return true;
    }
    bool Peek(uint8_t* b) const {
        if (pos_ >= size_) return false;
        *b = data_[pos_];
        return true;
    }
    bool Be(int bytes, uint32_t* v) {
        *v = 0;
        for (int i = 0; i < bytes; ++i) {
            uint8_t b;
            if (!Byte(&b)) return false;
            *v = (*v << 8) | b;
        }
        return true;
    }
    // Variable-length quantity: at most four bytes.
    bool Vlq(uint32_t* v) {
        *v = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b;
            if (!Byte(&b)) return false;
            *v = (*v << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }
    bool Skip(size_t n) {
        if (n > Left()) return false;
        pos_ += n;
        return true;
    }
    const uint8_t* Here() const { return data_ + pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

int DataBytes(uint8_t status) {
    switch (status >> 4) {
    case 0xC:
    case 0xD: return 1;
    default: return 2;
    }
}

// Reads one track's events onto the end of `out` (only counts them in `*count` when `out`
// is null), starting at `start` ticks; `*end` becomes the tick of its End of Track (of its
// last event when the track has none).
bool ParseTrack(const uint8_t* data, size_t size, int track, uint64_t start, std::vector<MidiEvent>* out,
                size_t* count, uint64_t* end, std::string* error) {
    Reader r(data, size);
    uint64_t tick = start;
    uint8_t running = 0;
    auto add = [&](MidiEvent&& event) {
        ++*count;
        if (out) out->push_back(std::move(event));
    };
    auto fail = [&](const char* what) {
        *error = "track " + std::to_string(track + 1) + ": " + what;
        return false;
    };
    *end = start;
    while (!r.AtEnd()) {
        uint32_t delta;
        if (!r.Vlq(&delta)) return fail("bad delta time");
        tick += delta;
        uint8_t b;
        if (!r.Peek(&b)) return fail("event missing after a delta time");
        MidiEvent event;
        event.tick = tick;
        if (b == kMetaEvent) {
            r.Skip(1);
            uint8_t type;
            uint32_t length;
            if (!r.Byte(&type) || !r.Vlq(&length) || length > r.Left()) return fail("bad meta event");
            if (type == kMetaTempo && length == 3) {
                const uint8_t* p = r.Here();
                event.kind = MidiEvent::Kind::Tempo;
                event.tempo = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
                if (event.tempo == 0) event.tempo = kDefaultTempo;
                add(std::move(event));
            }
            r.Skip(length);
            if (type == kMetaEndOfTrack) {
                *end = tick;
                return true;
            }
            continue;
        }
        if (b == kSysEx || b == kSysExContinue) {
            r.Skip(1);
            uint32_t length;
            if (!r.Vlq(&length) || length > r.Left()) return fail("bad system exclusive event");
            // F0 events are whole messages (F0 is implied); F7 escapes carry raw bytes.
            event.kind = MidiEvent::Kind::SysEx;
            if (out) {
                if (b == kSysEx) event.data.push_back(kSysEx);
                event.data.insert(event.data.end(), r.Here(), r.Here() + length);
            }
            r.Skip(length);
            running = 0;
            if (b == kSysEx || length > 0) add(std::move(event));
            continue;
        }
        uint8_t status = running;
        if (b & 0x80) {
            r.Skip(1);
            status = b;
            if (status >= 0xF0) return fail("system message in a track");
            running = status;
        } else if (running == 0) {
            return fail("data byte without a status");
        }
        uint8_t d1 = 0, d2 = 0;
        if (!r.Byte(&d1) || (DataBytes(status) == 2 && !r.Byte(&d2))) return fail("event cut short");
        if ((d1 | d2) & 0x80) return fail("status byte inside an event");
        event.kind = MidiEvent::Kind::Short;
        event.message = status | (uint32_t(d1) << 8) | (uint32_t(d2) << 16);
        add(std::move(event));
    }
    *end = tick;
    return true;
}

// Seconds of every event from the tempo changes in force before it; the seconds of
// `endTick`, which lies at or after the last event.
double ApplyTempoMap(int division, uint64_t endTick, std::vector<MidiEvent>* events) {
    if (division < 0) {
        // SMPTE: frames per second in the high byte (as a negative number), ticks per frame.
        const int fps = -static_cast<int8_t>(static_cast<uint8_t>((division >> 8) & 0xFF));
        const int perFrame = division & 0xFF;
        const double secondsPerTick = 1.0 / (fps * std::max(perFrame, 1));
        for (MidiEvent& e : *events) e.seconds = e.tick * secondsPerTick;
        return endTick * secondsPerTick;
    }
    const double ticksPerQuarter = std::max(division, 1);
    uint32_t tempo = kDefaultTempo;
    uint64_t lastTick = 0;
    double lastSeconds = 0;
    for (MidiEvent& e : *events) {
        lastSeconds += (e.tick - lastTick) * (tempo / 1e6) / ticksPerQuarter;
        lastTick = e.tick;
        e.seconds = lastSeconds;
        if (e.kind == MidiEvent::Kind::Tempo) tempo = e.tempo;
    }
    return lastSeconds + (endTick - lastTick) * (tempo / 1e6) / ticksPerQuarter;
}

}  // namespace

bool ParseMidiFile(const std::vector<uint8_t>& bytes, MidiFile* file, std::string* error) {
    Reader r(bytes.data(), bytes.size());
    uint32_t magic = 0, length = 0, format = 0, tracks = 0, division = 0;
    if (!r.Be(4, &magic) || magic != 0x4D546864 /* MThd */) {
        *error = "not a Standard MIDI File (no MThd header)";
        return false;
    }
    if (!r.Be(4, &length) || length < 6 || !r.Be(2, &format) || !r.Be(2, &tracks) ||
        !r.Be(2, &division) || !r.Skip(length - 6)) {
        *error = "the MThd header is cut short";
        return false;
    }
    if (format > 2) {
        *error = "unknown MIDI file format " + std::to_string(format);
        return false;
    }
    if (division == 0) {
        *error = "the MThd header gives no time division";
        return false;
    }
    // Twice over the tracks: counting their events first, so that they are kept in one
    // block of the size they need, then reading them into it.
    file->events.clear();
    size_t counted = 0;
    uint64_t songEnd = 0;  // the latest track end
    int found = 0;
    const size_t tracksAt = r.Pos();
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<MidiEvent>* out = pass == 0 ? nullptr : &file->events;
        if (out) out->reserve(counted);
        Reader chunks(bytes.data() + tracksAt, bytes.size() - tracksAt);
        size_t count = 0;
        found = 0;
        uint64_t trackOffset = 0;  // format 2: where the next track starts
        songEnd = 0;
        while (!chunks.AtEnd() && found < static_cast<int>(tracks)) {
            uint32_t chunk = 0, size = 0;
            if (!chunks.Be(4, &chunk) || !chunks.Be(4, &size) || size > chunks.Left()) {
                *error = "chunk " + std::to_string(found + 1) + " is cut short";
                file->events.clear();
                return false;
            }
            if (chunk != 0x4D54726B /* MTrk */) {
                chunks.Skip(size);  // alien chunks are skipped, as the format asks
                continue;
            }
            // Format 2: independent sequences, each starting where the previous one ended,
            // at its End of Track; an empty track takes no time and moves nothing back.
            uint64_t trackEnd = 0;
            if (!ParseTrack(chunks.Here(), size, found, format == 2 ? trackOffset : 0, out, &count, &trackEnd,
                            error)) {
                file->events.clear();
                return false;
            }
            if (format == 2) trackOffset = trackEnd;
            songEnd = std::max(songEnd, trackEnd);
            chunks.Skip(size);
            ++found;
        }
        if (found == 0) {
            *error = "no MTrk track chunk";
            return false;
        }
        counted = count;
        if (counted > std::numeric_limits<uint32_t>::max()) {
            *error = "more events than a song is taken with";
            return false;
        }
    }
    // Merged by time; ties keep the order of the tracks and, in a track, the file's order.
    // Formats 0 and 2 come in order already; the others are put in order through a list of
    // positions, so that the events themselves are not copied.
    std::vector<MidiEvent>& events = file->events;
    const auto earlier = [&events](uint32_t a, uint32_t b) { return events[a].tick < events[b].tick; };
    if (!std::is_sorted(events.begin(), events.end(),
                        [](const MidiEvent& a, const MidiEvent& b) { return a.tick < b.tick; })) {
        std::vector<uint32_t> order(events.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
        std::stable_sort(order.begin(), order.end(), earlier);
        // Each cycle of the permutation in turn; a place done points at itself.
        for (size_t i = 0; i < order.size(); ++i) {
            if (order[i] == i) continue;
            MidiEvent held = std::move(events[i]);
            size_t at = i;
            for (;;) {
                const size_t from = order[at];
                order[at] = static_cast<uint32_t>(at);
                if (from == i) {
                    events[at] = std::move(held);
                    break;
                }
                events[at] = std::move(events[from]);
                at = from;
            }
        }
    }
    file->format = static_cast<int>(format);
    file->trackCount = found;
    file->division = static_cast<int16_t>(division);
    file->noteOns = 0;
    for (const MidiEvent& e : events) {
        if (e.kind == MidiEvent::Kind::Short && (e.message & 0xF0) == 0x90 && (e.message >> 16) != 0) {
            ++file->noteOns;
        }
    }
    file->endTick = songEnd;
    file->durationSeconds = ApplyTempoMap(file->division, songEnd, &file->events);
    return true;
}

bool ReadMidiFile(const std::string& path, MidiFile* file, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!ReadInputFile(path, kMaxMidiFileBytes, "a MIDI file", &bytes, error)) return false;
    std::string why;
    if (!ParseMidiFile(bytes, file, &why)) {
        *error = path + ": " + why;
        return false;
    }
    return true;
}

}  // namespace host
