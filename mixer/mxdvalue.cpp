// Mixer control values: the caller's element array goes to and from the kernel unchanged,
// read with a device request and set with a file write whose offset is the control ID.
// Item names of list controls come from the block's text records and our string table.

#include "mixer/mixer.h"

#define MXD_INVALID_COUNT (-1)

MixerTextRecord* GetControlText(MixerData* pMixer, DWORD dwControlId, DWORD dwElement)
{
    const MixerControlRecord* pControl = &pMixer->pControls[dwControlId];

    // A control has one text record per item and no more.
    if (pControl->dwTextOffset == 0 || dwElement >= pControl->bItems) {
        return NULL;
    }
    return (MixerTextRecord*)((BYTE*)pMixer->pBlock + pControl->dwTextOffset) + dwElement;
}

LONG MxdValidateMixerControlData(MixerData* pMixer, LPMIXERCONTROLDETAILS pDetails)
{
    const MixerControlRecord* pControl = &pMixer->pControls[pDetails->dwControlID];
    const MixerLineRecord* pLine = &pMixer->pLines[pControl->bLineId];

    if (pDetails->cChannels != 1 && pDetails->cChannels != pLine->bChannels) {
        return MXD_INVALID_COUNT;
    }
    if (pDetails->cMultipleItems != pControl->bItems) {
        return MXD_INVALID_COUNT;
    }
    if (pControl->fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) {
        return (LONG)(pDetails->cChannels * pDetails->cMultipleItems);
    }
    return (LONG)pDetails->cChannels;
}

static MMRESULT MxdGetListText(MixerData* pMixer, LPMIXERCONTROLDETAILS pDetails, LONG lCount)
{
    const MixerTextRecord* pText;
    LPMIXERCONTROLDETAILS_LISTTEXTW pElement;
    LONG i;

    // Each element is written whole, so it must have room for one.
    if (pDetails->cbDetails < sizeof(MIXERCONTROLDETAILS_LISTTEXTW)) {
        return MMSYSERR_INVALPARAM;
    }
    for (i = 0; i < lCount; i++) {
        pText = GetControlText(pMixer, pDetails->dwControlID, (DWORD)i);
        if (pText == NULL) {
            return MMSYSERR_INVALPARAM;
        }
        pElement = (LPMIXERCONTROLDETAILS_LISTTEXTW)((BYTE*)pDetails->paDetails +
                                                      (DWORD)i * pDetails->cbDetails);
        pElement->dwParam1 = pText->dwParam1;
        pElement->dwParam2 = pText->dwParam2;
        MxdLoadName(pText->sNameId, pElement->szName, MIXER_LONG_NAME_CHARS);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT MxdGetControlDetails(MixerData* pMixer, LPMIXERCONTROLDETAILS pDetails,
                              DWORD fdwDetails)
{
    LONG lCount;
    DWORD dwReturned;

    if (pDetails->dwControlID >= pMixer->pBlock->Header.cControls) {
        return MIXERR_INVALCONTROL;
    }
    lCount = MxdValidateMixerControlData(pMixer, pDetails);
    if (lCount == MXD_INVALID_COUNT) {
        return MIXERR_INVALVALUE;
    }

    switch (fdwDetails & MIXER_GETCONTROLDETAILSF_QUERYMASK) {
    case MIXER_GETCONTROLDETAILSF_VALUE:
        if (!MxdDeviceRequest(pMixer, IOCTL_MIXER_READ_VALUES, &pDetails->dwControlID,
                              sizeof(pDetails->dwControlID), pDetails->paDetails,
                              (DWORD)lCount * pDetails->cbDetails, &dwReturned)) {
            return sndTranslateStatus();
        }
        return MMSYSERR_NOERROR;
    case MIXER_GETCONTROLDETAILSF_LISTTEXT:
        return MxdGetListText(pMixer, pDetails, lCount);
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}

// One write at a time per device: they share the record's OVERLAPPED.
static MMRESULT MxdWriteValues(MixerData* pMixer, LPMIXERCONTROLDETAILS pDetails, LONG lCount)
{
    LPOVERLAPPED pOverlapped = &pMixer->WriteOverlapped;
    MMRESULT mmr = MMSYSERR_NOERROR;

    EnterCriticalSection(&pMixer->WriteLock);
    if (pMixer->fWritePending) {
        GetOverlappedResult(pMixer->hDevice, pOverlapped, &pMixer->dwWriteBytes, TRUE);
        pMixer->fWritePending = FALSE;
    }
    pOverlapped->Internal = 0;
    pOverlapped->InternalHigh = 0;
    pOverlapped->Offset = pDetails->dwControlID;
    pOverlapped->OffsetHigh = 0;
    if (!WriteFile(pMixer->hDevice, pDetails->paDetails, (DWORD)lCount * pDetails->cbDetails,
                   &pMixer->dwWriteBytes, pOverlapped)) {
        if (GetLastError() == ERROR_IO_PENDING) {
            pMixer->fWritePending = TRUE;
        } else {
            mmr = sndTranslateStatus();
        }
    }
    LeaveCriticalSection(&pMixer->WriteLock);
    return mmr;
}

MMRESULT MxdSetControlDetails(MixerData* pMixer, LPMIXERCONTROLDETAILS pDetails,
                              DWORD fdwDetails)
{
    LONG lCount;

    if (pDetails->dwControlID >= pMixer->pBlock->Header.cControls) {
        return MIXERR_INVALCONTROL;
    }
    lCount = MxdValidateMixerControlData(pMixer, pDetails);
    if (lCount == MXD_INVALID_COUNT) {
        return MIXERR_INVALVALUE;
    }

    switch (fdwDetails & MIXER_SETCONTROLDETAILSF_QUERYMASK) {
    case MIXER_SETCONTROLDETAILSF_VALUE:
    case MIXER_SETCONTROLDETAILSF_CUSTOM:
        // The kernel tells every client of the change; we do not.
        return MxdWriteValues(pMixer, pDetails, lCount);
    default:
        return MMSYSERR_NOTSUPPORTED;
    }
}
