// The mixer's description queries: capabilities, lines and controls, filled from the
// kernel's configuration block with the names from our own string table. Only a line's
// state flags are live; they are asked of the kernel each time a line is described.

#include "mixer/mixer.h"

// The answer goes straight into MIXERLINE fdwLine, a DWORD, so the output size is the size of that
// one field.
#define MXD_LINE_STATE_BYTES 4

MMRESULT MxdGetDevCaps(MixerData* pMixer, LPMIXERCAPSW pCaps, DWORD dwSize)
{
    const MixerConfigHeader* pHeader = &pMixer->pBlock->Header;
    MIXERCAPSW caps = {};

    caps.wMid = pHeader->wMid;
    caps.wPid = pHeader->wPid;
    caps.vDriverVersion = pHeader->vDriverVersion;
    InternalLoadString(pHeader->dwProductNameId, caps.szPname, MAXPNAMELEN);
    caps.fdwSupport = pHeader->fdwSupport;
    caps.cDestinations = pHeader->cDestinations;
    CopyMemory(pCaps, &caps, dwSize < sizeof(caps) ? dwSize : (DWORD)sizeof(caps));
    return MMSYSERR_NOERROR;
}

// dwLineId indexes the line array unchecked, so callers must keep it below cLines. It comes by
// value because pLine is often the caller's query record, whose dwLineID is overwritten here.
MMRESULT MxdCreateLineInfo(MixerData* pMixer, DWORD dwLineId, LPMIXERLINEW pLine)
{
    const MixerConfigHeader* pHeader = &pMixer->pBlock->Header;
    const MixerLineRecord* pRecord = &pMixer->pLines[dwLineId];
    DWORD dwReturned;

    pLine->cbStruct = sizeof(MIXERLINEW);
    pLine->dwDestination = pRecord->bDestination;
    pLine->dwSource = pRecord->bSource;
    pLine->dwLineID = dwLineId;
    // MxdDeviceRequest waits for the kernel's answer, so fdwLine is filled when it returns. On
    // failure, pLine already holds the size and the three IDs but none of the later fields.
    if (!MxdDeviceRequest(pMixer, IOCTL_MIXER_QUERY_LINE_STATE, &dwLineId, sizeof(dwLineId),
                          &pLine->fdwLine, MXD_LINE_STATE_BYTES, &dwReturned)) {
        // Must directly follow the failed request, because it works from the thread's last error,
        // which another platform call could overwrite.
        return sndTranslateStatus();
    }
    pLine->dwUser = pRecord->dwUser;
    pLine->dwComponentType = pRecord->dwComponentType;
    pLine->cChannels = pRecord->bChannels;
    pLine->cConnections = pRecord->bConnections;
    pLine->cControls = pRecord->bControls;
    // Name numbers are stored signed, and MxdLoadName widens them through WORD: a stored -25536
    // asks for string 40000 instead of a huge sign-extended number.
    MxdLoadName(pRecord->sShortNameId, pLine->szShortName, MIXER_SHORT_NAME_CHARS);
    MxdLoadName(pRecord->sNameId, pLine->szName, MIXER_LONG_NAME_CHARS);
    pLine->Target.dwType = pRecord->wTargetType;
    if (pRecord->wTargetType != MIXERLINE_TARGETTYPE_UNDEFINED) {
        pLine->Target.dwDeviceID = 0;
        pLine->Target.wMid = pHeader->wMid;
        pLine->Target.wPid = pRecord->wTargetPid;
        pLine->Target.vDriverVersion = pHeader->vDriverVersion;
    }
    MxdLoadName(pRecord->sTargetNameId, pLine->Target.szPname, MAXPNAMELEN);
    return MMSYSERR_NOERROR;
}

// The block holds target names as string numbers only, so a candidate line has to be described in
// full before its name can be compared with the caller's.
static MMRESULT MxdFindTargetLine(MixerData* pMixer, LPMIXERLINEW pLine)
{
    const MixerConfigHeader* pHeader = &pMixer->pBlock->Header;
    MIXERLINEW scratch;
    DWORD dwLineId;
    MMRESULT mmr;

    // All targets share the header's manufacturer and version, so one comparison here rules out
    // the whole array.
    if (pLine->Target.wMid != pHeader->wMid ||
        pLine->Target.vDriverVersion != pHeader->vDriverVersion) {
        return MIXERR_INVALLINE;
    }
    for (dwLineId = 0; dwLineId < pHeader->cLines; dwLineId++) {
        const MixerLineRecord* pRecord = &pMixer->pLines[dwLineId];

        // The product and type are compared from the block first, because describing a line costs
        // a kernel request.
        if (pRecord->wTargetPid != pLine->Target.wPid ||
            pRecord->wTargetType != pLine->Target.dwType) {
            continue;
        }
        // Candidates are built in a scratch record, cleared for each one, because pLine still
        // holds the search key until a line matches.
        scratch = MIXERLINEW();
        mmr = MxdCreateLineInfo(pMixer, dwLineId, &scratch);
        if (mmr != MMSYSERR_NOERROR) {
            return mmr;
        }
        // The comparison ignores case. A line with the right product and type but another name
        // doesn't end the search.
        if (_wcsnicmp(scratch.Target.szPname, pLine->Target.szPname, MAXPNAMELEN) == 0) {
            *pLine = scratch;
            return MMSYSERR_NOERROR;
        }
    }
    return MIXERR_INVALLINE;
}

// pLine carries both the question and the answer. Each search key is read from it before
// MxdCreateLineInfo starts overwriting the record.
MMRESULT MxdGetLineInfo(MixerData* pMixer, LPMIXERLINEW pLine, DWORD fdwInfo)
{
    const MixerConfigHeader* pHeader = &pMixer->pBlock->Header;
    DWORD dwLineId;

    switch (fdwInfo & MIXER_GETLINEINFOF_QUERYMASK) {
    case MIXER_GETLINEINFOF_DESTINATION:
        if (pLine->dwDestination >= pHeader->cDestinations) {
            return MIXERR_INVALLINE;
        }
        return MxdCreateLineInfo(pMixer, pLine->dwDestination, pLine);

    case MIXER_GETLINEINFOF_SOURCE:
        // Sources follow the destinations, so a destination never answers this.
        for (dwLineId = pHeader->cDestinations; dwLineId < pHeader->cLines; dwLineId++) {
            if (pMixer->pLines[dwLineId].bDestination == pLine->dwDestination &&
                pMixer->pLines[dwLineId].bSource == pLine->dwSource) {
                return MxdCreateLineInfo(pMixer, dwLineId, pLine);
            }
        }
        return MIXERR_INVALLINE;

    case MIXER_GETLINEINFOF_LINEID:
        if (pLine->dwLineID >= pHeader->cLines) {
            return MIXERR_INVALLINE;
        }
        return MxdCreateLineInfo(pMixer, pLine->dwLineID, pLine);

    case MIXER_GETLINEINFOF_COMPONENTTYPE:
        // The first match wins, so a destination is found before a source of the same component
        // type.
        for (dwLineId = 0; dwLineId < pHeader->cLines; dwLineId++) {
            if (pMixer->pLines[dwLineId].dwComponentType == pLine->dwComponentType) {
                return MxdCreateLineInfo(pMixer, dwLineId, pLine);
            }
        }
        return MIXERR_INVALLINE;

    case MIXER_GETLINEINFOF_TARGETTYPE:
        return MxdFindTargetLine(pMixer, pLine);

    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

// Returns the ID of the owning line, which a query by control ID needs for its answer. dwControlId
// isn't checked here: callers must keep it below cControls.
DWORD MxdCreateControlInfo(MixerData* pMixer, DWORD dwControlId, LPMIXERCONTROLW pControl)
{
    const MixerControlRecord* pRecord = &pMixer->pControls[dwControlId];
    DWORD i;

    pControl->cbStruct = sizeof(MIXERCONTROLW);
    pControl->dwControlID = dwControlId;
    pControl->dwControlType = pRecord->dwControlType;
    pControl->fdwControl = pRecord->fdwControl;
    pControl->cMultipleItems = pRecord->bItems;
    MxdLoadName(pRecord->sShortNameId, pControl->szShortName, MIXER_SHORT_NAME_CHARS);
    MxdLoadName(pRecord->sNameId, pControl->szName, MIXER_LONG_NAME_CHARS);
    // Bounds and metrics are unions whose meaning depends on the control type. Copying them as raw
    // DWORDs carries every variant over without looking at the type.
    for (i = 0; i < MIXER_BOUNDS_DWORDS; i++) {
        pControl->Bounds.dwReserved[i] = pRecord->Bounds[i];
    }
    for (i = 0; i < MIXER_METRICS_DWORDS; i++) {
        pControl->Metrics.dwReserved[i] = pRecord->Metrics[i];
    }
    return pRecord->bLineId;
}

// Every query writes whole MIXERCONTROL records: elements smaller than one would be
// written past, so such a query is refused before anything is written.
static BOOL MxdControlElementFits(LPMIXERLINECONTROLSW pQuery)
{
    return pQuery->cbmxctrl >= sizeof(MIXERCONTROLW);
}

static MMRESULT MxdGetAllControls(MixerData* pMixer, LPMIXERLINECONTROLSW pQuery)
{
    const MixerConfigHeader* pHeader = &pMixer->pBlock->Header;
    DWORD dwControlId;
    DWORD dwElement = 0;

    if (pQuery->dwLineID >= pHeader->cLines) {
        return MIXERR_INVALLINE;
    }
    // The caller's count must match exactly. MxdCheckConfigBlock has verified bControls against
    // the controls naming this line, so the loop below fills exactly cControls elements.
    if (pQuery->cControls != pMixer->pLines[pQuery->dwLineID].bControls ||
        !MxdControlElementFits(pQuery)) {
        return MMSYSERR_INVALPARAM;
    }
    for (dwControlId = 0; dwControlId < pHeader->cControls; dwControlId++) {
        if (pMixer->pControls[dwControlId].bLineId == pQuery->dwLineID) {
            // Elements are placed by the caller's own element size, which may exceed the
            // structure. If the line owns controls 1, 4 and 6 and cbmxctrl is 240, they land at
            // byte offsets 0, 240 and 480.
            MxdCreateControlInfo(
                pMixer, dwControlId,
                (LPMIXERCONTROLW)((BYTE*)pQuery->pamxctrl + dwElement * pQuery->cbmxctrl));
            dwElement++;
        }
    }
    // Set only after the loop, which still needs the caller's value as its stride.
    pQuery->cbmxctrl = sizeof(MIXERCONTROLW);
    return MMSYSERR_NOERROR;
}

static MMRESULT MxdGetControlById(MixerData* pMixer, LPMIXERLINECONTROLSW pQuery)
{
    // The control is built aside so that a disabled control or a too small element leaves the
    // caller's array untouched.
    MIXERCONTROLW scratch = {};
    DWORD dwLineId;

    if (pQuery->dwControlID >= pMixer->pBlock->Header.cControls) {
        return MIXERR_INVALCONTROL;
    }
    dwLineId = MxdCreateControlInfo(pMixer, pQuery->dwControlID, &scratch);
    // A disabled control gets the same answer as an ID that doesn't exist.
    if (scratch.fdwControl & MIXERCONTROL_CONTROLF_DISABLED) {
        return MIXERR_INVALCONTROL;
    }
    if (!MxdControlElementFits(pQuery)) {
        return MMSYSERR_INVALPARAM;
    }
    // The query named only the control, so its owning line is reported back as well.
    pQuery->dwLineID = dwLineId;
    pQuery->cbmxctrl = sizeof(MIXERCONTROLW);
    *pQuery->pamxctrl = scratch;
    return MMSYSERR_NOERROR;
}

// Finds the line's control of the given type with the lowest control ID; later ones of that type
// aren't reported.
static MMRESULT MxdGetControlByType(MixerData* pMixer, LPMIXERLINECONTROLSW pQuery)
{
    const MixerConfigHeader* pHeader = &pMixer->pBlock->Header;
    DWORD dwControlId;

    if (pQuery->dwLineID >= pHeader->cLines) {
        return MIXERR_INVALLINE;
    }
    for (dwControlId = 0; dwControlId < pHeader->cControls; dwControlId++) {
        if (pMixer->pControls[dwControlId].bLineId == pQuery->dwLineID &&
            pMixer->pControls[dwControlId].dwControlType == pQuery->dwControlType) {
            // Checked only once a control matches, so a type the line lacks gives
            // MIXERR_INVALCONTROL whatever the element size.
            if (!MxdControlElementFits(pQuery)) {
                return MMSYSERR_INVALPARAM;
            }
            MxdCreateControlInfo(pMixer, dwControlId, pQuery->pamxctrl);
            pQuery->cbmxctrl = sizeof(MIXERCONTROLW);
            return MMSYSERR_NOERROR;
        }
    }
    return MIXERR_INVALCONTROL;
}

MMRESULT MxdGetLineControls(MixerData* pMixer, LPMIXERLINECONTROLSW pQuery, DWORD fdwControls)
{
    // The mask drops flags that don't select a query. An unknown query kind is refused with the
    // caller's record unchanged.
    switch (fdwControls & MIXER_GETLINECONTROLSF_QUERYMASK) {
    case MIXER_GETLINECONTROLSF_ALL:
        return MxdGetAllControls(pMixer, pQuery);
    case MIXER_GETLINECONTROLSF_ONEBYID:
        return MxdGetControlById(pMixer, pQuery);
    case MIXER_GETLINECONTROLSF_ONEBYTYPE:
        return MxdGetControlByType(pMixer, pQuery);
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}
