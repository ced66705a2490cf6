// Registry parameters of the driver: the service's "Parameters" key, one subkey per card,
// and typed values in a card's key.
//
// A card is the N-th subkey of "Parameters" in enumeration order, whatever its name; the
// setters make one exception: card 0 is always the subkey "Device0", made when missing.

#include "driver/drvparams.h"

// Builds registry paths under a service's Parameters key and reads, writes, counts and deletes
// what lies there. Getters find a card's key by enumeration index and go through one fixed-size
// reader, except the string getter, which reads straight into the caller's buffer. Setters all end
// in one typed writer, which picks the key by its own rule for card 0. Each call opens its keys
// afresh and closes them before returning, so no state is shared; only the functions that return
// an HKEY leave closing it to the caller.
#define DRV_ENUM_NAME_CHARS 256
#define DRV_DEVICE0_KEY TEXT("Device0")

// Appends to a path buffer of DRV_PATH_CHARS characters; FALSE when it would not fit.
static BOOL DrvAppendPath(LPWSTR lpPath, LPCWSTR lpPart)
{
    // The >= keeps one place for the terminator: a joined length of 259 fits in the 260
    // characters, 260 does not.
    if (lstrlenW(lpPath) + lstrlenW(lpPart) >= DRV_PATH_CHARS) {
        return FALSE;
    }
    wcscat(lpPath, lpPart);
    return TRUE;
}

// Returns NULL on any failure, without the error code. An empty or NULL lpSubKey means the
// Parameters key itself.
HKEY DrvOpenRegKey(LPCWSTR lpServiceName, LPCWSTR lpSubKey)
{
    WCHAR szPath[DRV_PATH_CHARS];
    HKEY hKey = NULL;

    if (lpServiceName == NULL || lpServiceName[0] == 0) {
        return NULL;
    }
    // DrvAppendPath measures what is already in the buffer, so it must start as an empty string.
    szPath[0] = 0;
    if (!DrvAppendPath(szPath, DRV_SERVICES_PATH) || !DrvAppendPath(szPath, lpServiceName) ||
        !DrvAppendPath(szPath, TEXT("\\")) || !DrvAppendPath(szPath, DRV_PARAMETERS_KEY)) {
        return NULL;
    }
    if (lpSubKey != NULL && lpSubKey[0] != 0) {
        if (!DrvAppendPath(szPath, TEXT("\\")) || !DrvAppendPath(szPath, lpSubKey)) {
            return NULL;
        }
    }
    // RegCreateKeyW opens the key or makes it, along with missing parents. Even a plain query
    // therefore leaves a Parameters key behind.
    if (RegCreateKeyW(HKEY_LOCAL_MACHINE, szPath, &hKey) != ERROR_SUCCESS) {
        return NULL;
    }
    return hKey;
}

// Turns an index into a name by enumeration, then opens that name. Unlike DrvOpenRegKey it never
// makes a card's key, so an index past the last subkey gives NULL.
HKEY DrvOpenDeviceKey(LPCWSTR lpServiceName, DWORD dwDevice)
{
    WCHAR szName[DRV_PATH_CHARS];
    HKEY hParameters;
    HKEY hKey = NULL;

    hParameters = DrvOpenRegKey(lpServiceName, NULL);
    if (hParameters == NULL) {
        return NULL;
    }
    if (RegEnumKeyW(hParameters, dwDevice, szName, DRV_PATH_CHARS) == ERROR_SUCCESS) {
        if (RegOpenKeyW(hParameters, szName, &hKey) != ERROR_SUCCESS) {
            hKey = NULL;
        }
    }
    RegCloseKey(hParameters);
    return hKey;
}

// Probes indexes from 0 until one fails to open and uses that index as the number in the name.
// With two cards present, 0 and 1 open and 2 fails, so the name is "Device2".
HKEY DrvCreateDeviceKey(LPCWSTR lpServiceName)
{
    WCHAR szName[DRV_PATH_CHARS];
    DWORD dwCount = 0;
    HKEY hKey;

    for (;;) {
        hKey = DrvOpenDeviceKey(lpServiceName, dwCount);
        if (hKey == NULL) {
            break;
        }
        RegCloseKey(hKey);
        dwCount++;
    }
    wsprintfW(szName, TEXT("Device%d"), (int)dwCount);
    return DrvOpenRegKey(lpServiceName, szName);
}

LONG DrvNumberOfDevices(ServiceAccess* pAccess, LPDWORD pdwCount)
{
    HKEY hParameters;
    LONG lResult;

    *pdwCount = 0;
    hParameters = DrvOpenRegKey(pAccess->ServiceName, NULL);
    if (hParameters == NULL) {
        return ERROR_FILE_NOT_FOUND;
    }
    // Only the subkey count is asked for. A service without cards succeeds with 0.
    lResult = RegQueryInfoKeyW(hParameters, NULL, NULL, NULL, pdwCount, NULL, NULL, NULL, NULL,
                               NULL, NULL, NULL);
    RegCloseKey(hParameters);
    return lResult;
}

// The key a setter writes to: "Device0" for card 0, the N-th subkey otherwise.
static HKEY DrvOpenSetKey(ServiceAccess* pAccess, DWORD dwDevice)
{
    // Going by name lets settings for card 0 be stored before any card key exists; other cards
    // must already have one.
    if (dwDevice == 0) {
        return DrvOpenRegKey(pAccess->ServiceName, DRV_DEVICE0_KEY);
    }
    return DrvOpenDeviceKey(pAccess->ServiceName, dwDevice);
}

static LONG DrvSetTypedParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                                 DWORD dwType, const VOID* pData, DWORD cbData)
{
    HKEY hKey;
    LONG lResult;

    hKey = DrvOpenSetKey(pAccess, dwDevice);
    if (hKey == NULL) {
        return ERROR_FILE_NOT_FOUND;
    }
    lResult = RegSetValueExW(hKey, lpValue, 0, dwType, (const BYTE*)pData, cbData);
    RegCloseKey(hKey);
    return lResult;
}

// Reads a value of a fixed size and type into a local buffer, then hands the whole
// buffer to the caller; a shorter stored value leaves zeros after it.
static LONG DrvQueryFixedParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                                   DWORD dwType, PVOID pData, DWORD cbFixed)
{
    // Sized for the largest fixed record, so cbFixed must not exceed DRV_MIXER_SETTINGS_BYTES. A
    // larger record needs a larger buffer here.
    BYTE abBuffer[DRV_MIXER_SETTINGS_BYTES];
    DWORD dwStoredType = REG_NONE;
    DWORD cbData = cbFixed;
    DWORD i;
    HKEY hKey;
    LONG lResult;

    for (i = 0; i < cbFixed; i++) {
        abBuffer[i] = 0;
    }
    hKey = DrvOpenDeviceKey(pAccess->ServiceName, dwDevice);
    if (hKey == NULL) {
        return ERROR_FILE_NOT_FOUND;
    }
    // A stored value longer than cbFixed fails with ERROR_MORE_DATA and is not cut short.
    lResult = RegQueryValueExW(hKey, lpValue, NULL, &dwStoredType, abBuffer, &cbData);
    RegCloseKey(hKey);
    if (lResult != ERROR_SUCCESS) {
        return lResult;
    }
    if (dwStoredType != dwType) {
        return ERROR_FILE_NOT_FOUND;
    }
    // Copying only after both checks leaves the caller's buffer untouched on every failure.
    for (i = 0; i < cbFixed; i++) {
        ((BYTE*)pData)[i] = abBuffer[i];
    }
    return ERROR_SUCCESS;
}

LONG DrvQueryDeviceIdParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                               LPDWORD pdwData)
{
    DWORD dwValue = 0;
    LONG lResult;

    lResult = DrvQueryFixedParameter(pAccess, dwDevice, lpValue, REG_DWORD, &dwValue,
                                     sizeof(DWORD));
    // On failure *pdwData keeps its old value, so a default set beforehand survives.
    if (lResult == ERROR_SUCCESS) {
        *pdwData = dwValue;
    }
    return lResult;
}

LONG DrvSetDeviceIdParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                             DWORD dwData)
{
    return DrvSetTypedParameter(pAccess, dwDevice, lpValue, REG_DWORD, &dwData, sizeof(DWORD));
}

LONG DrvQueryMixerIdParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                              PVOID pData)
{
    return DrvQueryFixedParameter(pAccess, dwDevice, lpValue, REG_BINARY, pData,
                                  DRV_MIXER_SETTINGS_BYTES);
}

LONG DrvSetMixerIdParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                            const VOID* pData)
{
    return DrvSetTypedParameter(pAccess, dwDevice, lpValue, REG_BINARY, pData,
                                DRV_MIXER_SETTINGS_BYTES);
}

LONG DrvQueryVolumeMaxIdParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                                  PVOID pData)
{
    return DrvQueryFixedParameter(pAccess, dwDevice, lpValue, REG_BINARY, pData,
                                  DRV_VOLUME_MAX_BYTES);
}

LONG DrvSetVolumeMaxIdParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                                const VOID* pData)
{
    return DrvSetTypedParameter(pAccess, dwDevice, lpValue, REG_BINARY, pData,
                                DRV_VOLUME_MAX_BYTES);
}

LONG DrvSetBinaryParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                           const VOID* pData, DWORD cbData)
{
    return DrvSetTypedParameter(pAccess, dwDevice, lpValue, REG_BINARY, pData, cbData);
}

// cbData counts bytes, not characters, and must include the terminating null, as REG_SZ data
// requires.
LONG CorvexSetDeviceIdStringParameter(ServiceAccess* pAccess, DWORD dwDevice, LPCWSTR lpValue,
                                      LPCWSTR lpData, DWORD cbData)
{
    return DrvSetTypedParameter(pAccess, dwDevice, lpValue, REG_SZ, lpData, cbData);
}

LONG CorvexQueryDeviceIdStringParameter(ServiceAccess* pAccess, DWORD dwDevice,
                                        LPCWSTR lpValue, LPWSTR lpData, DWORD cbData)
{
    DWORD dwType = REG_NONE;
    HKEY hKey;
    LONG lResult;

    hKey = DrvOpenDeviceKey(pAccess->ServiceName, dwDevice);
    if (hKey == NULL) {
        return ERROR_FILE_NOT_FOUND;
    }
    // cbData is a by-value copy, so the stored size does not get back to the caller.
    lResult = RegQueryValueExW(hKey, lpValue, NULL, &dwType, (LPBYTE)lpData, &cbData);
    RegCloseKey(hKey);
    return lResult;
}

// Deletes a key with everything below it, depth first, because RegDeleteKeyW refuses a key that
// still has subkeys. For A holding B and C, it removes B, then C, then finds nothing at index 0
// and removes A.
LONG RegDeleteKeyNT(HKEY hParent, LPCWSTR lpSubKey)
{
    WCHAR szChild[DRV_ENUM_NAME_CHARS];
    HKEY hKey;
    LONG lResult;

    // An empty name would open hParent itself, and the loop would then delete the parent's other
    // subkeys.
    if (lpSubKey == NULL || lpSubKey[0] == 0) {
        return ERROR_BADKEY;
    }
    lResult = RegOpenKeyExW(hParent, lpSubKey, 0, DELETE | KEY_ENUMERATE_SUB_KEYS, &hKey);
    if (lResult != ERROR_SUCCESS) {
        return lResult;
    }
    // Deleting shifts the indexes, so the first subkey is always the next one.
    for (;;) {
        lResult = RegEnumKeyW(hKey, 0, szChild, DRV_ENUM_NAME_CHARS);
        if (lResult == ERROR_NO_MORE_ITEMS) {
            lResult = RegDeleteKeyW(hParent, lpSubKey);
            break;
        }
        if (lResult != ERROR_SUCCESS) {
            break;
        }
        lResult = RegDeleteKeyNT(hKey, szChild);
        // Must stop here: a child that cannot be deleted stays at index 0 and would be tried
        // forever. Children already deleted are not restored.
        if (lResult != ERROR_SUCCESS) {
            break;
        }
    }
    RegCloseKey(hKey);
    return lResult;
}
