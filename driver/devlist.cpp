// Kernel device discovery: the devices that the kernel driver published under its
// service's parameters, one list entry per device, found by kind and index.

#include "driver/corvex.h"

#define REG_PATH_CHARS 260
#define CARD_KEY_NAME_CHARS 50
#define DEVICE_KIND_BYTES 4

static const WCHAR DevicesSubkey[] = TEXT("Devices");

// The registry calls report failures as results and leave the thread's last error
// alone; discovery reports such failures as a generic error.
static MMRESULT DiscoveryFailed(BOOL fLastErrorSet)
{
    return fLastErrorSet ? sndTranslateStatus() : MMSYSERR_ERROR;
}

HKEY sndOpenParametersKey(void)
{
    WCHAR szPath[REG_PATH_CHARS];
    HKEY hKey;

    wsprintfW(szPath, TEXT("SYSTEM\\CurrentControlSet\\Services\\%ls\\Parameters"),
              DriverName);
    if (RegCreateKeyW(HKEY_LOCAL_MACHINE, szPath, &hKey) != ERROR_SUCCESS) {
        return NULL;
    }
    return hKey;
}

BOOL sndEnumKey(HKEY hParent, DWORD dwIndex, LPCWSTR lpSuffix, PHKEY phKey)
{
    WCHAR szName[CARD_KEY_NAME_CHARS];
    DWORD dwSuffixChars = (DWORD)lstrlenW(lpSuffix);
    // The name may take what leaves room for the separator and the suffix; the count
    // given to the registry includes the terminator.
    DWORD dwNameChars = CARD_KEY_NAME_CHARS - dwSuffixChars - 1;
    LONG lResult;

    lResult = RegEnumKeyExW(hParent, dwIndex, szName, &dwNameChars, NULL, NULL, NULL, NULL);
    if (lResult == ERROR_NO_MORE_ITEMS) {
        *phKey = NULL;
        return TRUE;
    }
    if (lResult != ERROR_SUCCESS) {
        return FALSE;
    }
    if (dwSuffixChars != 0) {
        lstrcatW(szName, TEXT("\\"));
        lstrcatW(szName, lpSuffix);
    }
    return RegOpenKeyExW(hParent, szName, 0, KEY_READ, phKey) == ERROR_SUCCESS;
}

BOOL sndAppendToDeviceList(DeviceEntry** ppList, DWORD dwKind, DWORD dwCard, LPCWSTR lpName)
{
    SIZE_T cbEntry = sizeof(DeviceEntry) + (SIZE_T)lstrlenW(lpName) * sizeof(WCHAR);
    DeviceEntry* pEntry = (DeviceEntry*)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, cbEntry);

    if (pEntry == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    pEntry->Kind = dwKind;
    pEntry->Card = dwCard;
    pEntry->InstanceData = NULL;
    lstrcpyW(pEntry->Name, lpName);
    pEntry->Next = *ppList;
    *ppList = pEntry;
    return TRUE;
}

// Reads value number dwIndex of a "Devices" key: its name, and its kind from the first
// 32 bits of its data. FALSE on failure; *pfDone when there is no such value.
static BOOL sndReadDeviceValue(HKEY hDevicesKey, DWORD dwIndex, LPWSTR szName,
                               PDWORD pdwKind, PBOOL pfDone)
{
    DWORD dwNameChars = DEVICE_NAME_CHARS;
    DWORD dwType = 0;
    DWORD cbData = 0;
    LPBYTE pData;
    LONG lResult;

    *pfDone = FALSE;
    lResult = RegEnumValueW(hDevicesKey, dwIndex, szName, &dwNameChars, NULL, NULL, NULL,
                            &cbData);
    if (lResult == ERROR_NO_MORE_ITEMS) {
        *pfDone = TRUE;
        return TRUE;
    }
    if (lResult != ERROR_SUCCESS) {
        return FALSE;
    }
    if (cbData < DEVICE_KIND_BYTES) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    pData = (LPBYTE)HeapAlloc(hHeap, HEAP_ZERO_MEMORY, cbData);
    if (pData == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    lResult = RegQueryValueExW(hDevicesKey, szName, NULL, &dwType, pData, &cbData);
    *pdwKind = (DWORD)pData[0] | ((DWORD)pData[1] << 8) | ((DWORD)pData[2] << 16) |
               ((DWORD)pData[3] << 24);
    HeapFree(hHeap, 0, pData);
    if (lResult != ERROR_SUCCESS) {
        return FALSE;
    }
    if ((dwType != REG_DWORD && dwType != REG_BINARY) || cbData < DEVICE_KIND_BYTES) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return TRUE;
}

BOOL sndProcessDevices(HKEY hDevicesKey, DeviceEntry** ppList, DWORD dwCard)
{
    WCHAR szName[DEVICE_NAME_CHARS];
    DWORD dwKind = 0;
    BOOL fDone;
    DWORD dwIndex;

    for (dwIndex = 0;; dwIndex++) {
        if (!sndReadDeviceValue(hDevicesKey, dwIndex, szName, &dwKind, &fDone)) {
            return FALSE;
        }
        if (fDone) {
            return TRUE;
        }
        if (!sndAppendToDeviceList(ppList, dwKind, dwCard, szName)) {
            return FALSE;
        }
    }
}

MMRESULT sndFindDevices(void)
{
    HKEY hParameters = sndOpenParametersKey();
    HKEY hDevices;
    BOOL fLastErrorSet = FALSE;
    DWORD dwCard;

    if (hParameters == NULL) {
        return DiscoveryFailed(FALSE);
    }
    for (dwCard = 0;; dwCard++) {
        if (!sndEnumKey(hParameters, dwCard, DevicesSubkey, &hDevices)) {
            break;
        }
        if (hDevices == NULL) {
            RegCloseKey(hParameters);
            return MMSYSERR_NOERROR;
        }
        SetLastError(ERROR_SUCCESS);
        BOOL fTaken = sndProcessDevices(hDevices, &DeviceList, dwCard);
        RegCloseKey(hDevices);
        if (!fTaken) {
            fLastErrorSet = GetLastError() != ERROR_SUCCESS;
            break;
        }
    }
    sndFreeDeviceList();
    RegCloseKey(hParameters);
    return DiscoveryFailed(fLastErrorSet);
}

void sndFreeDeviceList(void)
{
    while (DeviceList != NULL) {
        DeviceEntry* pEntry = DeviceList;
        DeviceList = pEntry->Next;
        if (pEntry->InstanceData != NULL) {
            HeapFree(hHeap, 0, pEntry->InstanceData);
        }
        HeapFree(hHeap, 0, pEntry);
    }
}

DWORD sndGetNumDevs(DWORD dwKind)
{
    DWORD dwCount = 0;
    DeviceEntry* pEntry;

    for (pEntry = DeviceList; pEntry != NULL; pEntry = pEntry->Next) {
        if (pEntry->Kind == dwKind) {
            dwCount++;
        }
    }
    return dwCount;
}

DeviceEntry* sndFindDevice(DWORD dwKind, DWORD dwIndex)
{
    DWORD dwCount = 0;
    DeviceEntry* pEntry;

    for (pEntry = DeviceList; pEntry != NULL; pEntry = pEntry->Next) {
        if (pEntry->Kind != dwKind) {
            continue;
        }
        if (dwCount == dwIndex) {
            return pEntry;
        }
        dwCount++;
    }
    return NULL;
}

BOOL sndFindDeviceInstanceData(DWORD dwKind, DWORD dwIndex, PVOID* ppData)
{
    DeviceEntry* pEntry = sndFindDevice(dwKind, dwIndex);

    if (pEntry == NULL) {
        return FALSE;
    }
    // An atomic read: another thread may be publishing the record just now.
    *ppData = InterlockedCompareExchangePointer(&pEntry->InstanceData, NULL, NULL);
    return TRUE;
}

BOOL sndSetDeviceInstanceData(DWORD dwKind, DWORD dwIndex, PVOID pData)
{
    DeviceEntry* pEntry = sndFindDevice(dwKind, dwIndex);

    if (pEntry != NULL) {
        // Published whole: a thread that finds the pointer finds the record filled.
        InterlockedExchangePointer(&pEntry->InstanceData, pData);
    }
    return TRUE;
}
