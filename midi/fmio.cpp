// The FM register transport and the synth volume: the batch buffer of port/value records
// that MidiFlush writes to the kernel synth device in one request, the device's open and
// close (where the engine is chosen), and the volume kept by the kernel.

#include "midi/midi.h"

FmPortWrite DeviceData[MIDI_BATCH_RECORDS];
DWORD MidiPosition;
HANDLE MidiDeviceHandle;
OVERLAPPED WriteOverlapped;
OVERLAPPED VolumeOverlapped;
KernelVolume MidiVolume;
DWORD gMidiType;

#define FM_BANK1_FIRST 0x100
#define FM_REGISTER_MASK 0xFF
#define FM_RECORDS_PER_WRITE 2

#define SYNTH_DEVICE_INDEX 0
#define KERNEL_VOLUME_SHIFT 16

// ---- Batch buffer -------------------------------------------------------------------------

void MidiSendFM(DWORD dwRegister, BYTE bValue)
{
    FmPortWrite* pRecord;

    if (MidiPosition == MIDI_BATCH_RECORDS) {
        MidiFlush();
    }
    pRecord = &DeviceData[MidiPosition];
    if (dwRegister >= FM_BANK1_FIRST) {
        pRecord[0].wPort = FM_PORT_INDEX_BANK1;
        pRecord[1].wPort = FM_PORT_DATA_BANK1;
    } else {
        pRecord[0].wPort = FM_PORT_INDEX_BANK0;
        pRecord[1].wPort = FM_PORT_DATA_BANK0;
    }
    pRecord[0].wValue = (WORD)(dwRegister & FM_REGISTER_MASK);
    pRecord[1].wValue = bValue;
    MidiPosition += FM_RECORDS_PER_WRITE;
}

void MidiFlush(void)
{
    DWORD dwWritten;

    if (MidiPosition != 0) {
        // The kernel takes the records during the call; nothing waits for the request.
        WriteFile(MidiDeviceHandle, DeviceData, MidiPosition * sizeof(FmPortWrite),
                  &dwWritten, &WriteOverlapped);
    }
    MidiPosition = 0;
}

// ---- The synth device ----------------------------------------------------------------------

MMRESULT MidiOpenDevice(HANDLE* phDevice, BOOL fWrite)
{
    HANDLE hDevice;
    MMRESULT mmr;
    DWORD dwReturned;

    mmr = sndOpenDev(SYNTH_DEVICE, SYNTH_DEVICE_INDEX, &hDevice,
                     fWrite ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ);
    if (mmr != MMSYSERR_NOERROR) {
        return mmr;
    }

    if (fWrite) {
        // The kernel answers the probe at once: success means the extended mode.
        gMidiType = DeviceIoControl(hDevice, IOCTL_SYNTH_ENGINE_PROBE, NULL, 0, NULL, 0,
                                    &dwReturned, NULL)
                        ? MIDI_TYPE_TAMRO
                        : MIDI_TYPE_ADLIB;

        VolumeOverlapped.hEvent = CreateEventW(NULL, FALSE, TRUE, NULL);
        if (VolumeOverlapped.hEvent == NULL) {
            mmr = sndTranslateStatus();
            CloseHandle(hDevice);
            return mmr;
        }
        WriteOverlapped.hEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
        if (WriteOverlapped.hEvent == NULL) {
            mmr = sndTranslateStatus();
            CloseHandle(VolumeOverlapped.hEvent);
            VolumeOverlapped.hEvent = NULL;
            CloseHandle(hDevice);
            return mmr;
        }
    }

    *phDevice = hDevice;

    if (fWrite) {
        // The engine's initialisation writes more than one batch: the handle and the
        // write event must exist before it, or every batch but the last would be lost.
        MidiInit();
        MidiCheckVolume();  // the volume event starts signalled: applies MidiVolume now
    }
    return MMSYSERR_NOERROR;
}

MMRESULT MidiCloseDevice(HANDLE hDevice)
{
    CloseHandle(hDevice);  // ends the pending volume-change request
    if (VolumeOverlapped.hEvent != NULL) {
        CloseHandle(VolumeOverlapped.hEvent);
    }
    if (WriteOverlapped.hEvent != NULL) {
        CloseHandle(WriteOverlapped.hEvent);
    }
    VolumeOverlapped.hEvent = NULL;
    WriteOverlapped.hEvent = NULL;
    return MMSYSERR_NOERROR;
}

// ---- Synth volume ------------------------------------------------------------------------------

MMRESULT MidiGetVolume(DWORD* pdwVolume)
{
    KernelVolume volume;
    MMRESULT mmr;

    // As for the caps: a short answer reads 0, not what was on our stack.
    ZeroMemory(&volume, sizeof(volume));
    mmr = sndGetData(SYNTH_DEVICE, SYNTH_DEVICE_INDEX, sizeof(volume), &volume,
                     IOCTL_SYNTH_QUERY_VOLUME);
    if (mmr != MMSYSERR_NOERROR) {
        return mmr;
    }
    *pdwVolume = (volume.Left >> KERNEL_VOLUME_SHIFT) |
                 ((volume.Right >> KERNEL_VOLUME_SHIFT) << KERNEL_VOLUME_SHIFT);
    return MMSYSERR_NOERROR;
}

MMRESULT MidiSetVolume(DWORD dwLeft, DWORD dwRight)
{
    KernelVolume volume;

    volume.Left = dwLeft;
    volume.Right = dwRight;
    // The engine hears of it through the volume-change request, not from here.
    return sndSetData(SYNTH_DEVICE, SYNTH_DEVICE_INDEX, sizeof(volume), &volume,
                      IOCTL_SYNTH_STORE_VOLUME);
}

void MidiCheckVolume(void)
{
    DWORD dwReturned;

    if (WaitForSingleObject(VolumeOverlapped.hEvent, 0) != WAIT_OBJECT_0) {
        return;  // still pending, or no device open
    }
    for (;;) {
        MidiSetTheVolume(MidiVolume.Left, MidiVolume.Right);
        if (DeviceIoControl(MidiDeviceHandle, IOCTL_SYNTH_WAIT_VOLUME, &MidiVolume,
                            sizeof(MidiVolume), &MidiVolume, sizeof(MidiVolume), &dwReturned,
                            &VolumeOverlapped)) {
            if (dwReturned == sizeof(MidiVolume)) {
                continue;  // the kernel had a newer volume already
            }
            // An answer without a whole volume is no newer volume: asking again at once
            // would get the same answer for ever. Try again at the next check.
            SetEvent(VolumeOverlapped.hEvent);
            return;
        }
        if (GetLastError() != ERROR_IO_PENDING) {
            // Try again at the next check rather than stop tracking the volume.
            SetEvent(VolumeOverlapped.hEvent);
        }
        return;
    }
}

void MidiSetTheVolume(DWORD dwLeft, DWORD dwRight)
{
    MidiNewVolume((WORD)VolLinearToLog((WORD)(dwLeft >> KERNEL_VOLUME_SHIFT)),
                  (WORD)VolLinearToLog((WORD)(dwRight >> KERNEL_VOLUME_SHIFT)));
}

// Attenuation in 1.5 dB steps: 4 steps per octave of the volume (its bit count), refined
// by the 4 bits after the leading one through T, roughly 4 log2(1 + m / 16).
static const BYTE gbVolFraction[16] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3};

#define VOL_MAX_ATTEN 67
#define VOL_MANTISSA_BITS 5
#define VOL_RESULT_LIMIT 127

BYTE VolLinearToLog(WORD wVolume)
{
    DWORD dwBits = 0;
    DWORD dwNorm = wVolume;
    DWORD dwAtten;
    LONG lAtten;

    while (dwBits < 16 && (wVolume >> dwBits) != 0) {
        dwBits++;
    }
    if (dwBits > VOL_MANTISSA_BITS) {
        dwNorm = (DWORD)wVolume >> (dwBits - VOL_MANTISSA_BITS);
    } else if (dwBits < VOL_MANTISSA_BITS) {
        dwNorm = ((DWORD)wVolume << (VOL_MANTISSA_BITS - dwBits)) & 0xFFFF;
    }
    lAtten = VOL_MAX_ATTEN - (LONG)(4 * dwBits + gbVolFraction[dwNorm & 0x0F]);
    dwAtten = (DWORD)lAtten;
    if (lAtten < 0 || dwAtten > VOL_RESULT_LIMIT) {
        dwAtten = VOL_RESULT_LIMIT;
    }
    return (BYTE)dwAtten;
}
