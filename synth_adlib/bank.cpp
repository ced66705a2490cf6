// The AdLib-compatible engine's instruments and drum map: the built-in bank is copied into
// the instrument table at every engine initialisation, the drum records into the drum map.

#include "synth_adlib/adlib.h"

AdlibInstrument patches[ADLIB_PATCHES];
DrumPatch drumpatch[ADLIB_DRUM_KEYS];

// Percussion key, instrument, and the pitch the instrument plays at. The toms share
// instrument 143 at their own pitches; keys 56 and 67 share the cymbal sound 160.
const DrumMapRecord DrumRes[ADLIB_DRUM_RECORDS] = {
    {35, 128, 47}, {36, 129, 36}, {37, 130, 67}, {38, 131, 60},
    {39, 132, 60}, {40, 133, 60}, {41, 143, 48}, {42, 135, 60},
    {43, 143, 52}, {44, 137, 60}, {45, 143, 55}, {46, 139, 60},
    {47, 143, 60}, {48, 143, 64}, {49, 142, 60}, {50, 143, 67},
    {51, 144, 60}, {52, 145, 60}, {53, 146, 60}, {54, 147, 60},
    {55, 148, 60}, {56, 160, 48}, {57, 150, 60}, {58, 151, 60},
    {59, 152, 60}, {60, 153, 67}, {61, 154, 62}, {62, 155, 67},
    {63, 156, 67}, {64, 157, 60}, {65, 143, 60}, {66, 143, 55},
    {67, 160, 53}, {68, 161, 48}, {69, 162, 60}, {70, 163, 60},
    {71, 164, 79}, {72, 165, 79}, {73, 166, 60}, {74, 167, 60},
    {75, 168, 91}, {76, 169, 60}, {77, 170, 53}, {78, 171, 60},
    {79, 172, 60}, {80, 173, 79}, {81, 174, 79}, {0, 0, 0},
};

// Transposition in semitones of a melodic note, by program: it brings each instrument's
// register image to the octave its General MIDI program sounds in.
const signed char patchKeyOffset[ADLIB_MELODIC] = {
    0, -12, 12, 0, 0, 12, -12, 0, 0, -24, 0, 0, 0, 0, 0, 0,          // 0-15
    0, 0, -12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                // 16-31
    12, 12, 12, 0, 0, 12, 12, 0, -12, -12, 0, 12, -12, -12, 0, 12,   // 32-47
    0, 0, -12, 0, 0, 0, 12, 12, 0, 0, 12, 0, 0, 0, 12, 0,            // 48-63
    0, 0, 12, 12, 0, 12, 0, 0, -12, 0, -12, -12, 0, 0, -12, -12,     // 64-79
    0, 0, 0, 0, 0, -12, -19, 0, 0, -12, 0, 0, 0, 0, 0, 0,            // 80-95
    -31, -12, 0, 12, 12, 12, 12, 0, 12, 0, 12, 0, 0, 0, 0, 12,       // 96-111
    0, 0, 0, 0, 12, 12, 12, 0, 0, 0, 0, 0, -24, -36, 0, 0,           // 112-127
};

static DWORD ReadBankDword(const BYTE* lpBank, DWORD dwOffset) {
    return (DWORD)lpBank[dwOffset] | ((DWORD)lpBank[dwOffset + 1] << 8) |
           ((DWORD)lpBank[dwOffset + 2] << 16) | ((DWORD)lpBank[dwOffset + 3] << 24);
}

// Copies instrument records from the bank's data offset into `patches` until the table is
// full or the bank ends. The count leaves out the last record when the bank ends first.
DWORD AdlibCopyBank(const BYTE* lpBank, DWORD dwSize) {
    if (dwSize > ADLIB_BANK_SIZE) dwSize = ADLIB_BANK_SIZE;
    if (lpBank == NULL || dwSize < sizeof(AdlibBankHeader)) return 0;

    DWORD dwOffset = ReadBankDword(lpBank, ADLIB_BANK_DATA_OFFSET_FIELD);
    DWORD dwCopied = 0;
    // The record in hand must lie inside the bank; a header pointing past it copies nothing.
    while (dwOffset <= dwSize && dwSize - dwOffset >= sizeof(AdlibInstrument)) {
        CopyMemory(&patches[dwCopied], lpBank + dwOffset, sizeof(AdlibInstrument));
        dwCopied++;
        dwOffset += sizeof(AdlibInstrument);
        if (dwCopied == ADLIB_PATCHES) return ADLIB_PATCHES;
        if (dwSize - dwOffset < sizeof(AdlibInstrument)) return dwCopied - 1;
    }
    return 0;
}

DWORD LoadPatches(void) {
    HRSRC hInfo = FindResourceW(ghModule, ADLIB_BANK_RESOURCE, RT_RCDATA);
    if (hInfo == NULL) return 0;
    HGLOBAL hData = LoadResource(ghModule, hInfo);
    if (hData == NULL) return 0;
    DWORD dwCount = AdlibCopyBank((const BYTE*)LockResource(hData),
                                  SizeofResource(ghModule, hInfo));
    FreeResource(hData);
    return dwCount;
}

// Stores each record of a drum key into the drum map; records of other keys are skipped.
DWORD AdlibReadDrumMap(const DrumMapRecord* lpRecords, DWORD dwRecords) {
    for (DWORD i = 0; i < dwRecords; i++) {
        BYTE bKey = lpRecords[i].Key;
        if (bKey < ADLIB_DRUM_FIRST_KEY || bKey > ADLIB_DRUM_LAST_KEY) continue;
        drumpatch[bKey - ADLIB_DRUM_FIRST_KEY].Instrument = lpRecords[i].Instrument;
        drumpatch[bKey - ADLIB_DRUM_FIRST_KEY].Pitch = lpRecords[i].Pitch;
    }
    return dwRecords;
}

DWORD LoadDrumPatches(void) { return AdlibReadDrumMap(DrumRes, ADLIB_DRUM_KEYS); }
