// Wave output and input: the client records, the commands handed to each client's wave
// thread, and the functions shared by the message side and the thread side.
#pragma once

#include "platform/win32.h"
#include "driver/corvex.h"

// ---- Streaming limits -----------------------------------------------------------------------
// One data request carries at most one 8 KB block; five of them may be at the kernel at once.
#define WAVE_REQUEST_SIZE 0x2000
#define WAVE_MAX_OUTSTANDING 0xA000

// Our own header flag: the kernel has finished with the buffer and it may go back.
#define WHDR_COMPLETE 0x80000000
// Our own header flag, input only: a read of the buffer came back short (a stop cut it, or
// the kernel answered less). The recorded bytes end there: what the buffer's later reads
// bring is not counted, so that dwBytesRecorded is always one unbroken run from the start.
#define WHDR_SHORTREAD 0x40000000

// Flags a client may hand us; input buffers never loop.
#define WAVE_OUT_FLAG_MASK (WHDR_DONE | WHDR_PREPARED | WHDR_BEGINLOOP | WHDR_ENDLOOP | WHDR_INQUEUE)
#define WAVE_IN_FLAG_MASK (WHDR_DONE | WHDR_PREPARED | WHDR_INQUEUE)

// ClientFlags bits.
#define WAVE_CLIENT_YIELDED 0x00000001

// Private message: give the input device up to another client while keeping it open.
#define WIDM_YIELDDEVICE 0x4093
#define WIDM_YIELDDEVICE_LONG 0xFFFF4093

// ---- Commands for the wave thread ---------------------------------------------------------
#define WaveThreadAddBuffer 1
#define WaveThreadSetState 2
#define WaveThreadSetData 3
#define WaveThreadGetData 4
#define WaveThreadBreakLoop 5
#define WaveThreadCloseCheck 6
// Ends the thread, so that the library can be freed with nothing running (DRV_FREE).
#define WaveThreadExit 7

// ---- Records --------------------------------------------------------------------------------
// One data request at the kernel. The completion routine receives the OVERLAPPED address
// and finds the header right behind it.
typedef struct WaveRequest {
    OVERLAPPED Overlapped;
    LPWAVEHDR Header;
} WaveRequest;
static_assert(offsetof(WaveRequest, Overlapped) == 0, "a request starts with its OVERLAPPED");

// One record per wave device ever opened (a second only while the first has yielded it).
// Kept for the life of the process and reused, with its thread, by the next open.
typedef struct WaveClient {
    struct WaveClient* Next;
    DWORD DeviceIndex;
    DWORD DeviceKind;
    DWORD_PTR Callback;
    DWORD_PTR Instance;
    DWORD OpenFlags;
    HWAVE WaveHandle;
    DWORD ClientFlags;
    HANDLE DeviceHandle;

    // The buffer queue, touched only on the wave thread.
    LPWAVEHDR QueueHead;
    LPWAVEHDR NextBuffer;
    DWORD NextOffset;
    DWORD BytesOutstanding;
    LPWAVEHDR LoopHead;
    DWORD LoopCount;
    DWORD LoopPassBytes;  // bytes sent in the loop's current pass
    WaveRequest BreakRequest;

    HANDLE IoEvent;

    // The command being handed to the wave thread.
    DWORD Command;
    DWORD_PTR Param;  // a header address, a state or a control code
    PVOID ParamBuffer;
    DWORD ParamSize;
    HANDLE CommandEvent;
    HANDLE DoneEvent;
    HANDLE Thread;
    DWORD Result;

    // For the requests made on the caller's thread (position, yield): the wave thread may
    // be waiting on IoEvent at the same moment.
    HANDLE CallerEvent;
    // End-of-loop markers at the kernel. A loop may be broken while the marker of the one
    // before is still there; that marker then goes in a request of its own, as
    // BreakRequest is busy.
    DWORD MarkersOutstanding;

    // The wave thread's id (0 while it does not run), written under mmDrvCritSec: a
    // message sent on the thread itself is carried out there, in place.
    DWORD ThreadId;
    // Auto-reset, signalled while no caller is handing a command over: callers on several
    // threads take turns, one command at a time.
    HANDLE SlotEvent;
    // Closes of the client so far: a callback that closed its client is seen by the wave
    // thread, which then touches that client no more.
    LONG Closes;
    // Touched on the wave thread alone: the command whose caller waits for its answer
    // until the buffers due have gone back, also when it was carried out while the thread
    // waited inside a callback (0 when none).
    DWORD OwedCommand;
} WaveClient;

extern WaveClient* WaveHandleList;

// ---- Message side ---------------------------------------------------------------------------
MMRESULT waveOpen(DWORD dwKind, DWORD dwIndex, DWORD_PTR dwUser, LPWAVEOPENDESC pDesc,
                  DWORD dwFlags);
MMRESULT waveGetDevCaps(DWORD dwIndex, DWORD dwKind, PVOID pCaps, DWORD dwSize);
MMRESULT waveGetPos(WaveClient* pClient, LPMMTIME pTime, DWORD dwSize);
void waveCleanUp(WaveClient* pClient);

// ---- Thread side ------------------------------------------------------------------------------
DWORD waveThreadCall(DWORD dwCommand, WaveClient* pClient);
// A command with its parameters: handed to the client's wave thread, or carried out at
// once when the caller is that thread.
DWORD waveCommandCall(WaveClient* pClient, DWORD dwCommand, DWORD_PTR dwParam, PVOID pBuffer,
                      DWORD dwSize);
MMRESULT waveWrite(LPWAVEHDR pHdr, WaveClient* pClient);
MMRESULT waveSetState(WaveClient* pClient, DWORD dwState);
// Declared as the platform's task procedure, whose calling convention that header fixes.
TASKCALLBACK waveThread;
MMRESULT waveStart(WaveClient* pClient);
MMRESULT waveCompleteBuffers(WaveClient* pClient);
void waveFreeQ(WaveClient* pClient);
void waveBlockFinished(LPWAVEHDR pHdr, DWORD dwMessage);
void waveCallback(WaveClient* pClient, DWORD dwMessage, DWORD_PTR dwParam1);

void WINAPI wavePartialOvl(DWORD dwError, DWORD dwBytes, LPOVERLAPPED pOverlapped);
void WINAPI waveOvl(DWORD dwError, DWORD dwBytes, LPOVERLAPPED pOverlapped);
void WINAPI waveLoopOvl(DWORD dwError, DWORD dwBytes, LPOVERLAPPED pOverlapped);
void WINAPI waveBreakOvl(DWORD dwError, DWORD dwBytes, LPOVERLAPPED pOverlapped);
