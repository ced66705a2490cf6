// corvex.sys: the wave devices (see wave.h).
//
// A read/write handle's stream lives in its file object's FsContext from the open to the
// cleanup. Its data requests wait in a list with a cancel routine; a thread of the driver
// moves their bytes every 10 ms on the system's clock, as the core says they are due, and
// completes the ones it filled or emptied. Everything a device holds is guarded by its spin
// lock; requests are completed, and the log written, only after it is released.
//
// A handle's requests complete in the order they came, and all of them before the reset or
// stop that ends them: the library gives a buffer back once its last request has completed
// and relies on nothing completing into a buffer after a reset has returned. So the work
// that completes requests -- a tick's pass, a control, a new data request, a cancellation,
// the cleanup -- goes one at a time on a device: each holds the device's completion lock
// from before it takes the spin lock until its last completion, its own included.
//
// The bytes an output plays go to the kernel log, in play order, after the line of the
// format their stream selected:
//
//   # wave out TAG CHANNELS RATE BITS     a stream of the output selected this format
//   wave HEX...                           up to 32 bytes played, in hexadecimal
//
// The input records the core's tone at the card's frequency (wave.tone), as the simulated
// machine's input does by default, so that a recording is the same bytes on both.

#include "win32/sys/wave.h"

#include "win32/sys/shell.h"

// The kernel exports it; the cross compiler's kernel headers do not declare it.
extern "C" NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable,
                                                          PLARGE_INTEGER timeout);

namespace {

constexpr ULONG kPoolTag = 0x76617743;  // "Cwav"
#define WAVE_TICK_100NS 100000           // 10 ms
#define WAVE_STAGING_BYTES 65536         // the most one tick plays (a 48 kHz stereo 16-bit
                                         // stream needs 1920 bytes per tick)
#define WAVE_LOG_BYTES_PER_LINE 32
#define WAVE_MAX_DEVICES 2

}  // namespace

struct NtWaveStream {
    LIST_ENTRY link;      // in the device's streams, oldest first
    CoreWaveStream core;
    LIST_ENTRY queue;     // data requests (their Tail.Overlay.ListEntry), oldest first
    uint64_t owed;        // bytes due that the staging could not hold yet (the clock's thread's)
};

struct NtWaveDevice {
    KSPIN_LOCK lock;
    KEVENT completing;    // the completion lock: signalled while no one completes requests
    CoreWaveDevice core;
    CoreTone tone;        // the input's source
    LIST_ENTRY streams;
    uint8_t* staging;     // the played bytes of one tick, for the log (the thread's alone)
};

namespace {

NtWaveDevice* gWaveDevices[WAVE_MAX_DEVICES];
int gWaveDeviceCount;
KEVENT gStopEvent;
HANDLE gThread;
char gLogText[4096];  // the thread's log lines

// The stream a queued request waits in, and its device (for the cancel routine).
NtWaveStream*& QueuedIn(PIRP irp) { return *(NtWaveStream**)&irp->Tail.Overlay.DriverContext[0]; }
NtWaveDevice*& DeviceOf(PIRP irp) { return *(NtWaveDevice**)&irp->Tail.Overlay.DriverContext[1]; }

// At passive level: the completion lock of a device (see the top of this file).
void BeginCompleting(NtWaveDevice* device) {
    KeWaitForSingleObject(&device->completing, Executive, KernelMode, FALSE, nullptr);
}
void EndCompleting(NtWaveDevice* device) { KeSetEvent(&device->completing, IO_NO_INCREMENT, FALSE); }

uint64_t Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (uint64_t)now.QuadPart * 100;  // 100 ns units
}

// One pass of the core over a stream's queue, under the device's lock: the requests it
// completes wait in `done` until the lock is released.
struct Pass {
    NtWaveDevice* device;
    NtWaveStream* stream;
    LIST_ENTRY done;
    uint8_t* staging;  // where played bytes go, or null
    size_t staged;
    CoreWaveQueue ops;
};

Pass& PassOf(void* context) { return *(Pass*)context; }

void* QueueFront(void* context) {
    Pass& pass = PassOf(context);
    if (IsListEmpty(&pass.stream->queue)) return nullptr;
    return CONTAINING_RECORD(pass.stream->queue.Flink, IRP, Tail.Overlay.ListEntry);
}

size_t QueueLength(void* context, void* request) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation((PIRP)request);
    return PassOf(context).device->core.output ? stack->Parameters.Write.Length
                                               : stack->Parameters.Read.Length;
}

uint8_t* QueueBuffer(void*, void* request) { return (uint8_t*)((PIRP)request)->AssociatedIrp.SystemBuffer; }

void QueueComplete(void* context, void* request, size_t moved) {
    Pass& pass = PassOf(context);
    PIRP irp = (PIRP)request;
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    QueuedIn(irp) = nullptr;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = moved;
    // A request whose cancellation already runs is completed by its cancel routine, with
    // this status.
    if (IoSetCancelRoutine(irp, nullptr) != nullptr) InsertTailList(&pass.done, &irp->Tail.Overlay.ListEntry);
}

void QueueMove(void* context, uint8_t* data, size_t size) {
    Pass& pass = PassOf(context);
    if (!pass.device->core.output) {
        CoreToneRead(&pass.device->tone, data, size);
    } else if (pass.staging != nullptr && pass.staged + size <= WAVE_STAGING_BYTES) {
        CoreCopy(pass.staging + pass.staged, data, size);
        pass.staged += size;
    }
}

void BeginPass(Pass* pass, NtWaveDevice* device, NtWaveStream* stream) {
    pass->device = device;
    pass->stream = stream;
    InitializeListHead(&pass->done);
    pass->staging = nullptr;
    pass->staged = 0;
    pass->ops = {QueueFront, QueueLength, QueueBuffer, QueueComplete, QueueMove, pass};
}

void CompleteDone(Pass* pass) {
    while (!IsListEmpty(&pass->done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&pass->done), IRP, Tail.Overlay.ListEntry);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

NtWaveStream* StreamOf(PFILE_OBJECT file) { return (NtWaveStream*)file->FsContext; }

// A handle whose access the platform did not say (in FsContext2).
void* const kAccessUnknown = (void*)1;

// The newest stream that has not yielded: the one that moves data.
NtWaveStream* ActiveStream(NtWaveDevice* device) {
    for (PLIST_ENTRY entry = device->streams.Blink; entry != &device->streams; entry = entry->Blink) {
        NtWaveStream* stream = CONTAINING_RECORD(entry, NtWaveStream, link);
        if (!stream->core.yielded) return stream;
    }
    return nullptr;
}

// Takes a cancelled request out of its stream's queue, with the bytes it moved.
void TakeCancelled(NtWaveStream* stream, PIRP irp) {
    const bool wasFront = stream->queue.Flink == &irp->Tail.Overlay.ListEntry;
    const size_t moved = CoreWaveCancelled(&stream->core, DeviceOf(irp)->core.output, wasFront);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    QueuedIn(irp) = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = moved;
}

// Runs where the I/O manager cancels (CancelIo, a thread's exit): at passive level once the
// cancel spin lock is released.
void NTAPI CancelData(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    NtWaveDevice* device = DeviceOf(irp);
    Pass pass;
    KIRQL irql;
    BeginCompleting(device);
    KeAcquireSpinLock(&device->lock, &irql);
    NtWaveStream* stream = QueuedIn(irp);
    BeginPass(&pass, device, stream);
    if (stream != nullptr) {
        TakeCancelled(stream, irp);
        CoreWaveCompleteFront(&stream->core, &pass.ops);
    }
    KeReleaseSpinLock(&device->lock, irql);
    // Otherwise it left the queue while this routine waited for the lock, with its status.
    // The requests behind it that now have nothing to move follow it.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    CompleteDone(&pass);
    EndCompleting(device);
}

// ---- The log of played bytes ------------------------------------------------------------------

void LogFormat(const WAVEFORMATEX* format) {
    char line[80];
    char* at = line;
    const char head[] = "# wave out ";
    CoreCopy(at, head, sizeof head - 1);
    at += sizeof head - 1;
    at = PutNumber(at, format->wFormatTag, 10, 1);
    *at++ = ' ';
    at = PutNumber(at, format->nChannels, 10, 1);
    *at++ = ' ';
    at = PutNumber(at, format->nSamplesPerSec, 10, 1);
    *at++ = ' ';
    at = PutNumber(at, format->wBitsPerSample, 10, 1);
    *at++ = '\n';
    LogText(line, (ULONG)(at - line));
}

void LogPlayed(const uint8_t* bytes, size_t size) {
    const size_t lineChars = 5 + 2 * WAVE_LOG_BYTES_PER_LINE + 1;
    size_t used = 0;
    for (size_t i = 0; i < size; i += WAVE_LOG_BYTES_PER_LINE) {
        if (used + lineChars > sizeof gLogText) {
            LogText(gLogText, (ULONG)used);
            used = 0;
        }
        char* at = gLogText + used;
        CoreCopy(at, "wave ", 5);
        at += 5;
        for (size_t j = i; j < size && j < i + WAVE_LOG_BYTES_PER_LINE; ++j) {
            at = PutNumber(at, bytes[j], 16, 2);
        }
        *at++ = '\n';
        used = (size_t)(at - gLogText);
    }
    if (used != 0) LogText(gLogText, (ULONG)used);
}

// ---- The clock's thread ------------------------------------------------------------------------

// Moves what is due on a device's active stream. An output plays through the staging, at
// most its size a pass: a tick that comes late by more plays the rest in further passes, so
// that the position keeps time with the clock.
void Tick(NtWaveDevice* device) {
    for (bool first = true;; first = false) {
        Pass pass;
        bool more = false;
        KIRQL irql;
        BeginCompleting(device);
        KeAcquireSpinLock(&device->lock, &irql);
        NtWaveStream* stream = ActiveStream(device);
        if (stream != nullptr) {
            BeginPass(&pass, device, stream);
            pass.staging = device->staging;
            if (first) stream->owed += CoreWaveDue(&stream->core, device->core.output, Now());
            // A stream stopped between two passes owes nothing more.
            if (!CoreWaveRunning(&stream->core, device->core.output)) stream->owed = 0;
            uint64_t budget = stream->owed;
            if (device->core.output && budget > WAVE_STAGING_BYTES) budget = WAVE_STAGING_BYTES;
            if (budget != 0 && !IsListEmpty(&stream->queue)) CoreWavePump(&stream->core, &pass.ops, budget);
            // Time due with nothing queued is simply gone, as on the simulated machine.
            stream->owed = IsListEmpty(&stream->queue) ? 0 : stream->owed - budget;
            more = stream->owed != 0;
        }
        KeReleaseSpinLock(&device->lock, irql);
        if (stream != nullptr) {
            if (pass.staged != 0) LogPlayed(pass.staging, pass.staged);
            CompleteDone(&pass);
        }
        EndCompleting(device);
        if (stream == nullptr || !more) return;
    }
}

void NTAPI WaveThread(PVOID) {
    LARGE_INTEGER period;
    period.QuadPart = -WAVE_TICK_100NS;
    while (KeWaitForSingleObject(&gStopEvent, Executive, KernelMode, FALSE, &period) == STATUS_TIMEOUT) {
        for (int i = 0; i < gWaveDeviceCount; ++i) Tick(gWaveDevices[i]);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

// ---- Devices ------------------------------------------------------------------------------------

NtWaveDevice* NtWaveNew(bool output, const CoreCard* card) {
    if (gWaveDeviceCount == WAVE_MAX_DEVICES) return nullptr;
    NtWaveDevice* device = (NtWaveDevice*)ExAllocatePoolWithTag(NonPagedPool, sizeof(NtWaveDevice), kPoolTag);
    if (device == nullptr) return nullptr;
    RtlZeroMemory(device, sizeof *device);
    device->staging = (uint8_t*)ExAllocatePoolWithTag(NonPagedPool, WAVE_STAGING_BYTES, kPoolTag);
    if (device->staging == nullptr) {
        ExFreePoolWithTag(device, kPoolTag);
        return nullptr;
    }
    KeInitializeSpinLock(&device->lock);
    KeInitializeEvent(&device->completing, SynchronizationEvent, TRUE);
    CoreWaveDeviceInit(&device->core, output, card->wavePitch, card->waveRate);
    CoreToneInit(&device->tone, card->waveToneHz * 1000ull, 32768);  // half of full scale
    InitializeListHead(&device->streams);
    gWaveDevices[gWaveDeviceCount++] = device;
    return device;
}

void NtWaveDelete(NtWaveDevice* device) {
    for (int i = 0; i < gWaveDeviceCount; ++i) {
        if (gWaveDevices[i] != device) continue;
        gWaveDevices[i] = gWaveDevices[--gWaveDeviceCount];
        break;
    }
    ExFreePoolWithTag(device->staging, kPoolTag);
    ExFreePoolWithTag(device, kPoolTag);
}

NTSTATUS NtWaveStart() {
    KeInitializeEvent(&gStopEvent, NotificationEvent, FALSE);
    return PsCreateSystemThread(&gThread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaveThread, nullptr);
}

void NtWaveStop() {
    if (gThread == nullptr) return;
    KeSetEvent(&gStopEvent, IO_NO_INCREMENT, FALSE);
    ZwWaitForSingleObject(gThread, FALSE, nullptr);
    ZwClose(gThread);
    gThread = nullptr;
}

// ---- Requests -----------------------------------------------------------------------------------

namespace {

// A read/write handle's stream, or null with *status why not.
NtWaveStream* NewStream(NtWaveDevice* device, NTSTATUS* status) {
    NtWaveStream* stream = (NtWaveStream*)ExAllocatePoolWithTag(NonPagedPool, sizeof(NtWaveStream), kPoolTag);
    if (stream == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    CoreWaveStreamInit(&stream->core, device->core.output);
    InitializeListHead(&stream->queue);
    stream->owed = 0;
    KIRQL irql;
    KeAcquireSpinLock(&device->lock, &irql);
    // One stream moves data at a time; one that yielded lets another open.
    const bool busy = ActiveStream(device) != nullptr;
    if (!busy) InsertTailList(&device->streams, &stream->link);
    KeReleaseSpinLock(&device->lock, irql);
    if (busy) {
        ExFreePoolWithTag(stream, kPoolTag);
        *status = StatusOf(ERROR_BUSY);
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return stream;
}

}  // namespace

NTSTATUS NtWaveCreate(NtWaveDevice* device, PIRP irp, PIO_STACK_LOCATION stack) {
    PFILE_OBJECT file = stack->FileObject;
    file->FsContext = nullptr;
    file->FsContext2 = nullptr;
    PIO_SECURITY_CONTEXT security = stack->Parameters.Create.SecurityContext;
    if (security == nullptr) {
        // Wine's I/O manager tells a driver nothing of the access a handle asked for: the
        // handle becomes a read/write one when it selects a format, the first request a
        // client that keeps its handle sends, and is refused there when another streams.
        file->FsContext2 = kAccessUnknown;
        return Finish(irp, STATUS_SUCCESS, 0);
    }
    const ACCESS_MASK access = security->DesiredAccess;
    if ((access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) == 0) {
        return Finish(irp, STATUS_SUCCESS, 0);  // checks formats, reads caps, sets volume
    }
    NTSTATUS status;
    file->FsContext = NewStream(device, &status);
    return Finish(irp, status, 0);
}

void NtWaveCleanup(NtWaveDevice* device, PFILE_OBJECT file) {
    NtWaveStream* stream = StreamOf(file);
    if (stream == nullptr) return;
    Pass pass;
    BeginPass(&pass, device, stream);
    KIRQL irql;
    BeginCompleting(device);
    KeAcquireSpinLock(&device->lock, &irql);
    RemoveEntryList(&stream->link);
    // The handle goes: what it still has queued ends.
    while (!IsListEmpty(&stream->queue)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&stream->queue), IRP, Tail.Overlay.ListEntry);
        QueuedIn(irp) = nullptr;
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) InsertTailList(&pass.done, &irp->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&device->lock, irql);
    CompleteDone(&pass);
    EndCompleting(device);
    file->FsContext = nullptr;
    ExFreePoolWithTag(stream, kPoolTag);
}

NTSTATUS NtWaveData(NtWaveDevice* device, PIRP irp, PIO_STACK_LOCATION stack) {
    const bool write = stack->MajorFunction == IRP_MJ_WRITE;
    if (write != device->core.output) return Finish(irp, StatusOf(ERROR_INVALID_FUNCTION), 0);
    NtWaveStream* stream = StreamOf(stack->FileObject);
    Pass pass;
    KIRQL irql;
    BeginCompleting(device);
    KeAcquireSpinLock(&device->lock, &irql);
    if (stream == nullptr || !stream->core.formatSelected) {
        KeReleaseSpinLock(&device->lock, irql);
        EndCompleting(device);
        return Finish(irp, StatusOf(ERROR_NOT_READY), 0);
    }
    BeginPass(&pass, device, stream);
    if (IsListEmpty(&stream->queue) && CoreWaveRunning(&stream->core, device->core.output)) {
        // Time that passed with nothing to move is not owed to this request.
        CoreWaveStartClock(&stream->core, Now());
    }
    IoMarkIrpPending(irp);
    QueuedIn(irp) = stream;
    DeviceOf(irp) = device;
    InsertTailList(&stream->queue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, CancelData);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before the routine was set: it ends here, in its turn.
        TakeCancelled(stream, irp);
        InsertTailList(&pass.done, &irp->Tail.Overlay.ListEntry);
    }
    CoreWaveCompleteFront(&stream->core, &pass.ops);
    KeReleaseSpinLock(&device->lock, irql);
    CompleteDone(&pass);
    EndCompleting(device);
    return STATUS_PENDING;
}

NTSTATUS NtWaveControl(NtWaveDevice* device, PIRP irp, PIO_STACK_LOCATION stack) {
    CoreRequest request = RequestOf(irp, stack);
    PFILE_OBJECT file = stack->FileObject;
    if (request.code == IOCTL_WAVE_SELECT_FORMAT && file->FsContext == nullptr &&
        file->FsContext2 == kAccessUnknown &&
        CoreWaveFormatSupported(request.input, request.inputLength, nullptr)) {
        NTSTATUS status;
        file->FsContext = NewStream(device, &status);
        if (file->FsContext == nullptr) return Finish(irp, status, 0);
        file->FsContext2 = nullptr;
    }
    NtWaveStream* stream = StreamOf(file);
    unsigned after = CoreWaveAfterNothing;
    DWORD result;
    Pass pass;
    BeginPass(&pass, device, stream);
    WAVEFORMATEX format;
    BeginCompleting(device);
    if (request.code == IOCTL_WAVE_STORE_VOLUME || request.code == IOCTL_WAVE_QUERY_VOLUME) {
        // The shared volumes have their own lock.
        result = CoreWaveControl(&device->core, nullptr, &kVolumes, nullptr, 0, &request, &after);
    } else {
        KIRQL irql;
        KeAcquireSpinLock(&device->lock, &irql);
        result = CoreWaveControl(&device->core, stream ? &stream->core : nullptr, &kVolumes,
                                 stream ? &pass.ops : nullptr, Now(), &request, &after);
        if (stream != nullptr) format = stream->core.format;
        if ((after & CoreWaveAfterBegin) != 0 && !device->core.output) CoreToneBegin(&device->tone, &format);
        KeReleaseSpinLock(&device->lock, irql);
    }
    // A reset's or stop's requests complete before it does, and a tick's completions
    // cannot come after it.
    CompleteDone(&pass);
    if ((after & CoreWaveAfterBegin) != 0 && device->core.output) LogFormat(&format);
    const NTSTATUS status = Finish(irp, StatusOf(result), request.answered);
    EndCompleting(device);
    return status;
}
