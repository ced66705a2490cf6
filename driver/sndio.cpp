// Kernel device access: opening a device by its place in the device list, one-shot
// control requests, requests on a kept handle, and the one translation of the
// platform's error codes into multimedia results.

#include "driver/corvex.h"

#define DEVICE_PATH_CHARS 84

MMRESULT sndTranslateStatus(void)
{
    switch (GetLastError()) {
    case ERROR_SUCCESS:
    case ERROR_IO_PENDING:
        return MMSYSERR_NOERROR;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
        return MMSYSERR_NOTSUPPORTED;
    case ERROR_ACCESS_DENIED:
        return MMSYSERR_BADDEVICEID;
    case ERROR_NOT_ENOUGH_MEMORY:
        return MMSYSERR_NOMEM;
    case ERROR_INSUFFICIENT_BUFFER:
        return MMSYSERR_INVALPARAM;
    case ERROR_BUSY:
        return MMSYSERR_ALLOCATED;
    default:
        return MMSYSERR_ERROR;
    }
}

MMRESULT sndOpenDev(DWORD dwKind, DWORD dwIndex, PHANDLE phDevice, DWORD dwAccess)
{
    WCHAR szPath[DEVICE_PATH_CHARS];
    DeviceEntry* pEntry;

    *phDevice = INVALID_HANDLE_VALUE;
    pEntry = sndFindDevice(dwKind, dwIndex);
    if (pEntry == NULL) {
        return MMSYSERR_BADDEVICEID;
    }
    wsprintfW(szPath, TEXT("\\\\.\\%ls"), pEntry->Name);
    // Read-only opens are for one synchronous request; clients that keep a handle
    // issue overlapped requests on it.
    *phDevice = CreateFileW(szPath, dwAccess, FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                            dwAccess == GENERIC_READ ? 0 : FILE_FLAG_OVERLAPPED, NULL);
    if (*phDevice == INVALID_HANDLE_VALUE) {
        return sndTranslateStatus();
    }
    return MMSYSERR_NOERROR;
}

// One synchronous request on a handle opened for it alone.
static MMRESULT sndOneShotRequest(DWORD dwKind, DWORD dwIndex, DWORD dwIoctl, PVOID pIn,
                                  DWORD cbIn, PVOID pOut, DWORD cbOut)
{
    HANDLE hDevice;
    DWORD cbReturned;
    MMRESULT mmr;

    mmr = sndOpenDev(dwKind, dwIndex, &hDevice, GENERIC_READ);
    if (mmr != MMSYSERR_NOERROR) {
        return mmr;
    }
    if (DeviceIoControl(hDevice, dwIoctl, pIn, cbIn, pOut, cbOut, &cbReturned, NULL)) {
        mmr = MMSYSERR_NOERROR;
    } else {
        mmr = sndTranslateStatus();
    }
    CloseHandle(hDevice);
    return mmr;
}

MMRESULT sndSetData(DWORD dwKind, DWORD dwIndex, DWORD dwSize, PVOID pData, DWORD dwIoctl)
{
    return sndOneShotRequest(dwKind, dwIndex, dwIoctl, pData, dwSize, NULL, 0);
}

MMRESULT sndGetData(DWORD dwKind, DWORD dwIndex, DWORD dwSize, PVOID pData, DWORD dwIoctl)
{
    return sndOneShotRequest(dwKind, dwIndex, dwIoctl, NULL, 0, pData, dwSize);
}

// One overlapped request on a kept handle, waited for; then the completion routines
// already queued to this thread run, so that the caller sees their effect at once.
static MMRESULT sndHandleRequest(HANDLE hDevice, DWORD dwIoctl, PVOID pIn, DWORD cbIn,
                                 PVOID pOut, DWORD cbOut, HANDLE hEvent)
{
    OVERLAPPED overlapped;
    DWORD cbReturned;

    ZeroMemory(&overlapped, sizeof(overlapped));
    overlapped.hEvent = hEvent;
    if (!DeviceIoControl(hDevice, dwIoctl, pIn, cbIn, pOut, cbOut, &cbReturned, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            return sndTranslateStatus();
        }
        if (!GetOverlappedResult(hDevice, &overlapped, &cbReturned, TRUE)) {
            return sndTranslateStatus();
        }
    }
    while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
    }
    return MMSYSERR_NOERROR;
}

MMRESULT sndSetHandleData(HANDLE hDevice, DWORD dwSize, PVOID pData, DWORD dwIoctl,
                          HANDLE hEvent)
{
    return sndHandleRequest(hDevice, dwIoctl, pData, dwSize, NULL, 0, hEvent);
}

MMRESULT sndGetHandleData(HANDLE hDevice, DWORD dwSize, PVOID pData, DWORD dwIoctl,
                          HANDLE hEvent)
{
    return sndHandleRequest(hDevice, dwIoctl, NULL, 0, pData, dwSize, hEvent);
}

void InternalLoadString(UINT uId, LPWSTR lpBuffer, UINT uChars)
{
    ZeroMemory(lpBuffer, uChars * sizeof(WCHAR));
    if (uId != 0) {
        LoadStringW(hInstance, uId, lpBuffer, (int)uChars);
    }
}

void sndLoadCapsName(PVOID pCaps)
{
    LPBYTE pName = (LPBYTE)pCaps + CAPS_NAME_OFFSET;
    DWORD dwStringId;

    CopyMemory(&dwStringId, pName, sizeof(dwStringId));
    InternalLoadString(dwStringId, (LPWSTR)pName, CAPS_NAME_CHARS);
}
