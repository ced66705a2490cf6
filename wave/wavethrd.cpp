// The wave thread of a client: it owns the buffer queue, cuts buffers into data requests,
// plays loops, changes the device state and gives finished buffers back in queue order.
//
// A message thread hands it one command at a time (CommandEvent) and waits for the
// answer (DoneEvent); callers on several threads take turns (SlotEvent). Data requests
// finish through completion routines, which run only on this thread while it waits
// alertably, so the queue needs no lock.
//
// Applications call the driver from their callbacks, which run on this thread: such a
// message is carried out here at once, as the thread would carry out the command. A wave
// thread that waits for another client's thread (full duplex driven from the callbacks)
// carries out the commands that reach it meanwhile, so that two threads never wait for
// each other. A reset, stop or close check it carries out so is answered as from any
// other thread: once the callback returns and the buffers due have gone back in order,
// on this thread. A thread that owes such an answer (its own loop's too) and waits inside
// a callback holds its callers up: only one does so at a time, any other answers first.

#include "wave/wave.h"

static DWORD waveCommand(WaveClient* pClient, DWORD dwCommand, DWORD_PTR dwParam,
                         PVOID pBuffer, DWORD dwSize);

static WaveClient* waveRequestClient(LPOVERLAPPED pOverlapped)
{
    WaveRequest* pRequest = (WaveRequest*)pOverlapped;
    return (WaveClient*)pRequest->Header->reserved;
}

// The client whose wave thread is the calling thread, or null.
static WaveClient* waveClientOfThread(void)
{
    DWORD dwThreadId = GetCurrentThreadId();
    WaveClient* pClient;

    EnterCriticalSection(&mmDrvCritSec);
    for (pClient = WaveHandleList; pClient != NULL; pClient = pClient->Next) {
        if (pClient->ThreadId == dwThreadId) {
            break;
        }
    }
    LeaveCriticalSection(&mmDrvCritSec);
    return pClient;
}

// Wave threads run nothing of the application's but its callbacks.
BOOL WaveThreadIsCurrent(void)
{
    return waveClientOfThread() != NULL;
}

// The one client that owes an answer (see waveServe) and waits inside a callback for
// another client's thread, or null; under mmDrvCritSec.
static WaveClient* WaveOwingWaiter;

// Whether the queue holds buffers the kernel has finished that have not gone back yet.
static BOOL waveBuffersDue(WaveClient* pClient)
{
    return pClient->QueueHead != NULL && (pClient->QueueHead->dwFlags & WHDR_COMPLETE);
}

// A thread that owes an answer and waits inside a callback keeps its caller (and every
// caller after it) waiting until it has returned. Two such threads could wait for each
// other, through their callers or directly: only one waits so at a time (the one this
// returns TRUE for, marked until its wait ends). Any other gives its answer first, and
// its buffers follow once its callback has returned.
static BOOL waveMayWaitOwing(WaveClient* pSelf)
{
    BOOL fMay;

    EnterCriticalSection(&mmDrvCritSec);
    fMay = WaveOwingWaiter == NULL || WaveOwingWaiter == pSelf;
    if (fMay) {
        WaveOwingWaiter = pSelf;
    }
    LeaveCriticalSection(&mmDrvCritSec);
    return fMay;
}

static void waveEndWaitOwing(WaveClient* pSelf)
{
    EnterCriticalSection(&mmDrvCritSec);
    if (WaveOwingWaiter == pSelf) {
        WaveOwingWaiter = NULL;
    }
    LeaveCriticalSection(&mmDrvCritSec);
}

// The owed answer, given before the buffers due have gone back.
static void waveAnswerFirst(WaveClient* pClient)
{
    pClient->OwedCommand = 0;
    SetEvent(pClient->DoneEvent);
}

// Every buffer due has gone back: the caller of the owed command gets its answer. Whether
// the client can be closed is decided now, as the thread would decide it for any caller;
// one that a callback closed meanwhile is closed already (fClosed), and its record may be
// another open's by now: the caller waiting is answered, and no more of it is touched.
static void waveAnswerOwed(WaveClient* pClient, BOOL fClosed)
{
    if (pClient->OwedCommand == WaveThreadCloseCheck) {
        pClient->Result = fClosed ? MMSYSERR_INVALHANDLE
                                  : waveCommand(pClient, WaveThreadCloseCheck, 0, NULL, 0);
    }
    pClient->OwedCommand = 0;
    SetEvent(pClient->DoneEvent);
}

// Carries out the command handed to the thread and answers its caller once the buffers
// due have gone back in order, as before any caller is released (the end of
// waveCompleteBuffers); see waveMayWaitOwing for when it is answered first.
//
// Inside a callback (fInCallback), while the thread waits for another client's, no buffer
// goes back here: a callback of the same client inside it is one the application does not
// expect. A reset or stop, whose caller expects the buffers back when it returns, and a
// close check, which they decide, are answered once the callback has returned and they
// have gone back; any other command at once.
static void waveServe(WaveClient* pSelf, BOOL fInCallback)
{
    DWORD dwCommand = pSelf->Command;
    BOOL fOwes;

    pSelf->Result = waveCommand(pSelf, dwCommand, pSelf->Param, pSelf->ParamBuffer,
                                pSelf->ParamSize);
    pSelf->Command = 0;
    fOwes = waveBuffersDue(pSelf) &&
            (!fInCallback || dwCommand == WaveThreadSetState ||
             dwCommand == WaveThreadCloseCheck);
    if (fOwes && (!fInCallback || waveMayWaitOwing(pSelf))) {
        pSelf->OwedCommand = dwCommand;
    } else if (fInCallback) {
        SetEvent(pSelf->DoneEvent);
    }
    if (!fInCallback) {
        waveCompleteBuffers(pSelf);  // gives the owed answer at its end
        if (!fOwes) {
            SetEvent(pSelf->DoneEvent);
        }
    }
}

// Serves the command that waits for the thread while the thread itself waits for another
// client's (its caller owns the command fields until DoneEvent). The end of the thread
// waits for the thread's own loop: FALSE then.
static BOOL waveServeWaiting(WaveClient* pSelf)
{
    if (pSelf->Command == WaveThreadExit) {
        return FALSE;
    }
    waveServe(pSelf, TRUE);
    return TRUE;
}

// Waits for hEvent; a wave thread (pSelf not null) serves its own commands meanwhile.
static void waveWaitServing(WaveClient* pSelf, HANDLE hEvent)
{
    HANDLE ahWait[2];
    BOOL fExitPending = FALSE;

    if (pSelf == NULL) {
        WaitForSingleObject(hEvent, INFINITE);
        return;
    }
    if (pSelf->OwedCommand != 0 && !waveMayWaitOwing(pSelf)) {
        waveAnswerFirst(pSelf);
    }
    ahWait[0] = hEvent;
    ahWait[1] = pSelf->CommandEvent;
    while (WaitForMultipleObjects(fExitPending ? 1 : 2, ahWait, FALSE, INFINITE) ==
           WAIT_OBJECT_0 + 1) {
        fExitPending = !waveServeWaiting(pSelf);
    }
    if (pSelf->OwedCommand != 0) {
        waveEndWaitOwing(pSelf);
    }
    if (fExitPending) {
        SetEvent(pSelf->CommandEvent);  // for the thread's loop
    }
}

DWORD waveCommandCall(WaveClient* pClient, DWORD dwCommand, DWORD_PTR dwParam, PVOID pBuffer,
                      DWORD dwSize)
{
    WaveClient* pSelf = waveClientOfThread();
    DWORD dwResult;

    if (pSelf == pClient) {
        // On the client's own thread, inside a callback: the thread would wait for itself.
        // The command runs here, and the buffers it finishes go back before it returns,
        // as they would before another thread's caller is released.
        if (dwCommand == WaveThreadExit) {
            return MMSYSERR_NOTSUPPORTED;  // the thread cannot end inside a callback
        }
        dwResult = waveCommand(pClient, dwCommand, dwParam, pBuffer, dwSize);
        waveCompleteBuffers(pClient);
        return dwResult;
    }

    waveWaitServing(pSelf, pClient->SlotEvent);
    pClient->Command = dwCommand;
    pClient->Param = dwParam;
    pClient->ParamBuffer = pBuffer;
    pClient->ParamSize = dwSize;
    SetEvent(pClient->CommandEvent);
    waveWaitServing(pSelf, pClient->DoneEvent);
    dwResult = pClient->Result;
    SetEvent(pClient->SlotEvent);
    return dwResult;
}

DWORD waveThreadCall(DWORD dwCommand, WaveClient* pClient)
{
    return waveCommandCall(pClient, dwCommand, 0, NULL, 0);
}

// Sets flag bits of a queued header. The client may be polling its flags for WHDR_DONE
// at the same moment, so they change only in whole stores.
static void waveMarkHeader(LPWAVEHDR pHdr, DWORD dwBits)
{
    LONG lFlags;

    do {
        lFlags = (LONG)pHdr->dwFlags;
    } while (InterlockedCompareExchange((LONG volatile*)&pHdr->dwFlags, lFlags | (LONG)dwBits,
                                        lFlags) != lFlags);
}

MMRESULT waveWrite(LPWAVEHDR pHdr, WaveClient* pClient)
{
    pHdr->dwFlags |= WHDR_INQUEUE;
    pHdr->dwFlags &= ~WHDR_DONE;
    return waveCommandCall(pClient, WaveThreadAddBuffer, (DWORD_PTR)pHdr, NULL, 0);
}

MMRESULT waveSetState(WaveClient* pClient, DWORD dwState)
{
    return sndSetHandleData(pClient->DeviceHandle, sizeof(dwState), &dwState,
                            IOCTL_WAVE_CHANGE_STATE, pClient->IoEvent);
}

void waveCallback(WaveClient* pClient, DWORD dwMessage, DWORD_PTR dwParam1)
{
    if (pClient->Callback != 0) {
        DriverCallback(pClient->Callback, HIWORD(pClient->OpenFlags), (HDRVR)pClient->WaveHandle,
                       dwMessage, pClient->Instance, dwParam1, 0);
    }
}

// A client without a callback polls WHDR_DONE and may free or queue the header again the
// moment it sees it: everything the callback needs is read first, and the flags, set in
// one store, are our last touch of the header.
void waveBlockFinished(LPWAVEHDR pHdr, DWORD dwMessage)
{
    WaveClient* pClient = (WaveClient*)pHdr->reserved;
    DWORD dwFlags = (pHdr->dwFlags & ~(WHDR_COMPLETE | WHDR_SHORTREAD | WHDR_INQUEUE)) | WHDR_DONE;

    pHdr->lpNext = NULL;
    InterlockedExchange((LONG volatile*)&pHdr->dwFlags, (LONG)dwFlags);
    waveCallback(pClient, dwMessage, (DWORD_PTR)pHdr);
}

void waveFreeQ(WaveClient* pClient)
{
    LPWAVEHDR pHdr;

    for (pHdr = pClient->QueueHead; pHdr != NULL; pHdr = pHdr->lpNext) {
        waveMarkHeader(pHdr, WHDR_COMPLETE);
    }
    pClient->NextBuffer = NULL;
    pClient->NextOffset = 0;
}

MMRESULT waveCompleteBuffers(WaveClient* pClient)
{
    DWORD dwMessage = pClient->DeviceKind == WAVE_OUT ? WOM_DONE : WIM_DATA;
    LPWAVEHDR pHdr;
    LONG lCloses;
    MMRESULT mmr;

    while (waveBuffersDue(pClient)) {
        pHdr = pClient->QueueHead;
        pClient->QueueHead = pHdr->lpNext;
        lCloses = InterlockedCompareExchange(&pClient->Closes, 0, 0);
        waveBlockFinished(pHdr, dwMessage);
        // The callback closed the client: it is another thread's to open again now.
        if (InterlockedCompareExchange(&pClient->Closes, 0, 0) != lCloses) {
            if (pClient->OwedCommand != 0) {
                waveAnswerOwed(pClient, TRUE);  // its caller holds the hand-over still
            }
            return MMSYSERR_NOERROR;
        }
    }
    mmr = waveStart(pClient);
    if (pClient->OwedCommand != 0) {
        waveAnswerOwed(pClient, FALSE);
    }
    return mmr;
}

// ---- Sending ----------------------------------------------------------------------------------

// A buffer starts: entering a loop takes its pass count; a loop whose count has run out
// ends here, so this pass is its last.
static void waveBufferStarts(WaveClient* pClient, LPWAVEHDR pHdr)
{
    if ((pHdr->dwFlags & WHDR_BEGINLOOP) && pHdr != pClient->LoopHead) {
        pClient->LoopHead = pHdr;
        pClient->LoopCount = pHdr->dwLoops != 0 ? pHdr->dwLoops - 1 : 0;
    }
    if (pClient->LoopCount == 0) {
        pClient->LoopHead = NULL;
    }
    if (pHdr == pClient->LoopHead) {
        pClient->LoopPassBytes = 0;
    }
}

// Sends the end-of-loop marker of a broken loop behind the last request of pHdr, the
// buffer that ends the loop; FALSE when the kernel refuses it. An OVERLAPPED may carry one
// request at a time, so a marker that finds BreakRequest still at the kernel goes in a
// request block of its own.
static BOOL waveSendMarker(WaveClient* pClient, LPWAVEHDR pHdr)
{
    WaveRequest* pMarker = &pClient->BreakRequest;

    if (pMarker->Header != NULL) {
        pMarker = (WaveRequest*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, sizeof(WaveRequest));
        if (pMarker == NULL) {
            return FALSE;  // NextBuffer stays: the buffer is sent once more, as the last pass
        }
    }
    pMarker->Header = pClient->LoopHead;
    if (WriteFileEx(pClient->DeviceHandle, pHdr->lpData, 0, &pMarker->Overlapped,
                    waveBreakOvl) ||
        GetLastError() == ERROR_IO_PENDING) {
        pClient->MarkersOutstanding++;
        return TRUE;
    }
    if (pMarker == &pClient->BreakRequest) {
        pMarker->Header = NULL;
    } else {
        HeapFree(hHeap, 0, pMarker);
    }
    return FALSE;
}

// Every request of the buffer has been issued: go on with the next pass of the loop, end a
// broken loop with the end-of-loop marker, or move to the next buffer.
static void waveBufferSent(WaveClient* pClient, LPWAVEHDR pHdr)
{
    if (pClient->LoopHead != NULL && (pHdr->dwFlags & WHDR_ENDLOOP)) {
        if (pClient->LoopCount != 0) {
            // A pass without a byte in it plays nothing however often it repeats, and its
            // requests complete only when we next wait: play it once more as the last pass
            // instead of sending its whole count of empty requests now.
            if (pClient->LoopPassBytes == 0) {
                pClient->LoopCount = 1;
            }
            pClient->LoopCount--;
            pClient->NextBuffer = pClient->LoopHead;
        } else if (waveSendMarker(pClient, pHdr)) {
            pClient->LoopHead = NULL;
            pClient->NextBuffer = pHdr->lpNext;
        }
    } else {
        pClient->NextBuffer = pHdr->lpNext;
    }
    pClient->NextOffset = 0;
}

MMRESULT waveStart(WaveClient* pClient)
{
    LPWAVEHDR pHdr;
    WaveRequest* pRequest;
    LPOVERLAPPED_COMPLETION_ROUTINE pRoutine;
    DWORD dwSize;
    BOOL fLast;
    BOOL fIssued;

    while (pClient->NextBuffer != NULL) {
        pHdr = pClient->NextBuffer;
        dwSize = pHdr->dwBufferLength - pClient->NextOffset;
        if (dwSize > WAVE_REQUEST_SIZE) {
            dwSize = WAVE_REQUEST_SIZE;
        }
        if (pClient->BytesOutstanding + dwSize > WAVE_MAX_OUTSTANDING) {
            return MMSYSERR_NOERROR;  // goes on when requests complete
        }
        if (pClient->NextOffset == 0) {
            waveBufferStarts(pClient, pHdr);
        }

        pRequest = (WaveRequest*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, sizeof(WaveRequest));
        if (pRequest == NULL) {
            return MMSYSERR_NOMEM;  // stays queued; a later start sends it
        }
        pRequest->Header = pHdr;

        fLast = pClient->NextOffset + dwSize == pHdr->dwBufferLength;
        if (!fLast) {
            pRoutine = wavePartialOvl;
        } else if (pClient->LoopHead != NULL) {
            pRoutine = waveLoopOvl;
        } else {
            pRoutine = waveOvl;
        }

        if (pClient->DeviceKind == WAVE_OUT) {
            fIssued = WriteFileEx(pClient->DeviceHandle, pHdr->lpData + pClient->NextOffset,
                                  dwSize, &pRequest->Overlapped, pRoutine);
        } else {
            fIssued = ReadFileEx(pClient->DeviceHandle, pHdr->lpData + pClient->NextOffset,
                                 dwSize, &pRequest->Overlapped, pRoutine);
        }
        if (!fIssued && GetLastError() != ERROR_IO_PENDING) {
            MMRESULT mmr = sndTranslateStatus();
            HeapFree(hHeap, 0, pRequest);
            if (pClient->BytesOutstanding == 0) {
                waveFreeQ(pClient);
            }
            return mmr;
        }

        pClient->BytesOutstanding += dwSize;
        pClient->LoopPassBytes += dwSize;
        pClient->NextOffset += dwSize;
        if (pClient->NextOffset == pHdr->dwBufferLength) {
            waveBufferSent(pClient, pHdr);
        }
    }
    return MMSYSERR_NOERROR;
}

// ---- Completion routines -------------------------------------------------------------------

// An input read of dwSize bytes brought dwBytes. Reads complete in order, so the recorded
// bytes are one run from the buffer's start as long as every read before came back full;
// after a short one, later reads of the buffer land past a gap and count for nothing.
static void waveRecorded(LPWAVEHDR pHdr, DWORD dwBytes, DWORD dwSize)
{
    if (!(pHdr->dwFlags & WHDR_SHORTREAD)) {
        pHdr->dwBytesRecorded += dwBytes;
    }
    if (dwBytes < dwSize) {
        waveMarkHeader(pHdr, WHDR_SHORTREAD);
    }
}

void WINAPI wavePartialOvl(DWORD dwError, DWORD dwBytes, LPOVERLAPPED pOverlapped)
{
    WaveRequest* pRequest = (WaveRequest*)pOverlapped;
    WaveClient* pClient = waveRequestClient(pOverlapped);

    pClient->BytesOutstanding -= WAVE_REQUEST_SIZE;
    if (pClient->DeviceKind == WAVE_IN) {
        waveRecorded(pRequest->Header, dwBytes, WAVE_REQUEST_SIZE);
    }
    HeapFree(hHeap, 0, pRequest);
}

// The last request of a buffer has completed. A buffer that is to play again (a pass of a
// loop that repeats) is not complete yet. One that is not to play again ends everything
// ahead of it in the queue: requests complete in order, and no loop goes back to them any
// more, so buffers ahead that a broken loop's pass left unmarked are done too. The loop
// head of a repeating pass ends what is ahead of the loop.
static void waveLastRequestDone(DWORD dwBytes, LPOVERLAPPED pOverlapped, BOOL fRepeats)
{
    WaveRequest* pRequest = (WaveRequest*)pOverlapped;
    LPWAVEHDR pHdr = pRequest->Header;
    WaveClient* pClient = (WaveClient*)pHdr->reserved;
    LPWAVEHDR pAhead;
    DWORD dwSize = 0;

    if (!fRepeats) {
        waveMarkHeader(pHdr, WHDR_COMPLETE);
    }
    if (!fRepeats || (pHdr->dwFlags & WHDR_BEGINLOOP)) {
        for (pAhead = pClient->QueueHead; pAhead != NULL && pAhead != pHdr;
             pAhead = pAhead->lpNext) {
            waveMarkHeader(pAhead, WHDR_COMPLETE);
        }
    }
    if (pHdr->dwBufferLength != 0) {
        dwSize = ((pHdr->dwBufferLength - 1) % WAVE_REQUEST_SIZE) + 1;
        pClient->BytesOutstanding -= dwSize;
    }
    if (pClient->DeviceKind == WAVE_IN) {
        waveRecorded(pHdr, dwBytes, dwSize);
    }
    HeapFree(hHeap, 0, pRequest);
}

void WINAPI waveOvl(DWORD dwError, DWORD dwBytes, LPOVERLAPPED pOverlapped)
{
    waveLastRequestDone(dwBytes, pOverlapped, FALSE);
}

// The last request of a buffer in a pass that is to be repeated.
void WINAPI waveLoopOvl(DWORD dwError, DWORD dwBytes, LPOVERLAPPED pOverlapped)
{
    waveLastRequestDone(dwBytes, pOverlapped, TRUE);
}

// The end-of-loop marker of a broken loop: the whole pass that was playing is done, from
// the loop head to the buffer that ends the loop.
void WINAPI waveBreakOvl(DWORD dwError, DWORD dwBytes, LPOVERLAPPED pOverlapped)
{
    WaveRequest* pRequest = (WaveRequest*)pOverlapped;
    WaveClient* pClient = waveRequestClient(pOverlapped);
    LPWAVEHDR pHdr;

    for (pHdr = pRequest->Header; pHdr != NULL; pHdr = pHdr->lpNext) {
        waveMarkHeader(pHdr, WHDR_COMPLETE);
        if (pHdr->dwFlags & WHDR_ENDLOOP) {
            break;
        }
    }
    pClient->MarkersOutstanding--;
    if (pRequest == &pClient->BreakRequest) {
        pRequest->Header = NULL;  // free for the next marker
    } else {
        HeapFree(hHeap, 0, pRequest);
    }
}

// ---- Commands ----------------------------------------------------------------------------------

static void waveAppend(WaveClient* pClient, LPWAVEHDR pHdr)
{
    LPWAVEHDR* ppTail = &pClient->QueueHead;

    if (pClient->DeviceKind == WAVE_IN) {
        pHdr->dwBytesRecorded = 0;
    }
    pHdr->lpNext = NULL;
    while (*ppTail != NULL) {
        ppTail = &(*ppTail)->lpNext;
    }
    *ppTail = pHdr;
    if (pClient->NextBuffer == NULL) {
        pClient->NextBuffer = pHdr;
        pClient->NextOffset = 0;
    }
}

// A reset the kernel refused leaves our requests at the kernel; take them back before the
// buffers go back, so that no request finishes into a buffer the client owns again.
static void waveRecallRequests(WaveClient* pClient)
{
    if (pClient->BytesOutstanding == 0 && pClient->MarkersOutstanding == 0) {
        return;
    }
    CancelIo(pClient->DeviceHandle);
    while (pClient->BytesOutstanding != 0 || pClient->MarkersOutstanding != 0) {
        if (SleepEx(INFINITE, TRUE) != WAIT_IO_COMPLETION) {
            break;
        }
    }
}

// Input stop: the kernel gives back the read it is filling, cut short. The buffer that read
// belongs to goes back with what it recorded, once none of its reads is left at the kernel:
// record and stop again until it is complete. It is the first queued buffer -- unless the
// buffers ahead of it finished during the stop (their last completion was still on its way
// when the stop came); then it is the first one not complete, and only if the stop cut it.
// A clock that runs between a record and its stop may carry the recording on into the next
// buffer; that one was cut too and goes back the same way.
static MMRESULT waveStopInput(WaveClient* pClient)
{
    LPWAVEHDR pHdr = pClient->QueueHead;
    MMRESULT mmr;

    while (pHdr != NULL && (pHdr->dwFlags & WHDR_COMPLETE)) {
        pHdr = pHdr->lpNext;
    }
    // A buffer that recorded something is the one being filled even when the stop found no
    // read of it at the kernel (its next read was not yet sent): it goes back too. A buffer
    // that the rounds completed goes back anyway and does not end the walk: the rounds may
    // have recorded past it (an empty buffer, complete at once) into the next.
    while (pHdr != NULL && (pHdr == pClient->QueueHead || (pHdr->dwFlags & WHDR_COMPLETE) ||
                            (pHdr->dwFlags & WHDR_SHORTREAD) || pHdr->dwBytesRecorded != 0)) {
        while (!(pHdr->dwFlags & WHDR_COMPLETE) && pClient->BytesOutstanding != 0) {
            DWORD dwOutstanding = pClient->BytesOutstanding;

            waveSetState(pClient, WaveStateRecord);
            mmr = waveSetState(pClient, WaveStateStop);
            if (mmr != MMSYSERR_NOERROR) {
                return mmr;
            }
            // A stop finishes the reads the kernel holds. One that finished none keeps
            // them past a stop, and so would every further round: the buffer stays queued,
            // its memory still the kernel's, until its read ends or a reset takes it back.
            if (pClient->BytesOutstanding == dwOutstanding && !(pHdr->dwFlags & WHDR_COMPLETE)) {
                return MMSYSERR_NOERROR;
            }
        }
        waveMarkHeader(pHdr, WHDR_COMPLETE);
        if (pHdr == pClient->NextBuffer) {
            pClient->NextBuffer = pHdr->lpNext;
            pClient->NextOffset = 0;
        }
        pHdr = pHdr->lpNext;
    }
    return MMSYSERR_NOERROR;
}

static DWORD waveSetStateWork(WaveClient* pClient, DWORD dwState)
{
    MMRESULT mmr = waveSetState(pClient, dwState);

    if (dwState == WaveStateReset) {
        if (mmr != MMSYSERR_NOERROR) {
            waveRecallRequests(pClient);
        }
        pClient->LoopHead = NULL;
        waveFreeQ(pClient);
        return MMSYSERR_NOERROR;
    }
    if (pClient->DeviceKind == WAVE_IN && mmr == MMSYSERR_NOERROR) {
        if (dwState == WaveStateStop && pClient->QueueHead != NULL) {
            return waveStopInput(pClient);
        }
        if (dwState == WaveStateRecord) {
            return waveStart(pClient);
        }
    }
    return mmr;
}

static DWORD waveCommand(WaveClient* pClient, DWORD dwCommand, DWORD_PTR dwParam,
                         PVOID pBuffer, DWORD dwSize)
{
    switch (dwCommand) {
    case WaveThreadAddBuffer:
        waveAppend(pClient, (LPWAVEHDR)dwParam);
        return waveStart(pClient);
    case WaveThreadSetState:
        return waveSetStateWork(pClient, (DWORD)dwParam);
    case WaveThreadSetData:
        return sndSetHandleData(pClient->DeviceHandle, dwSize, pBuffer, (DWORD)dwParam,
                                pClient->IoEvent);
    case WaveThreadGetData:
        return sndGetHandleData(pClient->DeviceHandle, dwSize, pBuffer, (DWORD)dwParam,
                                pClient->IoEvent);
    case WaveThreadBreakLoop:
        if (pClient->LoopHead != NULL) {
            pClient->LoopCount = 0;
        }
        return MMSYSERR_NOERROR;
    case WaveThreadCloseCheck:
        return pClient->QueueHead != NULL ? WAVERR_STILLPLAYING : MMSYSERR_NOERROR;
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

void waveThread(DWORD_PTR dwClient)
{
    WaveClient* pClient = (WaveClient*)dwClient;

    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    EnterCriticalSection(&mmDrvCritSec);
    pClient->ThreadId = GetCurrentThreadId();
    LeaveCriticalSection(&mmDrvCritSec);
    SetEvent(pClient->DoneEvent);
    WaitForSingleObject(pClient->CommandEvent, INFINITE);

    for (;;) {
        if (pClient->Command == WaveThreadExit) {
            EnterCriticalSection(&mmDrvCritSec);
            pClient->ThreadId = 0;
            LeaveCriticalSection(&mmDrvCritSec);
            pClient->Command = 0;
            pClient->Result = MMSYSERR_NOERROR;
            SetEvent(pClient->DoneEvent);
            return;
        }
        waveServe(pClient, FALSE);

        while (WaitForSingleObjectEx(pClient->CommandEvent, INFINITE, TRUE) ==
               WAIT_IO_COMPLETION) {
            waveCompleteBuffers(pClient);
        }
    }
}
