// demomid: writes the project's demo song (smf/demo.mid), a short type-1 Standard MIDI
// File that shows off the FM synthesizer: several melodic programs, drums, pitch bend,
// pan and volume changes, a tempo change and a system-exclusive message.
//
//   demomid -o demo.mid

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Builds the song in memory and writes it to the path given after -o. DemoSong fills one Track per
// part, and its calls queue raw message bytes at absolute ticks, in whatever time order suits the
// code. Track::Chunk later sorts them, turns ticks into delta times and adds the chunk header, and
// DemoSong joins the chunks behind the file header. At equal ticks the call order decides, so a
// program or controller change must be queued before the note that depends on it.
constexpr int kTicksPerQuarter = 96;
constexpr int kBars = 8;
// Four quarters of 96 ticks make 384, so bar n starts at tick n * 384.
constexpr int kBar = 4 * kTicksPerQuarter;

class Track {
public:
    void Event(int tick, std::vector<uint8_t> bytes) {
        // The current size serves as a sequence number, which Before uses to keep events of the
        // same tick in call order.
        events_.push_back({tick, static_cast<int>(events_.size()), std::move(bytes)});
    }
    // Queues the note-on and its note-off together; Chunk moves the note-off to its place among
    // later events. Channels count from 0 and must stay in 0..15, or they would spill into the
    // message type bits.
    void Note(int tick, int length, int channel, int key, int velocity) {
        Event(tick, {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)});
        Event(tick + length, {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 0});
    }
    void Control(int tick, int channel, int controller, int value) {
        Event(tick, {static_cast<uint8_t>(0xB0 | channel), static_cast<uint8_t>(controller), static_cast<uint8_t>(value)});
    }
    void Program(int tick, int channel, int program) {
        Event(tick, {static_cast<uint8_t>(0xC0 | channel), static_cast<uint8_t>(program)});
    }
    // The value goes out as two 7-bit halves, low half first. 10240 on channel 3 becomes E3 00 50,
    // since 10240 is 80 * 128 + 0.
    void Bend(int tick, int channel, int value) {  // 0..16383, 8192 = centre
        Event(tick, {static_cast<uint8_t>(0xE0 | channel), static_cast<uint8_t>(value & 0x7F),
                     static_cast<uint8_t>((value >> 7) & 0x7F)});
    }
    // The meta event holds a 24-bit big-endian value: 500000 is 0x07A120 and gives FF 51 03 07 A1
    // 20.
    void Tempo(int tick, uint32_t microsPerQuarter) {
        Event(tick, {0xFF, 0x51, 0x03, static_cast<uint8_t>(microsPerQuarter >> 16),
                     static_cast<uint8_t>(microsPerQuarter >> 8), static_cast<uint8_t>(microsPerQuarter)});
    }
    void SysEx(int tick, const std::vector<uint8_t>& body) {  // without the leading F0
        // The length is a single byte here, which is a valid variable-length number up to 127, so
        // the body must be no longer than that. It counts the closing F7: the five-byte body in
        // DemoSong yields F0 05 and then the body.
        std::vector<uint8_t> bytes = {0xF0, static_cast<uint8_t>(body.size())};
        bytes.insert(bytes.end(), body.begin(), body.end());
        Event(tick, bytes);
    }

    // The MTrk chunk, events in time order (ties in the order given), with running status.
    std::vector<uint8_t> Chunk() const {
        // Sorts a copy by insertion, so the method stays const and the queued order survives.
        std::vector<Item> sorted = events_;
        for (size_t i = 1; i < sorted.size(); ++i) {
            for (size_t j = i; j > 0 && Before(sorted[j], sorted[j - 1]); --j) std::swap(sorted[j], sorted[j - 1]);
        }
        std::vector<uint8_t> body;
        int last = 0;
        uint8_t running = 0;
        for (const Item& item : sorted) {
            // Deltas are unsigned, which holds because the events are sorted and the first tick is
            // not negative.
            PutVlq(body, static_cast<uint32_t>(item.tick - last));
            last = item.tick;
            const uint8_t status = item.bytes[0];
            size_t from = 0;
            // A channel message with the same status byte as the one before it drops that byte. In
            // a piano chord the first note-on keeps its 0x90 and the other two start at the key.
            if (status < 0xF0 && status == running) from = 1;  // running status
            // Meta and system-exclusive events cancel running status, so the next channel message
            // must spell out its status. Zero can't match one, as status bytes start at 0x80.
            running = status < 0xF0 ? status : 0;
            body.insert(body.end(), item.bytes.begin() + static_cast<long>(from), item.bytes.end());
        }
        // End of track with a zero delta. It goes in before the length is taken, because the chunk
        // length covers it.
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        std::vector<uint8_t> chunk = {'M', 'T', 'r', 'k'};
        Put32(chunk, static_cast<uint32_t>(body.size()));
        chunk.insert(chunk.end(), body.begin(), body.end());
        return chunk;
    }

    // Chunk lengths are big-endian, high byte first.
    static void Put32(std::vector<uint8_t>& out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    }

private:
    struct Item {
        int tick;
        int order;
        std::vector<uint8_t> bytes;
    };
    static bool Before(const Item& a, const Item& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    }
    // Writes seven bits per byte, highest group first, with the top bit set on all but the last
    // byte. 384 splits into 0 and 3 and comes out as 83 00. Five bytes are enough for 32 bits, and
    // zero still yields one byte.
    static void PutVlq(std::vector<uint8_t>& out, uint32_t v) {
        uint8_t bytes[5];
        int n = 0;
        do {
            bytes[n++] = static_cast<uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (n > 1) out.push_back(static_cast<uint8_t>(bytes[--n] | 0x80));
        out.push_back(bytes[0]);
    }
    std::vector<Item> events_;
};

std::vector<uint8_t> DemoSong() {
    Track conductor, piano, bass, strings, lead, drums;

    conductor.Tempo(0, 500000);                // 120 a minute
    conductor.Tempo(6 * kBar, 600000);         // the last two bars slow down to 100
    conductor.SysEx(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7});  // General MIDI on

    // Chords: C, A minor, F, G, twice.
    const int roots[4] = {48, 45, 41, 43};
    // Semitones from root to third: 3 makes the A chord minor, 4 makes the others major. Bar 1
    // gives the piano 57, 60 and 64.
    const int thirds[4] = {4, 3, 4, 4};

    piano.Program(0, 0, 0);          // acoustic grand piano
    piano.Control(0, 0, 10, 30);     // left
    piano.Control(0, 0, 7, 100);
    for (int bar = 0; bar < kBars; ++bar) {
        const int root = roots[bar % 4] + 12;
        for (int beat = 0; beat < 4; ++beat) {
            const int t = bar * kBar + beat * kTicksPerQuarter;
            piano.Note(t, kTicksPerQuarter - 8, 0, root, 80);
            piano.Note(t, kTicksPerQuarter - 8, 0, root + thirds[bar % 4], 72);
            piano.Note(t, kTicksPerQuarter - 8, 0, root + 7, 72);
        }
    }

    bass.Program(0, 1, 33);          // electric bass (finger)
    bass.Control(0, 1, 10, 100);     // right
    for (int bar = 0; bar < kBars; ++bar) {
        bass.Control(bar * kBar, 1, 7, bar % 2 ? 90 : 120);  // volume changes
        for (int beat = 0; beat < 4; ++beat) {
            bass.Note(bar * kBar + beat * kTicksPerQuarter, kTicksPerQuarter / 2, 1,
                      roots[bar % 4] - 12 + (beat == 3 ? 7 : 0), 100);
        }
    }

    strings.Program(0, 2, 48);       // string ensemble
    strings.Control(0, 2, 10, 64);
    strings.Control(0, 2, 7, 70);
    for (int bar = 0; bar < kBars; ++bar) {
        strings.Note(bar * kBar, kBar - 4, 2, roots[bar % 4] + 24, 60);
        strings.Note(bar * kBar, kBar - 4, 2, roots[bar % 4] + 24 + thirds[bar % 4], 60);
    }

    lead.Program(0, 3, 80);          // square lead
    lead.Control(0, 3, 10, 64);
    const int melody[16] = {72, 74, 76, 79, 76, 74, 72, 69, 72, 74, 76, 77, 79, 77, 76, 74};
    for (int i = 0; i < 16; ++i) {
        // The melody waits for bar 4, and its 16 quarter notes fill the remaining four bars.
        const int t = 4 * kBar + i * (kTicksPerQuarter);
        lead.Note(t, kTicksPerQuarter - 4, 3, melody[i], 90);
        if (i % 4 == 3) {            // a bend up and back on every fourth note
            lead.Bend(t + 16, 3, 8192 + 2048);
            lead.Bend(t + 48, 3, 8192 + 4096);
            // Back to centre at t + 88, before this note ends at t + 92, so the next one at t + 96
            // starts in tune.
            lead.Bend(t + kTicksPerQuarter - 8, 3, 8192);
        }
    }
    lead.Control(6 * kBar, 3, 10, 20);  // pans left for the last bars
    lead.Control(7 * kBar, 3, 10, 110); // then right

    for (int bar = 0; bar < kBars; ++bar) {
        for (int eighth = 0; eighth < 8; ++eighth) {
            const int t = bar * kBar + eighth * kTicksPerQuarter / 2;
            // Channel 9, counted from 0, is General MIDI's percussion channel, where the key picks
            // the sound instead of a pitch.
            drums.Note(t, 24, 9, 42, 70);                        // closed hi-hat
            if (eighth == 0 || eighth == 4) drums.Note(t, 24, 9, 36, 110);  // bass drum
            if (eighth == 2 || eighth == 6) drums.Note(t, 24, 9, 38, 100);  // snare
        }
        if (bar % 4 == 3) drums.Note(bar * kBar + 3 * kTicksPerQuarter, 48, 9, 49, 100);  // crash
    }

    const Track* tracks[] = {&conductor, &piano, &bass, &strings, &lead, &drums};
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd'};
    Track::Put32(file, 6);
    // Format 1, the track count, then the ticks per quarter. The count and the ticks each fill
    // just the low byte of their 16-bit field, so both must stay below 256.
    file.insert(file.end(), {0x00, 0x01, 0x00, static_cast<uint8_t>(std::size(tracks)), 0x00,
                             static_cast<uint8_t>(kTicksPerQuarter)});
    for (const Track* track : tracks) {
        std::vector<uint8_t> chunk = track->Chunk();
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "-o") {
        std::fprintf(stderr, "usage: demomid -o FILE.mid\n");
        return 2;
    }
    std::vector<uint8_t> song = DemoSong();
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(song.data()), static_cast<std::streamsize>(song.size()));
    // A failed open also leaves the stream in a failed state, so this test covers opening as well
    // as writing.
    if (!out) {
        std::fprintf(stderr, "demomid: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
