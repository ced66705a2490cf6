// The mixer entry point, the per-device record, the clients and the notification thread
// that passes the kernel's line and control changes to every client with a callback.

#include "mixer/mixer.h"

#define MXD_CONFIG_SIZE_BYTES 4
#define MXD_NOTIFY_WAIT_CHANGE 0
#define MXD_NOTIFY_WAIT_STOP 1

void MxdLoadName(SHORT sId, LPWSTR lpBuffer, UINT uChars)
{
    InternalLoadString((UINT)(WORD)sId, lpBuffer, uChars);
}

// The handle is overlapped (it carries the change request), so even the requests we
// wait for go with an OVERLAPPED and an event of their own: several threads may ask at
// once.
BOOL MxdDeviceRequest(MixerData* pMixer, DWORD dwIoctl, LPVOID pIn, DWORD cbIn, LPVOID pOut,
                      DWORD cbOut, LPDWORD pcbReturned)
{
    OVERLAPPED ov = {};
    BOOL fOk;
    DWORD dwError;

    ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (ov.hEvent == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *pcbReturned = 0;
    fOk = DeviceIoControl(pMixer->hDevice, dwIoctl, pIn, cbIn, pOut, cbOut, pcbReturned, &ov);
    if (!fOk && GetLastError() == ERROR_IO_PENDING) {
        fOk = GetOverlappedResult(pMixer->hDevice, &ov, pcbReturned, TRUE);
    }
    dwError = fOk ? ERROR_SUCCESS : GetLastError();
    CloseHandle(ov.hEvent);
    SetLastError(dwError);
    return fOk;
}

// The kernel's block is trusted for nothing we would read out of its bytes.
BOOL MxdCheckConfigBlock(const MixerConfigBlock* pBlock, DWORD dwSize)
{
    const MixerConfigHeader* pHeader = &pBlock->Header;
    const MixerLineRecord* pLines;
    const MixerControlRecord* pControls;
    ULONGLONG ullArraysEnd;
    DWORD i;
    DWORD j;
    DWORD dwOwned;

    if (dwSize < sizeof(MixerConfigHeader) || pHeader->dwTotalSize != dwSize) {
        return FALSE;
    }
    // Destinations are the first lines: a destination query reads the line array.
    if (pHeader->cDestinations > pHeader->cLines) {
        return FALSE;
    }
    ullArraysEnd = MIXER_LINES_OFFSET + (ULONGLONG)sizeof(MixerLineRecord) * pHeader->cLines +
                   (ULONGLONG)sizeof(MixerControlRecord) * pHeader->cControls;
    if (ullArraysEnd > dwSize) {
        return FALSE;
    }
    pLines = (const MixerLineRecord*)((const BYTE*)pBlock + MIXER_LINES_OFFSET);
    pControls = (const MixerControlRecord*)(pLines + pHeader->cLines);
    for (i = 0; i < pHeader->cControls; i++) {
        if (pControls[i].bLineId >= pHeader->cLines) {
            return FALSE;
        }
        if (pControls[i].dwTextOffset != 0 &&
            pControls[i].dwTextOffset + (ULONGLONG)sizeof(MixerTextRecord) * pControls[i].bItems >
                dwSize) {
            return FALSE;
        }
    }
    for (i = 0; i < pHeader->cLines; i++) {
        dwOwned = 0;
        for (j = 0; j < pHeader->cControls; j++) {
            if (pControls[j].bLineId == i) {
                dwOwned++;
            }
        }
        if (dwOwned != pLines[i].bControls) {
            return FALSE;
        }
    }
    return TRUE;
}

MMRESULT MxdInitDevice(UINT uDeviceID, MixerData** ppMixer)
{
    MixerData* pMixer;
    MixerConfigBlock* pBlock;
    DWORD dwSize = 0;
    MMRESULT mmr;

    pMixer = (MixerData*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, sizeof(MixerData));
    if (pMixer == NULL) {
        return MMSYSERR_NOMEM;
    }
    InitializeCriticalSection(&pMixer->ClientLock);
    InitializeCriticalSection(&pMixer->WriteLock);

    mmr = sndOpenDev(MIXER_DEVICE, uDeviceID, &pMixer->hDevice, GENERIC_READ | GENERIC_WRITE);
    if (mmr != MMSYSERR_NOERROR) {
        MxdFreeMixerData(pMixer);
        return mmr;
    }

    pMixer->WriteOverlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    pMixer->hCallDone = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (pMixer->WriteOverlapped.hEvent == NULL || pMixer->hCallDone == NULL) {
        MxdFreeMixerData(pMixer);
        return MMSYSERR_NOMEM;
    }

    if (!MxdDeviceRequest(pMixer, IOCTL_MIXER_QUERY_CONFIG, NULL, 0, &dwSize,
                          MXD_CONFIG_SIZE_BYTES, &pMixer->dwBytes)) {
        goto Failed;
    }
    // A size that cannot even hold the header is as wrong as a short answer.
    if (pMixer->dwBytes != MXD_CONFIG_SIZE_BYTES || dwSize < sizeof(MixerConfigHeader)) {
        SetLastError(ERROR_INVALID_DATA);
        goto Failed;
    }

    pBlock = (MixerConfigBlock*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, dwSize);
    if (pBlock == NULL) {
        MxdFreeMixerData(pMixer);
        return MMSYSERR_NOMEM;
    }
    pMixer->pBlock = pBlock;

    if (!MxdDeviceRequest(pMixer, IOCTL_MIXER_QUERY_CONFIG, NULL, 0, pBlock, dwSize,
                          &pMixer->dwBytes)) {
        goto Failed;
    }
    if (pMixer->dwBytes != dwSize || !MxdCheckConfigBlock(pBlock, dwSize)) {
        SetLastError(ERROR_INVALID_DATA);
        goto Failed;
    }

    pMixer->pLines = (MixerLineRecord*)((BYTE*)pBlock + MIXER_LINES_OFFSET);
    pMixer->pControls = (MixerControlRecord*)(pMixer->pLines + pBlock->Header.cLines);
    *ppMixer = pMixer;
    return MMSYSERR_NOERROR;

Failed:
    // Translate before any other platform call overwrites the thread's last error.
    mmr = sndTranslateStatus();
    if (mmr == MMSYSERR_NOERROR) {
        mmr = MMSYSERR_ERROR;
    }
    MxdFreeMixerData(pMixer);
    return mmr;
}

void MxdFreeMixerData(MixerData* pMixer)
{
    MxdFreeMixerThread(pMixer);
    if (pMixer->hDevice != NULL && pMixer->hDevice != INVALID_HANDLE_VALUE) {
        CloseHandle(pMixer->hDevice);
    }
    if (pMixer->WriteOverlapped.hEvent != NULL) {
        CloseHandle(pMixer->WriteOverlapped.hEvent);
    }
    if (pMixer->hCallDone != NULL) {
        CloseHandle(pMixer->hCallDone);
    }
    DeleteCriticalSection(&pMixer->WriteLock);
    DeleteCriticalSection(&pMixer->ClientLock);
    if (pMixer->pBlock != NULL) {
        HeapFree(hHeap, 0, pMixer->pBlock);
    }
    HeapFree(hHeap, 0, pMixer);
}

// Whether a notification thread serves the clients. One that is to end by itself (its last
// client closed from a callback) is kept when an open comes before it has ended; one that
// has begun to end is waited for, as it makes no callback any more. Under mmDrvCritSec.
static BOOL MxdKeepThread(MixerData* pMixer)
{
    BOOL fKeep = FALSE;

    if (pMixer->hThread == NULL) {
        return FALSE;
    }
    EnterCriticalSection(&pMixer->ClientLock);
    if (!pMixer->fEnding) {
        pMixer->fStopSelf = FALSE;
        fKeep = TRUE;
    }
    LeaveCriticalSection(&pMixer->ClientLock);
    if (!fKeep) {
        MxdFreeMixerThread(pMixer);
    }
    return fKeep;
}

MMRESULT MxdOpen(MixerData* pMixer, DWORD_PTR* pdwInstance, LPMIXEROPENDESC pDesc,
                 DWORD fdwOpen)
{
    MixerClient* pClient;
    BOOL fFirst;

    pClient = (MixerClient*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, sizeof(MixerClient));
    if (pClient == NULL) {
        return MMSYSERR_NOMEM;
    }
    pClient->hmx = pDesc->hmx;
    pClient->pReserved = pDesc->pReserved0;
    pClient->dwCallback = pDesc->dwCallback;
    pClient->dwInstance = pDesc->dwInstance;
    pClient->fdwOpen = fdwOpen;
    pClient->pOwner = pMixer;

    if ((fdwOpen & CALLBACK_TYPEMASK) != 0) {
        EnterCriticalSection(&mmDrvCritSec);
        // A close takes its client out under the client lock alone (it may wait there for
        // the client's callback); stopping the thread takes mmDrvCritSec too.
        EnterCriticalSection(&pMixer->ClientLock);
        fFirst = pMixer->pClients == NULL;
        LeaveCriticalSection(&pMixer->ClientLock);
        if (fFirst && !MxdKeepThread(pMixer) && !MxdCreateThread(pMixer)) {
            LeaveCriticalSection(&mmDrvCritSec);
            HeapFree(hHeap, 0, pClient);
            return MMSYSERR_NOMEM;
        }
        EnterCriticalSection(&pMixer->ClientLock);
        pClient->pNext = pMixer->pClients;
        pMixer->pClients = pClient;
        LeaveCriticalSection(&pMixer->ClientLock);
        LeaveCriticalSection(&mmDrvCritSec);
    }

    *pdwInstance = (DWORD_PTR)pClient;
    return MMSYSERR_NOERROR;
}

// Takes the client out of the list, under ClientLock; TRUE when it was there. A fan-out
// in progress goes on past it; a close on another thread than the notification thread
// returns only once the client's callback, if one runs, has returned.
static BOOL MxdUnlinkClient(MixerData* pMixer, MixerClient* pClient)
{
    MixerClient** ppLink;

    for (ppLink = &pMixer->pClients; *ppLink != NULL; ppLink = &(*ppLink)->pNext) {
        if (*ppLink == pClient) {
            break;
        }
    }
    if (*ppLink == NULL) {
        return FALSE;
    }
    *ppLink = pClient->pNext;
    if (pMixer->pNotifyNext == pClient) {
        pMixer->pNotifyNext = pClient->pNext;
    }
    if (GetCurrentThreadId() == pMixer->dwThreadId) {
        return TRUE;
    }
    while (pMixer->pCalling == pClient) {
        if (pMixer->cCallWaiters++ == 0) {
            ResetEvent(pMixer->hCallDone);
        }
        LeaveCriticalSection(&pMixer->ClientLock);
        WaitForSingleObject(pMixer->hCallDone, INFINITE);
        EnterCriticalSection(&pMixer->ClientLock);
        pMixer->cCallWaiters--;
    }
    return TRUE;
}

MMRESULT MxdClose(MixerClient* pClient)
{
    MixerData* pMixer = pClient->pOwner;
    BOOL fFound;
    BOOL fStop = FALSE;

    EnterCriticalSection(&pMixer->ClientLock);
    fFound = MxdUnlinkClient(pMixer, pClient);
    LeaveCriticalSection(&pMixer->ClientLock);

    // The last callback client stops the thread. No callback runs while it is waited for
    // (none is left, and none is running), so the wait needs nothing a callback holds. On
    // the thread itself, inside a callback, it cannot be waited for: it ends by itself.
    EnterCriticalSection(&mmDrvCritSec);
    EnterCriticalSection(&pMixer->ClientLock);
    if (fFound && pMixer->pClients == NULL && pMixer->hThread != NULL) {
        if (GetCurrentThreadId() == pMixer->dwThreadId) {
            pMixer->fStopSelf = TRUE;
        } else if (pMixer->pCalling == NULL) {
            fStop = TRUE;
        }
        // Otherwise the client being called is closing on another thread, whose close
        // stops the thread once that callback has returned.
    }
    LeaveCriticalSection(&pMixer->ClientLock);
    if (fStop) {
        MxdFreeMixerThread(pMixer);
    }
    LeaveCriticalSection(&mmDrvCritSec);

    HeapFree(hHeap, 0, pClient);
    return MMSYSERR_NOERROR;
}

// mmTaskCreate wants the default calling convention, not CALLBACK.
static void MxdNotifyTask(DWORD_PTR dwInstance)
{
    MxdNotifyThread((MixerData*)dwInstance);
}

BOOL MxdCreateThread(MixerData* pMixer)
{
    pMixer->NotifyOverlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    pMixer->hStopEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    pMixer->hStartEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (pMixer->NotifyOverlapped.hEvent == NULL || pMixer->hStopEvent == NULL ||
        pMixer->hStartEvent == NULL) {
        MxdFreeMixerThread(pMixer);
        return FALSE;
    }

    if (mmTaskCreate(MxdNotifyTask, &pMixer->hThread, (DWORD_PTR)pMixer) != 0) {
        pMixer->hThread = NULL;
        MxdFreeMixerThread(pMixer);
        return FALSE;
    }

    // Once this returns, the first change request is outstanding in the kernel.
    WaitForSingleObject(pMixer->hStartEvent, INFINITE);
    CloseHandle(pMixer->hStartEvent);
    pMixer->hStartEvent = NULL;
    return TRUE;
}

// Issues the change request; FALSE when the kernel refused it.
static BOOL MxdRequestChange(MixerData* pMixer)
{
    LPOVERLAPPED pOverlapped = &pMixer->NotifyOverlapped;

    ResetEvent(pOverlapped->hEvent);
    pOverlapped->Internal = 0;
    pOverlapped->InternalHigh = 0;
    pOverlapped->Offset = 0;
    pOverlapped->OffsetHigh = 0;
    if (DeviceIoControl(pMixer->hDevice, IOCTL_MIXER_WAIT_CHANGE, &pMixer->NotifyRecord,
                        sizeof(MixerNotifyRecord), &pMixer->NotifyRecord,
                        sizeof(MixerNotifyRecord), &pMixer->dwBytes, pOverlapped)) {
        return TRUE;
    }
    return GetLastError() == ERROR_IO_PENDING;
}

// The record and its OVERLAPPED outlive the thread, but a later thread issues its own
// request into them: so the outstanding one is cancelled and its completion awaited
// before this thread gives them up.
static void MxdCancelChangeRequest(MixerData* pMixer)
{
    DWORD dwBytes;

    CancelIo(pMixer->hDevice);
    GetOverlappedResult(pMixer->hDevice, &pMixer->NotifyOverlapped, &dwBytes, TRUE);
}

// The thread ends: from now on it makes no callback, and its last request is taken back.
static void MxdEndThread(MixerData* pMixer)
{
    EnterCriticalSection(&pMixer->ClientLock);
    pMixer->fEnding = TRUE;
    pMixer->dwThreadId = 0;
    LeaveCriticalSection(&pMixer->ClientLock);
    MxdCancelChangeRequest(pMixer);
}

// Refusals of the first change request after which the open goes on without one.
#define MXD_NOTIFY_OPEN_TRIES 10

DWORD MxdNotifyThread(MixerData* pMixer)
{
    HANDLE ahWait[2];
    BOOL fFirst = TRUE;
    DWORD dwRefused = 0;
    DWORD dwWait;

    ahWait[MXD_NOTIFY_WAIT_CHANGE] = pMixer->NotifyOverlapped.hEvent;
    ahWait[MXD_NOTIFY_WAIT_STOP] = pMixer->hStopEvent;
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    EnterCriticalSection(&pMixer->ClientLock);
    pMixer->dwThreadId = GetCurrentThreadId();
    pMixer->fStopSelf = FALSE;
    pMixer->fEnding = FALSE;
    LeaveCriticalSection(&pMixer->ClientLock);

    for (;;) {
        if (!MxdRequestChange(pMixer)) {
            // Refused. The open that started us waits for a request to be taken, but not
            // for ever: after a few refusals it goes on, and notifications begin once the
            // kernel takes a request.
            if (fFirst && ++dwRefused == MXD_NOTIFY_OPEN_TRIES) {
                SetEvent(pMixer->hStartEvent);
                fFirst = FALSE;
            }
            // Try again later, but stay stoppable meanwhile.
            if (WaitForSingleObject(pMixer->hStopEvent, MXD_NOTIFY_RETRY_MS) == WAIT_OBJECT_0) {
                MxdEndThread(pMixer);
                return 0;
            }
            continue;
        }
        if (fFirst) {
            SetEvent(pMixer->hStartEvent);
            fFirst = FALSE;
        }
        dwWait = WaitForMultipleObjects(2, ahWait, FALSE, INFINITE);
        if (dwWait != WAIT_OBJECT_0 + MXD_NOTIFY_WAIT_CHANGE || !MxdNotifyClients(pMixer)) {
            MxdEndThread(pMixer);
            return 0;
        }
        Sleep(0);
    }
}

// Calls every client of the list once, newest first, with no lock held during a callback;
// FALSE when a callback closed the last client, and the thread is to end.
BOOL MxdNotifyClients(MixerData* pMixer)
{
    MixerClient* pClient;
    DWORD dwMessage = pMixer->NotifyRecord.wMessage;
    DWORD_PTR dwId = pMixer->NotifyRecord.wId;
    DWORD_PTR dwCallback;
    DWORD dwFlags;
    HMIXER hmx;
    DWORD_PTR dwInstance;
    BOOL fGoOn;

    EnterCriticalSection(&pMixer->ClientLock);
    for (pClient = pMixer->pClients; pClient != NULL && !pMixer->fStopSelf;
         pClient = pMixer->pNotifyNext) {
        dwCallback = pClient->dwCallback;
        dwFlags = (pClient->fdwOpen >> 16) & DCB_TYPEMASK;
        hmx = pClient->hmx;
        dwInstance = pClient->dwInstance;
        pMixer->pCalling = pClient;
        pMixer->pNotifyNext = pClient->pNext;
        LeaveCriticalSection(&pMixer->ClientLock);

        DriverCallback(dwCallback, dwFlags, (HDRVR)hmx, dwMessage, dwInstance, dwId, 0);

        EnterCriticalSection(&pMixer->ClientLock);
        pMixer->pCalling = NULL;
        if (pMixer->cCallWaiters != 0) {
            SetEvent(pMixer->hCallDone);
        }
    }
    pMixer->pNotifyNext = NULL;
    fGoOn = !pMixer->fStopSelf;
    if (!fGoOn) {
        pMixer->fEnding = TRUE;  // decided under the lock: an open now waits for the end
    }
    LeaveCriticalSection(&pMixer->ClientLock);
    return fGoOn;
}

void MxdFreeMixerThread(MixerData* pMixer)
{
    if (pMixer->hThread != NULL) {
        SetEvent(pMixer->hStopEvent);
        WaitForSingleObject(pMixer->hThread, INFINITE);
        CloseHandle(pMixer->hThread);
        pMixer->hThread = NULL;
    }
    if (pMixer->NotifyOverlapped.hEvent != NULL) {
        CloseHandle(pMixer->NotifyOverlapped.hEvent);
        pMixer->NotifyOverlapped.hEvent = NULL;
    }
    if (pMixer->hStopEvent != NULL) {
        CloseHandle(pMixer->hStopEvent);
        pMixer->hStopEvent = NULL;
    }
    if (pMixer->hStartEvent != NULL) {
        CloseHandle(pMixer->hStartEvent);
        pMixer->hStartEvent = NULL;
    }
}

// Whether the caller is a device's notification thread, which runs nothing of the
// application's but its callbacks.
BOOL MixerThreadIsCurrent(void)
{
    DWORD dwCount = sndGetNumDevs(MIXER_DEVICE);
    DWORD dwThreadId = GetCurrentThreadId();
    DWORD i;
    PVOID pData;
    MixerData* pMixer;
    BOOL fCurrent;

    for (i = 0; i < dwCount; i++) {
        pData = NULL;
        if (!sndFindDeviceInstanceData(MIXER_DEVICE, i, &pData) || pData == NULL) {
            continue;
        }
        pMixer = (MixerData*)pData;
        EnterCriticalSection(&pMixer->ClientLock);
        fCurrent = pMixer->dwThreadId == dwThreadId;
        LeaveCriticalSection(&pMixer->ClientLock);
        if (fCurrent) {
            return TRUE;
        }
    }
    return FALSE;
}

// The library is being freed: stop every device's thread and give back what the
// devices hold, so that the kernel driver can stop.
void TerminateMixer(void)
{
    DWORD dwCount = sndGetNumDevs(MIXER_DEVICE);
    DWORD i;
    PVOID pData;
    MixerData* pMixer;
    MixerClient* pClient;

    for (i = 0; i < dwCount; i++) {
        pData = NULL;
        if (!sndFindDeviceInstanceData(MIXER_DEVICE, i, &pData) || pData == NULL) {
            continue;
        }
        pMixer = (MixerData*)pData;
        MxdFreeMixerThread(pMixer);
        while (pMixer->pClients != NULL) {
            pClient = pMixer->pClients;
            pMixer->pClients = pClient->pNext;
            HeapFree(hHeap, 0, pClient);
        }
        MxdFreeMixerData(pMixer);
        sndSetDeviceInstanceData(MIXER_DEVICE, i, NULL);
    }
}

// A query record starts with its own size. The mixer system refuses a record smaller than
// the structure before it calls a driver; an application that reaches us without it gets
// the same answer, instead of our writes past the end of its record.
static BOOL MxdRecordFits(DWORD_PTR pRecord, DWORD dwSize)
{
    return *(const DWORD*)pRecord >= dwSize;
}

// The device's first message makes its record. Threads that send their first messages
// together must make one record and one kernel handle between them: the one that gets the
// lock first makes it, the others find it made.
static BOOL MxdFirstUse(UINT uDeviceID, MixerData** ppMixer)
{
    PVOID pData = NULL;
    MixerData* pMixer = NULL;
    BOOL fMade = TRUE;

    EnterCriticalSection(&mmInstanceCritSec);
    sndFindDeviceInstanceData(MIXER_DEVICE, uDeviceID, &pData);
    pMixer = (MixerData*)pData;
    if (pMixer == NULL) {
        fMade = MxdInitDevice(uDeviceID, &pMixer) == MMSYSERR_NOERROR;
        if (fMade) {
            sndSetDeviceInstanceData(MIXER_DEVICE, uDeviceID, pMixer);
        }
    }
    LeaveCriticalSection(&mmInstanceCritSec);
    *ppMixer = pMixer;
    return fMade;
}

extern "C" DWORD WINAPI mxdMessage(UINT uDeviceID, UINT uMsg, DWORD_PTR dwUser,
                                   DWORD_PTR dwParam1, DWORD_PTR dwParam2)
{
    PVOID pData = NULL;
    MixerData* pMixer;

    switch (uMsg) {
    case MXDM_GETNUMDEVS:
        return sndGetNumDevs(MIXER_DEVICE);
    case MXDM_INIT:
        return MMSYSERR_NOERROR;
    default:
        break;
    }

    if (!sndFindDeviceInstanceData(MIXER_DEVICE, uDeviceID, &pData)) {
        return MMSYSERR_BADDEVICEID;
    }
    pMixer = (MixerData*)pData;
    if (pMixer == NULL && !MxdFirstUse(uDeviceID, &pMixer)) {
        return MMSYSERR_BADDEVICEID;
    }

    switch (uMsg) {
    case MXDM_GETDEVCAPS:
        return MxdGetDevCaps(pMixer, (LPMIXERCAPSW)dwParam1, (DWORD)dwParam2);
    case MXDM_OPEN:
        return MxdOpen(pMixer, (DWORD_PTR*)dwUser, (LPMIXEROPENDESC)dwParam1, (DWORD)dwParam2);
    case MXDM_CLOSE:
        return MxdClose((MixerClient*)dwUser);
    case MXDM_GETLINEINFO:
        if (!MxdRecordFits(dwParam1, sizeof(MIXERLINEW))) {
            return MMSYSERR_INVALPARAM;
        }
        return MxdGetLineInfo(pMixer, (LPMIXERLINEW)dwParam1, (DWORD)dwParam2);
    case MXDM_GETLINECONTROLS:
        if (!MxdRecordFits(dwParam1, sizeof(MIXERLINECONTROLSW))) {
            return MMSYSERR_INVALPARAM;
        }
        return MxdGetLineControls(pMixer, (LPMIXERLINECONTROLSW)dwParam1, (DWORD)dwParam2);
    case MXDM_GETCONTROLDETAILS:
        if (!MxdRecordFits(dwParam1, sizeof(MIXERCONTROLDETAILS))) {
            return MMSYSERR_INVALPARAM;
        }
        return MxdGetControlDetails(pMixer, (LPMIXERCONTROLDETAILS)dwParam1, (DWORD)dwParam2);
    case MXDM_SETCONTROLDETAILS:
        if (!MxdRecordFits(dwParam1, sizeof(MIXERCONTROLDETAILS))) {
            return MMSYSERR_INVALPARAM;
        }
        return MxdSetControlDetails(pMixer, (LPMIXERCONTROLDETAILS)dwParam1, (DWORD)dwParam2);
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}
