// The MIDI output device inside the library: the message handlers of modMessage, the
// stream parser, and the FM register transport with the synth volume.
#pragma once

#include "midi/engine.h"

// ---- The client and the entry counter ---------------------------------------------------
typedef struct MidiOutClient {
    DWORD_PTR dwCallback;
    DWORD_PTR dwInstance;
    HMIDI hMidi;
    DWORD dwFlags;  // the open flags; the callback type in the upper 16 bits
} MidiOutClient;

extern MidiOutClient gMidiOutClient;
extern volatile WORD wMidiOutEntered;
extern BYTE gbMidiInUse;

MMRESULT midiGetDevCaps(DWORD dwIndex, DWORD dwKind, LPMIDIOUTCAPSW pCaps, DWORD dwSize);
void midiSynthCallback(MidiOutClient* pClient, DWORD dwMsg, DWORD_PTR dwParam1,
                       DWORD_PTR dwParam2);
void MidiInit(void);
MMRESULT MidiOpen(void);
void MidiClose(void);
void MidiReset(void);

// ---- The stream parser and the engine dispatch ------------------------------------------------
#define MIDI_STATUS_BIT 0x80
#define MIDI_SYSTEM_FIRST 0xF0
#define MIDI_REALTIME_FIRST 0xF8

extern BYTE status;  // the running status, 0 = none

// A MODM_DATA message: completed with the running status and handed to MidiMessage.
void MidiShortData(DWORD dwMessage);
// A MODM_LONGDATA buffer: every complete message goes to MidiMessage.
void MidiLongData(const BYTE* lpData, DWORD dwLength);
void MidiMessage(DWORD dwMessage);

void MidiAllNotesOff(void);
void MidiNewVolume(WORD wLeftAtten, WORD wRightAtten);
void MidiChannelVolume(BYTE bChannel, BYTE bAtten);
void MidiSetPan(BYTE bChannel, BYTE bPan);
void MidiPitchBend(BYTE bChannel, SHORT iBend);
void MidiBoardInit(void);
void MidiBoardReset(void);

// ---- The FM register transport and the synth volume --------------------------------------------
#define MIDI_BATCH_RECORDS 80  // 40 register writes

extern FmPortWrite DeviceData[MIDI_BATCH_RECORDS];
extern DWORD MidiPosition;
extern HANDLE MidiDeviceHandle;
extern OVERLAPPED WriteOverlapped;
extern OVERLAPPED VolumeOverlapped;
extern KernelVolume MidiVolume;

MMRESULT MidiOpenDevice(HANDLE* phDevice, BOOL fWrite);
MMRESULT MidiCloseDevice(HANDLE hDevice);
MMRESULT MidiGetVolume(DWORD* pdwVolume);
MMRESULT MidiSetVolume(DWORD dwLeft, DWORD dwRight);
void MidiCheckVolume(void);
void MidiSetTheVolume(DWORD dwLeft, DWORD dwRight);
BYTE VolLinearToLog(WORD wVolume);
