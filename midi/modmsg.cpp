// The MIDI output device: modMessage and its companions.
//
// Every call that fills the register queue flushes it before it returns, so the register
// writes of one message reach the kernel in one batch. The queue has no lock of its own:
// the data and reset messages fill it only while they hold the entry counter, and they
// flush it before they let go, so no other thread ever sends or drops a batch that is
// being filled. Open and close fill it too, and flush their own writes; they are not
// made at the same time as data by a correct caller.
//
// A refused data call sends exactly what it did. Refused by the counter it does nothing,
// not even the volume check (that would fill the queue beside the call inside): a volume
// change waits in the kernel for the next call that is let in. Refused as unprepared it
// has already applied the volume change it picked up, and sends those writes before it
// returns, so that none waits for a later message and the next batch is that message's own.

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

// Sends what this call queued while it still holds the counter, then lets go: a batch
// goes out once, whole, from the call that filled it.
static void MidiFlushAndLeave(void)
{
    MidiFlush();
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

// A client that left the device open when the library is freed: its notes are keyed
// off and the kernel device closed, so that the kernel driver can stop.
void TerminateMidi(void)
{
    MidiClose();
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
    MidiFlush();  // the engine's reset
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
    LPMIDIHDR pHdr;

    if (uDeviceID != MIDI_DEVICE_INDEX) {
        return MMSYSERR_BADDEVICEID;
    }

    // Only the calls that run the engine flush; the others must not send a batch that
    // another thread is filling.
    switch (uMsg) {
    case MODM_GETNUMDEVS:
        return sndGetNumDevs(SYNTH_DEVICE);

    case MODM_GETDEVCAPS:
        return midiGetDevCaps(MIDI_DEVICE_INDEX, SYNTH_DEVICE, (LPMIDIOUTCAPSW)dwParam1,
                              (DWORD)(dwParam2 & 0xFFFF));

    case MODM_OPEN:
        return modOpen((LPMIDIOPENDESC)dwParam1, (DWORD)dwParam2);

    case MODM_CLOSE:
        return modClose();

    case MODM_DATA:
        if (!MidiEnter()) {
            return MIDIERR_NOTREADY;
        }
        MidiCheckVolume();  // inside the counter: a new volume runs the engine too
        MidiShortData((DWORD)dwParam1);
        MidiFlushAndLeave();
        return MMSYSERR_NOERROR;

    case MODM_LONGDATA:
        pHdr = (LPMIDIHDR)dwParam1;
        if (!MidiEnter()) {
            return MIDIERR_NOTREADY;
        }
        MidiCheckVolume();
        if ((pHdr->dwFlags & MHDR_PREPARED) == 0) {
            MidiFlushAndLeave();  // what the volume change wrote
            return MIDIERR_UNPREPARED;
        }
        MidiLongData((const BYTE*)pHdr->lpData, pHdr->dwBufferLength);
        pHdr->dwFlags |= MHDR_DONE;
        midiSynthCallback(&gMidiOutClient, MOM_DONE, (DWORD_PTR)pHdr, 0);
        MidiFlushAndLeave();
        return MMSYSERR_NOERROR;

    case MODM_RESET:
        // A reset refused by the counter sends nothing: the queue is the other call's.
        if (!MidiEnter()) {
            return MIDIERR_NOTREADY;
        }
        MidiReset();
        MidiFlushAndLeave();
        return MMSYSERR_NOERROR;

    case MODM_GETVOLUME:
        return MidiGetVolume((DWORD*)dwParam1);

    case MODM_SETVOLUME:
        return MidiSetVolume((DWORD)(dwParam1 & 0xFFFF) << MIDI_VOLUME_SHIFT,
                             (DWORD)((dwParam1 >> 16) & 0xFFFF) << MIDI_VOLUME_SHIFT);

    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}
