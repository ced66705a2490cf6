// The MIDI output device: modMessage and its companions.
//
// Every call that gets past its checks ends with MidiFlush, so the register writes of one
// message reach the kernel in one batch before the call returns.

#include "midi/midi.h"

MidiOutClient gMidiOutClient;
volatile WORD wMidiOutEntered;
BYTE gbMidiInUse;

#define MIDI_DEVICE_INDEX 0
#define MIDI_VOLUME_SHIFT 16

// The entry counter keeps the parser and the engine from running twice at once: another
// thread, or a client sending MIDI from its own callback.
static BOOL MidiEnter(void)
{
    if ((WORD)InterlockedIncrement16((SHORT volatile*)&wMidiOutEntered) > 1) {
        InterlockedDecrement16((SHORT volatile*)&wMidiOutEntered);
        return FALSE;
    }
    return TRUE;
}

static void MidiLeave(void)
{
    InterlockedDecrement16((SHORT volatile*)&wMidiOutEntered);
}

void midiSynthCallback(MidiOutClient* pClient, DWORD dwMsg, DWORD_PTR dwParam1,
                       DWORD_PTR dwParam2)
{
    if (pClient->dwCallback == 0) {
        return;
    }
    DriverCallback(pClient->dwCallback, (HIWORD(pClient->dwFlags) | DCB_NOSWITCH) & 0xFFFF,
                   (HDRVR)pClient->hMidi, dwMsg & 0xFFFF, pClient->dwInstance, dwParam1,
                   dwParam2);
}

MMRESULT midiGetDevCaps(DWORD dwIndex, DWORD dwKind, LPMIDIOUTCAPSW pCaps, DWORD dwSize)
{
    MIDIOUTCAPSW caps;
    MMRESULT mmr;

    // A short answer must not hand the caller what happened to be on our stack.
    ZeroMemory(&caps, sizeof(caps));
    mmr = sndGetData(dwKind, dwIndex, sizeof(caps), &caps, IOCTL_SYNTH_QUERY_CAPS);
    if (mmr != MMSYSERR_NOERROR) {
        return mmr;
    }
    sndLoadCapsName(&caps);  // the kernel names the device by one of our string numbers
    CopyMemory(pCaps, &caps, dwSize < sizeof(caps) ? dwSize : sizeof(caps));
    return MMSYSERR_NOERROR;
}

void MidiInit(void)
{
    MidiBoardInit();
}

MMRESULT MidiOpen(void)
{
    MMRESULT mmr;

    mmr = MidiOpenDevice(&MidiDeviceHandle, TRUE);
    if (mmr != MMSYSERR_NOERROR) {
        return mmr;
    }
    MidiBoardReset();
    return MMSYSERR_NOERROR;
}

void MidiClose(void)
{
    if (MidiDeviceHandle == NULL) {
        return;
    }
    MidiAllNotesOff();
    MidiFlush();  // the key-offs reach the chip before the handle goes
    MidiCloseDevice(MidiDeviceHandle);
    MidiDeviceHandle = NULL;
}

void MidiReset(void)
{
    MidiAllNotesOff();
    MidiBoardReset();
}

// The MIDI device keeps nothing that needs tearing down with the library.
void TerminateMidi(void)
{
}

static DWORD modOpen(LPMIDIOPENDESC pDesc, DWORD dwFlags)
{
    if (MidiOpen() != MMSYSERR_NOERROR) {
        return MMSYSERR_ALLOCATED;
    }
    gMidiOutClient.dwCallback = pDesc->dwCallback;
    gMidiOutClient.dwInstance = pDesc->dwInstance;
    gMidiOutClient.hMidi = pDesc->hMidi;
    gMidiOutClient.dwFlags = dwFlags;
    gbMidiInUse = 1;
    midiSynthCallback(&gMidiOutClient, MOM_OPEN, 0, 0);
    return MMSYSERR_NOERROR;
}

static DWORD modClose(void)
{
    MidiClose();
    gbMidiInUse = 0;
    midiSynthCallback(&gMidiOutClient, MOM_CLOSE, 0, 0);
    return MMSYSERR_NOERROR;
}

extern "C" DWORD WINAPI modMessage(UINT uDeviceID, UINT uMsg, DWORD_PTR dwUser,
                                   DWORD_PTR dwParam1, DWORD_PTR dwParam2)
{
    DWORD dwResult;
    LPMIDIHDR pHdr;

    if (uDeviceID != MIDI_DEVICE_INDEX) {
        return MMSYSERR_BADDEVICEID;
    }

    switch (uMsg) {
    case MODM_GETNUMDEVS:
        dwResult = sndGetNumDevs(SYNTH_DEVICE);
        break;

    case MODM_GETDEVCAPS:
        dwResult = midiGetDevCaps(MIDI_DEVICE_INDEX, SYNTH_DEVICE, (LPMIDIOUTCAPSW)dwParam1,
                                  (DWORD)(dwParam2 & 0xFFFF));
        break;

    case MODM_OPEN:
        dwResult = modOpen((LPMIDIOPENDESC)dwParam1, (DWORD)dwParam2);
        if (dwResult != MMSYSERR_NOERROR) {
            return dwResult;
        }
        break;

    case MODM_CLOSE:
        dwResult = modClose();
        break;

    case MODM_DATA:
        if (!MidiEnter()) {
            return MIDIERR_NOTREADY;
        }
        MidiCheckVolume();  // inside the counter: a new volume runs the engine too
        MidiShortData((DWORD)dwParam1);
        MidiLeave();
        dwResult = MMSYSERR_NOERROR;
        break;

    case MODM_LONGDATA:
        pHdr = (LPMIDIHDR)dwParam1;
        if (!MidiEnter()) {
            return MIDIERR_NOTREADY;
        }
        MidiCheckVolume();
        if ((pHdr->dwFlags & MHDR_PREPARED) == 0) {
            MidiLeave();
            return MIDIERR_UNPREPARED;
        }
        MidiLongData((const BYTE*)pHdr->lpData, pHdr->dwBufferLength);
        pHdr->dwFlags |= MHDR_DONE;
        midiSynthCallback(&gMidiOutClient, MOM_DONE, (DWORD_PTR)pHdr, 0);
        MidiLeave();
        dwResult = MMSYSERR_NOERROR;
        break;

    case MODM_RESET:
        if (MidiEnter()) {
            MidiReset();
            MidiLeave();
            dwResult = MMSYSERR_NOERROR;
        } else {
            dwResult = MIDIERR_NOTREADY;
        }
        break;

    case MODM_GETVOLUME:
        dwResult = MidiGetVolume((DWORD*)dwParam1);
        break;

    case MODM_SETVOLUME:
        dwResult = MidiSetVolume((DWORD)(dwParam1 & 0xFFFF) << MIDI_VOLUME_SHIFT,
                                 (DWORD)((dwParam1 >> 16) & 0xFFFF) << MIDI_VOLUME_SHIFT);
        break;

    default:
        return MMSYSERR_NOTSUPPORTED;
    }

    MidiFlush();
    return dwResult;
}
