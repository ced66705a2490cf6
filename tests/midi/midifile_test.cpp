// The host's Standard MIDI File reader and its tempo map.

#include <algorithm>
#include <fstream>

#include "smf/midifile.h"
#include "tests/midi/fm_test.h"

namespace fmtest {
namespace {

using host::MidiEvent;
using host::MidiFile;

std::vector<uint8_t> Header(int format, int tracks, int division) {
    return {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, static_cast<uint8_t>(format), 0,
            static_cast<uint8_t>(tracks), static_cast<uint8_t>(division >> 8), static_cast<uint8_t>(division)};
}

void AddTrack(std::vector<uint8_t>* file, const std::vector<uint8_t>& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    file->insert(file->end(), {'M', 'T', 'r', 'k', static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    file->insert(file->end(), body.begin(), body.end());
}

std::vector<uint32_t> ShortMessages(const MidiFile& f) {
    std::vector<uint32_t> out;
    for (const MidiEvent& e : f.events) {
        if (e.kind == MidiEvent::Kind::Short) out.push_back(e.message);
    }
    return out;
}

TEST(MidiFileReader, Type0WithRunningStatus) {
    std::vector<uint8_t> bytes = Header(0, 1, 96);
    AddTrack(&bytes, {0x00, 0x90, 0x3C, 0x40, 0x60, 0x3E, 0x40, 0x00, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    MidiFile f;
    std::string error;
    ASSERT_TRUE(host::ParseMidiFile(bytes, &f, &error)) << error;
    EXPECT_EQ(f.format, 0);
    EXPECT_EQ(ShortMessages(f), (std::vector<uint32_t>{0x403C90, 0x403E90, 0x003C90}));
    EXPECT_EQ(f.noteOns, 2);
    EXPECT_DOUBLE_EQ(f.events[1].seconds, 0.5) << "96 ticks at the default 120 a minute";
}

TEST(MidiFileReader, Type1TracksMergeByTimeAndFollowTheTempoMap) {
    std::vector<uint8_t> bytes = Header(1, 2, 100);
    // Track 1: tempo 1 s a quarter from tick 0, 0.5 s a quarter from tick 200.
    AddTrack(&bytes, {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x81, 0x48, 0xFF, 0x51, 0x03, 0x07,
                      0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00});
    // Track 2: notes at ticks 100, 300, and a system-exclusive message at 300.
    AddTrack(&bytes, {0x64, 0x91, 0x40, 0x50, 0x81, 0x48, 0x91, 0x41, 0x50, 0x00, 0xF0, 0x03, 0x7E,
                      0x09, 0xF7, 0x00, 0xFF, 0x2F, 0x00});
    MidiFile f;
    std::string error;
    ASSERT_TRUE(host::ParseMidiFile(bytes, &f, &error)) << error;
    EXPECT_EQ(f.trackCount, 2);
    std::vector<double> noteTimes;
    const MidiEvent* sysex = nullptr;
    for (const MidiEvent& e : f.events) {
        if (e.kind == MidiEvent::Kind::Short) noteTimes.push_back(e.seconds);
        if (e.kind == MidiEvent::Kind::SysEx) sysex = &e;
    }
    ASSERT_EQ(noteTimes.size(), 2u);
    EXPECT_DOUBLE_EQ(noteTimes[0], 1.0);
    EXPECT_DOUBLE_EQ(noteTimes[1], 2.5) << "2 s to tick 200, then 100 ticks at 0.5 s";
    ASSERT_NE(sysex, nullptr);
    EXPECT_EQ(sysex->data, (std::vector<uint8_t>{0xF0, 0x7E, 0x09, 0xF7}));
    EXPECT_DOUBLE_EQ(f.durationSeconds, 2.5);
}

// Tracks that interleave, with many events at the same tick in each: merged by time, ties
// in track order and, within a track, in the file's order (the events are put in order in
// place, cycle by cycle, so every cycle length and tie is worth a look).
TEST(MidiFileReader, InterleavedTracksMergeWithTiesInTrackAndFileOrder) {
    constexpr int kTracks = 4;
    constexpr int kEvents = 300;
    std::vector<uint8_t> bytes = Header(1, kTracks, 96);
    struct Expected {
        uint64_t tick;
        int track, index;
        uint32_t message;
    };
    std::vector<Expected> expected;
    for (int track = 0; track < kTracks; ++track) {
        std::vector<uint8_t> body;
        uint64_t tick = 0;
        for (int i = 0; i < kEvents; ++i) {
            const uint8_t delta = static_cast<uint8_t>((i * (track + 3) + track) % 4);  // 0 often: ties
            tick += delta;
            const uint8_t channel = static_cast<uint8_t>(track);
            const uint8_t key = static_cast<uint8_t>(i % 128), velocity = static_cast<uint8_t>(i / 128 + 1);
            body.insert(body.end(), {delta, static_cast<uint8_t>(0x90 | channel), key, velocity});
            expected.push_back({tick, track, i, (0x90u | channel) | (uint32_t(key) << 8) | (uint32_t(velocity) << 16)});
        }
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        AddTrack(&bytes, body);
    }
    std::stable_sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.track < b.track;
    });
    MidiFile f;
    std::string error;
    ASSERT_TRUE(host::ParseMidiFile(bytes, &f, &error)) << error;
    ASSERT_EQ(f.events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(f.events[i].tick, expected[i].tick) << i;
        EXPECT_EQ(f.events[i].message, expected[i].message)
            << "event " << i << ": track " << expected[i].track << " event " << expected[i].index;
    }
    EXPECT_EQ(f.noteOns, kTracks * kEvents);
}

TEST(MidiFileReader, SmpteDivision) {
    std::vector<uint8_t> bytes = Header(0, 1, 0xE728);  // 25 frames of 40 ticks
    AddTrack(&bytes, {0x00, 0x90, 0x3C, 0x40, 0x83, 0x74, 0x80, 0x3C, 0x00});
    MidiFile f;
    std::string error;
    ASSERT_TRUE(host::ParseMidiFile(bytes, &f, &error)) << error;
    EXPECT_DOUBLE_EQ(f.events.back().seconds, 0.5);
}

// A track ends at its End of Track, which may come long after its last note: music that
// loops keeps its closing rest there. The song ends with its last track.
TEST(MidiFileReader, TheSongEndsAtTheLatestEndOfTrack) {
    const struct {
        const char* name;
        std::vector<std::vector<uint8_t>> tracks;
        double seconds;
    } cases[] = {
        // Tempo 1 s a quarter; the note stops at 1 s, the track ends 3 quarters later.
        {"rest before the end",
         {{0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x00, 0x90, 0x3C, 0x40, 0x64, 0x80, 0x3C, 0x00, 0x82, 0x2C,
           0xFF, 0x2F, 0x00}},
         4.0},
        // The conductor track (tempo only) ends after the notes of the other one.
        {"the latest track end counts",
         {{0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x83, 0x60, 0xFF, 0x2F, 0x00},
          {0x00, 0x90, 0x3C, 0x40, 0x64, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}},
         4.8},
        // Without End of Track the track ends with its last event; an event after the end
        // is not part of the track.
        {"no End of Track", {{0x00, 0x90, 0x3C, 0x40, 0x81, 0x48, 0x80, 0x3C, 0x00}}, 1.0},
        {"events after the end", {{0x64, 0xFF, 0x2F, 0x00, 0x83, 0x00, 0x90, 0x3C, 0x40}}, 0.5},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes = Header(1, static_cast<int>(c.tracks.size()), 100);
        for (const auto& track : c.tracks) AddTrack(&bytes, track);
        MidiFile f;
        std::string error;
        ASSERT_TRUE(host::ParseMidiFile(bytes, &f, &error)) << c.name << ": " << error;
        EXPECT_NEAR(f.durationSeconds, c.seconds, 1e-9) << c.name;
    }
}

// Format 2: each track is a pattern of its own, played after the previous one has ended
// (at its End of Track, not at its last note); an empty track takes no time.
TEST(MidiFileReader, Format2TracksPlayOneAfterAnother) {
    std::vector<uint8_t> bytes = Header(2, 4, 96);
    AddTrack(&bytes, {0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x00, 0x60, 0xFF, 0x2F, 0x00});  // ends at 192
    AddTrack(&bytes, {0x00, 0xFF, 0x2F, 0x00});                                                  // empty
    AddTrack(&bytes, {});                                                                        // no events at all
    AddTrack(&bytes, {0x00, 0x91, 0x40, 0x40, 0x30, 0x81, 0x40, 0x00, 0x30, 0xFF, 0x2F, 0x00});  // 96 long
    MidiFile f;
    std::string error;
    ASSERT_TRUE(host::ParseMidiFile(bytes, &f, &error)) << error;
    EXPECT_EQ(f.format, 2);
    std::vector<uint64_t> ticks;
    for (const MidiEvent& e : f.events) ticks.push_back(e.tick);
    EXPECT_EQ(ticks, (std::vector<uint64_t>{0, 96, 192, 240}));
    EXPECT_EQ(ShortMessages(f), (std::vector<uint32_t>{0x403C90, 0x003C80, 0x404091, 0x004081}));
    EXPECT_EQ(f.endTick, 288u);
    EXPECT_DOUBLE_EQ(f.durationSeconds, 1.5) << "288 ticks at 96 a quarter, 120 quarters a minute";
}

TEST(MidiFileReader, BrokenFilesSayWhatIsWrong) {
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"empty", {}, "not a Standard MIDI File (no MThd header)"},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "not a Standard MIDI File (no MThd header)"},
        {"short header", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1}, "the MThd header is cut short"},
        {"no track", Header(1, 1, 96), "no MTrk track chunk"},
        {"format 3", Header(3, 1, 96), "unknown MIDI file format 3"},
    };
    for (const auto& c : cases) {
        MidiFile f;
        std::string error;
        EXPECT_FALSE(host::ParseMidiFile(c.bytes, &f, &error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
    }
    std::vector<uint8_t> cut = Header(0, 1, 96);
    AddTrack(&cut, {0x00, 0x90, 0x3C});
    MidiFile f;
    std::string error;
    EXPECT_FALSE(host::ParseMidiFile(cut, &f, &error));
    EXPECT_EQ(error, "track 1: event cut short");
    std::vector<uint8_t> orphan = Header(0, 1, 96);
    AddTrack(&orphan, {0x00, 0x3C, 0x40});
    EXPECT_FALSE(host::ParseMidiFile(orphan, &f, &error));
    EXPECT_EQ(error, "track 1: data byte without a status");
}

TEST(MidiFileReader, MissingFileNamesThePath) {
    MidiFile f;
    std::string error;
    EXPECT_FALSE(host::ReadMidiFile("/nonexistent/song.mid", &f, &error));
    EXPECT_EQ(error, "/nonexistent/song.mid: cannot open (No such file or directory)");
}

}  // namespace
}  // namespace fmtest
