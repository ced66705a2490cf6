// The I/O manager: device namespace, file handles on devices, and the life of a request
// from the Win32 call through Device::Dispatch to its delivery to the caller.
//
// A request is *completed* by the device (Irp::Complete) and *delivered* by the I/O
// manager: output copied to the caller's buffer, OVERLAPPED filled, events signalled,
// completion routine queued. Reads and writes of one handle are delivered in issue
// order. Device controls are delivered as soon as they complete: a long-pending control
// (a change notification) must not hold back the data or the queries behind it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <unordered_map>

#include "platform/sim/io.h"
#include "platform/sim/objects.h"
#include "platform/sim/sim.h"

using namespace sim::objects;

namespace sim {

struct FileObject : Object {
    FileObject() : Object(Type::File) { signaled = true; }
    std::shared_ptr<Device> device;
    DWORD access = 0;
    bool overlapped = false;

    std::mutex mutex;                  // the fields below and the callers' OVERLAPPEDs
    std::deque<IrpPtr> dataQueue;      // reads and writes not yet delivered, issue order
    std::vector<IrpPtr> active;        // every request issued and not yet delivered
    std::unordered_map<LPOVERLAPPED, IrpPtr> byOverlapped;  // pending, for GetOverlappedResult
};

struct Irp::Pending {
    std::shared_ptr<FileObject> file;
    void* outBuffer = nullptr;          // where a read's or ioctl's output goes
    LPOVERLAPPED overlapped = nullptr;
    std::shared_ptr<Object> event;      // the caller's OVERLAPPED event
    LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
    std::shared_ptr<ThreadObject> issuer;
    std::shared_ptr<EventObject> done = std::make_shared<EventObject>(true, false);
    bool ordered = false;               // a data request
    // Guarded by file->mutex.
    bool inCall = true;                 // the issuing call has not yet looked at it
    bool completedInDispatch = false;   // by the device before its Dispatch returned
    bool completed = false;
    bool delivered = false;
    DWORD status = ERROR_SUCCESS;
    DWORD bytes = 0;
};

namespace {

// ---- NTSTATUS form of OVERLAPPED.Internal -------------------------------------------------
// Success is 0; a Win32 error travels as an NTSTATUS of the Win32 facility, except the two
// the system reports with their own status codes.
const ULONG_PTR kStatusBufferOverflow = 0x80000005;
const ULONG_PTR kStatusCancelled = 0xC0000120;
const ULONG_PTR kStatusWin32Facility = 0xC0070000;

ULONG_PTR NtStatusFromWin32(DWORD error) {
    if (error == ERROR_SUCCESS) return 0;
    if (error == ERROR_MORE_DATA) return kStatusBufferOverflow;
    if (error == ERROR_OPERATION_ABORTED) return kStatusCancelled;
    return kStatusWin32Facility | (error & 0xFFFF);
}

DWORD Win32FromNtStatus(ULONG_PTR status) {
    if (status == 0) return ERROR_SUCCESS;
    if (status == kStatusBufferOverflow) return ERROR_MORE_DATA;
    if (status == kStatusCancelled) return ERROR_OPERATION_ABORTED;
    if ((status & 0xFFFF0000) == kStatusWin32Facility) return (DWORD)(status & 0xFFFF);
    return ERROR_GEN_FAILURE;
}

// A failure the device reports while the call is still in Dispatch is a refusal: the call
// returns it and nothing is delivered. ERROR_MORE_DATA is a warning that carries data.
bool IsRefusal(DWORD status) { return status != ERROR_SUCCESS && status != ERROR_MORE_DATA; }

// The request this thread is handing to a device's Dispatch now. A completion from another
// thread, or after Dispatch returned, ends a request the device had kept: it is delivered
// (routine, event), however soon it comes, rather than reported as a refusal.
thread_local const Irp* tDispatching = nullptr;

// ---- Device namespace --------------------------------------------------------------------
struct Namespace {
    std::mutex mutex;
    std::map<std::u16string, std::shared_ptr<Device>> links;
};

Namespace& Links() {
    static Namespace* links = new Namespace;
    return *links;
}

// Object names are case-insensitive.
std::u16string LinkKey(const std::u16string& name) {
    std::u16string key = name;
    for (char16_t& c : key)
        if (c >= u'a' && c <= u'z') c = (char16_t)(c - u'a' + u'A');
    return key;
}

// ---- Delivery ------------------------------------------------------------------------------

void EraseActive(FileObject& file, const IrpPtr& irp) {
    auto it = std::find(file.active.begin(), file.active.end(), irp);
    if (it != file.active.end()) file.active.erase(it);
    auto byOv = file.byOverlapped.find(irp->pending_->overlapped);
    if (byOv != file.byOverlapped.end() && byOv->second == irp) file.byOverlapped.erase(byOv);
}

// Hands a completed request to its caller. file.mutex is held.
void DeliverLocked(FileObject& file, const IrpPtr& irp) {
    Irp::Pending& p = *irp->pending_;
    const DWORD status = irp->Status();
    DWORD bytes = irp->Information();
    switch (irp->kind) {
    case IrpKind::Read:
    case IrpKind::DeviceControl:
        // An error status brings no data back, as NT's I/O manager copies a buffered
        // request's data only on success or a warning; the count is the device's.
        if (IsRefusal(status)) {
            bytes = std::min<DWORD>(bytes, irp->outputLength);
            break;
        }
        bytes = std::min<DWORD>({bytes, (DWORD)irp->output.size(), irp->outputLength});
        if (bytes != 0) std::memcpy(p.outBuffer, irp->output.data(), bytes);
        break;
    case IrpKind::Write:
        bytes = std::min<DWORD>(bytes, (DWORD)irp->input.size());
        break;
    default:
        break;
    }
    p.status = status;
    p.bytes = bytes;
    p.delivered = true;
    if (p.overlapped) {
        p.overlapped->Internal = NtStatusFromWin32(status);
        p.overlapped->InternalHigh = bytes;
    }
    EraseActive(file, irp);
    // A device may keep its requests after completing them; without the file they
    // keep nothing else alive. Every caller holds the file itself.
    p.file.reset();
    {
        std::lock_guard<std::mutex> lock(DispatcherLock());
        if (p.event) SignalLocked(*p.event);
        SignalLocked(file);
        SignalLocked(*p.done);
    }
    if (p.routine) {
        LPOVERLAPPED_COMPLETION_ROUTINE routine = p.routine;
        LPOVERLAPPED ov = p.overlapped;
        QueueApc(p.issuer, [routine, status, bytes, ov] { routine(status, bytes, ov); });
    }
}

// Delivers whatever may go now: completed controls at once, data requests from the
// front of the handle's queue. file.mutex is held.
void DeliverReadyLocked(FileObject& file, const IrpPtr& completed) {
    if (completed && !completed->pending_->ordered && completed->pending_->completed &&
        !completed->pending_->inCall && !completed->pending_->delivered)
        DeliverLocked(file, completed);
    while (!file.dataQueue.empty()) {
        const IrpPtr front = file.dataQueue.front();
        Irp::Pending& p = *front->pending_;
        if (!p.completed || p.inCall) break;
        file.dataQueue.pop_front();
        DeliverLocked(file, front);
    }
}

void OnCompleted(Irp& irp) {
    std::shared_ptr<Irp::Pending> pending = irp.pending_;
    // Read before delivery can happen: only this completion leads to it.
    std::shared_ptr<FileObject> keep = pending->file;
    FileObject& file = *keep;
    std::lock_guard<std::mutex> lock(file.mutex);
    pending->completed = true;
    pending->completedInDispatch = tDispatching == &irp;
    if (pending->inCall) return;  // the issuing call delivers or refuses it
    // Find our own IrpPtr among the handle's requests.
    IrpPtr self;
    for (const IrpPtr& candidate : file.active)
        if (candidate.get() == &irp) self = candidate;
    DeliverReadyLocked(file, self);
}

std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
    std::shared_ptr<Object> object = LookupHandle(handle);
    if (!object || object->type != Object::Type::File) return nullptr;
    return std::static_pointer_cast<FileObject>(object);
}

// ---- Issuing -------------------------------------------------------------------------------

struct Request {
    IrpPtr irp;
    void* outBuffer = nullptr;
    LPOVERLAPPED overlapped = nullptr;
    LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;  // ReadFileEx / WriteFileEx
    LPDWORD bytes = nullptr;
    bool wait = true;  // the call returns only when the request is delivered
};

// Sends a request to the device and gives the call's Win32 result.
BOOL Issue(const std::shared_ptr<FileObject>& file, Request& r) {
    IrpPtr irp = r.irp;
    auto pending = std::make_shared<Irp::Pending>();
    pending->file = file;
    pending->outBuffer = r.outBuffer;
    pending->overlapped = r.overlapped;
    pending->routine = r.routine;
    pending->issuer = CurrentThread();
    pending->ordered = irp->kind == IrpKind::Read || irp->kind == IrpKind::Write;
    // Completion routines replace the event; the caller may keep its own data in hEvent.
    // Any other object there is refused: the call would otherwise clear and set its state.
    if (r.overlapped && !r.routine && r.overlapped->hEvent) {
        pending->event = LookupHandle(r.overlapped->hEvent);
        if (!pending->event || pending->event->type != Object::Type::Event) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    irp->pending_ = pending;
    irp->file = file.get();
    if (r.overlapped)
        irp->offset = ((uint64_t)r.overlapped->OffsetHigh << 32) | r.overlapped->Offset;
    if (r.bytes) *r.bytes = 0;

    static std::atomic<uint64_t> sequence{1};
    {
        std::lock_guard<std::mutex> lock(file->mutex);
        irp->sequence = sequence.fetch_add(1);
        file->active.push_back(irp);
        if (pending->ordered) file->dataQueue.push_back(irp);
        if (r.overlapped) {
            r.overlapped->Internal = STATUS_PENDING;
            r.overlapped->InternalHigh = 0;
            file->byOverlapped[r.overlapped] = irp;
        }
    }
    if (pending->event) SetSignaled(*pending->event, false);
    SetSignaled(*file, false);

    const Irp* outer = tDispatching;
    tDispatching = irp.get();
    file->device->Dispatch(irp);
    tDispatching = outer;

    DWORD status;
    DWORD bytes;
    bool delivered;
    {
        std::lock_guard<std::mutex> lock(file->mutex);
        pending->inCall = false;
        if (pending->completed && pending->completedInDispatch && IsRefusal(irp->Status())) {
            // Refused during the call: no event, no routine, nothing in the OVERLAPPED.
            EraseActive(*file, irp);
            auto it = std::find(file->dataQueue.begin(), file->dataQueue.end(), irp);
            if (it != file->dataQueue.end()) file->dataQueue.erase(it);
            pending->file.reset();
            DeliverReadyLocked(*file, nullptr);
            SetLastError(irp->Status());
            return FALSE;
        }
        DeliverReadyLocked(*file, irp);
        delivered = pending->delivered;
        if (!delivered && !r.wait) {
            if (r.routine) return TRUE;
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
    }
    if (!delivered) WaitUntilSignaled(pending->done);
    {
        std::lock_guard<std::mutex> lock(file->mutex);
        status = pending->status;
        bytes = pending->bytes;
    }
    if (r.routine) return TRUE;  // the routine reports the outcome
    if (r.bytes) *r.bytes = bytes;
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return FALSE;
    }
    return TRUE;
}

// A request that is neither refused nor delivered during the call returns at once on an
// overlapped handle with an OVERLAPPED; otherwise the call waits for it. An overlapped
// handle without an OVERLAPPED waits too, rather than report an unfinished request done.
bool WaitsForCompletion(const FileObject& file, LPOVERLAPPED overlapped) {
    return !file.overlapped || overlapped == nullptr;
}

// Rights a request needs, checked against the access the handle was opened with.
bool HasAccess(const FileObject& file, bool read, bool write) {
    const bool all = (file.access & GENERIC_ALL) != 0;
    if (read && !all && !(file.access & GENERIC_READ)) return false;
    if (write && !all && !(file.access & GENERIC_WRITE)) return false;
    return true;
}

}  // namespace

// ---- Irp and Device -------------------------------------------------------------------------

bool Irp::Complete(DWORD win32Error, DWORD information) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (completed_) return false;
        completed_ = true;
        status_ = win32Error;
        information_ = information;
    }
    if (pending_) OnCompleted(*this);
    if (onCompleted) onCompleted(*this);
    return true;
}

bool Irp::IsCompleted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

DWORD Irp::Status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

DWORD Irp::Information() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return information_;
}

void Device::Cancel(const IrpPtr& irp) { irp->Complete(ERROR_OPERATION_ABORTED, 0); }

void IoCreateSymbolicLink(const std::u16string& name, std::shared_ptr<Device> device) {
    Namespace& ns = Links();
    std::lock_guard<std::mutex> lock(ns.mutex);
    ns.links[LinkKey(name)] = std::move(device);
}

void IoDeleteSymbolicLink(const std::u16string& name) {
    Namespace& ns = Links();
    std::lock_guard<std::mutex> lock(ns.mutex);
    ns.links.erase(LinkKey(name));
}

std::shared_ptr<Device> IoFindDevice(const std::u16string& name) {
    Namespace& ns = Links();
    std::lock_guard<std::mutex> lock(ns.mutex);
    auto it = ns.links.find(LinkKey(name));
    return it == ns.links.end() ? nullptr : it->second;
}

// Closing: the handle's requests still pending are cancelled, then the device sees Close.
namespace io {
void CloseFile(const std::shared_ptr<Object>& object) {
    auto file = std::static_pointer_cast<FileObject>(object);
    std::vector<IrpPtr> pending;
    {
        std::lock_guard<std::mutex> lock(file->mutex);
        for (const IrpPtr& irp : file->active)
            if (!irp->IsCompleted()) pending.push_back(irp);
    }
    for (const IrpPtr& irp : pending) file->device->Cancel(irp);
    // Not waited for: a device is expected to complete Close at once, and one that
    // does not must not hang the caller.
    Request close;
    close.irp = std::make_shared<Irp>();
    close.irp->kind = IrpKind::Close;
    close.wait = false;
    const DWORD lastError = GetLastError();
    Issue(file, close);
    SetLastError(lastError);
}
}  // namespace io

}  // namespace sim

using sim::FileObject;
using sim::Irp;
using sim::IrpKind;

// ---- Win32 calls ---------------------------------------------------------------------------------

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES, DWORD, DWORD dwFlagsAndAttributes, HANDLE) {
    static const char16_t kDevicePrefix[] = u"\\\\.\\";
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string path(lpFileName);
    // Only the device namespace exists on this machine.
    if (path.compare(0, 4, kDevicePrefix) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<sim::Device> device = sim::IoFindDevice(path.substr(4));
    if (!device) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<FileObject>();
    file->device = device;
    file->access = dwDesiredAccess;
    file->overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;

    sim::Request create;
    create.irp = std::make_shared<Irp>();
    create.irp->kind = IrpKind::Create;
    create.irp->desiredAccess = dwDesiredAccess;
    create.irp->shareMode = dwShareMode;
    if (!sim::Issue(file, create)) return INVALID_HANDLE_VALUE;  // the device's error
    return InsertHandle(file);
}

namespace {

// The file object behind a handle; on a bad handle sets ERROR_INVALID_HANDLE and gives null.
std::shared_ptr<FileObject> FileOrFail(HANDLE handle) {
    std::shared_ptr<FileObject> file = sim::LookupFile(handle);
    if (!file) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

}  // namespace

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    std::shared_ptr<FileObject> file = FileOrFail(hDevice);
    if (!file) return FALSE;
    if ((nInBufferSize && !lpInBuffer) || (nOutBufferSize && !lpOutBuffer)) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    const DWORD needed = (dwIoControlCode >> 14) & 3;
    if (!sim::HasAccess(*file, needed & FILE_READ_ACCESS, needed & FILE_WRITE_ACCESS)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    sim::Request r;
    r.irp = std::make_shared<Irp>();
    r.irp->kind = IrpKind::DeviceControl;
    r.irp->ioControlCode = dwIoControlCode;
    if (nInBufferSize)
        r.irp->input.assign((const uint8_t*)lpInBuffer, (const uint8_t*)lpInBuffer + nInBufferSize);
    r.irp->outputLength = nOutBufferSize;
    r.outBuffer = lpOutBuffer;
    r.overlapped = lpOverlapped;
    r.bytes = lpBytesReturned;
    r.wait = sim::WaitsForCompletion(*file, lpOverlapped);
    return sim::Issue(file, r);
}

namespace {

// ReadFile, WriteFile and their Ex forms: one guard order, then one request. A read
// fills `readInto`, a write sends what is at `writeFrom`.
BOOL Transfer(HANDLE hFile, IrpKind kind, LPVOID readInto, LPCVOID writeFrom, DWORD length,
              LPDWORD bytes, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine,
              bool ex) {
    const bool read = kind == IrpKind::Read;
    std::shared_ptr<FileObject> file = FileOrFail(hFile);
    if (!file) return FALSE;
    if (ex && (!file->overlapped || overlapped == nullptr || routine == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (length && !(read ? readInto : writeFrom)) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (!sim::HasAccess(*file, read, !read)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    sim::Request r;
    r.irp = std::make_shared<Irp>();
    r.irp->kind = kind;
    if (read) {
        r.irp->outputLength = length;
        r.outBuffer = readInto;
    } else if (length) {
        r.irp->input.assign((const uint8_t*)writeFrom, (const uint8_t*)writeFrom + length);
    }
    r.overlapped = overlapped;
    r.routine = routine;
    r.bytes = bytes;
    r.wait = !ex && sim::WaitsForCompletion(*file, overlapped);
    return sim::Issue(file, r);
}

}  // namespace

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    return Transfer(hFile, IrpKind::Read, lpBuffer, nullptr, nNumberOfBytesToRead,
                    lpNumberOfBytesRead, lpOverlapped, nullptr, false);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    return Transfer(hFile, IrpKind::Write, nullptr, lpBuffer, nNumberOfBytesToWrite,
                    lpNumberOfBytesWritten, lpOverlapped, nullptr, false);
}

BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                       LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return Transfer(hFile, IrpKind::Read, lpBuffer, nullptr, nNumberOfBytesToRead, nullptr,
                    lpOverlapped, lpCompletionRoutine, true);
}

BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                        LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return Transfer(hFile, IrpKind::Write, nullptr, lpBuffer, nNumberOfBytesToWrite, nullptr,
                    lpOverlapped, lpCompletionRoutine, true);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    std::shared_ptr<FileObject> file = FileOrFail(hFile);
    if (!file) return FALSE;
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    sim::IrpPtr irp;
    {
        std::lock_guard<std::mutex> lock(file->mutex);
        if (lpOverlapped->Internal == STATUS_PENDING) {
            if (!bWait) {
                SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            auto it = file->byOverlapped.find(lpOverlapped);
            if (it != file->byOverlapped.end()) irp = it->second;
        }
    }
    if (irp) {
        // As on Win32 the wait is on the OVERLAPPED's event, which consumes an auto-reset
        // signal. Without an event it is on the request itself rather than on the handle,
        // which any other request of the handle would signal.
        HANDLE event = lpOverlapped->hEvent;
        if (event && WaitForSingleObject(event, INFINITE) == WAIT_FAILED) return FALSE;
        WaitUntilSignaled(irp->pending_->done);
    }
    ULONG_PTR status;
    ULONG_PTR bytes;
    {
        std::lock_guard<std::mutex> lock(file->mutex);
        status = lpOverlapped->Internal;
        bytes = lpOverlapped->InternalHigh;
    }
    if (status == STATUS_PENDING) {
        // Pending but never issued on this handle: nothing will ever complete it.
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    *lpNumberOfBytesTransferred = (DWORD)bytes;
    DWORD error = sim::Win32FromNtStatus(status);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    std::shared_ptr<FileObject> file = FileOrFail(hFile);
    if (!file) return FALSE;
    std::shared_ptr<ThreadObject> self = CurrentThread();
    std::vector<sim::IrpPtr> mine;
    {
        std::lock_guard<std::mutex> lock(file->mutex);
        for (const sim::IrpPtr& irp : file->active)
            if (irp->pending_->issuer == self && !irp->IsCompleted()) mine.push_back(irp);
    }
    for (const sim::IrpPtr& irp : mine) file->device->Cancel(irp);
    return TRUE;
}
