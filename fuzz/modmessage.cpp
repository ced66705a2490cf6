// The MIDI byte stream of an application: bytes cut into MODM_DATA short messages and
// MODM_LONGDATA buffers (prepared and not), with resets and volume changes mixed in, on
// either engine. One machine serves every input: a reset ends each input, and the device
// is closed and opened again every few thousand inputs so no engine state piles up.
//
// Properties: every message answers a code it may answer; every FM register written is one
// the chip has; after MODM_RESET no channel of either bank is keyed on (nor a rhythm
// instrument); long buffers are read within their length (asan).
#include <array>
#include <vector>

#include "chip/chip.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr unsigned kInputsPerOpen = 4096;
constexpr uint16_t kBank = 0x100;
constexpr uint8_t kLevelGroup = 0x40;
constexpr uint8_t kKeyOnBit = 0x20;      // B0..B8
constexpr uint8_t kRhythmKeysMask = 0x1F;  // BD: bass drum, snare, tom, cymbal, hi-hat
constexpr uint8_t kRhythmModeBit = 0x20;

// The registers an OPL3 has, per bank: the operator groups 20..95 and E0..F5 at the 18
// operator offsets, the channel groups A0..A8, B0..B8, C0..C8, and the bank's own few.
// The level group also takes the four offsets between the operators' rows (06, 07, 0E,
// 0F), which the chip decodes and ignores: the extended engine's reset sets the level of
// all 22 offsets of a bank to the quietest in one sweep.
bool ChipHasRegister(uint16_t reg) {
    const bool second = (reg & kBank) != 0;
    const uint8_t r = reg & 0xFF;
    if (reg >= 0x200) return false;
    const uint8_t group = r & 0xE0, offset = r & 0x1F;
    if ((group >= 0x20 && group <= 0x80) || group == 0xE0) {
        return offset <= 0x15 && ((offset & 0x07) < 6 || group == kLevelGroup);
    }
    if ((r >= 0xA0 && r <= 0xA8) || (r >= 0xB0 && r <= 0xB8) || (r >= 0xC0 && r <= 0xC8)) return true;
    if (r == 0xBD) return !second;
    if (second) return r == 0x01 || r == 0x04 || r == 0x05;
    return r == 0x01 || r == 0x02 || r == 0x03 || r == 0x04 || r == 0x08;
}

std::array<uint8_t, 0x200> gShadow;  // what the driver last wrote to each register
unsigned gInputs = 0;
bool gOpen = false;
bool gAdlib = false;
unsigned gDone = 0;

void CALLBACK Callback(HDRVR, UINT msg, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    if (msg == MOM_DONE) ++gDone;
}

// Takes the chip's log into the shadow, checking every register on the way.
void TakeWrites() {
    chip::Opl3& opl = kernel::SynthChip();
    for (const chip::RegisterWrite& w : opl.Log()) {
        FUZZ_CHECK(ChipHasRegister(w.reg), "register %03X (value %02X) is not on the chip", w.reg,
                   w.value);
        gShadow[w.reg] = w.value;
    }
    opl.Reset();  // empties the log and the queue of writes not yet rendered
}

DWORD Mod(UINT msg, DWORD_PTR p1 = 0, DWORD_PTR p2 = 0) { return modMessage(0, msg, 0, p1, p2); }

void Open(bool adlib) {
    kernel::ClearFaults();
    if (adlib) {
        // A refused probe is what the card without the extended mode answers.
        kernel::Fault probe;
        probe.ioControlCode = IOCTL_SYNTH_ENGINE_PROBE;
        kernel::InjectFault(probe);
    }
    MIDIOPENDESC desc = {};
    desc.hMidi = reinterpret_cast<HMIDI>(0x1234);
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Callback);
    const DWORD result = Mod(MODM_OPEN, reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION);
    FUZZ_CHECK(result == MMSYSERR_NOERROR, "MODM_OPEN answered %u", result);
    gOpen = true;
    gAdlib = adlib;
    TakeWrites();
}

void Close() {
    const DWORD result = Mod(MODM_CLOSE);
    FUZZ_CHECK(result == MMSYSERR_NOERROR, "MODM_CLOSE answered %u", result);
    gOpen = false;
    TakeWrites();
}

void CheckAllKeysOff(const char* after) {
    for (uint16_t bank : {uint16_t(0), kBank}) {
        for (uint16_t channel = 0; channel < 9; ++channel) {
            const uint16_t reg = bank | (0xB0 + channel);
            FUZZ_CHECK((gShadow[reg] & kKeyOnBit) == 0, "%s (%s engine): %03X=%02X still keyed on",
                       after, gAdlib ? "AdLib" : "extended", reg, gShadow[reg]);
        }
    }
    const uint8_t rhythm = gShadow[0xBD];
    FUZZ_CHECK((rhythm & kRhythmModeBit) == 0 || (rhythm & kRhythmKeysMask) == 0,
               "%s (%s engine): rhythm BD=%02X still keyed on", after, gAdlib ? "AdLib" : "extended",
               rhythm);
}

void LongData(fuzz::Input& in, bool prepared) {
    size_t length;
    const uint8_t* bytes = in.Take(in.Byte(), &length);
    // Exactly the caller's bytes and header on the heap, so a read past either is caught.
    std::unique_ptr<uint8_t[]> data(new uint8_t[length ? length : 1]);
    std::memcpy(data.get(), bytes, length);
    std::unique_ptr<MIDIHDR> header(new MIDIHDR{});
    header->lpData = reinterpret_cast<LPSTR>(data.get());
    header->dwBufferLength = static_cast<DWORD>(length);
    header->dwFlags = prepared ? MHDR_PREPARED : 0;
    header->dwUser = 0x5EB7;
    const unsigned doneBefore = gDone;
    const DWORD result = Mod(MODM_LONGDATA, reinterpret_cast<DWORD_PTR>(header.get()), sizeof(MIDIHDR));
    if (prepared) {
        FUZZ_CHECK(result == MMSYSERR_NOERROR, "MODM_LONGDATA of %zu bytes answered %u", length, result);
        FUZZ_CHECK((header->dwFlags & MHDR_DONE) && gDone == doneBefore + 1,
                   "a played buffer is done once (flags %08X, %u callbacks)", header->dwFlags,
                   gDone - doneBefore);
    } else {
        FUZZ_CHECK(result == MIDIERR_UNPREPARED, "an unprepared buffer answered %u", result);
        FUZZ_CHECK(header->dwFlags == 0 && gDone == doneBefore, "an unprepared buffer was touched");
    }
    FUZZ_CHECK(header->dwUser == 0x5EB7 && header->lpData == reinterpret_cast<LPSTR>(data.get()) &&
                   header->dwBufferLength == length,
               "the header's own fields changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Machine();
    fuzz::Input in(data, size);
    const bool adlib = in.Byte() & 1;
    if (gOpen && (adlib != gAdlib || ++gInputs % kInputsPerOpen == 0)) Close();
    if (!gOpen) Open(adlib);
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        DWORD result;
        switch (op & 0x0F) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: {
            // A short message as applications pack it: status, two data bytes, one unused.
            const DWORD message = in.Byte() | (in.Byte() << 8) | (in.Byte() << 16) |
                                  ((op & 0x80) ? static_cast<DWORD>(in.Byte()) << 24 : 0);
            result = Mod(MODM_DATA, message);
            FUZZ_CHECK(result == MMSYSERR_NOERROR, "MODM_DATA %08X answered %u", message, result);
            break;
        }
        case 8: case 9: case 10:
            LongData(in, op != 10);
            break;
        case 11:
            result = Mod(MODM_RESET);
            FUZZ_CHECK(result == MMSYSERR_NOERROR, "MODM_RESET answered %u", result);
            TakeWrites();
            CheckAllKeysOff("after MODM_RESET");
            break;
        case 12: {
            const DWORD volume = in.Dword();
            result = Mod(MODM_SETVOLUME, volume);
            FUZZ_CHECK(result == MMSYSERR_NOERROR, "MODM_SETVOLUME %08X answered %u", volume, result);
            break;
        }
        case 13: {
            DWORD volume = 0xDEADBEEF;
            result = Mod(MODM_GETVOLUME, reinterpret_cast<DWORD_PTR>(&volume));
            FUZZ_CHECK(result == MMSYSERR_NOERROR, "MODM_GETVOLUME answered %u", result);
            break;
        }
        default: {
            // A message number the device does not take (the ones it takes come above).
            const UINT message = in.Byte();
            if (message == MODM_GETNUMDEVS || message == MODM_GETDEVCAPS || message == MODM_OPEN ||
                message == MODM_CLOSE || message == MODM_DATA || message == MODM_LONGDATA ||
                message == MODM_RESET || message == MODM_GETVOLUME || message == MODM_SETVOLUME) {
                break;
            }
            result = Mod(message, 0, 0);
            FUZZ_CHECK(result == MMSYSERR_NOTSUPPORTED, "message %u answered %u", message, result);
            break;
        }
        }
        TakeWrites();
    }
    FUZZ_CHECK(Mod(MODM_RESET) == MMSYSERR_NOERROR, "the closing MODM_RESET failed");
    TakeWrites();
    CheckAllKeysOff("after the closing MODM_RESET");
    return 0;
}
