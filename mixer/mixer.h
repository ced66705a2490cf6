// The mixer device: one record per kernel mixer device with the configuration block it
// read, the clients that asked for change callbacks, and the notification thread.
#pragma once

#include "driver/corvex.h"
#include "mixer/mixerblock.h"

struct MixerClient;

// The caller's records, as the multimedia system lays them out (byte-packed; the user
// value of a line is pointer-sized).
static_assert(sizeof(MIXERCAPSW) == 80, "MIXERCAPSW layout");
static_assert(sizeof(MIXERLINEW) == 276 + sizeof(DWORD_PTR), "MIXERLINEW layout");
static_assert(sizeof(MIXERCONTROLW) == 228, "MIXERCONTROLW layout");

// One per kernel mixer device, kept as the device's instance data from its first use
// until the library is freed.
typedef struct MixerData {
    HANDLE hDevice;               // the kernel mixer device, overlapped
    DWORD dwBytes;                // bytes returned by the configuration and change requests
    HANDLE hThread;               // notification thread, null while none runs
    OVERLAPPED NotifyOverlapped;  // change request only; its event is the change event
    MixerNotifyRecord NotifyRecord;
    HANDLE hStartEvent;           // set by the thread once its first request is outstanding
    OVERLAPPED WriteOverlapped;   // value writes: Offset = control ID
    HANDLE hStopEvent;            // tells the thread to end
    CRITICAL_SECTION ClientLock;  // guards pClients
    struct MixerClient* pClients; // clients with callbacks, newest first
    MixerLineRecord* pLines;      // into pBlock, at offset 32
    MixerControlRecord* pControls;// into pBlock, after the last line record
    MixerConfigBlock* pBlock;     // our heap copy of the kernel's block

    // Value writes of one device share WriteOverlapped, so they go one at a time: the
    // lock covers the write, and a write the kernel left pending is waited for before
    // the record is used again.
    CRITICAL_SECTION WriteLock;
    DWORD dwWriteBytes;
    BOOL fWritePending;

    // The fan-out holds no lock while a client's callback runs, so that the callback may
    // open and close clients (its own too) and call the other devices. Under ClientLock:
    DWORD dwThreadId;             // the notification thread's id, 0 while none runs
    struct MixerClient* pCalling; // the client whose callback runs now
    struct MixerClient* pNotifyNext; // where the fan-out goes on; a close moves it on
    DWORD cCallWaiters;           // closes on other threads waiting for pCalling's callback
    HANDLE hCallDone;             // manual-reset: set when a callback returns to waiters
    BOOL fStopSelf;               // the last client closed from a callback: the thread ends
                                  // by itself after the fan-out, unless an open comes first
    BOOL fEnding;                 // it has decided to end: it makes no callback any more
} MixerData;

// One per successful MXDM_OPEN; its address is the instance value of the open.
typedef struct MixerClient {
    struct MixerClient* pNext;
    HMIXER hmx;
    LPVOID pReserved;
    DWORD_PTR dwCallback;
    DWORD_PTR dwInstance;
    DWORD fdwOpen;
    MixerData* pOwner;
} MixerClient;

// A refused change request is tried again after this long.
#define MXD_NOTIFY_RETRY_MS 300

// ---- Device, clients and change notification ----------------------------------------
MMRESULT MxdInitDevice(UINT uDeviceID, MixerData** ppMixer);
MMRESULT MxdOpen(MixerData* pMixer, DWORD_PTR* pdwInstance, LPMIXEROPENDESC pDesc,
                 DWORD fdwOpen);
MMRESULT MxdClose(MixerClient* pClient);
BOOL MxdCreateThread(MixerData* pMixer);
DWORD MxdNotifyThread(MixerData* pMixer);
BOOL MxdNotifyClients(MixerData* pMixer);
void MxdFreeMixerThread(MixerData* pMixer);
void MxdFreeMixerData(MixerData* pMixer);
// Checks that the block's arrays and references lie inside its bytes.
BOOL MxdCheckConfigBlock(const MixerConfigBlock* pBlock, DWORD dwSize);
// One request with input and output on the device's overlapped handle, waited for.
BOOL MxdDeviceRequest(MixerData* pMixer, DWORD dwIoctl, LPVOID pIn, DWORD cbIn, LPVOID pOut,
                      DWORD cbOut, LPDWORD pcbReturned);

// ---- Lines and controls --------------------------------------------------------------
MMRESULT MxdGetDevCaps(MixerData* pMixer, LPMIXERCAPSW pCaps, DWORD dwSize);
MMRESULT MxdGetLineInfo(MixerData* pMixer, LPMIXERLINEW pLine, DWORD fdwInfo);
MMRESULT MxdCreateLineInfo(MixerData* pMixer, DWORD dwLineId, LPMIXERLINEW pLine);
MMRESULT MxdGetLineControls(MixerData* pMixer, LPMIXERLINECONTROLSW pControls,
                            DWORD fdwControls);
DWORD MxdCreateControlInfo(MixerData* pMixer, DWORD dwControlId, LPMIXERCONTROLW pControl);

// ---- Control values ------------------------------------------------------------------
LONG MxdValidateMixerControlData(MixerData* pMixer, LPMIXERCONTROLDETAILS pDetails);
MMRESULT MxdGetControlDetails(MixerData* pMixer, LPMIXERCONTROLDETAILS pDetails,
                              DWORD fdwDetails);
MMRESULT MxdSetControlDetails(MixerData* pMixer, LPMIXERCONTROLDETAILS pDetails,
                              DWORD fdwDetails);
MixerTextRecord* GetControlText(MixerData* pMixer, DWORD dwControlId, DWORD dwElement);

// ---- Small helpers -------------------------------------------------------------------
// Names in the block are signed 16-bit string numbers.
void MxdLoadName(SHORT sId, LPWSTR lpBuffer, UINT uChars);
