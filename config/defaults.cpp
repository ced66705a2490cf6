// Factory settings: the language-neutral string table turned into the default resources of
// each chip model, and the feature and power values written before the kernel driver is
// started by configuration.

#include "config/hwconfig.h"

#define POWER_STATUS_WORDS 3
#define POWER_STATUS_TIMEOUT 5000
#define CPL_DATA_WORDS 3

// Defaults of one field: the Corvex2 family's text and table, the first model's.
typedef struct FIELD_DEFAULT {
    UINT uCorvex2Id;
    UINT uCorvexId;
    // Selects the parser in ResourceNumber: TRUE for the port fields, FALSE for channels and
    // interrupts.
    BOOL fHex;
} FIELD_DEFAULT;

// Codes that PowerCode lets through; 0 is also its answer for a code that is not listed.
static const UINT PowerCodes[] = {0, 4, 5, 6, 7, 8, 9, 10, 13};

static DWORD ResourceNumber(UINT uId, BOOL fHex)
{
    WCHAR szText[RESOURCE_TEXT_CHARS];

    LoadResourceText(uId, szText);
    return fHex ? whtodw(szText) : (DWORD)whatoius(szText);
}

// "TRUE" gives 1; "FALSE" and any other text give 0.
static DWORD ResourceTruth(UINT uId)
{
    WCHAR szText[RESOURCE_TEXT_CHARS];

    LoadResourceText(uId, szText);
    return _wcsicmp(szText, TEXT("TRUE")) == 0 ? 1 : 0;
}

// Compares text, not a number: "01" is not accepted here, although it would be numerically equal
// to 1.
static BOOL ResourceIsOne(UINT uId)
{
    WCHAR szText[RESOURCE_TEXT_CHARS];

    LoadResourceText(uId, szText);
    return _wcsicmp(szText, TEXT("1")) == 0;
}

// Does not ask for the chip family, unlike the dialog's InterruptChoices, because AssignChecked
// validates the Corvex2 text for the first model too. fHwResourceInfo must be set beforehand;
// DrvConfig sees to that by calling SetValueBeforeDummyLoad first.
static const DWORD* InterruptTableCorvex2(void)
{
    return fHwResourceInfo == 1 ? gbInterruptsCorvex2 : gbInterruptsCorvex2Second;
}

static const DWORD* MpuInterruptTableCorvex2(void)
{
    return fHwResourceInfo == 1 ? gbMPUInterruptsCorvex2 : gbMPUInterruptsCorvex2Second;
}

// Both texts must be valid in their tables, even though only one model's value is used;
// otherwise the field keeps what it held.
static void AssignChecked(DWORD* pdwField, const FIELD_DEFAULT* pDefault,
                          const DWORD* pCorvex2Table, const DWORD* pCorvexTable)
{
    DWORD dwCorvex2 = ResourceNumber(pDefault->uCorvex2Id, pDefault->fHex);
    DWORD dwCorvex = ResourceNumber(pDefault->uCorvexId, pDefault->fHex);

    // A bad text for one model therefore also blocks the other: if the first model's port is not
    // in gwPortsCorvex, a Corvex2 card keeps its previous port as well.
    if (!CheckDefaultValid(dwCorvex2, pCorvex2Table) || !CheckDefaultValid(dwCorvex, pCorvexTable)) {
        return;
    }
    *pdwField = IsCorvex2Family(fLSIVersion) ? dwCorvex2 : dwCorvex;
}

// There is no table to check against, so the field is always overwritten, with 0 for any text
// other than "TRUE".
static void AssignTruth(DWORD* pdwField, UINT uCorvex2Id, UINT uCorvexId)
{
    DWORD dwCorvex2 = ResourceTruth(uCorvex2Id);
    DWORD dwCorvex = ResourceTruth(uCorvexId);

    *pdwField = IsCorvex2Family(fLSIVersion) ? dwCorvex2 : dwCorvex;
}

// Needs fLSIVersion to be known, since it selects the model's values. Fields whose texts fail the
// check keep what the caller passed in, so pConfig must hold usable values on entry. Returns
// pConfig.
HARDWARE_CONFIG* DrvGetDefaultValueFromResource(HARDWARE_CONFIG* pConfig)
{
    static const FIELD_DEFAULT Port = {411, 418, TRUE};
    static const FIELD_DEFAULT Dma = {408, 416, FALSE};
    static const FIELD_DEFAULT Interrupt = {410, 417, FALSE};
    static const FIELD_DEFAULT MpuPort = {414, 422, TRUE};
    static const FIELD_DEFAULT MpuInterrupt = {415, 423, FALSE};
    DWORD dwDmaIn;

    AssignChecked(&pConfig->dwPort, &Port, gwPortsCorvex2, gwPortsCorvex);
    // Assigned before the recording channel, because the first model's branch below copies it.
    AssignChecked(&pConfig->dwDmaChannel, &Dma, gbDMAsCorvex2, gbDMAsCorvex);
    if (IsCorvex2Family(fLSIVersion)) {
        dwDmaIn = ResourceNumber(409, FALSE);
        if (CheckDefaultValid(dwDmaIn, gbDMAINsCorvex2)) {
            pConfig->dwDmaIn = dwDmaIn;
        }
    } else {
        // The resources hold no recording channel for the first model: with one channel
        // it records on its playback channel.
        pConfig->dwDmaIn = pConfig->dwDmaChannel;
    }
    AssignChecked(&pConfig->dwInterrupt, &Interrupt, InterruptTableCorvex2(), gbInterruptsCorvex);
    AssignTruth(&pConfig->dwDualDma, 412, 419);
    AssignTruth(&pConfig->dwMpuEnabled, 413, 421);
    AssignChecked(&pConfig->dwMpuPort, &MpuPort, gwMPUPortsCorvex2, gwMPUPortsCorvex);
    AssignChecked(&pConfig->dwMpuInt, &MpuInterrupt, MpuInterruptTableCorvex2(),
                  gbMPUInterruptsCorvex);
    return pConfig;
}

// Writes the fields in order and stops at the first nonzero status, because || skips the remaining
// calls. Values written before the failure stay in the registry.
BOOL DrvSetDefaultValue(HARDWARE_CONFIG Config)
{
    if (DrvSetDeviceIdParameter(&RegAccess, 0, REG_PORT, Config.dwPort) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_INTERRUPT, Config.dwInterrupt) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_DMA_CHANNEL, Config.dwDmaChannel) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_DMA_IN, Config.dwDmaIn) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_DUAL_DMA, Config.dwDualDma) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_MPU_ENABLED, Config.dwMpuEnabled) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_MPU_PORT, Config.dwMpuPort) ||
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_MPU_INT, Config.dwMpuInt)) {
        return FALSE;
    }
    return TRUE;
}

// A word of fFunctionFlag that accepts values up to dwMax; others become 0.
static DWORD FunctionWord(UINT uId, DWORD dwMax)
{
    DWORD dwValue = ResourceNumber(uId, TRUE);

    // With dwMax 2, the values 0, 1 and 2 pass unchanged and 3 becomes 0; it is not lowered to 2.
    return dwValue <= dwMax ? dwValue : 0;
}

// A listed code such as 7 is returned as it is; 11, which falls in a gap of the list, gives 0.
static DWORD PowerCode(void)
{
    DWORD dwCode = ResourceNumber(437, FALSE);
    UINT i;

    for (i = 0; i < sizeof(PowerCodes) / sizeof(PowerCodes[0]); i++) {
        if (PowerCodes[i] == dwCode) {
            return dwCode;
        }
    }
    return 0;
}

// Prepares the registry before the driver is first started, so it must not depend on the chip
// version, which may still be unknown. Only a failed write of the hardware info makes it return
// FALSE, upon which DrvConfig cancels; the status of the other writes is not examined.
BOOL SetValueBeforeDummyLoad(void)
{
    DWORD adwPowerStatus[POWER_STATUS_WORDS];
    DWORD adwCplData[CPL_DATA_WORDS];
    DWORD dwMic20dB;

    // Reduced to 0 or 1; the interrupt table choices test for exactly 1.
    fHwResourceInfo = ResourceNumber(407, FALSE) == 1 ? 1 : 0;

    // The string ids do not follow the order of the words, so each pair has to be kept as it is:
    // 435 fills word 9 and 436 word 7. Words 0 to 2 are range-checked, word 8 is fixed at 0, and
    // the rest are taken as read.
    fFunctionFlag[2] = FunctionWord(426, 2);
    fFunctionFlag[0] = FunctionWord(427, 1);
    fFunctionFlag[1] = FunctionWord(428, 1);
    fFunctionFlag[3] = ResourceNumber(429, TRUE);
    fFunctionFlag[4] = ResourceNumber(433, TRUE);
    fFunctionFlag[5] = ResourceNumber(450, TRUE);
    fFunctionFlag[6] = ResourceNumber(452, TRUE);
    fFunctionFlag[9] = ResourceNumber(435, TRUE);
    fFunctionFlag[7] = ResourceNumber(436, TRUE);
    fFunctionFlag[8] = 0;

    adwPowerStatus[0] = PowerCode();
    adwPowerStatus[1] = POWER_STATUS_TIMEOUT;
    adwPowerStatus[2] = 0;

    // Stored as one binary value of three DWORDs, 12 bytes, so the order of the words is part of
    // the format.
    DrvSetBinaryParameter(&RegAccess, 0, REG_POWER_STATUS, adwPowerStatus,
                          sizeof(adwPowerStatus));
    DrvSetBinaryParameter(&RegAccess, 0, REG_FUNCTION_FLAG, fFunctionFlag,
                          sizeof(fFunctionFlag));
    if (DrvSetDeviceIdParameter(&RegAccess, 0, REG_HW_INFO, fHwResourceInfo) != ERROR_SUCCESS) {
        return FALSE;
    }

    dwMic20dB = ResourceNumber(425, TRUE);
    // String 425 is used twice: its number becomes REG_MIC_20DB, and the exact text "1" also
    // forces this word to 0 in place of the number in string 347.
    adwCplData[0] = ResourceIsOne(425) ? 0 : ResourceNumber(347, FALSE);
    adwCplData[1] = ResourceNumber(406, FALSE);
    adwCplData[2] = ResourceIsOne(434) ? 1 : 0;
    DrvSetDeviceIdParameter(&RegAccess, 0, REG_MIC_20DB, dwMic20dB);
    DrvSetBinaryParameter(&RegAccess, 0, REG_CPL_DATA, adwCplData, sizeof(adwCplData));
    return TRUE;
}
