// The mixer device (kind 6) of the kernel core: the card's mixer topology, handed out once
// as the configuration block (every name a string number of the library's table), its
// values, the line states that follow from them, the changes a write makes, and the
// "Mixer Settings" entries the values are kept in.
//
// The shells keep a CoreMixerState under a lock of their own and call in with it held,
// except for the shared hardware volumes (wave output, synth, CD and line input): those
// are the shell's volume slots, set with the lock released, and the shell reports their
// changes back as control changes (CoreMixerSlotChanges). The shells also keep the waiting
// change requests and the changes each handle missed (CoreMixerMissed).
#pragma once

#include "kernel/core/card.h"
#include "kernel/core/core.h"
#include "mixer/mixerblock.h"

#define CORE_MIXER_NAME u"CorvexMixer0"
#define CORE_MIXER_PRODUCT_ID 0x0060
#define CORE_MIXER_NAME_STRING 100  // "Corvex Mixer"

#define CORE_MIXER_LINES 12
#define CORE_MIXER_DESTINATIONS 2
#define CORE_MIXER_CONTROLS 31
#define CORE_MIXER_MUX_ITEMS 4
// The most elements a control keeps: two channels of a level, or the items of the list.
#define CORE_MIXER_ELEMENTS 4
// 32-bit entries of "Mixer Settings": left in the low and right in the high half.
#define CORE_MIXER_SETTINGS 33
#define CORE_MIXER_BLOCK_BYTES                                                                \
    (MIXER_LINES_OFFSET + sizeof(MixerLineRecord) * CORE_MIXER_LINES +                       \
     sizeof(MixerControlRecord) * CORE_MIXER_CONTROLS + sizeof(MixerTextRecord) * CORE_MIXER_MUX_ITEMS)
// What one write can change: its control and every line.
#define CORE_MIXER_MAX_CHANGES (1 + CORE_MIXER_LINES)
// The changes a handle keeps while it has no change request outstanding.
#define CORE_MIXER_MISSED 64

typedef struct CoreMixerTopology {
    bool hasToneAnd3D;                  // the first Corvex has no tone and 3D stage
    bool hasZvPort;                     // whether the ZV port is wired
    bool connected[CORE_MIXER_LINES];   // a missing input shows as a disconnected line
} CoreMixerTopology;

// The card's topology: the first model has no tone and 3D stage; a line whose input the
// card lacks is disconnected.
void CoreMixerTopologyOf(const CoreCard* card, CoreMixerTopology* topology);

// A control's elements, channel after channel, in the layout it is kept in.
typedef struct CoreMixerValue {
    DWORD count;  // 0: a write that keeps the current value (a list with no item chosen)
    LONG elements[CORE_MIXER_ELEMENTS];
} CoreMixerValue;

typedef struct CoreMixerChange {
    WORD message;  // MM_MIXM_CONTROL_CHANGE or MM_MIXM_LINE_CHANGE
    WORD id;       // the control or the line
} CoreMixerChange;

typedef struct CoreMixerState {
    CoreMixerTopology topology;
    CoreMixerValue values[CORE_MIXER_CONTROLS];  // all but the shared volumes
    DWORD lineState[CORE_MIXER_LINES];
} CoreMixerState;

void CoreMixerBuildBlock(const CoreMixerTopology* topology, uint8_t block[CORE_MIXER_BLOCK_BYTES]);

// The state at start: from the saved "Mixer Settings" entries, or the defaults when
// `settings` is null. A saved state sets the shared volumes too; without one they keep
// what the other devices set.
void CoreMixerStart(CoreMixerState* state, const CoreMixerTopology* topology,
                    const DWORD* settings, const CoreVolumes* volumes);

// IOCTL_MIXER_QUERY_CONFIG with the block to hand out: first its size, then the block.
DWORD CoreMixerQueryConfig(const void* block, size_t size, CoreRequest* request);
// IOCTL_MIXER_QUERY_LINE_STATE.
DWORD CoreMixerQueryLineState(const CoreMixerState* state, CoreRequest* request);

// Whether a control is a shared hardware volume, and which.
bool CoreMixerShared(DWORD id, CoreVolumeSlot* slot);

// IOCTL_MIXER_READ_VALUES in two steps: the control it asks for (checked), then the answer
// from the control's current value (CoreMixerCurrent, with the lock held unless shared).
DWORD CoreMixerReadTarget(const CoreRequest* request, DWORD* id);
void CoreMixerCurrent(const CoreMixerState* state, const CoreVolumes* volumes, DWORD id,
                      CoreMixerValue* value);
DWORD CoreMixerAnswerValues(DWORD id, const CoreMixerValue* current, CoreRequest* request);

// A value write: the offset names the control, the data are its elements. On success
// `value` holds them clamped to the control's bounds, in the layout it is kept in.
DWORD CoreMixerCheckWrite(const CoreMixerTopology* topology, ULONGLONG offset, const void* data,
                          size_t length, DWORD* id, CoreMixerValue* value);
// Sets a shared volume from a checked value (the slot tells of its change).
void CoreMixerSetShared(const CoreVolumes* volumes, CoreVolumeSlot slot, const CoreMixerValue* value);
// Stores a checked value; returns the changes it made (the control, then the lines whose
// state follows), none when the value was already so.
size_t CoreMixerStore(CoreMixerState* state, DWORD id, const CoreMixerValue* value,
                      CoreMixerChange changes[CORE_MIXER_MAX_CHANGES]);
// The control changes of a shared volume that changed.
size_t CoreMixerSlotChanges(CoreVolumeSlot slot, CoreMixerChange changes[CORE_MIXER_MAX_CHANGES]);

// The "Mixer Settings" entries of the current state; entries no control uses keep what
// `entries` held.
void CoreMixerSettings(const CoreMixerState* state, const CoreVolumes* volumes,
                       DWORD entries[CORE_MIXER_SETTINGS]);

// IOCTL_MIXER_WAIT_CHANGE: ERROR_SUCCESS when the request is well formed (then it waits or
// takes a missed change), its error otherwise.
DWORD CoreMixerCheckWait(const CoreRequest* request);
// Answers a change request with a change.
DWORD CoreMixerAnswerChange(const CoreMixerChange* change, DWORD sequence, CoreRequest* request);

// The changes a handle missed, oldest first; a change already kept is not kept twice.
typedef struct CoreMixerMissed {
    CoreMixerChange changes[CORE_MIXER_MISSED];
    DWORD first;
    DWORD count;
} CoreMixerMissed;

void CoreMixerMissedClear(CoreMixerMissed* missed);
void CoreMixerMissedAdd(CoreMixerMissed* missed, const CoreMixerChange* change);
bool CoreMixerMissedTake(CoreMixerMissed* missed, CoreMixerChange* change);
