// The hardware configuration record: its registry form with fallbacks, the choice tables
// of each chip model, and the small text parsers used on the string resources.

#include "config/hwconfig.h"

// Keeps the card's hardware settings in one record and moves it between memory and the registry. A
// read takes each value from the registry and falls back to HardwareResourceDefault, to a constant
// or to numbers held as text in the string resources, which the small parsers here turn into
// values. A save writes the fields in a fixed order and stops at the first failure. The choice
// tables list the values offered for each chip model, and the version tests on fLSIVersion tell
// the models apart. HardwareResourceDefault has to be filled before the first read, because it
// starts out as zeros.
HARDWARE_CONFIG CurrentConfig;
HARDWARE_CONFIG HardwareResourceDefault;
DWORD fFirst = 1;
DWORD fDummyLoad;
DWORD fPnPBIOS;
BYTE bInstall;
DWORD fLSIVersion = LSI_VERSION_NONE;
DWORD fHwResourceInfo;
DWORD fFunctionFlag[FUNCTION_FLAG_WORDS];
DWORD NumberOfCards;
DWORD fKernelFail;

// The tables hold DWORDs even for small numbers, so that CheckDefaultValid can scan any of them up
// to CHOICE_END.
DWORD gwPortsCorvex2[] = {0x530, 0x608, 0xE80, 0xF40, CHOICE_END};
DWORD gbInterruptsCorvex2[] = {3, 5, 7, 9, 10, 11, CHOICE_END};
DWORD gbInterruptsCorvex2Second[] = {5, 7, 9, 10, 11, CHOICE_END};
DWORD gbDMAsCorvex2[] = {0, 1, 3, CHOICE_END};
DWORD gbDMAINsCorvex2[] = {0, 1, 3, CHOICE_END};
DWORD gwMPUPortsCorvex2[] = {0x300, 0x330, 0x332, 0x334, CHOICE_END};
DWORD gbMPUInterruptsCorvex2[] = {3, 5, 7, 9, 10, 11, CHOICE_END};
DWORD gbMPUInterruptsCorvex2Second[] = {5, 7, 9, 10, 11, CHOICE_END};
DWORD gwPortsCorvex[] = {0x530, 0x604, 0xE80, 0xF40, CHOICE_END};
DWORD gbInterruptsCorvex[] = {7, 9, 10, 11, CHOICE_END};
DWORD gbDMAsCorvex[] = {0, 1, 3, CHOICE_END};
// The first model records on the channel paired with its playback channel.
DWORD gbDMAINsCorvex[] = {1, 0, 0, CHOICE_END};
DWORD gwMPUPortsCorvex[] = {0x300, 0x330, 0x332, 0x334, CHOICE_END};
DWORD gbMPUInterruptsCorvex[] = {5, 7, 9, 10, CHOICE_END};

#define DEFAULT_SB_PORT 0x220
#define DEFAULT_FM_PORT 0x388
#define DEFAULT_CTRL_PORT 0x370
#define DMA7_CHANNEL 7
// Zero-based index of the third entry, which holds channel 3 until ApplyDma7Option replaces it.
#define DMA7_TABLE_ENTRY 2

// Default mixer entries: the string of each half; 0 = the half is 0. Entries whose low
// half is a record source take the source code of their text instead of a number.
typedef struct MIXER_DEFAULT {
    WORD wLowId;
    WORD wHighId;
    BOOL fSource;
} MIXER_DEFAULT;

// The position is the index in MixerSettings, so entries must not be reordered. Equal ids give
// both halves the same number; entries 5 and 6 are the record sources.
static const MIXER_DEFAULT MixerDefaults[MIXER_SETTINGS_ENTRIES] = {
    {370, 371, FALSE}, {336, 336, FALSE}, {385, 385, FALSE}, {386, 386, FALSE},
    {346, 346, FALSE}, {344, 0, TRUE},    {345, 0, TRUE},    {343, 343, FALSE},
    {372, 373, FALSE}, {337, 337, FALSE}, {374, 375, FALSE}, {338, 338, FALSE},
    {376, 377, FALSE}, {339, 339, FALSE}, {378, 379, FALSE}, {340, 340, FALSE},
    {380, 380, FALSE}, {341, 341, FALSE}, {381, 381, FALSE}, {342, 342, FALSE},
    {382, 383, FALSE}, {384, 384, FALSE}, {343, 0, FALSE},   {325, 326, FALSE},
    {324, 324, FALSE}, {322, 323, FALSE}, {327, 328, FALSE}, {332, 333, FALSE},
    {331, 331, FALSE}, {329, 330, FALSE}, {334, 335, FALSE}, {321, 321, FALSE},
    {343, 0, FALSE},
};

// String ids in the order of VolumeMax, which is not the numeric order of the ids.
static const WORD VolumeMaxDefaults[VOLUME_MAX_ENTRIES] = {
    390, 432, 431, 391, 392, 393, 424, 394, 395, 396,
    430, 400, 399, 398, 401, 404, 403, 402, 405, 397,
};

// Record sources by the name the resources give them.
typedef struct RECORD_SOURCE {
    const WCHAR* pszName;
    WORD wCode;
} RECORD_SOURCE;

// Each code is a separate bit. The names must match the resource text exactly, including case.
static const RECORD_SOURCE RecordSources[] = {
    {TEXT("Aux"), 1},
    {TEXT("MIC"), 2},
    {TEXT("LineIn"), 4},
    {TEXT("Feedback"), 8},
};

// lpBuffer must have room for RESOURCE_TEXT_CHARS characters. A string that cannot be loaded
// leaves an empty text, which the parsers read as 0.
void LoadResourceText(UINT uId, LPWSTR lpBuffer)
{
    lpBuffer[0] = 0;
    if (LoadStringW(ghModule, uId, lpBuffer, RESOURCE_TEXT_CHARS) <= 0) {
        lpBuffer[0] = 0;
    }
}

static WORD ResourceDecimal(UINT uId)
{
    WCHAR szText[RESOURCE_TEXT_CHARS];

    if (uId == 0) {
        return 0;
    }
    LoadResourceText(uId, szText);
    return whatoius(szText);
}

// An unknown source name gives 0: no source selected.
static WORD ResourceRecordSource(UINT uId)
{
    WCHAR szText[RESOURCE_TEXT_CHARS];
    UINT i;

    LoadResourceText(uId, szText);
    for (i = 0; i < sizeof(RecordSources) / sizeof(RecordSources[0]); i++) {
        if (strcmpw(szText, RecordSources[i].pszName) == 0) {
            return RecordSources[i].wCode;
        }
    }
    return 0;
}

// Fills all the entries from MixerDefaults; a missing string simply gives a zero half.
static void DefaultMixerSettings(DWORD* pSettings)
{
    WORD wLow;
    WORD wHigh;
    UINT i;

    for (i = 0; i < MIXER_SETTINGS_ENTRIES; i++) {
        if (MixerDefaults[i].fSource) {
            wLow = ResourceRecordSource(MixerDefaults[i].wLowId);
        } else {
            wLow = ResourceDecimal(MixerDefaults[i].wLowId);
        }
        wHigh = ResourceDecimal(MixerDefaults[i].wHighId);
        // Low half first: texts "5" and "7" give 0x00070005.
        pSettings[i] = (DWORD)wLow | ((DWORD)wHigh << 16);
    }
}

static void DefaultVolumeMax(WORD* pVolumeMax)
{
    UINT i;

    for (i = 0; i < VOLUME_MAX_ENTRIES; i++) {
        pVolumeMax[i] = ResourceDecimal(VolumeMaxDefaults[i]);
    }
}

// Reads one REG_DWORD of the first card, or stores the fallback.
static void QueryOrDefault(LPCWSTR lpValue, DWORD* pdwField, DWORD dwFallback)
{
    // The fallback is stored after a failed query, so it replaces whatever the query may have left
    // in the field.
    if (DrvQueryDeviceIdParameter(&RegAccess, 0, lpValue, pdwField) != ERROR_SUCCESS) {
        *pdwField = dwFallback;
    }
}

// Cannot fail: each value that is not in the registry gets a fallback. Returns pConfig so that the
// call can be used as an expression.
HARDWARE_CONFIG* DrvGetConfiguration(HARDWARE_CONFIG* pConfig)
{
    // Working on a local copy leaves *pConfig untouched until the record is complete, and keeps
    // the fallbacks intact even if pConfig points to HardwareResourceDefault.
    HARDWARE_CONFIG Config = HardwareResourceDefault;

    QueryOrDefault(REG_PORT, &Config.dwPort, HardwareResourceDefault.dwPort);
    QueryOrDefault(REG_INTERRUPT, &Config.dwInterrupt, HardwareResourceDefault.dwInterrupt);
    QueryOrDefault(REG_SINGLE_MODE_DMA, &Config.dwSingleModeDma, 0);
    QueryOrDefault(REG_DMA_CHANNEL, &Config.dwDmaChannel, HardwareResourceDefault.dwDmaChannel);
    QueryOrDefault(REG_DMA_IN, &Config.dwDmaIn, HardwareResourceDefault.dwDmaIn);
    QueryOrDefault(REG_DUAL_DMA, &Config.dwDualDma, HardwareResourceDefault.dwDualDma);
    QueryOrDefault(REG_MPU_ENABLED, &Config.dwMpuEnabled, HardwareResourceDefault.dwMpuEnabled);
    QueryOrDefault(REG_MPU_PORT, &Config.dwMpuPort, HardwareResourceDefault.dwMpuPort);
    QueryOrDefault(REG_MPU_INT, &Config.dwMpuInt, HardwareResourceDefault.dwMpuInt);
    QueryOrDefault(REG_SB_PORT, &Config.dwSbPort, DEFAULT_SB_PORT);
    QueryOrDefault(REG_FM_PORT, &Config.dwFmPort, DEFAULT_FM_PORT);
    QueryOrDefault(REG_CTRL_PORT, &Config.dwCtrlPort, DEFAULT_CTRL_PORT);
    QueryOrDefault(REG_DMA_BUFFER_SIZE, &Config.dwDmaBufferSize, DEFAULT_DMA_BUFFER_SIZE);
    // The mixer array is one registry value: if it cannot be read, all 33 entries are rebuilt from
    // the resources, not just some of them.
    if (DrvQueryMixerIdParameter(&RegAccess, 0, REG_MIXER_SETTINGS, Config.MixerSettings) !=
        ERROR_SUCCESS) {
        DefaultMixerSettings(Config.MixerSettings);
    }
    if (DrvQueryVolumeMaxIdParameter(&RegAccess, 0, REG_VOLUME_MAX, Config.VolumeMax) !=
        ERROR_SUCCESS) {
        DefaultVolumeMax(Config.VolumeMax);
    }
    *pConfig = Config;
    return pConfig;
}

// The setters return 0 on success, so the || chain runs in order and ends at the first error.
// Values written before that stay in the registry; there is no rollback. The real buffer size
// replaces the default only after the ports, IRQs and DMA channels are stored. The SB, FM and CTRL
// ports are left to DrvSetConfigurationPnPISA.
BOOL DrvSetConfiguration(const HARDWARE_CONFIG* pConfig)
{
    // The buffer size goes first as the safe default, so that a write failing half way
    // leaves the kernel driver a usable buffer.
    if (DrvSetDeviceIdParameter(&RegAccess, 0, REG_DMA_BUFFER_SIZE, DEFAULT_DMA_BUFFER_SIZE) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_PORT, pConfig->dwPort) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_INTERRUPT, pConfig->dwInterrupt) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_DMA_CHANNEL, pConfig->dwDmaChannel) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_DMA_IN, pConfig->dwDmaIn) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_DUAL_DMA, pConfig->dwDualDma) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_MPU_ENABLED, pConfig->dwMpuEnabled) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_MPU_PORT, pConfig->dwMpuPort) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_MPU_INT, pConfig->dwMpuInt) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_DMA_BUFFER_SIZE, pConfig->dwDmaBufferSize) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_SINGLE_MODE_DMA, pConfig->dwSingleModeDma) ||
        DrvSetMixerIdParameter(&RegAccess, 0, REG_MIXER_SETTINGS, pConfig->MixerSettings) ||
        DrvSetVolumeMaxIdParameter(&RegAccess, 0, REG_VOLUME_MAX, pConfig->VolumeMax)) {
        return FALSE;
    }
    return TRUE;
}

// Stores the three ports that DrvSetConfiguration leaves out, so a Plug and Play card needs both
// calls.
BOOL DrvSetConfigurationPnPISA(const HARDWARE_CONFIG* pConfig)
{
    if (DrvSetDeviceIdParameter(&RegAccess, 0, REG_SB_PORT, pConfig->dwSbPort) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_CTRL_PORT, pConfig->dwCtrlPort) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_FM_PORT, pConfig->dwFmPort)) {
        return FALSE;
    }
    return TRUE;
}

BOOL DrvSetLSIVersion(DWORD* pdwVersion)
{
    return DrvSetDeviceIdParameter(&RegAccess, 0, REG_LSI_VERSION, *pdwVersion) ==
           ERROR_SUCCESS;
}

// The callback gets its record as an integer: dwConfig must be the address of a HARDWARE_CONFIG
// that is still alive when the callback runs.
BOOL DrvSaveConfiguration(DWORD_PTR dwConfig)
{
    return DrvSetConfiguration((const HARDWARE_CONFIG*)dwConfig);
}

BOOL DrvSaveLSIVersion(DWORD_PTR dwVersion)
{
    return DrvSetLSIVersion((DWORD*)dwVersion);
}

// Compares the codec and MPU resources only. Records that differ just in buffer size, single mode,
// SB, FM or CTRL port, mixer or volume values count as equal.
BOOL CmpConfig(const HARDWARE_CONFIG* pA, const HARDWARE_CONFIG* pB)
{
    return pA->dwPort == pB->dwPort && pA->dwInterrupt == pB->dwInterrupt &&
           pA->dwDmaIn == pB->dwDmaIn && pA->dwDmaChannel == pB->dwDmaChannel &&
           pA->dwDualDma == pB->dwDualDma && pA->dwMpuEnabled == pB->dwMpuEnabled &&
           pA->dwMpuPort == pB->dwMpuPort && pA->dwMpuInt == pB->dwMpuInt;
}

// Marks ports, IRQ and recording channel with 0xFFFFFFFF, a value found in none of the choice
// tables, since 0 is a real DMA channel. Mixer and volume values keep what they held.
void InitConfiguration(HARDWARE_CONFIG* pConfig)
{
    pConfig->dwPort = 0xFFFFFFFF;
    pConfig->dwInterrupt = 0xFFFFFFFF;
    pConfig->dwDmaIn = 0xFFFFFFFF;
    pConfig->dwMpuPort = 0xFFFFFFFF;
    pConfig->dwDmaBufferSize = 0xFFFFFFFF;
    pConfig->dwSingleModeDma = 0xFFFFFFFF;
    pConfig->dwDmaChannel = 0;
    pConfig->dwDualDma = 0;
    pConfig->dwMpuEnabled = 0;
}

// Skips spaces only; a tab ends the skipping and is then no digit for the parsers.
static LPCWSTR SkipBlanks(LPCWSTR lpText)
{
    while (*lpText == TEXT(' ')) {
        lpText++;
    }
    return lpText;
}

// Stops at the first character that is not a digit: " 388x" goes through 3 and 38 to 388. Empty
// text or a leading sign gives 0, and the result wraps at 16 bits, so "65537" gives 1.
WORD whatoius(LPCWSTR lpText)
{
    WORD wValue = 0;

    for (lpText = SkipBlanks(lpText); *lpText >= TEXT('0') && *lpText <= TEXT('9'); lpText++) {
        wValue = (WORD)(wValue * 10 + (*lpText - TEXT('0')));
    }
    return wValue;
}

// Reads hexadecimal without a prefix: "220" goes through 0x2 and 0x22 to 0x220, while "0x220"
// stops at the x and gives 0. Beyond eight significant digits only the low 32 bits remain.
DWORD whtodw(LPCWSTR lpText)
{
    DWORD dwValue = 0;
    DWORD dwDigit;

    for (lpText = SkipBlanks(lpText);; lpText++) {
        if (*lpText >= TEXT('0') && *lpText <= TEXT('9')) {
            dwDigit = (DWORD)(*lpText - TEXT('0'));
        } else if (*lpText >= TEXT('a') && *lpText <= TEXT('f')) {
            dwDigit = (DWORD)(*lpText - TEXT('a') + 10);
        } else if (*lpText >= TEXT('A') && *lpText <= TEXT('F')) {
            dwDigit = (DWORD)(*lpText - TEXT('A') + 10);
        } else {
            break;
        }
        dwValue = dwValue * 16 + dwDigit;
    }
    return dwValue;
}

// Case-sensitive comparison by character code, independent of locale; 0 means equal.
int strcmpw(LPCWSTR lpA, LPCWSTR lpB)
{
    while (*lpA != 0 && *lpA == *lpB) {
        lpA++;
        lpB++;
    }
    // Two different 16-bit characters never differ by a multiple of 65536, so the narrowing cannot
    // turn a mismatch into 0.
    return (int)(SHORT)(WORD)(*lpA - *lpB);
}

// The end mark is tested first, so CHOICE_END itself is never a valid choice and an empty table
// accepts nothing.
BOOL CheckDefaultValid(DWORD dwValue, const DWORD* pTable)
{
    for (; *pTable != CHOICE_END; pTable++) {
        if (*pTable == dwValue) {
            return TRUE;
        }
    }
    return FALSE;
}

// True for 0x20 and for 0x30 to 0x33. LSI_VERSION_NONE lies above the range and belongs to no
// family.
BOOL IsCorvex2Family(DWORD dwVersion)
{
    return dwVersion == LSI_VERSION_CORVEX2 || IsCorvex3(dwVersion);
}

BOOL IsCorvex3(DWORD dwVersion)
{
    return dwVersion >= LSI_VERSION_CORVEX3_FIRST && dwVersion <= LSI_VERSION_CORVEX3_LAST;
}

// The flag word counts only on a Corvex3 and only when it is exactly 1; other nonzero values do
// not enable the option.
BOOL HasDma7Option(void)
{
    return IsCorvex3(fLSIVersion) && fFunctionFlag[FUNCTION_FLAG_DMA7] == 1;
}

// Changes the shared tables for the rest of the process: {0, 1, 3} becomes {0, 1, 7}, and channel
// 3 then fails CheckDefaultValid. Repeating the call changes nothing more. It does not test
// HasDma7Option itself, so the caller must.
void ApplyDma7Option(void)
{
    gbDMAsCorvex2[DMA7_TABLE_ENTRY] = DMA7_CHANNEL;
    gbDMAINsCorvex2[DMA7_TABLE_ENTRY] = DMA7_CHANNEL;
}
