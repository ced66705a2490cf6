// The extended-mode engine's patch set and chip reset.

#include "synth_ext/tamro.h"

TamroPatch* glpPatch;

// Percussion keys 35..87: the patch number minus 128, and the key the patch plays at.
// The tom-toms share one patch at different pitches; keys 77 and up reach empty records.
const BYTE gbPercMap[TAMRO_PERC_KEYS][2] = {
    {0, 35},  {0, 35},  {2, 52},  {3, 48},  {4, 58},  {5, 60},  {6, 47},  {7, 43},   // 35-42
    {6, 49},  {9, 43},  {6, 51},  {11, 43}, {6, 54},  {6, 57},  {14, 72}, {6, 60},   // 43-50
    {16, 76}, {17, 84}, {18, 36}, {19, 76}, {20, 84}, {21, 83}, {22, 84}, {23, 24},  // 51-58
    {16, 77}, {25, 60}, {26, 65}, {27, 59}, {28, 51}, {29, 45}, {30, 71}, {31, 60},  // 59-66
    {32, 58}, {33, 53}, {34, 64}, {35, 71}, {36, 61}, {37, 61}, {38, 48}, {39, 48},  // 67-74
    {40, 69}, {41, 68}, {42, 63}, {43, 74}, {44, 60}, {45, 80}, {46, 64}, {47, 69},  // 75-82
    {48, 73}, {49, 75}, {50, 68}, {51, 48}, {52, 53},                                // 83-87
};

#define TAMRO_NO_MEMORY 14
#define TAMRO_PATCH_GMEM_FLAGS (GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE)

#define IDS_ALERT_CAPTION 1
#define IDS_NO_PATCHES 11
#define ALERT_CAPTION_CHARS 50
#define ALERT_TEXT_CHARS 255

#define TAMRO_INITIAL_CHAN_ATTEN 4

// Copies the patch resource into the set; FALSE when the module has none.
static BOOL Tamro_LoadPatchResource(void)
{
    HRSRC hInfo;
    HGLOBAL hData;
    const BYTE* pFrom;
    DWORD dwSize;

    hInfo = FindResourceW(ghModule, MAKEINTRESOURCEW(TAMRO_PATCH_RESOURCE_ID),
                          MAKEINTRESOURCEW(TAMRO_PATCH_RESOURCE_TYPE));
    if (hInfo == NULL) {
        return FALSE;
    }
    hData = LoadResource(ghModule, hInfo);
    pFrom = hData != NULL ? (const BYTE*)LockResource(hData) : NULL;
    if (pFrom == NULL) {
        return FALSE;
    }
    // Never read past a resource that is shorter than the set.
    dwSize = SizeofResource(ghModule, hInfo);
    if (dwSize > TAMRO_PATCH_SET_BYTES) {
        dwSize = TAMRO_PATCH_SET_BYTES;
    }
    CopyMemory(glpPatch, pFrom, dwSize);
    FreeResource(hData);
    return TRUE;
}

DWORD Tamro_BoardInit(void)
{
    HGLOBAL hMem;
    WCHAR szCaption[ALERT_CAPTION_CHARS];
    WCHAR szText[ALERT_TEXT_CHARS];

    if (glpPatch != NULL) {
        return 0;  // loaded once per process
    }
    hMem = GlobalAlloc(TAMRO_PATCH_GMEM_FLAGS, TAMRO_PATCH_SET_BYTES);
    if (hMem == NULL) {
        return TAMRO_NO_MEMORY;
    }
    glpPatch = (TamroPatch*)GlobalLock(hMem);
    if (glpPatch == NULL) {
        GlobalFree(hMem);
        return TAMRO_NO_MEMORY;
    }
    if (!Tamro_LoadPatchResource()) {
        // The set stays zero: the engine runs silently and this is said only once.
        InternalLoadString(IDS_ALERT_CAPTION, szCaption, ALERT_CAPTION_CHARS);
        InternalLoadString(IDS_NO_PATCHES, szText, ALERT_TEXT_CHARS);
        MessageBoxW(NULL, szText, szCaption, MB_ICONERROR);
    }
    return 0;
}

void Tamro_BoardReset(void)
{
    DWORD i;

    Tamro_AllNotesOff();

    MidiSendFM(FM_REG_MODE, FM_MODE_EXTENDED);
    MidiSendFM(FM_REG_TIMER_CONTROL, FM_TIMERS_MASKED);
    MidiSendFM(FM_REG_FOUR_OP, 0x00);  // all 18 channels two-operator
    MidiSendFM(FM_REG_KEYBOARD_SPLIT, 0x00);
    MidiSendFM(FM_REG_RHYTHM, FM_DEEP_TREMOLO_VIBRATO);
    for (i = 0; i < FM_BANK_OPERATOR_SLOTS; i++) {
        MidiSendFM(FM_REG_OP_LEVEL + i, FM_LEVEL_QUIETEST);
        MidiSendFM(FM_BANK1 + FM_REG_OP_LEVEL + i, FM_LEVEL_QUIETEST);
    }
    for (i = 0; i < FM_BANK_CHANNELS; i++) {
        MidiSendFM(FM_REG_CH_KEY + i, 0x00);
        MidiSendFM(FM_BANK1 + FM_REG_CH_KEY + i, 0x00);
    }

    for (i = 0; i < TAMRO_VOICES; i++) {
        gVoice[i].dwStamp = 0;
    }
    for (i = 0; i < MIDI_CHANNELS; i++) {
        gbStereoMask[i] = FM_OUTPUTS_ON_MASK;
        gbChanAtten[i] = TAMRO_INITIAL_CHAN_ATTEN;
        giBend[i] = 0;
    }
}
