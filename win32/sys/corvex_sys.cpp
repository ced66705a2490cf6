// corvex.sys: the kernel driver as an NT kernel driver, the NT shell around the kernel core
// (kernel/core/). It makes the card's devices, publishes them under the card key's
// "Devices" subkey, answers their requests through the core, keeps the volume-change
// requests of the synth device pending until the volume changes or the handle goes, and
// logs what it received to a file in the format of the chip's register log:
//
//   # write N            one write request of N records (the boundary of a batch)
//   FRAME REG VALUE      one register write: frame (decimal, 44100 Hz since the driver
//                        started), register (3 hex digits), byte (2 hex digits)
//
// The wave devices are in wave.cpp (their played bytes go to the same log), the mixer in
// mixer.cpp, the card's checks of a start in detect.cpp.

#include "kernel/core/core.h"
#include "win32/sys/detect.h"
#include "win32/sys/mixer.h"
#include "win32/sys/shell.h"
#include "win32/sys/wave.h"

namespace {

#define CORVEX_DEVICE_NAME_CHARS 80
#define LOG_RATE 44100
#define LOG_LINE_CHARS 40  // the longest line: a 20-digit frame, register and byte
constexpr ULONG kPoolTag = CORVEX_POOL_TAG;
#define LOG_PATH L"\\??\\C:\\windows\\corvex-kernel.log"

// ---- Shared state --------------------------------------------------------------------------

KSPIN_LOCK gVolumeLock;
KernelVolume gVolumes[CoreSlotAuxLine + 1];

KernelVolume GetVolume(void*, CoreVolumeSlot slot) {
    KIRQL irql;
    KeAcquireSpinLock(&gVolumeLock, &irql);
    KernelVolume volume = gVolumes[slot];
    KeReleaseSpinLock(&gVolumeLock, irql);
    return volume;
}

void CompleteVolumeWaiters();

void SetVolume(void*, CoreVolumeSlot slot, KernelVolume volume) {
    KIRQL irql;
    KeAcquireSpinLock(&gVolumeLock, &irql);
    const bool changed = gVolumes[slot].Left != volume.Left || gVolumes[slot].Right != volume.Right;
    gVolumes[slot] = volume;
    KeReleaseSpinLock(&gVolumeLock, irql);
    if (slot == CoreSlotSynth) CompleteVolumeWaiters();
    if (changed) MixerSlotChanged(slot);
}

}  // namespace

const CoreVolumes kVolumes = {GetVolume, SetVolume, nullptr};

namespace {

// ---- The log file ---------------------------------------------------------------------------
// Written at passive level only; a synchronization event is its lock, so that holding it
// does not raise the level the file calls need.

HANDLE gLogFile;
KEVENT gLogLock;
LARGE_INTEGER gStartTime;

void OpenLog() {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, LOG_PATH);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    IO_STATUS_BLOCK io;
    if (!NT_SUCCESS(ZwCreateFile(&gLogFile, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &io,
                                 nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
                                 FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                                 0))) {
        gLogFile = nullptr;
    }
}

void WriteLog(const char* text, ULONG length) {
    if (gLogFile == nullptr || length == 0) return;
    IO_STATUS_BLOCK io;
    ZwWriteFile(gLogFile, nullptr, nullptr, nullptr, &io, const_cast<char*>(text), length,
                nullptr, nullptr);
}

}  // namespace

void LogText(const char* text, ULONG length) {
    KeWaitForSingleObject(&gLogLock, Executive, KernelMode, FALSE, nullptr);
    WriteLog(text, length);
    KeSetEvent(&gLogLock, IO_NO_INCREMENT, FALSE);
}

char* PutNumber(char* at, ULONGLONG value, unsigned base, int digits) {
    char reversed[24];
    int count = 0;
    do {
        reversed[count++] = "0123456789ABCDEF"[value % base];
        value /= base;
    } while (value != 0 && count < 24);
    while (count < digits) reversed[count++] = '0';
    while (count > 0) *at++ = reversed[--count];
    return at;
}

namespace {

ULONGLONG LogFrame() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    ULONGLONG elapsed = (ULONGLONG)(now.QuadPart - gStartTime.QuadPart);  // 100 ns units
    return elapsed * LOG_RATE / 10000000ull;
}

// ---- Devices -------------------------------------------------------------------------------

enum DeviceFamily { FamilyAux, FamilySynth, FamilyMixer, FamilyWaveOut, FamilyWaveIn };

struct DeviceExtension {
    DeviceFamily family;
    const CoreAuxInput* aux;  // FamilyAux
    bool exclusive;
    bool extended;            // FamilySynth: the FM part takes the extended mode
    LONG writers;             // open handles with write access
    CoreFmDecoder decoder;    // FamilySynth, guarded by gLogLock
    NtWaveDevice* wave;       // FamilyWaveOut, FamilyWaveIn
    WCHAR name[CORVEX_DEVICE_NAME_CHARS];
    DeviceExtension* next;
    PDEVICE_OBJECT device;
};

DeviceExtension* gDevices;
UNICODE_STRING gDevicesKeyPath;  // ...\Services\corvex\Parameters\Device0\Devices
WCHAR gDevicesKeyBuffer[512];

// The synth device's waiting volume-change requests.
KSPIN_LOCK gWaitLock;
LIST_ENTRY gWaiters;

void CopyName(WCHAR* to, const char16_t* from) {
    int i = 0;
    for (; from[i] != 0 && i < CORVEX_DEVICE_NAME_CHARS - 1; ++i) to[i] = (WCHAR)from[i];
    to[i] = 0;
}

}  // namespace

NTSTATUS StatusOf(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_INVALID_FUNCTION: return STATUS_INVALID_DEVICE_REQUEST;
    case ERROR_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    case ERROR_INVALID_PARAMETER: return STATUS_INVALID_PARAMETER;
    case ERROR_INSUFFICIENT_BUFFER: return STATUS_BUFFER_TOO_SMALL;
    case ERROR_BUSY: return STATUS_DEVICE_BUSY;
    case ERROR_NOT_READY: return STATUS_DEVICE_NOT_READY;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_OPERATION_ABORTED: return STATUS_CANCELLED;
    default: return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

CoreRequest RequestOf(PIRP irp, PIO_STACK_LOCATION stack) {
    // Buffered requests: the input and the room for the answer are one system buffer; the
    // core reads all of its input before it answers.
    CoreRequest request;
    request.code = stack->Parameters.DeviceIoControl.IoControlCode;
    request.input = irp->AssociatedIrp.SystemBuffer;
    request.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    request.output = irp->AssociatedIrp.SystemBuffer;
    request.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    request.answered = 0;
    return request;
}

namespace {

// ---- The synth device's waiters --------------------------------------------------------------

void NTAPI CancelWaiter(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&gWaitLock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&gWaitLock, irql);
    Finish(irp, STATUS_CANCELLED, 0);
}

// Takes a waiter out of the list for completion: false when its cancellation already runs
// (the cancel routine takes it out and completes it).
bool ClaimWaiter(PIRP irp) {
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) return false;
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    return true;
}

// Completes the waiters that `pick` selects, outside the lock.
template <typename Pick>
void CompleteWaiters(Pick pick) {
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&gWaitLock, &irql);
    for (PLIST_ENTRY entry = gWaiters.Flink; entry != &gWaiters;) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        entry = entry->Flink;
        if (pick(irp) && ClaimWaiter(irp)) InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&gWaitLock, irql);
    while (!IsListEmpty(&done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        CoreRequest request = RequestOf(irp, stack);
        DWORD result = CoreSynthWaitAnswer(&kVolumes, &request);
        if (result == ERROR_IO_PENDING) {
            // Picked for its handle going away, with the volume it knows.
            Finish(irp, STATUS_CANCELLED, 0);
        } else {
            Finish(irp, StatusOf(result), request.answered);
        }
    }
}

void CompleteVolumeWaiters() {
    CompleteWaiters([](PIRP irp) {
        KernelVolume known;
        RtlCopyMemory(&known, irp->AssociatedIrp.SystemBuffer, sizeof known);
        KernelVolume current = GetVolume(nullptr, CoreSlotSynth);
        return !CoreSameVolume(&known, &current);
    });
}

NTSTATUS WaitVolume(PIRP irp, PIO_STACK_LOCATION stack) {
    CoreRequest request = RequestOf(irp, stack);
    KIRQL irql;
    KeAcquireSpinLock(&gWaitLock, &irql);
    // Read under the waiters' lock, as a change completes them under it: a change between
    // the read and the queueing would otherwise find no waiter and be missed.
    DWORD result = CoreSynthWaitAnswer(&kVolumes, &request);
    if (result == ERROR_IO_PENDING) {
        IoMarkIrpPending(irp);
        InsertTailList(&gWaiters, &irp->Tail.Overlay.ListEntry);
        IoSetCancelRoutine(irp, CancelWaiter);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            KeReleaseSpinLock(&gWaitLock, irql);
            Finish(irp, STATUS_CANCELLED, 0);
            return STATUS_PENDING;
        }
        KeReleaseSpinLock(&gWaitLock, irql);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&gWaitLock, irql);
    return Finish(irp, StatusOf(result), request.answered);
}

// ---- Dispatch --------------------------------------------------------------------------------

// Whether a create asks for write access. On NT the I/O manager hands every create its
// security context with the access asked for, and the synth device keeps to one writer.
// Wine's gives none (the context is null), so the synth device cannot tell the library's
// read/write open of MODM_OPEN from the read-only opens of its capability and volume
// requests, and cannot hold the rule there: refusing every create would refuse those too,
// and a create completed with STATUS_DEVICE_BUSY still leaves Wine's caller a valid handle.
// Nothing after the create can refuse the open either (the engine probe's failure chooses
// the other engine). So under Wine a second MIDI client is let in; the Wine scenarios show
// it (.ci/wine-scenarios.d/winmm.sh), and fail when a later Wine refuses it.
bool WantsWrite(PIO_STACK_LOCATION stack) {
    PIO_SECURITY_CONTEXT security = stack->Parameters.Create.SecurityContext;
    if (security == nullptr) return false;
    const ACCESS_MASK access = security->DesiredAccess;
    return (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
}

NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* extension = (DeviceExtension*)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    file->FsContext = nullptr;
    if (extension->wave != nullptr) return NtWaveCreate(extension->wave, irp, stack);
    if (WantsWrite(stack)) {
        // An exclusive device takes one writer at a time.
        if (InterlockedIncrement(&extension->writers) > 1 && extension->exclusive) {
            InterlockedDecrement(&extension->writers);
            return Finish(irp, StatusOf(ERROR_BUSY), 0);
        }
        file->FsContext = extension;  // marks a writer
    }
    return Finish(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    DeviceExtension* extension = (DeviceExtension*)device->DeviceExtension;
    if (extension->wave != nullptr) NtWaveCleanup(extension->wave, file);
    // The handle goes: its waiting requests end.
    CompleteWaiters([file](PIRP waiter) {
        return IoGetCurrentIrpStackLocation(waiter)->FileObject == file;
    });
    MixerCleanup(file);
    return Finish(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* extension = (DeviceExtension*)device->DeviceExtension;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (extension->wave != nullptr) NtWaveCleanup(extension->wave, file);  // a platform may send no cleanup
    if (file->FsContext == extension) InterlockedDecrement(&extension->writers);
    file->FsContext = nullptr;
    return Finish(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* extension = (DeviceExtension*)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    CoreRequest request = RequestOf(irp, stack);
    DWORD result;
    if (extension->wave != nullptr) return NtWaveControl(extension->wave, irp, stack);
    if (extension->family == FamilyMixer) {
        return MixerControl(irp, stack);
    } else if (extension->family == FamilyAux) {
        result = CoreAuxControl(extension->aux, &kVolumes, &request);
    } else if (request.code == IOCTL_SYNTH_WAIT_VOLUME) {
        return WaitVolume(irp, stack);
    } else {
        result = CoreSynthControl(extension->extended, &kVolumes, &request);
    }
    return Finish(irp, StatusOf(result), request.answered);
}

NTSTATUS NTAPI DispatchWrite(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* extension = (DeviceExtension*)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = stack->Parameters.Write.Length;
    if (extension->family == FamilyMixer) return MixerWrite(irp, stack);
    if (extension->wave != nullptr) return NtWaveData(extension->wave, irp, stack);
    if (extension->family != FamilySynth) return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    if (!CoreFmWholeRecords(length)) return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    const FmPortWrite* records = (const FmPortWrite*)irp->AssociatedIrp.SystemBuffer;
    const ULONG count = length / sizeof(FmPortWrite);
    // One line per record at most, and the batch's line.
    const SIZE_T room = (SIZE_T)(count + 1) * LOG_LINE_CHARS;
    char* text = (char*)ExAllocatePoolWithTag(PagedPool, room, kPoolTag);
    KeWaitForSingleObject(&gLogLock, Executive, KernelMode, FALSE, nullptr);
    const ULONGLONG frame = LogFrame();
    char* at = text;
    if (text != nullptr) {
        RtlCopyMemory(at, "# write ", 8);
        at = PutNumber(at + 8, count, 10, 1);
        *at++ = '\n';
    }
    for (ULONG i = 0; i < count; ++i) {
        uint16_t reg;
        uint8_t value;
        if (!CoreFmTake(&extension->decoder, &records[i], &reg, &value) || text == nullptr) continue;
        at = PutNumber(at, frame, 10, 1);
        *at++ = ' ';
        at = PutNumber(at, reg, 16, 3);
        *at++ = ' ';
        at = PutNumber(at, value, 16, 2);
        *at++ = '\n';
    }
    if (text != nullptr) WriteLog(text, (ULONG)(at - text));
    KeSetEvent(&gLogLock, IO_NO_INCREMENT, FALSE);
    if (text != nullptr) ExFreePoolWithTag(text, kPoolTag);
    return Finish(irp, STATUS_SUCCESS, length);
}

NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT device, PIRP irp) {
    DeviceExtension* extension = (DeviceExtension*)device->DeviceExtension;
    if (extension->wave == nullptr) return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return NtWaveData(extension->wave, irp, IoGetCurrentIrpStackLocation(irp));
}

NTSTATUS NTAPI DispatchOther(PDEVICE_OBJECT, PIRP irp) {
    return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// ---- Start and unload ------------------------------------------------------------------------

NTSTATUS AppendPath(UNICODE_STRING* path, const WCHAR* tail) {
    UNICODE_STRING more;
    RtlInitUnicodeString(&more, tail);
    return RtlAppendUnicodeStringToString(path, &more);
}

NTSTATUS MakeDevice(PDRIVER_OBJECT driver, const CoreCard* card, DeviceFamily family,
                    const CoreAuxInput* aux, const char16_t* name, bool exclusive) {
    WCHAR nameBuffer[CORVEX_DEVICE_NAME_CHARS];
    CopyName(nameBuffer, name);
    WCHAR deviceBuffer[CORVEX_DEVICE_NAME_CHARS + 16];
    UNICODE_STRING deviceName = {0, sizeof deviceBuffer, deviceBuffer};
    AppendPath(&deviceName, L"\\Device\\");
    AppendPath(&deviceName, nameBuffer);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceExtension), &deviceName,
                                     FILE_DEVICE_SOUND, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags |= DO_BUFFERED_IO;
    DeviceExtension* extension = (DeviceExtension*)device->DeviceExtension;
    RtlZeroMemory(extension, sizeof *extension);
    extension->family = family;
    extension->aux = aux;
    extension->exclusive = exclusive;
    extension->extended = card->fmExtended;
    extension->device = device;
    CoreFmReset(&extension->decoder);
    if (family == FamilyWaveOut || family == FamilyWaveIn) {
        extension->wave = NtWaveNew(family == FamilyWaveOut, card);
        if (extension->wave == nullptr) {
            IoDeleteDevice(device);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    RtlCopyMemory(extension->name, nameBuffer, sizeof nameBuffer);

    WCHAR linkBuffer[CORVEX_DEVICE_NAME_CHARS + 16];
    UNICODE_STRING linkName = {0, sizeof linkBuffer, linkBuffer};
    AppendPath(&linkName, L"\\DosDevices\\");
    AppendPath(&linkName, nameBuffer);
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        if (extension->wave != nullptr) NtWaveDelete(extension->wave);
        IoDeleteDevice(device);
        return status;
    }
    extension->next = gDevices;
    gDevices = extension;
    // Published: the library finds the device under this name, with its kind.
    DWORD kind = family == FamilyAux       ? AUX_DEVICE
                 : family == FamilyMixer   ? MIXER_DEVICE
                 : family == FamilyWaveOut ? WAVE_OUT
                 : family == FamilyWaveIn  ? WAVE_IN
                                           : SYNTH_DEVICE;
    return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, gDevicesKeyPath.Buffer, nameBuffer,
                                 REG_DWORD, &kind, sizeof kind);
}

void RemoveDevices() {
    while (gDevices != nullptr) {
        DeviceExtension* extension = gDevices;
        gDevices = extension->next;
        WCHAR linkBuffer[CORVEX_DEVICE_NAME_CHARS + 16];
        UNICODE_STRING linkName = {0, sizeof linkBuffer, linkBuffer};
        AppendPath(&linkName, L"\\DosDevices\\");
        AppendPath(&linkName, extension->name);
        IoDeleteSymbolicLink(&linkName);
        RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, gDevicesKeyPath.Buffer, extension->name);
        if (extension->wave != nullptr) NtWaveDelete(extension->wave);
        IoDeleteDevice(extension->device);
    }
}

void NTAPI Unload(PDRIVER_OBJECT) {
    NtWaveStop();  // its thread touches the devices
    MixerStop();
    RemoveDevices();
    if (gLogFile != nullptr) ZwClose(gLogFile);
    gLogFile = nullptr;
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    KeInitializeSpinLock(&gVolumeLock);
    KeInitializeSpinLock(&gWaitLock);
    InitializeListHead(&gWaiters);
    KeInitializeEvent(&gLogLock, SynchronizationEvent, TRUE);
    KeQuerySystemTime(&gStartTime);
    for (KernelVolume& volume : gVolumes) {
        volume.Left = 0xFFFF0000u;
        volume.Right = 0xFFFF0000u;
    }

    // The card key and its "Devices" subkey, below the service's key.
    gDevicesKeyPath.Buffer = gDevicesKeyBuffer;
    gDevicesKeyPath.Length = 0;
    gDevicesKeyPath.MaximumLength = sizeof gDevicesKeyBuffer - sizeof(WCHAR);
    RtlZeroMemory(gDevicesKeyBuffer, sizeof gDevicesKeyBuffer);
    NTSTATUS status = RtlAppendUnicodeStringToString(&gDevicesKeyPath, registryPath);
    if (!NT_SUCCESS(status)) return status;
    const WCHAR* const parts[] = {L"\\Parameters", L"\\Device0", L"\\Devices"};
    for (const WCHAR* part : parts) {
        status = AppendPath(&gDevicesKeyPath, part);
        if (!NT_SUCCESS(status)) return status;
        RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, gDevicesKeyPath.Buffer);
    }
    // The card first: a start it refuses brings no device up.
    CoreCard card;
    CardRead(&card);
    status = CardStartChecks(&card, registryPath);
    if (!NT_SUCCESS(status)) return status;

    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = DispatchOther;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->DriverUnload = Unload;

    OpenLog();
    // The devices the card carries: the synth device, the aux inputs (line first, CD last),
    // the mixer, the wave output and input.
    status = STATUS_SUCCESS;
    if (card.fm) status = MakeDevice(driver, &card, FamilySynth, nullptr, card.fmDevice, true);
    for (int i = 0; NT_SUCCESS(status) && i < CORE_AUX_INPUTS; ++i) {
        if (!card.aux[i]) continue;
        status = MakeDevice(driver, &card, FamilyAux, &kCoreAuxInputs[i], kCoreAuxInputs[i].name, false);
    }
    if (NT_SUCCESS(status) && card.mixer) {
        MixerStart(registryPath, &card);
        status = MakeDevice(driver, &card, FamilyMixer, nullptr, CORE_MIXER_NAME, false);
    }
    if (NT_SUCCESS(status) && card.waveOut) {
        status = MakeDevice(driver, &card, FamilyWaveOut, nullptr, CORE_WAVE_OUT_DEVICE_NAME, false);
    }
    if (NT_SUCCESS(status) && card.waveIn) {
        status = MakeDevice(driver, &card, FamilyWaveIn, nullptr, CORE_WAVE_IN_DEVICE_NAME, false);
    }
    if (NT_SUCCESS(status)) status = NtWaveStart();
    if (!NT_SUCCESS(status)) Unload(driver);
    return status;
}
