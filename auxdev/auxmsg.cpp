// The auxiliary audio devices (CD and line input volume). Every message is one
// synchronous request to the kernel device on a handle opened for it alone, so there is
// no open, no close and no shared state.

#include "driver/corvex.h"

static DWORD auxQueryDevCaps(UINT uDeviceId, LPBYTE pCaps, DWORD cbCaps)
{
    AUXCAPSW caps;
    MMRESULT mmr;

    // A short answer must not pass on what happened to be on the stack.
    ZeroMemory(&caps, sizeof(caps));
    mmr = sndGetData(AUX_DEVICE, uDeviceId, sizeof(caps), &caps, IOCTL_AUX_QUERY_CAPS);
    if (mmr != MMSYSERR_NOERROR) {
        return mmr;
    }
    sndLoadCapsName(&caps);
    CopyMemory(pCaps, &caps, cbCaps < sizeof(caps) ? cbCaps : sizeof(caps));
    return MMSYSERR_NOERROR;
}

static DWORD auxQueryVolume(UINT uDeviceId, PDWORD pdwVolume)
{
    KernelVolume volume;
    MMRESULT mmr;

    ZeroMemory(&volume, sizeof(volume));
    mmr = sndGetData(AUX_DEVICE, uDeviceId, sizeof(volume), &volume, IOCTL_AUX_QUERY_VOLUME);
    if (mmr != MMSYSERR_NOERROR) {
        return mmr;
    }
    *pdwVolume = (volume.Right & 0xFFFF0000) | (volume.Left >> 16);
    return MMSYSERR_NOERROR;
}

static DWORD auxStoreVolume(UINT uDeviceId, DWORD dwVolume)
{
    KernelVolume volume;

    volume.Left = (dwVolume & 0xFFFF) << 16;
    volume.Right = dwVolume & 0xFFFF0000;
    return sndSetData(AUX_DEVICE, uDeviceId, sizeof(volume), &volume, IOCTL_AUX_STORE_VOLUME);
}

extern "C" DWORD WINAPI auxMessage(UINT uDeviceId, UINT uMsg, DWORD_PTR dwUser,
                                   DWORD_PTR dwParam1, DWORD_PTR dwParam2)
{
    switch (uMsg) {
    case AUXDM_GETNUMDEVS:
        return sndGetNumDevs(AUX_DEVICE);
    case AUXDM_GETDEVCAPS:
        return auxQueryDevCaps(uDeviceId, (LPBYTE)dwParam1, (DWORD)dwParam2);
    case AUXDM_GETVOLUME:
        return auxQueryVolume(uDeviceId, (PDWORD)dwParam1);
    case AUXDM_SETVOLUME:
        return auxStoreVolume(uDeviceId, (DWORD)dwParam1);
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}
