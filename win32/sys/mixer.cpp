// corvex.sys's mixer device. The core keeps the topology, the values and the line states;
// this shell keeps them under a spin lock, keeps every handle's waiting change requests
// (pended, cancellable) and the changes it missed while it had none, saves the state in
// the card key's "Mixer Settings" after every change, and logs every change to the kernel
// log:
//
//   # mixer control ID = V1 V2 ...   a control changed; its elements now
//   # mixer line ID = FLAGS          a line's state changed (hexadecimal MIXERLINE_LINEF_*)

#include "win32/sys/mixer.h"

#include "win32/sys/shell.h"

namespace {

#define SETTINGS_VALUE L"Mixer Settings"
#define CARD_KEY_CHARS 512
// The longest log line: "# mixer control 30 = " and four signed 32-bit numbers.
#define LOG_LINE_CHARS 80

KSPIN_LOCK gMixerLock;  // the state and the waiters
CoreMixerState gState;
uint8_t gBlock[CORE_MIXER_BLOCK_BYTES];
bool gStarted;
LONG gSequence;
KEVENT gSaveLock;  // one save at a time, so that the last state read is the last one written
WCHAR gCardKeyBuffer[CARD_KEY_CHARS];
UNICODE_STRING gCardKey;  // ...\Services\corvex\Parameters\Device0

// A handle that waits for changes: its outstanding change requests, and the changes that
// came while it had none (between a completion and its next request).
struct Waiter {
    LIST_ENTRY link;  // in gWaiters
    PFILE_OBJECT file;
    LIST_ENTRY pending;
    CoreMixerMissed missed;
};
LIST_ENTRY gWaiters;

// With gMixerLock held.
Waiter* FindWaiter(PFILE_OBJECT file) {
    for (PLIST_ENTRY entry = gWaiters.Flink; entry != &gWaiters; entry = entry->Flink) {
        Waiter* waiter = CONTAINING_RECORD(entry, Waiter, link);
        if (waiter->file == file) return waiter;
    }
    return nullptr;
}

// Takes a waiter out of the list once nobody waits on its handle any more: what it missed
// is not kept. With gMixerLock held; the caller frees what this returns.
Waiter* DropIfIdle(Waiter* waiter) {
    if (waiter == nullptr || !IsListEmpty(&waiter->pending)) return nullptr;
    RemoveEntryList(&waiter->link);
    return waiter;
}

void Free(Waiter* waiter) {
    if (waiter != nullptr) ExFreePoolWithTag(waiter, CORVEX_POOL_TAG);
}

// A change request's change, kept in the request while it is on its way to completion.
void KeepChange(PIRP irp, const CoreMixerChange& change) {
    irp->Tail.Overlay.DriverContext[0] = (PVOID)(ULONG_PTR)(((ULONG)change.message << 16) | change.id);
}

CoreMixerChange KeptChange(PIRP irp) {
    const ULONG kept = (ULONG)(ULONG_PTR)irp->Tail.Overlay.DriverContext[0];
    CoreMixerChange change = {(WORD)(kept >> 16), (WORD)(kept & 0xFFFF)};
    return change;
}

NTSTATUS AnswerChange(PIRP irp, const CoreMixerChange& change) {
    CoreRequest request = RequestOf(irp, IoGetCurrentIrpStackLocation(irp));
    const DWORD result = CoreMixerAnswerChange(&change, (DWORD)InterlockedIncrement(&gSequence), &request);
    return Finish(irp, StatusOf(result), request.answered);
}

// Takes a request out of its list for completion: false when its cancellation already
// runs (the cancel routine takes it out and completes it).
bool Claim(PIRP irp) {
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) return false;
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    return true;
}

// Claims every waiting request of a waiter into `done`; true when it claimed any.
bool ClaimAll(Waiter* waiter, PLIST_ENTRY done) {
    bool any = false;
    for (PLIST_ENTRY entry = waiter->pending.Flink; entry != &waiter->pending;) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        entry = entry->Flink;
        if (!Claim(irp)) continue;
        InsertTailList(done, &irp->Tail.Overlay.ListEntry);
        any = true;
    }
    return any;
}

void CancelAll(PLIST_ENTRY done) {
    while (!IsListEmpty(done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
        Finish(irp, STATUS_CANCELLED, 0);
    }
}

void NTAPI CancelChange(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&gMixerLock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    Waiter* dropped = DropIfIdle(FindWaiter(IoGetCurrentIrpStackLocation(irp)->FileObject));
    KeReleaseSpinLock(&gMixerLock, irql);
    Free(dropped);
    Finish(irp, STATUS_CANCELLED, 0);
}

// ---- "Mixer Settings" -----------------------------------------------------------------------

bool LoadSettings(DWORD entries[CORE_MIXER_SETTINGS]) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &gCardKey, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes))) return false;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, SETTINGS_VALUE);
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + CORE_MIXER_SETTINGS * sizeof(DWORD)];
    } answer;
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, &answer, sizeof answer, &length);
    ZwClose(key);
    // Only a value of the size we write is ours.
    if (!NT_SUCCESS(status) || answer.info.Type != REG_BINARY ||
        answer.info.DataLength != CORE_MIXER_SETTINGS * sizeof(DWORD)) {
        return false;
    }
    RtlCopyMemory(entries, answer.info.Data, CORE_MIXER_SETTINGS * sizeof(DWORD));
    return true;
}

void SaveSettings() {
    KeWaitForSingleObject(&gSaveLock, Executive, KernelMode, FALSE, nullptr);
    DWORD entries[CORE_MIXER_SETTINGS];
    if (!LoadSettings(entries)) RtlZeroMemory(entries, sizeof entries);  // keeps the entries we do not use
    KIRQL irql;
    KeAcquireSpinLock(&gMixerLock, &irql);
    CoreMixerSettings(&gState, &kVolumes, entries);
    KeReleaseSpinLock(&gMixerLock, irql);
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, gCardKey.Buffer, SETTINGS_VALUE, REG_BINARY, entries,
                          sizeof entries);
    KeSetEvent(&gSaveLock, IO_NO_INCREMENT, FALSE);
}

// ---- Changes ---------------------------------------------------------------------------------

char* PutText(char* at, const char* text) {
    while (*text != 0) *at++ = *text++;
    return at;
}

char* PutSigned(char* at, LONG value) {
    if (value < 0) *at++ = '-';
    const ULONGLONG magnitude = value < 0 ? (ULONGLONG)(-(LONGLONG)value) : (ULONGLONG)value;
    return PutNumber(at, magnitude, 10, 1);
}

void LogChanges(const CoreMixerChange* changes, size_t count) {
    char text[LOG_LINE_CHARS * CORE_MIXER_MAX_CHANGES];
    char* at = text;
    for (size_t i = 0; i < count; ++i) {
        const bool control = changes[i].message == MM_MIXM_CONTROL_CHANGE;
        at = PutText(at, control ? "# mixer control " : "# mixer line ");
        at = PutNumber(at, changes[i].id, 10, 1);
        at = PutText(at, " =");
        if (control) {
            CoreMixerValue value;
            KIRQL irql;
            KeAcquireSpinLock(&gMixerLock, &irql);
            CoreMixerCurrent(&gState, &kVolumes, changes[i].id, &value);
            KeReleaseSpinLock(&gMixerLock, irql);
            for (DWORD element = 0; element < value.count; ++element) {
                *at++ = ' ';
                at = PutSigned(at, value.elements[element]);
            }
        } else {
            KIRQL irql;
            KeAcquireSpinLock(&gMixerLock, &irql);
            const DWORD state = gState.lineState[changes[i].id];
            KeReleaseSpinLock(&gMixerLock, irql);
            at = PutText(at, " 0x");
            at = PutNumber(at, state, 16, 8);
        }
        *at++ = '\n';
    }
    LogText(text, (ULONG)(at - text));
}

// Every change goes to every handle that waits: to its waiting request, or kept until its
// next one.
void Changed(const CoreMixerChange* changes, size_t count) {
    SaveSettings();
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&gMixerLock, &irql);
    for (size_t i = 0; i < count; ++i) {
        for (PLIST_ENTRY entry = gWaiters.Flink; entry != &gWaiters; entry = entry->Flink) {
            Waiter* waiter = CONTAINING_RECORD(entry, Waiter, link);
            LIST_ENTRY claimed;
            InitializeListHead(&claimed);
            if (!ClaimAll(waiter, &claimed)) {
                CoreMixerMissedAdd(&waiter->missed, &changes[i]);
                continue;
            }
            while (!IsListEmpty(&claimed)) {
                PIRP irp = CONTAINING_RECORD(RemoveHeadList(&claimed), IRP, Tail.Overlay.ListEntry);
                KeepChange(irp, changes[i]);
                InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
            }
        }
    }
    KeReleaseSpinLock(&gMixerLock, irql);
    LogChanges(changes, count);
    while (!IsListEmpty(&done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
        AnswerChange(irp, KeptChange(irp));
    }
}

NTSTATUS WaitChange(PIRP irp, PIO_STACK_LOCATION stack) {
    CoreRequest request = RequestOf(irp, stack);
    const DWORD result = CoreMixerCheckWait(&request);
    if (result != ERROR_SUCCESS) return Finish(irp, StatusOf(result), 0);
    PFILE_OBJECT file = stack->FileObject;
    // Allocated before the lock is taken, used if the handle has not waited before.
    Waiter* fresh = (Waiter*)ExAllocatePoolWithTag(NonPagedPool, sizeof(Waiter), CORVEX_POOL_TAG);
    KIRQL irql;
    KeAcquireSpinLock(&gMixerLock, &irql);
    Waiter* waiter = FindWaiter(file);
    if (waiter == nullptr) {
        if (fresh == nullptr) {
            KeReleaseSpinLock(&gMixerLock, irql);
            return Finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        waiter = fresh;
        fresh = nullptr;
        waiter->file = file;
        InitializeListHead(&waiter->pending);
        CoreMixerMissedClear(&waiter->missed);
        InsertTailList(&gWaiters, &waiter->link);
    }
    CoreMixerChange change;
    if (CoreMixerMissedTake(&waiter->missed, &change)) {
        KeReleaseSpinLock(&gMixerLock, irql);
        Free(fresh);
        return AnswerChange(irp, change);
    }
    IoMarkIrpPending(irp);
    InsertTailList(&waiter->pending, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, CancelChange);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before the routine was set: it is ours to end.
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        Waiter* dropped = DropIfIdle(waiter);
        KeReleaseSpinLock(&gMixerLock, irql);
        Free(dropped);
        Free(fresh);
        Finish(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&gMixerLock, irql);
    Free(fresh);
    return STATUS_PENDING;
}

NTSTATUS ReadValues(PIRP irp, CoreRequest* request) {
    DWORD id;
    DWORD result = CoreMixerReadTarget(request, &id);
    if (result == ERROR_SUCCESS) {
        CoreMixerValue current;
        KIRQL irql;
        KeAcquireSpinLock(&gMixerLock, &irql);
        CoreMixerCurrent(&gState, &kVolumes, id, &current);
        KeReleaseSpinLock(&gMixerLock, irql);
        result = CoreMixerAnswerValues(id, &current, request);
    }
    return Finish(irp, StatusOf(result), request->answered);
}

}  // namespace

void MixerStart(PUNICODE_STRING registryPath, const CoreCard* card) {
    KeInitializeSpinLock(&gMixerLock);
    KeInitializeEvent(&gSaveLock, SynchronizationEvent, TRUE);
    InitializeListHead(&gWaiters);
    RtlZeroMemory(gCardKeyBuffer, sizeof gCardKeyBuffer);
    gCardKey.Buffer = gCardKeyBuffer;
    gCardKey.Length = 0;
    gCardKey.MaximumLength = sizeof gCardKeyBuffer - sizeof(WCHAR);
    UNICODE_STRING tail;
    RtlInitUnicodeString(&tail, L"\\Parameters\\Device0");
    RtlAppendUnicodeStringToString(&gCardKey, registryPath);
    RtlAppendUnicodeStringToString(&gCardKey, &tail);

    CoreMixerTopology topology;
    CoreMixerTopologyOf(card, &topology);
    CoreMixerBuildBlock(&topology, gBlock);
    DWORD settings[CORE_MIXER_SETTINGS];
    const bool saved = LoadSettings(settings);
    CoreMixerStart(&gState, &topology, saved ? settings : nullptr, &kVolumes);
    gStarted = true;
}

void MixerStop() {
    if (!gStarted) return;
    gStarted = false;
    LIST_ENTRY done;
    InitializeListHead(&done);
    Waiter* dropped[8];
    KIRQL irql;
    for (;;) {
        // A few at a time: they are freed with the lock released.
        int count = 0;
        KeAcquireSpinLock(&gMixerLock, &irql);
        for (PLIST_ENTRY entry = gWaiters.Flink; entry != &gWaiters && count < 8;) {
            Waiter* waiter = CONTAINING_RECORD(entry, Waiter, link);
            entry = entry->Flink;
            ClaimAll(waiter, &done);
            Waiter* idle = DropIfIdle(waiter);
            if (idle != nullptr) dropped[count++] = idle;
        }
        KeReleaseSpinLock(&gMixerLock, irql);
        for (int i = 0; i < count; ++i) Free(dropped[i]);
        if (count == 0) break;
    }
    CancelAll(&done);
}

NTSTATUS MixerControl(PIRP irp, PIO_STACK_LOCATION stack) {
    CoreRequest request = RequestOf(irp, stack);
    DWORD result;
    switch (request.code) {
    case IOCTL_MIXER_QUERY_CONFIG:
        result = CoreMixerQueryConfig(gBlock, sizeof gBlock, &request);
        break;
    case IOCTL_MIXER_READ_VALUES:
        return ReadValues(irp, &request);
    case IOCTL_MIXER_QUERY_LINE_STATE: {
        KIRQL irql;
        KeAcquireSpinLock(&gMixerLock, &irql);
        result = CoreMixerQueryLineState(&gState, &request);
        KeReleaseSpinLock(&gMixerLock, irql);
        break;
    }
    case IOCTL_MIXER_WAIT_CHANGE:
        return WaitChange(irp, stack);
    default:
        result = ERROR_INVALID_FUNCTION;
        break;
    }
    return Finish(irp, StatusOf(result), request.answered);
}

NTSTATUS MixerWrite(PIRP irp, PIO_STACK_LOCATION stack) {
    const ULONG length = stack->Parameters.Write.Length;
    DWORD id;
    CoreMixerValue value;
    const DWORD result = CoreMixerCheckWrite(&gState.topology, (ULONGLONG)stack->Parameters.Write.ByteOffset.QuadPart,
                                             irp->AssociatedIrp.SystemBuffer, length, &id, &value);
    if (result != ERROR_SUCCESS) return Finish(irp, StatusOf(result), 0);
    CoreVolumeSlot slot;
    if (CoreMixerShared(id, &slot)) {
        // The shared volume tells us (MixerSlotChanged) when it really changes.
        CoreMixerSetShared(&kVolumes, slot, &value);
        return Finish(irp, STATUS_SUCCESS, length);
    }
    CoreMixerChange changes[CORE_MIXER_MAX_CHANGES];
    KIRQL irql;
    KeAcquireSpinLock(&gMixerLock, &irql);
    const size_t count = CoreMixerStore(&gState, id, &value, changes);
    KeReleaseSpinLock(&gMixerLock, irql);
    Finish(irp, STATUS_SUCCESS, length);
    if (count != 0) Changed(changes, count);
    return STATUS_SUCCESS;
}

void MixerCleanup(PFILE_OBJECT file) {
    if (!gStarted) return;
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&gMixerLock, &irql);
    Waiter* waiter = FindWaiter(file);
    Waiter* dropped = nullptr;
    if (waiter != nullptr) {
        ClaimAll(waiter, &done);
        // A request whose cancellation runs still names the waiter: its cancel routine
        // drops it then.
        dropped = DropIfIdle(waiter);
    }
    KeReleaseSpinLock(&gMixerLock, irql);
    Free(dropped);
    CancelAll(&done);
}

void MixerSlotChanged(CoreVolumeSlot slot) {
    if (!gStarted) return;
    CoreMixerChange changes[CORE_MIXER_MAX_CHANGES];
    const size_t count = CoreMixerSlotChanges(slot, changes);
    if (count != 0) Changed(changes, count);
}
