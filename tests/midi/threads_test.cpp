// modMessage from several threads at once, as the multimedia system and applications call
// it: every register write an engine queues reaches the kernel once, in the batch of the
// call that queued it, and nothing is left sounding after a reset and a close. Threads
// start together from a barrier; the schedules come from fixed seeds and end by counts.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <random>
#include <thread>

#include "tests/midi/fm_test.h"

namespace fmtest {
namespace {

constexpr uint8_t kKeyOnBit = 0x20;
constexpr uint16_t kRhythmRegister = 0x0BD;
constexpr uint8_t kRhythmDrumBits = 0x1F;

struct EngineCase {
    const char* name;
    bool extended;  // the kernel accepts the extended mode: the Tamro_ engine
    int threads;
};

void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name << " " << c.threads; }

// The channel key-on registers of both banks (0xB0-0xB8, 0x1B0-0x1B8).
bool IsKeyRegister(uint16_t reg) {
    const uint16_t low = reg & 0xFF;
    return low >= 0xB0 && low <= 0xB8;
}

// What one or more calls sent: the sizes of their write requests and the register writes.
struct Sent {
    std::vector<size_t> requestSizes;
    uint64_t registerWrites = 0;
    uint64_t keyOns = 0;
};

// A call refused because another is inside is sent again: every message is taken once.
DWORD UntilTaken(const std::function<DWORD()>& call) {
    DWORD result;
    while ((result = call()) == MIDIERR_NOTREADY) std::this_thread::yield();
    return result;
}

class MidiThreadsTest : public FmTest, public ::testing::WithParamInterface<EngineCase> {
protected:
    std::string CardText() const override {
        std::string text = kernel::DefaultCardText();
        if (!GetParam().extended) {
            text.replace(text.find("fm.extended = yes"), 17, "fm.extended = no");
        }
        return text;
    }

    void OpenWithoutCallback() {
        ASSERT_EQ(Open(false), static_cast<DWORD>(MMSYSERR_NOERROR));
        ASSERT_EQ(gMidiType, static_cast<DWORD>(GetParam().extended ? MIDI_TYPE_TAMRO : MIDI_TYPE_ADLIB));
        Forget();
    }

    // What the kernel saw since the last Forget, counted against the kernel's own total.
    Sent SentSince(uint64_t registerWritesBefore) {
        Sent sent;
        sent.requestSizes = WriteSizes();
        std::sort(sent.requestSizes.begin(), sent.requestSizes.end());
        sent.registerWrites = kernel::SynthRegisterWrites() - registerWritesBefore;
        for (const Reg& r : Trace()) {
            if (IsKeyRegister(r.reg) && (r.value & kKeyOnBit) != 0) ++sent.keyOns;
        }
        return sent;
    }

    // What `send` costs on its own, with the device otherwise quiet.
    Sent Measure(const std::function<void()>& send) {
        Forget();
        const uint64_t before = kernel::SynthRegisterWrites();
        send();
        Sent sent = SentSince(before);
        Forget();
        return sent;
    }

    // The key-on registers and rhythm bits that the chip was left with.
    static std::vector<Reg> Sounding() {
        std::map<uint16_t, uint8_t> last;
        for (const chip::RegisterWrite& w : kernel::SynthChip().Log()) last[w.reg] = w.value;
        std::vector<Reg> sounding;
        for (const auto& [reg, value] : last) {
            if ((IsKeyRegister(reg) && (value & kKeyOnBit) != 0) ||
                (reg == kRhythmRegister && (value & kRhythmDrumBits) != 0)) {
                sounding.push_back({reg, value});
            }
        }
        return sounding;
    }
};

DWORD NoteOn(uint8_t channel, uint8_t key) {
    return Mod(MODM_DATA, 0x00640090u | channel | (static_cast<DWORD>(key) << 8));
}
DWORD NoteOff(uint8_t channel, uint8_t key) {
    return Mod(MODM_DATA, 0x00000080u | channel | (static_cast<DWORD>(key) << 8));
}
std::vector<uint8_t> PairBytes(uint8_t channel, uint8_t key) {
    return {static_cast<uint8_t>(0x90 | channel), key, 0x64, static_cast<uint8_t>(0x80 | channel), key, 0};
}

// The calls that never run the engine, and a long buffer refused as unprepared, sent
// while other threads fill the queue: none of them may send or drop a batch.
void Bystander(int rounds, DWORD volume) {
    MIDIOUTCAPSW caps;
    DWORD current = 0;
    LongBuffer unprepared({0x90, 70, 100}, 0);
    for (int i = 0; i < rounds; ++i) {
        switch (i % 5) {
        case 0: EXPECT_EQ(Mod(MODM_GETNUMDEVS), 1u); break;
        case 1: EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_GETDEVCAPS, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps)); break;
        case 2: EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&current))); break;
        case 3: EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_SETVOLUME, volume)); break;  // unchanged
        case 4: {
            const DWORD result = unprepared.Send();
            EXPECT_TRUE(result == MIDIERR_UNPREPARED || result == MIDIERR_NOTREADY) << MmResultName(result);
            break;
        }
        }
    }
}

// Each player has a channel of its own and one note at a time, so that every note-on and
// note-off costs the same whichever thread gets in first: the kernel must then see each
// message's batch once, whole.
TEST_P(MidiThreadsTest, EveryQueuedWriteReachesTheKernelOnceInItsOwnBatch) {
    OpenWithoutCallback();
    DWORD volume = 0;
    ASSERT_MMR(MMSYSERR_NOERROR, Mod(MODM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&volume)));
    const Sent shortPair = Measure([] {
        ASSERT_MMR(MMSYSERR_NOERROR, NoteOn(0, 60));
        ASSERT_MMR(MMSYSERR_NOERROR, NoteOff(0, 60));
    });
    const Sent longPair = Measure([] {
        LongBuffer pair(PairBytes(0, 60));
        ASSERT_MMR(MMSYSERR_NOERROR, pair.Send());
    });
    ASSERT_EQ(shortPair.requestSizes.size(), 2u);
    ASSERT_EQ(longPair.requestSizes.size(), 1u);
    ASSERT_EQ(shortPair.keyOns, 1u);

    constexpr int kPairs = 3000;
    const int players = GetParam().threads;
    std::vector<int> longPairs(players, 0);
    std::barrier start(players + 1);
    const uint64_t before = kernel::SynthRegisterWrites();
    std::vector<std::thread> threads;
    for (int t = 0; t < players; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(1000 + t);
            const uint8_t channel = static_cast<uint8_t>(t);
            start.arrive_and_wait();
            for (int i = 0; i < kPairs; ++i) {
                const uint8_t key = static_cast<uint8_t>(36 + random() % 48);
                if (random() % 4 == 0) {
                    LongBuffer pair(PairBytes(channel, key));
                    EXPECT_MMR(MMSYSERR_NOERROR, UntilTaken([&] { return pair.Send(); }));
                    EXPECT_TRUE(pair.header.dwFlags & MHDR_DONE);
                    ++longPairs[t];
                } else {
                    EXPECT_MMR(MMSYSERR_NOERROR, UntilTaken([&] { return NoteOn(channel, key); }));
                    EXPECT_MMR(MMSYSERR_NOERROR, UntilTaken([&] { return NoteOff(channel, key); }));
                }
            }
        });
    }
    threads.emplace_back([&] {
        start.arrive_and_wait();
        Bystander(4 * kPairs, volume);
    });
    for (std::thread& thread : threads) thread.join();

    uint64_t longCount = 0;
    for (int count : longPairs) longCount += count;
    const uint64_t shortCount = static_cast<uint64_t>(players) * kPairs - longCount;
    Sent expected;
    for (uint64_t i = 0; i < shortCount; ++i) {
        expected.requestSizes.insert(expected.requestSizes.end(), shortPair.requestSizes.begin(),
                                     shortPair.requestSizes.end());
    }
    expected.requestSizes.insert(expected.requestSizes.end(), longCount, longPair.requestSizes[0]);
    std::sort(expected.requestSizes.begin(), expected.requestSizes.end());
    expected.registerWrites = shortCount * shortPair.registerWrites + longCount * longPair.registerWrites;
    expected.keyOns = shortCount + longCount;

    const Sent sent = SentSince(before);
    EXPECT_EQ(sent.registerWrites, expected.registerWrites) << "register writes at the kernel";
    EXPECT_EQ(sent.keyOns, expected.keyOns) << "notes struck";
    EXPECT_TRUE(sent.requestSizes == expected.requestSizes)
        << "the kernel got " << sent.requestSizes.size() << " writes, the calls made "
        << expected.requestSizes.size() << " batches";

    // One note at a time per channel: on every voice a key-on is followed by its key-off
    // before the voice is struck again.
    std::map<uint16_t, bool> on;
    size_t restruck = 0;
    for (const Reg& r : Trace()) {
        if (!IsKeyRegister(r.reg)) continue;
        const bool keyOn = (r.value & kKeyOnBit) != 0;
        if (keyOn && on[r.reg]) ++restruck;
        on[r.reg] = keyOn;
    }
    EXPECT_EQ(restruck, 0u) << "voices struck twice without a key-off";
    EXPECT_EQ(Sounding(), std::vector<Reg>{}) << "every note-off reached the chip";
    EXPECT_EQ(wMidiOutEntered, 0);
    EXPECT_EQ(MidiPosition, 0u) << "nothing left in the queue";
}

// Anything a client may send, from several threads, resets among it: every batch the
// kernel gets is whole records, and a reset and a close then leave no key on.
TEST_P(MidiThreadsTest, AnyMixOfMessagesEndsSilentAfterResetAndClose) {
    OpenWithoutCallback();
    constexpr int kMessages = 5000;
    const int players = GetParam().threads;
    std::barrier start(players);
    std::atomic<int> resets{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < players; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(2000 + t);
            start.arrive_and_wait();
            for (int i = 0; i < kMessages; ++i) {
                const uint8_t channel = static_cast<uint8_t>(random() % 16);
                const uint8_t key = static_cast<uint8_t>(30 + random() % 60);
                const uint8_t value = static_cast<uint8_t>(random() % 128);
                DWORD result = MMSYSERR_NOERROR;
                switch (random() % 10) {
                case 0: case 1: case 2: result = NoteOn(channel, key); break;
                case 3: case 4: result = NoteOff(channel, key); break;
                case 5: result = Mod(MODM_DATA, 0xE0u | channel | (static_cast<DWORD>(value) << 16)); break;
                case 6: result = Mod(MODM_DATA, 0xB0u | channel | (7u << 8) | (static_cast<DWORD>(value) << 16)); break;
                case 7: {
                    LongBuffer buffer({static_cast<uint8_t>(0xC0 | channel), value,
                                       static_cast<uint8_t>(0x90 | channel), key, 0x50, key, 0});
                    result = buffer.Send();
                    break;
                }
                case 8:
                    result = Mod(MODM_RESET);
                    if (result == MMSYSERR_NOERROR) ++resets;
                    break;
                case 9:
                    result = Mod(MODM_SETVOLUME, (random() & 0xFFFF) * 0x10001u);
                    break;
                }
                EXPECT_TRUE(result == MMSYSERR_NOERROR || result == MIDIERR_NOTREADY)
                    << "message " << i << " of thread " << t << ": " << MmResultName(result);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_GT(resets.load(), 0);

    // Every batch is register writes: an index port, then the data port of its bank.
    size_t broken = 0;
    for (const kernel::LoggedRequest& request : SynthRequests(sim::IrpKind::Write)) {
        const size_t records = request.input.size() / sizeof(FmPortWrite);
        std::vector<FmPortWrite> r(records);
        std::memcpy(r.data(), request.input.data(), records * sizeof(FmPortWrite));
        bool whole = records > 0 && records % 2 == 0 && records <= MIDI_BATCH_RECORDS &&
                     request.input.size() == records * sizeof(FmPortWrite);
        for (size_t i = 0; whole && i < records; i += 2) {
            whole = (r[i].wPort == FM_PORT_INDEX_BANK0 && r[i + 1].wPort == FM_PORT_DATA_BANK0) ||
                    (r[i].wPort == FM_PORT_INDEX_BANK1 && r[i + 1].wPort == FM_PORT_DATA_BANK1);
        }
        if (!whole) ++broken;
    }
    EXPECT_EQ(broken, 0u) << "write requests that are not whole register writes";

    EXPECT_MMR(MMSYSERR_NOERROR, Mod(MODM_RESET));
    EXPECT_EQ(Sounding(), std::vector<Reg>{}) << "keys left on after the reset";
    EXPECT_MMR(MMSYSERR_NOERROR, Short(0x90, 60, 100));
    EXPECT_MMR(MMSYSERR_NOERROR, Close());
    EXPECT_EQ(Sounding(), std::vector<Reg>{}) << "keys left on after the close";
    EXPECT_EQ(kernel::FindDevice(SynthName())->OpenHandles(), 0);
    EXPECT_EQ(wMidiOutEntered, 0);
    EXPECT_EQ(MidiPosition, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, MidiThreadsTest,
    ::testing::Values(EngineCase{"tamro", true, 2}, EngineCase{"tamro", true, 3},
                      EngineCase{"tamro", true, 4}, EngineCase{"adlib", false, 2},
                      EngineCase{"adlib", false, 3}, EngineCase{"adlib", false, 4}),
    [](const ::testing::TestParamInfo<EngineCase>& info) {
        return std::string(info.param.name) + "_" + std::to_string(info.param.threads) + "_threads";
    });

}  // namespace
}  // namespace fmtest
