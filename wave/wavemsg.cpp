// Wave device messages: the two entry points, opening and closing a client, capabilities,
// position and output volume. Everything that touches a client's buffer queue is handed
// to its wave thread (wavethrd.cpp).

#include "wave/wave.h"

WaveClient* WaveHandleList;

// The kernel takes a PCM format without its cbSize field; every other format with its
// extra bytes.
#define PCM_FORMAT_SIZE 16

static DWORD waveFormatSize(LPWAVEFORMAT pFormat)
{
    if (pFormat->wFormatTag == WAVE_FORMAT_PCM) {
        return PCM_FORMAT_SIZE;
    }
    return sizeof(WAVEFORMATEX) + ((LPWAVEFORMATEX)pFormat)->cbSize;
}

// The result of a format request that failed, from the thread's last error.
static MMRESULT waveFormatError(void)
{
    if (GetLastError() == ERROR_NOT_SUPPORTED) {
        return WAVERR_BADFORMAT;
    }
    return sndTranslateStatus();
}

static MMRESULT waveQueryFormat(DWORD dwKind, DWORD dwIndex, LPWAVEFORMAT pFormat)
{
    HANDLE hDevice;
    DWORD dwReturned;
    MMRESULT mmr;

    mmr = sndOpenDev(dwKind, dwIndex, &hDevice, GENERIC_READ);
    if (mmr != MMSYSERR_NOERROR) {
        return mmr;
    }
    if (DeviceIoControl(hDevice, IOCTL_WAVE_CHECK_FORMAT, pFormat, waveFormatSize(pFormat),
                        NULL, 0, &dwReturned, NULL)) {
        mmr = MMSYSERR_NOERROR;
    } else {
        mmr = waveFormatError();
    }
    CloseHandle(hDevice);
    return mmr;
}

// Finds the open-able record of a device or makes one. Called under mmDrvCritSec; null
// with *pmmr set when the device is taken or there is no memory.
static WaveClient* waveFindClient(DWORD dwKind, DWORD dwIndex, MMRESULT* pmmr)
{
    WaveClient* pClient;

    for (pClient = WaveHandleList; pClient != NULL; pClient = pClient->Next) {
        if (pClient->DeviceIndex == dwIndex && pClient->DeviceKind == dwKind &&
            !(pClient->ClientFlags & WAVE_CLIENT_YIELDED)) {
            break;
        }
    }
    if (pClient != NULL) {
        if (pClient->DeviceHandle != INVALID_HANDLE_VALUE) {
            *pmmr = MMSYSERR_ALLOCATED;
            return NULL;
        }
        return pClient;
    }

    pClient = (WaveClient*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, sizeof(WaveClient));
    if (pClient == NULL) {
        *pmmr = MMSYSERR_NOMEM;
        return NULL;
    }
    pClient->DeviceHandle = INVALID_HANDLE_VALUE;
    pClient->DeviceIndex = dwIndex;
    pClient->DeviceKind = dwKind;
    pClient->Next = WaveHandleList;
    WaveHandleList = pClient;
    return pClient;
}

// Makes the record's events and starts its wave thread; FALSE when any of them fails.
static BOOL waveStartThread(WaveClient* pClient)
{
    pClient->IoEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    pClient->CommandEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    pClient->DoneEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    pClient->CallerEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    pClient->SlotEvent = CreateEventW(NULL, FALSE, TRUE, NULL);
    if (pClient->IoEvent == NULL || pClient->CommandEvent == NULL ||
        pClient->DoneEvent == NULL || pClient->CallerEvent == NULL ||
        pClient->SlotEvent == NULL) {
        return FALSE;
    }
    if (mmTaskCreate(waveThread, &pClient->Thread, (DWORD_PTR)pClient) != 0) {
        pClient->Thread = NULL;
        return FALSE;
    }
    WaitForSingleObject(pClient->DoneEvent, INFINITE);
    return TRUE;
}

MMRESULT waveOpen(DWORD dwKind, DWORD dwIndex, DWORD_PTR dwUser, LPWAVEOPENDESC pDesc,
                  DWORD dwFlags)
{
    WaveClient* pClient;
    DWORD dwReturned;
    MMRESULT mmr = MMSYSERR_NOERROR;

    if (dwFlags & WAVE_FORMAT_QUERY) {
        return waveQueryFormat(dwKind, dwIndex, pDesc->lpFormat);
    }

    EnterCriticalSection(&mmDrvCritSec);
    pClient = waveFindClient(dwKind, dwIndex, &mmr);
    if (pClient == NULL) {
        LeaveCriticalSection(&mmDrvCritSec);
        return mmr;
    }

    pClient->Callback = pDesc->dwCallback;
    pClient->Instance = pDesc->dwInstance;
    pClient->WaveHandle = pDesc->hWave;
    pClient->OpenFlags = dwFlags;
    pClient->QueueHead = NULL;
    pClient->NextBuffer = NULL;
    pClient->NextOffset = 0;
    pClient->BytesOutstanding = 0;
    pClient->LoopHead = NULL;
    pClient->LoopCount = 0;

    mmr = sndOpenDev(dwKind, dwIndex, &pClient->DeviceHandle, GENERIC_READ | GENERIC_WRITE);
    if (mmr != MMSYSERR_NOERROR) {
        LeaveCriticalSection(&mmDrvCritSec);
        return mmr;
    }

    if (!DeviceIoControl(pClient->DeviceHandle, IOCTL_WAVE_SELECT_FORMAT, pDesc->lpFormat,
                         waveFormatSize(pDesc->lpFormat), NULL, 0, &dwReturned, NULL)) {
        mmr = waveFormatError();
        CloseHandle(pClient->DeviceHandle);
        pClient->DeviceHandle = INVALID_HANDLE_VALUE;
        LeaveCriticalSection(&mmDrvCritSec);
        return mmr;
    }
    LeaveCriticalSection(&mmDrvCritSec);

    if (pClient->IoEvent == NULL && !waveStartThread(pClient)) {
        waveCleanUp(pClient);
        return MMSYSERR_NOMEM;
    }

    *(DWORD_PTR*)dwUser = (DWORD_PTR)pClient;
    waveCallback(pClient, dwKind == WAVE_OUT ? WOM_OPEN : WIM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

static void waveCloseEvent(HANDLE* phEvent)
{
    if (*phEvent != NULL) {
        CloseHandle(*phEvent);
        *phEvent = NULL;
    }
}

void waveCleanUp(WaveClient* pClient)
{
    EnterCriticalSection(&mmDrvCritSec);
    if (pClient->DeviceHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(pClient->DeviceHandle);
        pClient->DeviceHandle = INVALID_HANDLE_VALUE;
    }
    waveCloseEvent(&pClient->CommandEvent);
    waveCloseEvent(&pClient->DoneEvent);
    waveCloseEvent(&pClient->IoEvent);
    waveCloseEvent(&pClient->CallerEvent);
    waveCloseEvent(&pClient->SlotEvent);
    pClient->ClientFlags = 0;
    LeaveCriticalSection(&mmDrvCritSec);
}

static MMRESULT waveClose(WaveClient* pClient)
{
    HANDLE hDevice;
    MMRESULT mmr = waveThreadCall(WaveThreadCloseCheck, pClient);

    if (mmr != MMSYSERR_NOERROR) {
        return mmr;  // buffers still queued, or a callback closed the client meanwhile
    }
    waveCallback(pClient, pClient->DeviceKind == WAVE_OUT ? WOM_CLOSE : WIM_CLOSE, 0);

    hDevice = pClient->DeviceHandle;
    if (hDevice != INVALID_HANDLE_VALUE) {
        CloseHandle(hDevice);
    }
    // A close made inside a buffer callback: the wave thread leaves the client alone
    // from here on, as the next open may come at once from another thread.
    InterlockedIncrement(&pClient->Closes);
    EnterCriticalSection(&mmDrvCritSec);
    pClient->DeviceHandle = INVALID_HANDLE_VALUE;
    if (pClient->DeviceKind == WAVE_IN) {
        pClient->ClientFlags = 0;
    }
    LeaveCriticalSection(&mmDrvCritSec);
    return MMSYSERR_NOERROR;
}

static MMRESULT waveAddBuffer(WaveClient* pClient, LPWAVEHDR pHdr)
{
    // A queued header's flags belong to the wave thread, which may be marking it complete
    // at this moment: masking them here would take its own bits away, and the buffer with
    // them, so a header in the queue is refused untouched.
    if ((pHdr->dwFlags & (WHDR_PREPARED | WHDR_INQUEUE)) == (WHDR_PREPARED | WHDR_INQUEUE)) {
        return WAVERR_STILLPLAYING;
    }
    pHdr->dwFlags &= pClient->DeviceKind == WAVE_OUT ? WAVE_OUT_FLAG_MASK : WAVE_IN_FLAG_MASK;
    if (!(pHdr->dwFlags & WHDR_PREPARED)) {
        return WAVERR_UNPREPARED;
    }
    if (pHdr->dwFlags & WHDR_INQUEUE) {
        return WAVERR_STILLPLAYING;
    }
    pHdr->reserved = (DWORD_PTR)pClient;
    return waveWrite(pHdr, pClient);
}

static MMRESULT waveSetStateCommand(WaveClient* pClient, DWORD dwState)
{
    return waveCommandCall(pClient, WaveThreadSetState, dwState, NULL, 0);
}

// A control request with a 32-bit buffer, made on the wave thread.
static MMRESULT waveDataCommand(WaveClient* pClient, DWORD dwCommand, DWORD dwIoctl,
                                PVOID pBuffer)
{
    return waveCommandCall(pClient, dwCommand, dwIoctl, pBuffer, sizeof(DWORD));
}

MMRESULT waveGetDevCaps(DWORD dwIndex, DWORD dwKind, PVOID pCaps, DWORD dwSize)
{
    WAVEOUTCAPSW Caps;  // the larger of the two records
    DWORD dwCapsSize = dwKind == WAVE_OUT ? sizeof(WAVEOUTCAPSW) : sizeof(WAVEINCAPSW);
    MMRESULT mmr;

    // A short answer must not hand the caller what happened to be on our stack.
    ZeroMemory(&Caps, sizeof(Caps));
    mmr = sndGetData(dwKind, dwIndex, dwCapsSize, &Caps, IOCTL_WAVE_QUERY_CAPS);
    if (mmr != MMSYSERR_NOERROR) {
        return mmr;
    }
    sndLoadCapsName(&Caps);
    CopyMemory(pCaps, &Caps, dwSize < dwCapsSize ? dwSize : dwCapsSize);
    return MMSYSERR_NOERROR;
}

MMRESULT waveGetPos(WaveClient* pClient, LPMMTIME pTime, DWORD dwSize)
{
    WavePosition Position;
    MMRESULT mmr;

    if (dwSize < sizeof(MMTIME)) {
        return MMSYSERR_ERROR;
    }
    ZeroMemory(&Position, sizeof(Position));  // as for the caps: a short answer reads 0
    mmr = sndGetHandleData(pClient->DeviceHandle, sizeof(Position), &Position,
                           IOCTL_WAVE_QUERY_POSITION, pClient->CallerEvent);
    if (mmr != MMSYSERR_NOERROR) {
        return mmr;
    }
    if (pTime->wType == TIME_BYTES) {
        pTime->u.cb = Position.Bytes;
    } else {
        pTime->wType = TIME_SAMPLES;
        pTime->u.sample = Position.Samples;
    }
    return MMSYSERR_NOERROR;
}

// The multimedia volume holds left in the low and right in the high word; the kernel
// keeps each side in the upper half of its own 32 bits.
static MMRESULT waveGetVolume(DWORD dwIndex, LPDWORD pdwVolume)
{
    KernelVolume Volume;
    MMRESULT mmr;

    ZeroMemory(&Volume, sizeof(Volume));  // as for the caps: a short answer reads 0
    mmr = sndGetData(WAVE_OUT, dwIndex, sizeof(Volume), &Volume, IOCTL_WAVE_QUERY_VOLUME);
    if (mmr == MMSYSERR_NOERROR) {
        *pdwVolume = ((DWORD)HIWORD(Volume.Right) << 16) | HIWORD(Volume.Left);
    }
    return mmr;
}

static MMRESULT waveSetVolume(DWORD dwIndex, DWORD dwVolume)
{
    KernelVolume Volume;

    Volume.Left = (DWORD)LOWORD(dwVolume) << 16;
    Volume.Right = (DWORD)HIWORD(dwVolume) << 16;
    return sndSetData(WAVE_OUT, dwIndex, sizeof(Volume), &Volume, IOCTL_WAVE_STORE_VOLUME);
}

static MMRESULT waveYield(WaveClient* pClient)
{
    EnterCriticalSection(&mmDrvCritSec);
    pClient->ClientFlags |= WAVE_CLIENT_YIELDED;
    LeaveCriticalSection(&mmDrvCritSec);
    return sndSetHandleData(pClient->DeviceHandle, 0, NULL, IOCTL_WAVE_YIELD_DEVICE,
                            pClient->CallerEvent);
}

extern "C" DWORD WINAPI wodMessage(UINT uDeviceId, UINT uMsg, DWORD_PTR dwUser,
                                   DWORD_PTR dwParam1, DWORD_PTR dwParam2)
{
    WaveClient* pClient = (WaveClient*)dwUser;
    DWORD dwValue = (DWORD)dwParam1;

    switch (uMsg) {
    case WODM_GETNUMDEVS:
        return sndGetNumDevs(WAVE_OUT);
    case WODM_GETDEVCAPS:
        return waveGetDevCaps(uDeviceId, WAVE_OUT, (PVOID)dwParam1, (DWORD)dwParam2);
    case WODM_OPEN:
        return waveOpen(WAVE_OUT, uDeviceId, dwUser, (LPWAVEOPENDESC)dwParam1, (DWORD)dwParam2);
    case WODM_CLOSE:
        return waveClose(pClient);
    case WODM_WRITE:
        return waveAddBuffer(pClient, (LPWAVEHDR)dwParam1);
    case WODM_PAUSE:
        return waveSetStateCommand(pClient, WaveStateStop);
    case WODM_RESTART:
        return waveSetStateCommand(pClient, WaveStatePlay);
    case WODM_RESET:
        return waveSetStateCommand(pClient, WaveStateReset);
    case WODM_GETPOS:
        return waveGetPos(pClient, (LPMMTIME)dwParam1, (DWORD)dwParam2);
    case WODM_GETPITCH:
        return waveDataCommand(pClient, WaveThreadGetData, IOCTL_WAVE_QUERY_PITCH,
                               (PVOID)dwParam1);
    case WODM_SETPITCH:
        return waveDataCommand(pClient, WaveThreadSetData, IOCTL_WAVE_STORE_PITCH, &dwValue);
    case WODM_GETVOLUME:
        return waveGetVolume(uDeviceId, (LPDWORD)dwParam1);
    case WODM_SETVOLUME:
        return waveSetVolume(uDeviceId, dwValue);
    case WODM_GETPLAYBACKRATE:
        return waveDataCommand(pClient, WaveThreadGetData, IOCTL_WAVE_QUERY_RATE,
                               (PVOID)dwParam1);
    case WODM_SETPLAYBACKRATE:
        return waveDataCommand(pClient, WaveThreadSetData, IOCTL_WAVE_STORE_RATE, &dwValue);
    case WODM_BREAKLOOP:
        return waveThreadCall(WaveThreadBreakLoop, pClient);
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

extern "C" DWORD WINAPI widMessage(UINT uDeviceId, UINT uMsg, DWORD_PTR dwUser,
                                   DWORD_PTR dwParam1, DWORD_PTR dwParam2)
{
    WaveClient* pClient = (WaveClient*)dwUser;

    switch (uMsg) {
    case WIDM_GETNUMDEVS:
        return sndGetNumDevs(WAVE_IN);
    case WIDM_GETDEVCAPS:
        return waveGetDevCaps(uDeviceId, WAVE_IN, (PVOID)dwParam1, (DWORD)dwParam2);
    case WIDM_OPEN:
        return waveOpen(WAVE_IN, uDeviceId, dwUser, (LPWAVEOPENDESC)dwParam1, (DWORD)dwParam2);
    case WIDM_CLOSE:
        return waveClose(pClient);
    case WIDM_ADDBUFFER:
        return waveAddBuffer(pClient, (LPWAVEHDR)dwParam1);
    case WIDM_START:
        return waveSetStateCommand(pClient, WaveStateRecord);
    case WIDM_STOP:
        return waveSetStateCommand(pClient, WaveStateStop);
    case WIDM_RESET:
        return waveSetStateCommand(pClient, WaveStateReset);
    case WIDM_GETPOS:
        return waveGetPos(pClient, (LPMMTIME)dwParam1, (DWORD)dwParam2);
    case WIDM_YIELDDEVICE:
    case WIDM_YIELDDEVICE_LONG:
        return waveYield(pClient);
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

// DRV_FREE: nothing of ours may run once the library is gone. A client still open is
// reset (its buffers go back) and closed; then each thread is ended and its events closed.
// The records stay; a later open makes new events and a new thread.
void TerminateWave(void)
{
    WaveClient* pClient;

    for (pClient = WaveHandleList; pClient != NULL; pClient = pClient->Next) {
        if (pClient->Thread == NULL) {
            continue;
        }
        if (pClient->DeviceHandle != INVALID_HANDLE_VALUE) {
            waveSetStateCommand(pClient, WaveStateReset);
        }
        waveThreadCall(WaveThreadExit, pClient);
        WaitForSingleObject(pClient->Thread, INFINITE);
        CloseHandle(pClient->Thread);
        pClient->Thread = NULL;
        waveCleanUp(pClient);
    }
}
