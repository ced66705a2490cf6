// The hardware configuration dialog (11) of a legacy card and its About box (10).
//
// The dialog adapts to the chip model: the Corvex2 family chooses the recording channel
// freely, the first model pairs it with the playback channel, and a Corvex3 with the DMA-7
// option offers channel 7 in place of 3. When Plug and Play assigned the resources, every
// choice is a single disabled entry.

#include "config/hwconfig.h"

// Shared scratch text: OnInitDialog loads the Cancel caption into it and then the model title, so
// after initialization it holds the title, not the caption.
WCHAR DialCancel[DIAL_CANCEL_CHARS];
const WCHAR gszHelpFile[] = TEXT("corvex32.hlp");

#define LIST_TEXT_CHARS 16
#define DMA_BUTTONS 3
#define DRIVER_VERSION_TEXT TEXT("4.00.7318")

// ---- The model's tables ------------------------------------------------------------------------
static BOOL IsFamily2(void)
{
    return IsCorvex2Family(fLSIVersion);
}

// Any nonzero value counts as assigned by Plug and Play. The handlers below test this before they
// accept a change, and GetUserConfig then returns the current configuration untouched.
static BOOL IsReadOnly(void)
{
    return fPnPBIOS != 0;
}

// The same table has to fill a list and decode it: FillList adds the entries in table order and
// ListChoice uses the selected row as an index into the table.
static const DWORD* PortTable(void)
{
    return IsFamily2() ? gwPortsCorvex2 : gwPortsCorvex;
}

// The Corvex2 family offers a second interrupt set when the hardware info says so.
static const DWORD* InterruptChoices(const DWORD* pCorvex, const DWORD* pCorvex2,
                                     const DWORD* pCorvex2Second)
{
    // The first model has a single interrupt set, so the hardware info is not consulted for it.
    if (!IsFamily2()) {
        return pCorvex;
    }
    return fHwResourceInfo == 1 ? pCorvex2 : pCorvex2Second;
}

static const DWORD* InterruptTable(void)
{
    return InterruptChoices(gbInterruptsCorvex, gbInterruptsCorvex2, gbInterruptsCorvex2Second);
}

static const DWORD* PlaybackTable(void)
{
    return IsFamily2() ? gbDMAsCorvex2 : gbDMAsCorvex;
}

static const DWORD* MpuPortTable(void)
{
    return IsFamily2() ? gwMPUPortsCorvex2 : gwMPUPortsCorvex;
}

static const DWORD* MpuInterruptTable(void)
{
    return InterruptChoices(gbMPUInterruptsCorvex, gbMPUInterruptsCorvex2,
                            gbMPUInterruptsCorvex2Second);
}

// Position of a value in a choice table, or -1.
static int TableIndex(const DWORD* pTable, DWORD dwValue)
{
    int i;

    for (i = 0; pTable[i] != CHOICE_END; i++) {
        if (pTable[i] == dwValue) {
            return i;
        }
    }
    return -1;
}

// Counts the entries before CHOICE_END; the terminator is not included, so the result is also the
// first index that is out of range.
static int TableLength(const DWORD* pTable)
{
    int i = 0;

    while (pTable[i] != CHOICE_END) {
        i++;
    }
    return i;
}

// The Corvex3 test comes first, and every version that matches neither test gets the first model's
// title.
static UINT ModelTitleId(void)
{
    if (IsCorvex3(fLSIVersion)) {
        return IDS_TITLE_CORVEX3;
    }
    if (fLSIVersion == LSI_VERSION_CORVEX2) {
        return IDS_TITLE_CORVEX2;
    }
    return IDS_TITLE_CORVEX;
}

// ---- Controls ------------------------------------------------------------------------------------
static void EnableItem(HWND hDlg, int id, BOOL fEnable)
{
    EnableWindow(GetDlgItem(hDlg, id), fEnable);
}

static void EnableRange(HWND hDlg, int idFirst, int idLast, BOOL fEnable)
{
    int id;

    for (id = idFirst; id <= idLast; id++) {
        EnableItem(hDlg, id, fEnable);
    }
}

// The text is limited to 15 characters and a terminator; LoadStringW cuts a longer one. A string
// that cannot be loaded blanks the control.
static void SetItemString(HWND hDlg, int id, UINT uStringId)
{
    WCHAR szText[LIST_TEXT_CHARS];

    szText[0] = 0;
    LoadStringW(ghModule, uStringId, szText, LIST_TEXT_CHARS);
    SetDlgItemTextW(hDlg, id, szText);
}

// Labels a channel control that shows a channel outside the usual three.
static void SetChannelLabel(HWND hDlg, int id, DWORD dwChannel)
{
    WCHAR szText[LIST_TEXT_CHARS];

    wsprintfW(szText, TEXT("DRQ%d"), (int)dwChannel);
    SetDlgItemTextW(hDlg, id, szText);
}

// An index of -1 from TableIndex, or one past the group's last button, leaves the buttons as they
// are. In a group of three, indexes 0 to 2 are accepted and 3 is ignored.
static void CheckInGroup(HWND hDlg, int idFirst, int idLast, int nIndex)
{
    if (nIndex >= 0 && idFirst + nIndex <= idLast) {
        CheckRadioButton(hDlg, idFirst, idLast, idFirst + nIndex);
    }
}

// Position of the first checked button of a group of nCount buttons, or -1.
static int CheckedInGroup(HWND hDlg, int idFirst, int nCount)
{
    int i;

    for (i = 0; i < nCount; i++) {
        if (IsDlgButtonChecked(hDlg, idFirst + i) == BST_CHECKED) {
            return i;
        }
    }
    return -1;
}

// Fills a drop-down list with the table's choices (only the current value when Plug and
// Play assigned it) and selects the entry that begins with the current value's text.
static void FillList(HWND hDlg, int id, const DWORD* pTable, DWORD dwCurrent, LPCWSTR lpFormat)
{
    WCHAR szText[LIST_TEXT_CHARS];
    int i;

    // The list gets one entry that has no relation to the table's positions, so its selection must
    // not be decoded with ListChoice; GetUserConfig returns early for this case.
    if (IsReadOnly()) {
        wsprintfW(szText, lpFormat, (int)dwCurrent);
        SendDlgItemMessageW(hDlg, id, CB_ADDSTRING, 0, (LPARAM)szText);
        EnableItem(hDlg, id, FALSE);
    } else {
        for (i = 0; pTable[i] != CHOICE_END; i++) {
            wsprintfW(szText, lpFormat, (int)pTable[i]);
            SendDlgItemMessageW(hDlg, id, CB_ADDSTRING, 0, (LPARAM)szText);
        }
    }
    // CB_SELECTSTRING matches by prefix from the top of the list, which is why the formats have a
    // minimum width: interrupt 1 is searched as " 1" and cannot match "10". A current value that
    // is not in the table selects nothing, and ListChoice then hands that value back.
    wsprintfW(szText, lpFormat, (int)dwCurrent);
    SendDlgItemMessageW(hDlg, id, CB_SELECTSTRING, (WPARAM)-1, (LPARAM)szText);
}

// The table entry at a list's selection, or the current value when nothing is selected.
static DWORD ListChoice(HWND hDlg, int id, const DWORD* pTable, DWORD dwCurrent)
{
    LRESULT lSelection = SendDlgItemMessageW(hDlg, id, CB_GETCURSEL, 0, 0);

    // The upper bound keeps the CHOICE_END terminator from being returned as a choice.
    if (lSelection == CB_ERR || lSelection < 0 || lSelection >= TableLength(pTable)) {
        return dwCurrent;
    }
    return pTable[lSelection];
}

// Labels and shows one group of three buttons and hides the other. The captions depend on the
// model alone, not on the ids passed, so the caller must pass the group that suits the model. Any
// caption set earlier with SetChannelLabel is overwritten here.
void ShowDMAWindow(HWND hDlg, int idShow1, int idShow2, int idShow3, int idHide1, int idHide2,
                   int idHide3)
{
    UINT auLabels[DMA_BUTTONS];

    if (HasDma7Option()) {
        auLabels[0] = IDS_DRQ0;
        auLabels[1] = IDS_DRQ1;
        auLabels[2] = IDS_DRQ7;
    } else if (IsFamily2()) {
        auLabels[0] = IDS_DRQ0;
        auLabels[1] = IDS_DRQ1;
        auLabels[2] = IDS_DRQ3;
    } else {
        auLabels[0] = IDS_PAIR_DRQ1;
        auLabels[1] = IDS_PAIR_DRQ0;
        auLabels[2] = IDS_PAIR_DRQ0_B;
    }
    SetItemString(hDlg, idShow1, auLabels[0]);
    SetItemString(hDlg, idShow2, auLabels[1]);
    SetItemString(hDlg, idShow3, auLabels[2]);
    ShowWindow(GetDlgItem(hDlg, idHide1), SW_HIDE);
    ShowWindow(GetDlgItem(hDlg, idHide2), SW_HIDE);
    ShowWindow(GetDlgItem(hDlg, idHide3), SW_HIDE);
    ShowWindow(GetDlgItem(hDlg, idShow1), SW_SHOW);
    ShowWindow(GetDlgItem(hDlg, idShow2), SW_SHOW);
    ShowWindow(GetDlgItem(hDlg, idShow3), SW_SHOW);
}

// Counterpart of ShowRecordPairs: each call shows its own group and hides the other, so only one
// recording group is visible afterwards. The enable state is set for the shown group only.
static void ShowRecordButtons(HWND hDlg, BOOL fEnable)
{
    ShowDMAWindow(hDlg, IDC_RECORD_DMA1, IDC_RECORD_DMA2, IDC_RECORD_DMA3, IDC_RECORD_PAIR1,
                  IDC_RECORD_PAIR2, IDC_RECORD_PAIR3);
    EnableRange(hDlg, IDC_RECORD_DMA1, IDC_RECORD_DMA3, fEnable);
}

static void ShowRecordPairs(HWND hDlg, BOOL fEnable)
{
    ShowDMAWindow(hDlg, IDC_RECORD_PAIR1, IDC_RECORD_PAIR2, IDC_RECORD_PAIR3, IDC_RECORD_DMA1,
                  IDC_RECORD_DMA2, IDC_RECORD_DMA3);
    EnableRange(hDlg, IDC_RECORD_PAIR1, IDC_RECORD_PAIR3, fEnable);
}

// The first recording channel that differs from the playback channel.
static DWORD OtherRecordChannel(DWORD dwPlayback)
{
    int i;

    for (i = 0; gbDMAINsCorvex2[i] != CHOICE_END; i++) {
        if (gbDMAINsCorvex2[i] != dwPlayback) {
            return gbDMAINsCorvex2[i];
        }
    }
    // Reached only when the table has no other channel; the caller then gets the playback channel
    // back.
    return dwPlayback;
}

// The recording column with dual DMA off: shown, but nothing to choose.
static void ShowSingleDma(HWND hDlg)
{
    CheckDlgButton(hDlg, IDC_DUAL_DMA, BST_UNCHECKED);
    EnableItem(hDlg, IDC_PLAY_HEADING, FALSE);
    EnableItem(hDlg, IDC_RECORD_HEADING, FALSE);
    // The buttons stay visible but disabled; their check marks are not cleared. GetUserConfig
    // ignores them while the dual DMA box is unchecked.
    if (IsFamily2()) {
        ShowRecordButtons(hDlg, FALSE);
        // Channel 7 is offered only as a second channel.
        if (HasDma7Option()) {
            EnableItem(hDlg, IDC_PLAY_DMA3, FALSE);
        }
    } else {
        ShowRecordPairs(hDlg, FALSE);
    }
}

// ---- WM_INITDIALOG ---------------------------------------------------------------------------------
static void CenterDialog(HWND hDlg)
{
    RECT Rect;
    int cx;
    int cy;

    GetWindowRect(hDlg, &Rect);
    cx = Rect.right - Rect.left;
    cy = Rect.bottom - Rect.top;
    // Centers on the primary screen, not on the parent: a dialog 400 wide on a screen 1024 wide
    // starts at (1024 - 400) / 2 = 312. The two zero sizes are ignored because of SWP_NOSIZE.
    SetWindowPos(hDlg, NULL, (GetSystemMetrics(SM_CXSCREEN) - cx) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - cy) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

// Translates the channel number to a button position through the recording table; a channel that
// is not in the table changes no button.
static void CheckRecordChannel(HWND hDlg)
{
    CheckInGroup(hDlg, IDC_RECORD_DMA1, IDC_RECORD_DMA3,
                 TableIndex(gbDMAINsCorvex2, CurrentConfig.dwDmaIn));
}

// Dual DMA needs a recording channel other than the playback one.
static void CheckDistinctRecordChannel(HWND hDlg)
{
    if (CurrentConfig.dwDmaIn == CurrentConfig.dwDmaChannel) {
        // The replacement goes into CurrentConfig itself, which GetUserConfig later copies as its
        // starting point.
        CurrentConfig.dwDmaIn = OtherRecordChannel(CurrentConfig.dwDmaChannel);
    }
    CheckRecordChannel(hDlg);
}

// Sets up the recording column for a configuration with dual DMA on. It enables controls first and
// disables them again for a Plug and Play card, so the order of the calls matters.
static void InitDualDma(HWND hDlg)
{
    CheckDlgButton(hDlg, IDC_DUAL_DMA, BST_CHECKED);
    EnableItem(hDlg, IDC_PLAY_HEADING, TRUE);
    EnableItem(hDlg, IDC_RECORD_HEADING, TRUE);
    if (!IsFamily2()) {
        // No recording button is checked for the first model: its recording channel follows from
        // the checked playback button, as GetUserConfig works it out.
        ShowRecordPairs(hDlg, TRUE);
        return;
    }
    ShowRecordButtons(hDlg, TRUE);
    if (IsReadOnly()) {
        EnableItem(hDlg, IDC_DUAL_DMA, FALSE);
        EnableItem(hDlg, IDC_DUAL_DMA_LABEL, FALSE);
        EnableItem(hDlg, IDC_PLAY_HEADING, FALSE);
        EnableItem(hDlg, IDC_RECORD_HEADING, FALSE);
        // Plug and Play may assign a channel the three buttons do not name; channel 5, for
        // example, turns the third caption into "DRQ5". This has to follow ShowRecordButtons,
        // which resets the captions.
        if (HasDma7Option() && CurrentConfig.dwDmaIn > 3) {
            SetChannelLabel(hDlg, IDC_RECORD_DMA3, CurrentConfig.dwDmaIn);
        }
        CheckRecordChannel(hDlg);
        // Undoes the enabling done by ShowRecordButtons above, once the assigned channel has been
        // marked.
        EnableRange(hDlg, IDC_RECORD_DMA1, IDC_RECORD_DMA3, FALSE);
        return;
    }
    CheckDistinctRecordChannel(hDlg);
}

// Checks the playback button and, for a Plug and Play card, locks the DMA controls. It must run
// after InitDualDma or ShowSingleDma, because InitDualDma enables the first model's pairs without
// looking at the read-only state and leaves it to this method to disable them.
static void InitPlayback(HWND hDlg)
{
    CheckInGroup(hDlg, IDC_PLAY_DMA1, IDC_PLAY_DMA3,
                 TableIndex(PlaybackTable(), CurrentConfig.dwDmaChannel));
    if (!IsReadOnly()) {
        return;
    }
    EnableItem(hDlg, IDC_DUAL_DMA, FALSE);
    EnableItem(hDlg, IDC_DUAL_DMA_LABEL, FALSE);
    EnableRange(hDlg, IDC_PLAY_DMA1, IDC_PLAY_DMA3, FALSE);
    if (!IsFamily2()) {
        EnableRange(hDlg, IDC_RECORD_PAIR1, IDC_RECORD_PAIR3, FALSE);
    } else if (HasDma7Option() && CurrentConfig.dwDmaChannel > 3) {
        // Replaces the DRQ7 caption that OnInitDialog gave the third button, so the assigned
        // channel is the one shown.
        SetChannelLabel(hDlg, IDC_PLAY_DMA3, CurrentConfig.dwDmaChannel);
    }
}

static void InitMpu(HWND hDlg)
{
    BOOL fEnabled = CurrentConfig.dwMpuEnabled == 1;

    CheckDlgButton(hDlg, IDC_MPU_ENABLE, fEnabled ? BST_CHECKED : BST_UNCHECKED);
    EnableItem(hDlg, IDC_MPU_PORT, fEnabled);
    EnableItem(hDlg, IDC_MPU_IRQ, fEnabled);
    // The lists are filled after the enable calls above because FillList disables a list for a
    // Plug and Play card; in the other order, an enabled MPU would make the lists usable again.
    FillList(hDlg, IDC_MPU_PORT, MpuPortTable(), CurrentConfig.dwMpuPort, TEXT("%03Xh"));
    FillList(hDlg, IDC_MPU_IRQ, MpuInterruptTable(), CurrentConfig.dwMpuInt, TEXT("%2d"));
    if (IsReadOnly()) {
        EnableItem(hDlg, IDC_MPU_ENABLE, FALSE);
    }
}

static void OnInitDialog(HWND hDlg)
{
    if (HasDma7Option()) {
        ApplyDma7Option();
    }
    // CurrentConfig has to be loaded before anything below, since the lists, buttons and check
    // boxes all take their initial state from it.
    DrvGetConfiguration(&CurrentConfig);
    CenterDialog(hDlg);

    if (IsReadOnly()) {
        // With nothing to choose, there is nothing to cancel either; OnApply closes such a dialog
        // without storing anything unless this is a first configuration or an error is recorded.
        ShowWindow(GetDlgItem(hDlg, IDCANCEL), SW_HIDE);
    } else {
        DialCancel[0] = 0;
        LoadStringW(ghModule, IDS_CANCEL, DialCancel, DIAL_CANCEL_CHARS);
        SetDlgItemTextW(hDlg, IDCANCEL, DialCancel);
        ShowWindow(GetDlgItem(hDlg, IDCANCEL), SW_SHOW);
    }
    DialCancel[0] = 0;
    LoadStringW(ghModule, ModelTitleId(), DialCancel, DIAL_CANCEL_CHARS);
    SetDlgItemTextW(hDlg, IDC_TITLE, DialCancel);

    FillList(hDlg, IDC_PORT, PortTable(), CurrentConfig.dwPort, TEXT("%03Xh"));
    FillList(hDlg, IDC_IRQ, InterruptTable(), CurrentConfig.dwInterrupt, TEXT("%2d"));
    SetItemString(hDlg, IDC_PLAY_DMA3, HasDma7Option() ? IDS_DRQ7 : IDS_DRQ3);

    if (CurrentConfig.dwDualDma == 1) {
        InitDualDma(hDlg);
    } else {
        ShowSingleDma(hDlg);
    }
    // Comes after the dual DMA branch so that its disabling has the last word.
    InitPlayback(hDlg);
    InitMpu(hDlg);
}

// ---- WM_COMMAND ---------------------------------------------------------------------------------------
static void OnDualDma(HWND hDlg)
{
    // A click must not alter a Plug and Play assignment, so the box is set back to the state in
    // CurrentConfig and disabled.
    if (IsReadOnly()) {
        CheckDlgButton(hDlg, IDC_DUAL_DMA,
                       CurrentConfig.dwDualDma == 1 ? BST_CHECKED : BST_UNCHECKED);
        EnableItem(hDlg, IDC_DUAL_DMA, FALSE);
        EnableItem(hDlg, IDC_DUAL_DMA_LABEL, FALSE);
        return;
    }
    // Reads the state the box has after the click, so an unchecked box here means that dual DMA
    // was just turned off.
    if (IsDlgButtonChecked(hDlg, IDC_DUAL_DMA) != BST_CHECKED) {
        ShowSingleDma(hDlg);
        return;
    }
    EnableItem(hDlg, IDC_PLAY_HEADING, TRUE);
    EnableItem(hDlg, IDC_RECORD_HEADING, TRUE);
    // ShowSingleDma disables the channel 7 button; this is the matching step that makes it
    // available again.
    if (HasDma7Option()) {
        EnableItem(hDlg, IDC_PLAY_DMA3, TRUE);
    }
    if (!IsFamily2()) {
        ShowRecordPairs(hDlg, TRUE);
        return;
    }
    ShowRecordButtons(hDlg, TRUE);
    // Each time dual DMA is turned on, the recording choice starts again from the default, not
    // from the button used before. If the default is 1 and CurrentConfig plays on 1, the first
    // table entry other than 1 is taken.
    CurrentConfig.dwDmaIn = HardwareResourceDefault.dwDmaIn;
    CheckDistinctRecordChannel(hDlg);
}

static void OnMpuEnable(HWND hDlg)
{
    BOOL fChecked;

    if (IsReadOnly()) {
        CheckDlgButton(hDlg, IDC_MPU_ENABLE,
                       CurrentConfig.dwMpuEnabled == 1 ? BST_CHECKED : BST_UNCHECKED);
        EnableItem(hDlg, IDC_MPU_ENABLE, FALSE);
        return;
    }
    // Only the enable state of the two lists changes. Their selections survive, and GetUserConfig
    // reads them even while the MPU is off.
    fChecked = IsDlgButtonChecked(hDlg, IDC_MPU_ENABLE) == BST_CHECKED;
    EnableItem(hDlg, IDC_MPU_PORT, fChecked);
    EnableItem(hDlg, IDC_MPU_IRQ, fChecked);
}

// Tells WinHelp that this window no longer needs it. Every path that ends the configuration dialog
// calls this first, while hDlg is still valid.
static void CloseHelp(HWND hDlg)
{
    WinHelpW(hDlg, gszHelpFile, HELP_QUIT, 0);
}

// Builds the requested configuration from a copy of CurrentConfig, so a control without a
// selection keeps the current value. Neither CurrentConfig nor the registry is changed; OnApply
// does the storing. Returns pConfig for convenience.
HARDWARE_CONFIG* GetUserConfig(HARDWARE_CONFIG* pConfig, HWND hDlg)
{
    const DWORD* pPlayback = PlaybackTable();
    int nPlay;
    int nRecord;

    *pConfig = CurrentConfig;
    if (IsReadOnly()) {
        return pConfig;
    }
    pConfig->dwPort = ListChoice(hDlg, IDC_PORT, PortTable(), pConfig->dwPort);
    pConfig->dwInterrupt = ListChoice(hDlg, IDC_IRQ, InterruptTable(), pConfig->dwInterrupt);

    // A button's position in the group doubles as its table index, so the control ids must be
    // consecutive and in the order of the table. With the second button checked, nPlay is 1 and
    // pPlayback[1] is the channel.
    nPlay = CheckedInGroup(hDlg, IDC_PLAY_DMA1, TableLength(pPlayback));
    if (nPlay >= 0) {
        pConfig->dwDmaChannel = pPlayback[nPlay];
    }
    if (IsDlgButtonChecked(hDlg, IDC_DUAL_DMA) == BST_CHECKED) {
        pConfig->dwDualDma = 1;
        if (IsFamily2()) {
            nRecord = CheckedInGroup(hDlg, IDC_RECORD_DMA1, TableLength(gbDMAINsCorvex2));
            if (nRecord >= 0) {
                pConfig->dwDmaIn = gbDMAINsCorvex2[nRecord];
            }
        } else if (nPlay >= 0) {
            // The first model pairs the channels by position: playback entry n goes with recording
            // entry n of gbDMAINsCorvex. The two tables must therefore be kept in step.
            pConfig->dwDmaIn = gbDMAINsCorvex[nPlay];
        }
    } else {
        pConfig->dwDualDma = 0;
        // With one channel, recording uses the playback channel. This must follow the playback
        // choice above to pick up the new value.
        pConfig->dwDmaIn = pConfig->dwDmaChannel;
    }

    pConfig->dwMpuEnabled = IsDlgButtonChecked(hDlg, IDC_MPU_ENABLE) == BST_CHECKED ? 1 : 0;
    pConfig->dwMpuPort = ListChoice(hDlg, IDC_MPU_PORT, MpuPortTable(), pConfig->dwMpuPort);
    pConfig->dwMpuInt = ListChoice(hDlg, IDC_MPU_IRQ, MpuInterruptTable(), pConfig->dwMpuInt);
    return pConfig;
}

// Tells the user which resources the kernel driver took instead of the requested ones.
static void ReportChanges(const HARDWARE_CONFIG* pRequest, const HARDWARE_CONFIG* pStored)
{
    if (pRequest->dwPort != pStored->dwPort) {
        AlertBox(NULL, IDS_PORT_MOVED, pRequest->dwPort, pStored->dwPort);
    }
    if (pRequest->dwInterrupt != pStored->dwInterrupt) {
        AlertBox(NULL, IDS_IRQ_CHANGED, pRequest->dwInterrupt, pStored->dwInterrupt);
    }
    if (pRequest->dwDmaChannel != pStored->dwDmaChannel) {
        AlertBox(NULL, IDS_DMA_CHANGED, pRequest->dwDmaChannel, pStored->dwDmaChannel);
    }
    // Differences in the MPU resources matter to the user only if the MPU ended up enabled.
    if (pStored->dwMpuEnabled) {
        if (pRequest->dwMpuPort != pStored->dwMpuPort) {
            AlertBox(NULL, IDS_PORT_MOVED, pRequest->dwMpuPort, pStored->dwMpuPort);
        }
        // An MPU interrupt equal to the card's own is not reported. With 9 requested and 5 stored,
        // the message appears if the card uses 7, but not if it uses 5 as well.
        if (pStored->dwMpuInt != pStored->dwInterrupt &&
            pStored->dwMpuInt != pRequest->dwMpuInt) {
            AlertBox(NULL, IDS_IRQ_CHANGED, pRequest->dwMpuInt, pStored->dwMpuInt);
        }
    }
}

static void SetMapperFromString(UINT uId)
{
    WCHAR szName[RESOURCE_TEXT_CHARS];

    LoadResourceText(uId, szName);
    DrvSetMapperName(szName);
}

// Turns a failed start into one message. A driver that is still loaded is reported as busy,
// whatever the error value says; otherwise the code in REG_CONFIG_ERROR decides. OnApply resets
// that value before the start, so an old code is not mistaken for a new one.
static void ReportKernelError(void)
{
    DWORD dwError = 0;

    if (DrvIsDriverLoaded(&RegAccess)) {
        AlertBox(NULL, IDS_BUSY);
        // Recording the error makes the next OnApply set fKernelFail, so pressing OK again retries
        // even if no choice was changed.
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_CONFIG_ERROR, CONFIG_ERROR_IN_USE);
        return;
    }
    if (DrvQueryDeviceIdParameter(&RegAccess, 0, REG_CONFIG_ERROR, &dwError) != ERROR_SUCCESS) {
        // An unreadable value must not select a case by chance, so it is set to a fixed 0.
        dwError = 0;
    }
    switch (dwError) {
    case CONFIG_ERROR_NO_CHIP:
        AlertBox(NULL, IDS_NOT_DETECTED);
        break;
    case CONFIG_ERROR_NO_IRQ:
        AlertBox(NULL, IDS_NO_IRQ);
        break;
    case CONFIG_ERROR_NO_DMA:
        AlertBox(NULL, IDS_NO_DMA);
        break;
    case CONFIG_ERROR_NOT_RESPONDING:
        AlertBox(NULL, IDS_NOT_RESPONDING);
        break;
    default:
        AlertBox(NULL, IDS_UNEXPECTED);
        break;
    }
}

// Handles OK with three outcomes: nothing to do closes the dialog with DRVCNF_CANCEL, a failed
// start reports the error and keeps the dialog open for another choice, and a successful start
// closes it with DRVCNF_RESTART.
static void OnApply(HWND hDlg)
{
    HARDWARE_CONFIG Request;
    DWORD dwError;
    DWORD dwSwap;

    GetUserConfig(&Request, hDlg);
    // Channel 7 is always stored as the playback channel.
    if (HasDma7Option() && Request.dwDmaIn == 7) {
        dwSwap = Request.dwDmaIn;
        Request.dwDmaIn = Request.dwDmaChannel;
        Request.dwDmaChannel = dwSwap;
    }
    // dwError has no initial value; the && ensures that it is read only after the query succeeded.
    fKernelFail = DrvQueryDeviceIdParameter(&RegAccess, 0, REG_CONFIG_ERROR, &dwError) ==
                          ERROR_SUCCESS &&
                      dwError != CONFIG_ERROR_NONE
                      ? 1
                      : 0;

    // The shortcut is closed to a first configuration and to one with a recorded error: in both
    // cases the driver has to be started even if the user changed nothing.
    if (!fFirst && (IsReadOnly() || CmpConfig(&CurrentConfig, &Request)) && !fKernelFail) {
        CloseHelp(hDlg);
        EndDialog(hDlg, DRVCNF_CANCEL);
        return;
    }

    DrvSetDeviceIdParameter(&RegAccess, 0, REG_DUMMY_LOAD, 0);
    DrvSetDeviceIdParameter(&RegAccess, 0, REG_CONFIG_ERROR, CONFIG_ERROR_NONE);
    if (!DrvConfigureDriver(&RegAccess, CORVEX_SERVICE, CORVEX_DRIVER_TYPE, DrvSaveConfiguration,
                            (DWORD_PTR)&Request)) {
        // The flag outlives this call: closing the window now makes ConfigDlgProc remove the
        // driver.
        fKernelFail = 1;
        DrvSetDeviceIdParameter(&RegAccess, 0, REG_DUMMY_LOAD, 0);
        ReportKernelError();
        return;
    }

    fKernelFail = 0;
    // The mapper names are set once, after the first successful start of an installation. With the
    // MPU enabled, both names are passed and FM comes last.
    if (bInstall) {
        if (CurrentConfig.dwMpuEnabled) {
            SetMapperFromString(IDS_MAPPER_MIDI);
        }
        SetMapperFromString(IDS_MAPPER_FM);
        bInstall = 0;
    }
    // Reloaded before the report, so that the request is compared with what is stored after the
    // start, not with the values from before it.
    DrvGetConfiguration(&CurrentConfig);
    ReportChanges(&Request, &CurrentConfig);
    DrvSetDeviceIdParameter(&RegAccess, 0, REG_FIRST_LOAD, 0);
    CloseHelp(hDlg);
    EndDialog(hDlg, DRVCNF_RESTART);
}

static void OnCommand(HWND hDlg, WPARAM wParam)
{
    // The whole wParam is compared, including the notification code in its high word. BN_CLICKED
    // is 0, so clicks match the plain ids, while list notifications with a nonzero code fall
    // through to the default.
    switch (wParam) {
    case IDC_DUAL_DMA:
        OnDualDma(hDlg);
        break;
    case IDC_PLAY_DMA1:
    case IDC_PLAY_DMA2:
    case IDC_PLAY_DMA3:
        CheckRadioButton(hDlg, IDC_PLAY_DMA1, IDC_PLAY_DMA3, (int)wParam);
        break;
    case IDC_RECORD_DMA1:
    case IDC_RECORD_DMA2:
    case IDC_RECORD_DMA3:
        CheckRadioButton(hDlg, IDC_RECORD_DMA1, IDC_RECORD_DMA3, (int)wParam);
        break;
    case IDC_MPU_ENABLE:
        OnMpuEnable(hDlg);
        break;
    case IDC_ABOUT:
        DialogBoxParamW(ghModule, MAKEINTRESOURCEW(DLG_ABOUT), hDlg, DlgAboutProc, 0);
        break;
    case IDCANCEL:
        CloseHelp(hDlg);
        // Cancelling a first configuration takes the driver away again, so that none stays behind
        // without chosen resources.
        if (fFirst) {
            DrvRemoveDriver(&RegAccess);
        }
        EndDialog(hDlg, DRVCNF_CANCEL);
        break;
    case IDOK:
        OnApply(hDlg);
        break;
    default:
        break;
    }
}

// Returning TRUE for WM_INITDIALOG lets the system set the initial focus. The dialog's result is a
// DRVCNF code, which DrvConfig reduces to restart or cancel.
INT_PTR CALLBACK ConfigDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    (void)lParam;
    switch (uMsg) {
    case WM_INITDIALOG:
        OnInitDialog(hDlg);
        return TRUE;
    case WM_CLOSE:
        CloseHelp(hDlg);
        // A driver that was never configured, or whose last start failed, is removed when the
        // window is closed.
        if (fFirst || fKernelFail) {
            DrvRemoveDriver(&RegAccess);
        }
        EndDialog(hDlg, DRVCNF_CANCEL);
        return TRUE;
    case WM_COMMAND:
        OnCommand(hDlg, wParam);
        return TRUE;
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK DlgAboutProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    WCHAR szTitle[DIAL_CANCEL_CHARS];

    (void)lParam;
    switch (uMsg) {
    case WM_INITDIALOG:
        SetDlgItemTextW(hDlg, IDC_ABOUT_VERSION, DRIVER_VERSION_TEXT);
        szTitle[0] = 0;
        // Uses the same version test as the configuration dialog, so both windows show the same
        // title.
        LoadStringW(ghModule, ModelTitleId(), szTitle, DIAL_CANCEL_CHARS);
        SetDlgItemTextW(hDlg, IDC_ABOUT_TITLE, szTitle);
        return TRUE;
    case WM_COMMAND:
        if (wParam == IDOK) {
            EndDialog(hDlg, 0);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}
