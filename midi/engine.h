// What the MIDI front end and the two FM engines share: the per-channel MIDI state, the
// register-write queue, and the engine operations that the dispatchers select between.
#pragma once

#include "driver/corvex.h"

#define MIDI_CHANNELS 16
#define MIDI_PERCUSSION_CHANNEL 9

// Engine selector, chosen at every read/write open of the synth device.
#define MIDI_TYPE_NONE 0
#define MIDI_TYPE_ADLIB 1
#define MIDI_TYPE_TAMRO 2

extern DWORD gMidiType;
extern BYTE gbPatch[MIDI_CHANNELS];          // program of each channel
extern SHORT giBend[MIDI_CHANNELS];          // bend of each channel, 0 = centre
extern const BYTE gbVelocityAtten[32];       // attenuation by 7-bit value >> 2
extern BYTE gbChanAtten[MIDI_CHANNELS];      // attenuation of each channel

// Queues one chip register write (9-bit register number, byte value).
void MidiSendFM(DWORD dwRegister, BYTE bValue);
void MidiFlush(void);

// ---- The extended-mode engine ---------------------------------------------------------
#define TAMRO_PERC_FIRST_KEY 35
#define TAMRO_PERC_KEYS 53
// Percussion keys 35..87: patch number minus 128, and the key the patch plays at.
extern const BYTE gbPercMap[TAMRO_PERC_KEYS][2];
void Tamro_NoteOn(BYTE bPatch, BYTE bKey, BYTE bChannel, BYTE bVelocity, SHORT iBend);
void Tamro_NoteOff(BYTE bPatch, BYTE bKey, BYTE bChannel);
void Tamro_ChannelNotesOff(BYTE bChannel);
void Tamro_AllNotesOff(void);
void Tamro_NewVolume(WORD wLeftAtten, WORD wRightAtten);
void Tamro_ChannelVolume(BYTE bChannel, BYTE bAtten);
void Tamro_SetPan(BYTE bChannel, BYTE bPan);
void Tamro_PitchBend(BYTE bChannel, SHORT iBend);
DWORD Tamro_BoardInit(void);
void Tamro_BoardReset(void);

// ---- The AdLib-compatible engine --------------------------------------------------------
void Adlib_NoteOn(BYTE bPatch, BYTE bKey, BYTE bChannel, BYTE bVelocity, SHORT iBend);
void Adlib_NoteOff(BYTE bPatch, BYTE bKey, BYTE bChannel);
void Adlib_AllNotesOff(void);
void Adlib_NewVolume(WORD wLeftAtten, WORD wRightAtten);
void Adlib_ChannelVolume(BYTE bChannel, BYTE bAtten);
void Adlib_SetPan(BYTE bChannel, BYTE bPan);
void Adlib_PitchBend(BYTE bChannel, SHORT iBend);
DWORD Adlib_BoardInit(void);
void Adlib_BoardReset(void);
