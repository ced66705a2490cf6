// The MIDI stream parser and the engine dispatch: framing of short messages and long
// buffers with the running status, MidiMessage, and the dispatchers that call the engine
// that gMidiType selects.

#include "midi/midi.h"

// Turns MIDI bytes into calls on one of two FM engines. Short messages and long buffers are both
// framed into one packed DWORD, status in the low byte and data bytes above it, which MidiMessage
// splits by kind. Note handlers first translate channel and key into a patch and playing key,
// while controllers and bends go through the dispatchers. The running status, programs and bends
// are globals shared by both input paths, so callers handling data hold the entry counter. Engine
// calls queue register writes, and the caller flushes them afterwards.
BYTE status;
BYTE gbPatch[MIDI_CHANNELS];
// Kept per channel so that a note started after a bend message is handed that bend at note-on.
SHORT giBend[MIDI_CHANNELS];

// Attenuation in the chip's 0.75 dB level steps, by a 7-bit value v shifted right by 2:
// roughly 20 log10(127 / v) dB, the value taken as an amplitude, limited to 40 steps.
const BYTE gbVelocityAtten[32] = {
    40, 36, 32, 28, 23, 21, 19, 17, 15, 14, 13, 12, 11, 10, 9, 8,
    7,  6,  5,  5,  4,  4,  3,  3,  2,  2,  1,  1,  1,  0,  0, 0,
};

// ---- Channel messages -------------------------------------------------------------------
#define MIDI_NOTE_OFF 0x8
#define MIDI_NOTE_ON 0x9
#define MIDI_KEY_PRESSURE 0xA
#define MIDI_CONTROL_CHANGE 0xB
#define MIDI_PROGRAM_CHANGE 0xC
#define MIDI_CHANNEL_PRESSURE 0xD
#define MIDI_PITCH_BEND 0xE

#define MIDI_CTRL_VOLUME 7
#define MIDI_CTRL_BALANCE 8
#define MIDI_CTRL_PAN 10

#define MIDI_DATA_MASK 0x7F
#define MIDI_CHANNEL_MASK 0x0F
#define MIDI_BEND_CENTRE 8192
#define MIDI_BEND_SCALE 4

// System common bytes and how many data bytes they carry.
#define MIDI_SYSEX 0xF0
#define MIDI_TIME_CODE 0xF1
#define MIDI_SONG_POSITION 0xF2
#define MIDI_SONG_SELECT 0xF3
#define MIDI_UNDEFINED_F4 0xF4
#define MIDI_TUNE_REQUEST 0xF6
#define MIDI_SYSEX_END 0xF7

// Data bytes of a channel message, by the high nibble of its status.
static BYTE MidiDataBytes(BYTE bStatus)
{
    // Expects a channel status, 0x80 to 0xEF. Both calls keep to that: system bytes are handled
    // before the first, and the second is made only for a nonzero running status.
    BYTE bKind = (BYTE)(bStatus >> 4);

    if (bKind == MIDI_PROGRAM_CHANGE || bKind == MIDI_CHANNEL_PRESSURE) {
        return 1;
    }
    return 2;
}

// With running status 0x90, the data word 0x643C becomes 0x643C90: key 60, velocity 100. With no
// running status the low byte stays 0 and MidiMessage ignores the message.
void MidiShortData(DWORD dwMessage)
{
    BYTE bFirst = (BYTE)(dwMessage & 0xFF);

    if (bFirst & MIDI_STATUS_BIT) {
        if (bFirst < MIDI_SYSTEM_FIRST) {
            status = bFirst;
        } else if (bFirst < MIDI_REALTIME_FIRST) {
            // System common bytes cancel the running status; real-time bytes, 0xF8 and up, leave
            // it as it was.
            status = 0;
        }
        MidiMessage(dwMessage);
        return;
    }
    // Running-status data: its first two bytes become the data bytes.
    MidiMessage((DWORD)status | (dwMessage << 8));
}

// Traced on 90 3C 64 3E 64: the first three bytes give 0x643C90, then the assembler is primed with
// 0x90 again, so the last two give 0x643E90. The assembly state is local, so collecting begins
// only at a status byte within this buffer.
void MidiLongData(const BYTE* lpData, DWORD dwLength)
{
    DWORD dwMessage = 0;
    DWORD dwPos = 0;       // next data byte of the message: 0 = not collecting, 1 or 2
    DWORD dwExpected = 0;  // data bytes the message carries
    DWORD i;
    BYTE b;

    for (i = 0; i < dwLength; i++) {
        b = lpData[i];

        if (b >= MIDI_REALTIME_FIRST) {
            // Position, partial message and running status stay untouched, so the interrupted
            // message carries on with the next byte.
            MidiMessage(b);  // may stand anywhere, even inside a message
            continue;
        }

        if (b >= MIDI_SYSTEM_FIRST) {
            // Any half-collected message is dropped here. With the position at 0, the data bytes
            // of a system exclusive message fall through to the skip below.
            status = 0;
            dwPos = 0;
            if (b == MIDI_TIME_CODE || b == MIDI_SONG_SELECT) {
                dwMessage = b;
                dwExpected = 1;
                dwPos = 1;
            } else if (b == MIDI_SONG_POSITION) {
                dwMessage = b;
                dwExpected = 2;
                dwPos = 1;
            } else if (b >= MIDI_UNDEFINED_F4 && b <= MIDI_TUNE_REQUEST) {
                MidiMessage(b);
            }
            // MIDI_SYSEX, MIDI_SYSEX_END: its data is skipped up to the next status.
            continue;
        }

        if (b & MIDI_STATUS_BIT) {
            status = b;
            dwMessage = b;
            dwExpected = MidiDataBytes(b);
            dwPos = 1;
            continue;
        }

        if (dwPos == 0) {
            continue;
        }
        // Position 1 lands in bits 8 to 15 and position 2 in bits 16 to 23, the layout MidiMessage
        // unpacks.
        dwMessage |= (DWORD)b << (8 * dwPos);
        if (dwPos < dwExpected) {
            dwPos++;
            continue;
        }
        MidiMessage(dwMessage);
        // A channel message primes the next one from the running status. After a system common
        // message the status is 0, so further data is skipped until a new status byte.
        if (status != 0) {
            dwMessage = status;
            dwExpected = MidiDataBytes(status);
            dwPos = 1;
        } else {
            dwPos = 0;
        }
    }
}

// ---- MidiMessage ------------------------------------------------------------------------------

// The patch and key a note plays at; FALSE when the engine plays nothing for it.
static BOOL MidiNotePatch(BYTE bChannel, BYTE bKey, BYTE* pbPatch, BYTE* pbKey)
{
    // Percussion keys map to patches from 128 up, for example key 35 to patch 163, which keeps
    // them apart from the 7-bit melodic programs.
    if (gMidiType == MIDI_TYPE_ADLIB) {
        *pbPatch = bChannel == MIDI_PERCUSSION_CHANNEL ? (BYTE)((bKey + 128) & 0xFF)
                                                       : gbPatch[bChannel];
        *pbKey = bKey;
        return TRUE;
    }
    if (gMidiType != MIDI_TYPE_TAMRO) {
        return FALSE;
    }
    if (bChannel != MIDI_PERCUSSION_CHANNEL) {
        *pbPatch = gbPatch[bChannel];
        *pbKey = bKey;
        return TRUE;
    }
    // This bound keeps the index into gbPercMap within 0 to 52; keys outside 35 to 87 are silent.
    if (bKey < TAMRO_PERC_FIRST_KEY || bKey >= TAMRO_PERC_FIRST_KEY + TAMRO_PERC_KEYS) {
        return FALSE;
    }
    *pbPatch = (BYTE)((128 + gbPercMap[bKey - TAMRO_PERC_FIRST_KEY][0]) & 0xFF);
    *pbKey = gbPercMap[bKey - TAMRO_PERC_FIRST_KEY][1];
    return TRUE;
}

static void MidiNoteOn(BYTE bChannel, BYTE bKey, BYTE bVelocity)
{
    BYTE bPatch;
    BYTE bPlayKey;

    if (!MidiNotePatch(bChannel, bKey, &bPatch, &bPlayKey)) {
        return;
    }
    // A TRUE result above means one of the two engines is selected, so the else branch can only be
    // the extended one.
    if (gMidiType == MIDI_TYPE_ADLIB) {
        Adlib_NoteOn(bPatch, bPlayKey, bChannel, bVelocity, giBend[bChannel]);
    } else {
        Tamro_NoteOn(bPatch, bPlayKey, bChannel, bVelocity, giBend[bChannel]);
    }
}

static void MidiNoteOff(BYTE bChannel, BYTE bKey)
{
    BYTE bPatch;
    BYTE bPlayKey;

    // Uses the same translation as note-on, so the engine is given the same patch and key as long
    // as the channel's program has not changed in between.
    if (!MidiNotePatch(bChannel, bKey, &bPatch, &bPlayKey)) {
        return;
    }
    if (gMidiType == MIDI_TYPE_ADLIB) {
        Adlib_NoteOff(bPatch, bPlayKey, bChannel);
    } else {
        Tamro_NoteOff(bPatch, bPlayKey, bChannel);
    }
}

static void MidiControlChange(BYTE bChannel, BYTE bController, BYTE bValue)
{
    switch (bController) {
    case MIDI_CTRL_VOLUME:
        // The value is at most 127, so the index is at most 31. For example, 100 gives index 25
        // and an attenuation of 2 steps.
        MidiChannelVolume(bChannel, gbVelocityAtten[bValue >> 2]);
        break;
    case MIDI_CTRL_BALANCE:
    case MIDI_CTRL_PAN:
        MidiSetPan(bChannel, bValue);
        break;
    default:
        break;
    }
}

static void MidiProgramChange(BYTE bChannel, BYTE bProgram)
{
    // Percussion patches come from the key, so a program has no meaning on this channel.
    if (bChannel == MIDI_PERCUSSION_CHANNEL) {
        return;
    }
    if (gMidiType == MIDI_TYPE_TAMRO) {
        // Must come before the new program is stored: note-off looks up the patch in gbPatch, so
        // later note-offs would name the new patch rather than the one sounding.
        Tamro_ChannelNotesOff(bChannel);
    }
    gbPatch[bChannel] = bProgram;
}

static void MidiBend(BYTE bChannel, BYTE bLow, BYTE bHigh)
{
    // The 14-bit value is centred and scaled to fill a SHORT: 0 gives -32768, 8192 gives 0 and
    // 16383 gives 32764, so the cast never overflows.
    SHORT iBend = (SHORT)((((LONG)bHigh * 128 + bLow) - MIDI_BEND_CENTRE) * MIDI_BEND_SCALE);

    giBend[bChannel] = iBend;
    MidiPitchBend(bChannel, iBend);
}

void MidiMessage(DWORD dwMessage)
{
    BYTE bStatus = (BYTE)(dwMessage & 0xFF);
    BYTE bChannel = (BYTE)(bStatus & MIDI_CHANNEL_MASK);
    // Masking to 7 bits keeps the table indexes derived from data bytes in range, even when a
    // short message carries stray high bits.
    BYTE d1 = (BYTE)((dwMessage >> 8) & MIDI_DATA_MASK);
    BYTE d2 = (BYTE)((dwMessage >> 16) & MIDI_DATA_MASK);

    switch (bStatus >> 4) {
    case MIDI_NOTE_ON:
        // A note-on with velocity 0 counts as a note-off, which lets a sender release keys under
        // one running status.
        if (d2 > 0) {
            MidiNoteOn(bChannel, d1, d2);
        } else {
            MidiNoteOff(bChannel, d1);
        }
        break;
    case MIDI_NOTE_OFF:
        MidiNoteOff(bChannel, d1);
        break;
    case MIDI_CONTROL_CHANGE:
        MidiControlChange(bChannel, d1, d2);
        break;
    case MIDI_PROGRAM_CHANGE:
        MidiProgramChange(bChannel, d1);
        break;
    case MIDI_PITCH_BEND:
        MidiBend(bChannel, d1, d2);
        break;
    default:
        break;  // key and channel pressure, system messages, status 0
    }
}

// ---- Dispatchers ------------------------------------------------------------------------------

void MidiAllNotesOff(void)
{
    if (gMidiType == MIDI_TYPE_ADLIB) {
        Adlib_AllNotesOff();
    } else if (gMidiType == MIDI_TYPE_TAMRO) {
        Tamro_AllNotesOff();
    }
}

void MidiNewVolume(WORD wLeftAtten, WORD wRightAtten)
{
    // These attenuations come from VolLinearToLog in 1.5 dB steps, 0 at full volume and 67 at
    // zero, unlike the 0.75 dB steps of the channel volume.
    if (gMidiType == MIDI_TYPE_ADLIB) {
        Adlib_NewVolume(wLeftAtten, wRightAtten);
    } else if (gMidiType == MIDI_TYPE_TAMRO) {
        Tamro_NewVolume(wLeftAtten, wRightAtten);
    }
}

void MidiChannelVolume(BYTE bChannel, BYTE bAtten)
{
    if (gMidiType == MIDI_TYPE_ADLIB) {
        Adlib_ChannelVolume(bChannel, bAtten);
    } else if (gMidiType == MIDI_TYPE_TAMRO) {
        Tamro_ChannelVolume(bChannel, bAtten);
    }
}

void MidiSetPan(BYTE bChannel, BYTE bPan)
{
    if (gMidiType == MIDI_TYPE_ADLIB) {
        Adlib_SetPan(bChannel, bPan);
    } else if (gMidiType == MIDI_TYPE_TAMRO) {
        Tamro_SetPan(bChannel, bPan);
    }
}

void MidiPitchBend(BYTE bChannel, SHORT iBend)
{
    if (gMidiType == MIDI_TYPE_ADLIB) {
        Adlib_PitchBend(bChannel, iBend);
    } else if (gMidiType == MIDI_TYPE_TAMRO) {
        Tamro_PitchBend(bChannel, iBend);
    }
}

void MidiBoardInit(void)
{
    // gMidiType must already be chosen, which is why MidiOpenDevice probes the kernel before it
    // gets here.
    if (gMidiType == MIDI_TYPE_ADLIB) {
        Adlib_BoardInit();
    } else if (gMidiType == MIDI_TYPE_TAMRO) {
        Tamro_BoardInit();
    }
}

void MidiBoardReset(void)
{
    DWORD i;

    for (i = 0; i < MIDI_CHANNELS; i++) {
        // Bends return to centre before the engine resets, so notes played afterwards start
        // unbent.
        giBend[i] = 0;
    }
    if (gMidiType == MIDI_TYPE_ADLIB) {
        Adlib_BoardReset();
    } else if (gMidiType == MIDI_TYPE_TAMRO) {
        Tamro_BoardReset();
    }
}
