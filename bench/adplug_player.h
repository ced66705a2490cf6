// AdPlug's MIDI player, the player that Linux users reach for with FM-synthesised MIDI,
// repaired so that it plays whole files: what the render benchmarks measure corvex against.
#pragma once

#include <adplug/fprovide.h>
#include <adplug/mid.h>
#include <adplug/opl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// Its General MIDI loader (libadplug 2.3.3) sets up only the first track, and with the
// track's length where the track's end offset belongs, so the player ends at its first
// update. This gives it the track table of the file's MTrk chunks, as its loader means
// to, so that it plays the whole file.
class MidPlayer : public CmidPlayer {
public:
    using CmidPlayer::CmidPlayer;
    void MendTrackTable() {
        auto be = [&](long at, int bytes) {
            unsigned long v = 0;
            for (int i = 0; i < bytes; ++i) v = (v << 8) | data[at + i];
            return v;
        };
        const long headerLength = static_cast<long>(be(4, 4));
        const int tracks = static_cast<int>(be(10, 2));
        long offset = 8 + headerLength;
        for (midi_track& t : track) t.on = 0;
        for (int i = 0; i < tracks && i < 16 && offset + 8 <= flen; ++i) {
            const long length = static_cast<long>(be(offset + 4, 4));
            track[i].spos = track[i].pos = static_cast<unsigned long>(offset + 8);
            track[i].tend = static_cast<unsigned long>(offset + 8 + length);
            track[i].iwait = 0;
            track[i].pv = 0;
            track[i].on = 1;
            offset += 8 + length;
        }
        doing = 1;
    }
};

// Plays `path` with AdPlug's player on `opl` at `rate` for at most `maxFrames` frames, in
// the player's own refresh steps; the frames rendered, or -1 when the player cannot load
// the file.
inline int64_t PlayWithAdplug(const std::string& path, Copl* opl, unsigned rate, uint64_t maxFrames) {
    auto player = std::make_unique<MidPlayer>(opl);
    CProvider_Filesystem files;
    if (!player->load(path, files)) return -1;
    player->MendTrackTable();
    std::vector<short> buffer;
    uint64_t frames = 0;
    while (frames < maxFrames && player->update()) {
        const uint64_t step = static_cast<uint64_t>(rate / player->getrefresh());
        buffer.resize(step * 2);
        opl->update(buffer.data(), static_cast<int>(step));
        frames += step;
    }
    return static_cast<int64_t>(frames);
}

}  // namespace bench
