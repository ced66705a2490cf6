// The records the kernel driver's mixer hands us: the configuration block that describes
// the whole topology (header, line records, control records, list-text records) and the
// notification record of the change request.
//
// Plain byte-packed records, little-endian, shared with the kernel driver, so their sizes
// and offsets are checked here once for both halves.
#pragma once

// The NT kernel driver has no user-mode headers: it includes its own types first.
#ifndef CORVEX_NT_KERNEL
#include "driver/corvex.h"
#endif

#pragma pack(push, 1)

// Bytes 0-31 of the block. Line records follow at offset 32, control records straight
// after the last line record.
typedef struct MixerConfigHeader {
    DWORD dwTotalSize;       // bytes in the whole block
    WORD wMid;               // MIXERCAPS wMid, also every line's target manufacturer
    WORD wPid;               // MIXERCAPS wPid
    DWORD vDriverVersion;    // MIXERCAPS vDriverVersion, also every line's target version
    DWORD dwProductNameId;   // string number of the mixer's product name
    DWORD fdwSupport;        // MIXERCAPS fdwSupport
    DWORD cDestinations;     // destination lines: the first records of the line array
    DWORD cLines;            // destinations and sources together
    DWORD cControls;
} MixerConfigHeader;

// One line; its index in the array is its line ID.
typedef struct MixerLineRecord {
    BYTE bDestination;      // destination index
    BYTE bSource;           // source index within its destination
    BYTE bChannels;
    BYTE bConnections;      // sources of a destination
    BYTE bControls;         // control records that name this line
    BYTE bPad[3];
    DWORD dwUser;           // reported as MIXERLINE dwUser
    SHORT sShortNameId;
    SHORT sNameId;
    DWORD dwComponentType;  // MIXERLINE_COMPONENTTYPE_*
    WORD wTargetType;       // MIXERLINE_TARGETTYPE_*, 0 = no target
    WORD wTargetPid;
    SHORT sTargetNameId;
    WORD wPad;
} MixerLineRecord;

#define MIXER_BOUNDS_DWORDS 6
#define MIXER_METRICS_DWORDS 6

// One control; its index in the array is its control ID.
typedef struct MixerControlRecord {
    DWORD dwControlType;   // MIXERCONTROL_CONTROLTYPE_*
    DWORD fdwControl;      // MIXERCONTROL_CONTROLF_*
    BYTE bLineId;          // the line that owns the control
    BYTE bItems;           // items of a multiple-item control, else 0
    SHORT sShortNameId;
    SHORT sNameId;
    WORD wPad;
    DWORD Bounds[MIXER_BOUNDS_DWORDS];    // MIXERCONTROL Bounds, verbatim
    DWORD Metrics[MIXER_METRICS_DWORDS];  // MIXERCONTROL Metrics, verbatim
    DWORD dwTextOffset;    // block offset of the first list-text record, 0 = none
} MixerControlRecord;

// One list item of a control; a control's records lie one after another, one per item.
typedef struct MixerTextRecord {
    DWORD dwParam1;
    DWORD dwParam2;
    SHORT sNameId;
    WORD wPad;
} MixerTextRecord;

// The block as a whole: the header, then the arrays at the offsets above.
typedef struct MixerConfigBlock {
    MixerConfigHeader Header;
} MixerConfigBlock;

// In and out buffer of IOCTL_MIXER_WAIT_CHANGE. We hand back whatever the kernel left in
// it last; only the message and its parameter are ours to read.
#define MIXER_NOTIFY_KERNEL_BYTES 10
typedef struct MixerNotifyRecord {
    BYTE Kernel[MIXER_NOTIFY_KERNEL_BYTES];  // the kernel's bookkeeping
    WORD wMessage;                           // MM_MIXM_LINE_CHANGE or MM_MIXM_CONTROL_CHANGE
    WORD wId;                                // the line or control that changed
    WORD wKernel;                            // the kernel's own
} MixerNotifyRecord;

#pragma pack(pop)

#define MIXER_LINES_OFFSET 32

static_assert(sizeof(MixerConfigHeader) == MIXER_LINES_OFFSET, "MixerConfigHeader is 32 bytes");
static_assert(offsetof(MixerConfigHeader, wMid) == 4, "MixerConfigHeader wMid");
static_assert(offsetof(MixerConfigHeader, wPid) == 6, "MixerConfigHeader wPid");
static_assert(offsetof(MixerConfigHeader, vDriverVersion) == 8, "MixerConfigHeader version");
static_assert(offsetof(MixerConfigHeader, dwProductNameId) == 12, "MixerConfigHeader name");
static_assert(offsetof(MixerConfigHeader, fdwSupport) == 16, "MixerConfigHeader support");
static_assert(offsetof(MixerConfigHeader, cDestinations) == 20, "MixerConfigHeader dests");
static_assert(offsetof(MixerConfigHeader, cLines) == 24, "MixerConfigHeader lines");
static_assert(offsetof(MixerConfigHeader, cControls) == 28, "MixerConfigHeader controls");

static_assert(sizeof(MixerLineRecord) == 28, "MixerLineRecord is 28 bytes");
static_assert(offsetof(MixerLineRecord, bControls) == 4, "MixerLineRecord controls");
static_assert(offsetof(MixerLineRecord, dwUser) == 8, "MixerLineRecord dwUser");
static_assert(offsetof(MixerLineRecord, sShortNameId) == 12, "MixerLineRecord short name");
static_assert(offsetof(MixerLineRecord, sNameId) == 14, "MixerLineRecord name");
static_assert(offsetof(MixerLineRecord, dwComponentType) == 16, "MixerLineRecord type");
static_assert(offsetof(MixerLineRecord, wTargetType) == 20, "MixerLineRecord target type");
static_assert(offsetof(MixerLineRecord, wTargetPid) == 22, "MixerLineRecord target pid");
static_assert(offsetof(MixerLineRecord, sTargetNameId) == 24, "MixerLineRecord target name");

static_assert(sizeof(MixerControlRecord) == 68, "MixerControlRecord is 68 bytes");
static_assert(offsetof(MixerControlRecord, fdwControl) == 4, "MixerControlRecord flags");
static_assert(offsetof(MixerControlRecord, bLineId) == 8, "MixerControlRecord line");
static_assert(offsetof(MixerControlRecord, bItems) == 9, "MixerControlRecord items");
static_assert(offsetof(MixerControlRecord, sShortNameId) == 10, "MixerControlRecord short");
static_assert(offsetof(MixerControlRecord, sNameId) == 12, "MixerControlRecord name");
static_assert(offsetof(MixerControlRecord, Bounds) == 16, "MixerControlRecord bounds");
static_assert(offsetof(MixerControlRecord, Metrics) == 40, "MixerControlRecord metrics");
static_assert(offsetof(MixerControlRecord, dwTextOffset) == 64, "MixerControlRecord texts");

static_assert(sizeof(MixerTextRecord) == 12, "MixerTextRecord is 12 bytes");
static_assert(offsetof(MixerTextRecord, dwParam2) == 4, "MixerTextRecord param 2");
static_assert(offsetof(MixerTextRecord, sNameId) == 8, "MixerTextRecord name");

static_assert(sizeof(MixerNotifyRecord) == 16, "MixerNotifyRecord is 16 bytes");
static_assert(offsetof(MixerNotifyRecord, wMessage) == 10, "MixerNotifyRecord message");
static_assert(offsetof(MixerNotifyRecord, wId) == 12, "MixerNotifyRecord id");
