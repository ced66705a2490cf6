// What every kernel device shares: open rules, faults on demand, the request log.
#include <algorithm>
#include <atomic>

#include "kernel/kernel.h"

namespace kernel {

// ---- Request log -------------------------------------------------------------------------
// Every request is logged, and a stream of writes would make that a heap block and a copy
// per request. So the log keeps fixed records, the device names once, and the input bytes
// in large chunks that stay allocated across clears; RequestLog() builds the caller's copy.
namespace {

// Takes each request to a device through logging, fault injection and open rules before it reaches
// the virtual handlers of the device's family. Dispatch logs first, so refused and faulted
// requests show up too, then sends opens and closes their own way and routes the rest unless a
// fault takes them. Requests a fault withholds wait in held_, and those to be cut short wait in
// shorts_, until they are answered or a close, cancel or stop aborts them. Each device's mutex
// guards these lists and its handles; the log and the faults are shared by all devices under their
// own mutexes.
constexpr size_t kLogChunkBytes = size_t{1} << 20;
constexpr size_t kLogKeptBytes = size_t{64} << 20;  // chunk memory a clear keeps for reuse

// Refers to names and bytes by index, not pointer, so an entry stays valid when the vectors of the
// log grow.
struct LogEntry {
    uint32_t device;  // index into Log::names
    sim::IrpKind kind;
    DWORD ioControlCode;
    uint64_t offset;
    uint32_t chunk;  // where the input bytes are
    size_t start;
    size_t size;
};

struct LogChunk {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
};

struct Log {
    std::mutex mutex;
    bool enabled = true;
    std::vector<std::u16string> names;
    std::vector<LogEntry> entries;
    std::vector<LogChunk> chunks;
    size_t current = 0;  // chunk being filled (chunks before it are full)
    size_t used = 0;     // bytes used in it

    // Searches from the newest name backwards and adds the name when it is new. Names survive
    // Clear(), so the list grows with the number of different devices, not of requests.
    uint32_t NameIndex(const std::u16string& name) {
        for (size_t i = names.size(); i-- > 0;) {
            if (names[i] == name) return static_cast<uint32_t>(i);
        }
        names.push_back(name);
        return static_cast<uint32_t>(names.size() - 1);
    }

    // Room for `size` bytes, in the current chunk or the next one that fits.
    void Store(const uint8_t* data, size_t size, LogEntry* entry) {
        entry->size = size;
        entry->chunk = 0;
        entry->start = 0;
        if (size == 0) return;
        // Input is never split over two chunks; a tail that is too small stays unused until the
        // next clear. With 1000000 of 1048576 bytes used, 100000 more go to the next chunk.
        while (current < chunks.size() && chunks[current].capacity - used < size) {
            ++current;
            used = 0;
        }
        if (current == chunks.size()) {
            LogChunk chunk;
            // Input larger than a chunk gets one of exactly its own size.
            chunk.capacity = std::max(size, kLogChunkBytes);
            chunk.bytes.reset(new uint8_t[chunk.capacity]);
            chunks.push_back(std::move(chunk));
            used = 0;
        }
        std::memcpy(chunks[current].bytes.get() + used, data, size);
        entry->chunk = static_cast<uint32_t>(current);
        entry->start = used;
        used += size;
    }

    // Keeps chunks from the start of the list while their total stays within the limit and frees
    // the rest. Filling then starts again at the first chunk, over the old bytes, which is why the
    // entries must go too.
    void Clear() {
        entries.clear();
        size_t kept = 0;
        size_t keep = 0;
        while (keep < chunks.size() && kept + chunks[keep].capacity <= kLogKeptBytes) {
            kept += chunks[keep++].capacity;
        }
        chunks.resize(keep);
        current = 0;
        used = 0;
    }
};

Log& TheLog() {
    static Log* log = new Log;  // requests may still arrive while statics are destroyed
    return *log;
}

// Copies the input now, because the request may change or be gone by the time the log is read.
// While logging is off nothing is stored, but earlier entries remain.
void LogRequest(const std::u16string& device, const sim::Irp& irp) {
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (!log.enabled) return;
    LogEntry entry;
    entry.device = log.NameIndex(device);
    entry.kind = irp.kind;
    entry.ioControlCode = irp.ioControlCode;
    entry.offset = irp.offset;
    log.Store(irp.input.data(), irp.input.size(), &entry);
    log.entries.push_back(entry);
}

// ---- Faults --------------------------------------------------------------------------------
std::mutex gFaultMutex;
// Kept in the order of injection, which decides between faults that match the same request.
// Guarded by gFaultMutex.
std::vector<Fault> gFaults;
// Whether gFaults holds any, read without the lock by every request: most runs inject none.
std::atomic<bool> gAnyFaults{false};

// An empty device name matches every device, and a control code of 0 matches every control
// request. The kind must always be equal.
bool Matches(const Fault& fault, const std::u16string& device, const sim::Irp& irp) {
    if (!fault.device.empty() && fault.device != device) return false;
    if (fault.kind != irp.kind) return false;
    // An open can only be refused; a close always goes through.
    if (irp.kind == sim::IrpKind::Create && fault.action != Fault::Action::Fail) return false;
    if (irp.kind == sim::IrpKind::Close) return false;
    if (irp.kind == sim::IrpKind::DeviceControl && fault.ioControlCode != 0 &&
        fault.ioControlCode != irp.ioControlCode) {
        return false;
    }
    return true;
}

// The fault that hits this request, used up by one.
bool TakeFault(const std::u16string& device, const sim::Irp& irp, Fault* hit) {
    // A quick way out without the lock. The flag is only a hint; the list itself is read under the
    // mutex below.
    if (!gAnyFaults.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(gFaultMutex);
    for (auto it = gFaults.begin(); it != gFaults.end(); ++it) {
        if (!Matches(*it, device, irp)) continue;
        *hit = *it;
        // A count above 0 falls with each hit and the fault goes at 0; a negative count is never
        // used up. The copy for the caller is made before this, since erasing ends the entry.
        if (it->count > 0 && --it->count == 0) gFaults.erase(it);
        gAnyFaults.store(!gFaults.empty(), std::memory_order_release);
        return true;
    }
    return false;
}

// Looks just at the generic rights; an open that names specific write rights instead counts as a
// reader.
bool IsWriteAccess(DWORD desiredAccess) {
    return (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
}

}  // namespace

void InjectFault(const Fault& fault) {
    // A fault with count 0 would never be removed, because TakeFault only counts down from above
    // 0.
    if (fault.count == 0) return;
    std::lock_guard<std::mutex> lock(gFaultMutex);
    gFaults.push_back(fault);
    gAnyFaults.store(true, std::memory_order_release);
}

void ClearFaults() {
    std::lock_guard<std::mutex> lock(gFaultMutex);
    gFaults.clear();
    gAnyFaults.store(false, std::memory_order_release);
}

std::vector<LoggedRequest> RequestLog() {
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    std::vector<LoggedRequest> requests;
    requests.reserve(log.entries.size());
    for (const LogEntry& entry : log.entries) {
        // An entry without input has no chunk of its own, and there may be no chunk at all, so its
        // index must not be used. The empty range from null gives an empty vector.
        const uint8_t* data = entry.size != 0 ? log.chunks[entry.chunk].bytes.get() + entry.start : nullptr;
        requests.push_back({log.names[entry.device], entry.kind, entry.ioControlCode,
                            std::vector<uint8_t>(data, data + entry.size), entry.offset});
    }
    return requests;
}

void ClearRequestLog() {
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.Clear();
}

void SetRequestLogEnabled(bool enabled) {
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.enabled = enabled;
}

// ---- Short answers -------------------------------------------------------------------------
// A Short fault hands the family a stand-in request and passes its answer on, cut, the
// moment the family completes it (during the call or later, from its own thread). So a
// short answer completes in its turn, as the family orders its requests: before a reset
// that finishes it has completed, for one.
struct KernelDevice::ShortAnswer {
    sim::IrpPtr original;
    sim::IrpPtr standIn;
    DWORD shortLength;
};

namespace {

// Copies what describes the request, but not its output, status or completion hook, so the
// family's answer stays apart from the original until it has been cut.
sim::IrpPtr MakeStandIn(const sim::Irp& irp) {
    auto standIn = std::make_shared<sim::Irp>();
    standIn->kind = irp.kind;
    standIn->ioControlCode = irp.ioControlCode;
    standIn->input = irp.input;
    standIn->outputLength = irp.outputLength;
    standIn->offset = irp.offset;
    standIn->desiredAccess = irp.desiredAccess;
    standIn->shareMode = irp.shareMode;
    standIn->file = irp.file;
    standIn->sequence = irp.sequence;
    standIn->deviceContext = irp.deviceContext;
    return standIn;
}

// Cuts the data and the reported length separately, since a write has no output to cut: a write of
// 512 bytes with a short length of 100 reports 100. The status is passed on as it is, errors
// included.
void PassOnCut(const sim::IrpPtr& original, const sim::Irp& answer, DWORD shortLength) {
    size_t keep = std::min<size_t>(answer.output.size(), shortLength);
    original->output.assign(answer.output.begin(), answer.output.begin() + keep);
    original->Complete(answer.Status(), std::min(answer.Information(), shortLength));
}

bool IsData(const sim::Irp& irp) {
    return irp.kind == sim::IrpKind::Read || irp.kind == sim::IrpKind::Write;
}

}  // namespace

// ---- The device object ---------------------------------------------------------------------
KernelDevice::KernelDevice(std::u16string name, DWORD kind, bool exclusive)
    : name_(std::move(name)), kind_(kind), exclusive_(exclusive) {}

// Each handle is stored with a flag that says whether it was opened for writing.
int KernelDevice::OpenWriters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(handles_.begin(), handles_.end(),
                                          [](const auto& handle) { return handle.second; }));
}

int KernelDevice::OpenHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(handles_.size());
}

void KernelDevice::Dispatch(const sim::IrpPtr& irp) {
    LogRequest(name_, *irp);
    if (irp->kind == sim::IrpKind::Create) {
        OnCreateRequest(irp);
        return;
    }
    if (irp->kind == sim::IrpKind::Close) {
        OnCloseRequest(irp);
        return;
    }
    Fault fault;
    if (!TakeFault(name_, *irp, &fault)) {
        Route(irp);
        return;
    }
    switch (fault.action) {
        case Fault::Action::Fail:
            irp->Complete(fault.error, 0);
            return;
        case Fault::Action::Pend: {
            // The family never learns of this request, so it cannot complete it; it waits until
            // the handle closes, or a cancel, FinishHeldData or Stop aborts it.
            std::lock_guard<std::mutex> lock(mutex_);
            held_.push_back(irp);
            return;
        }
        case Fault::Action::Short:
            AnswerShort(irp, fault.shortLength);
            return;
    }
}

void KernelDevice::OnCreateRequest(const sim::IrpPtr& irp) {
    Fault fault;
    // The action needs no look here, because Matches lets nothing but Fail hit an open.
    if (TakeFault(name_, *irp, &fault)) {
        irp->Complete(fault.error, 0);
        return;
    }
    bool writer = IsWriteAccess(irp->desiredAccess);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (retired_) {
            irp->Complete(ERROR_FILE_NOT_FOUND, 0);
            return;
        }
        // Exclusive devices allow one writer at a time; readers may open beside it and do not
        // block it.
        if (exclusive_ && writer) {
            for (const auto& handle : handles_) {
                if (handle.second) {
                    irp->Complete(ERROR_BUSY, 0);
                    return;
                }
            }
        }
        // Counted before the family is asked, so that a second open racing this one sees it.
        handles_[irp->file] = writer;
    }
    // Called without the lock, so the family may use methods that take it, such as OpenWriters().
    DWORD status = OnCreate(irp);
    if (status != ERROR_SUCCESS) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes back the early entry, or a refused writer would keep an exclusive device busy.
        handles_.erase(irp->file);
    }
    irp->Complete(status, 0);
}

void KernelDevice::OnCloseRequest(const sim::IrpPtr& irp) {
    // Requests of the closing handle are moved out of the lists under the lock and completed after
    // it is released, since completing may call back into this device.
    std::vector<sim::IrpPtr> held;
    std::vector<std::shared_ptr<ShortAnswer>> shorts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto ofHandle = [&](const sim::IrpPtr& request) { return request->file == irp->file; };
        for (auto it = held_.begin(); it != held_.end();) {
            if (ofHandle(*it)) {
                held.push_back(*it);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = shorts_.begin(); it != shorts_.end();) {
            if (ofHandle((*it)->original)) {
                shorts.push_back(*it);
                it = shorts_.erase(it);
            } else {
                ++it;
            }
        }
        handles_.erase(irp->file);
    }
    for (auto& request : held) request->Complete(ERROR_OPERATION_ABORTED, 0);
    for (auto& answer : shorts) {
        OnCancel(answer->standIn);
        answer->original->Complete(ERROR_OPERATION_ABORTED, 0);
    }
    OnClose(irp);
    // The family may have completed the close itself; the default OnClose does nothing, so it is
    // completed here.
    if (!irp->IsCompleted()) irp->Complete(ERROR_SUCCESS, 0);
}

void KernelDevice::Route(const sim::IrpPtr& irp) {
    switch (irp->kind) {
        case sim::IrpKind::DeviceControl:
            OnDeviceControl(irp);
            return;
        case sim::IrpKind::Read:
            OnRead(irp);
            return;
        case sim::IrpKind::Write:
            OnWrite(irp);
            return;
        // Opens and closes are dealt with in Dispatch, so other kinds have no handler to go to.
        default:
            irp->Complete(ERROR_INVALID_FUNCTION, 0);
            return;
    }
}

void KernelDevice::AnswerShort(const sim::IrpPtr& irp, DWORD shortLength) {
    sim::IrpPtr standIn = MakeStandIn(*irp);
    auto answer = std::make_shared<ShortAnswer>(ShortAnswer{irp, standIn, shortLength});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shorts_.push_back(answer);
    }
    // The stand-in owns the hook, so the hook holds the answer (and its stand-in) weakly.
    std::weak_ptr<KernelDevice> self = weak_from_this();
    std::weak_ptr<ShortAnswer> pending = answer;
    standIn->onCompleted = [self, pending](const sim::Irp&) {
        std::shared_ptr<ShortAnswer> answer = pending.lock();
        // The answer is gone when a close, cancel or stop took it out of the list and has finished
        // with it; the original was completed there.
        if (!answer) return;
        if (auto device = self.lock()) {
            std::lock_guard<std::mutex> lock(device->mutex_);
            auto it = std::find(device->shorts_.begin(), device->shorts_.end(), answer);
            if (it != device->shorts_.end()) device->shorts_.erase(it);
        }
        // By now the lock is released, so completing the original may lead back into this device.
        PassOnCut(answer->original, *answer->standIn, answer->shortLength);
    };
    Route(standIn);
}

void KernelDevice::FinishHeldData(sim::FileObject* file) {
    std::vector<sim::IrpPtr> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = held_.begin(); it != held_.end();) {
            if ((*it)->file == file && IsData(**it)) {
                held.push_back(*it);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& request : held) request->Complete(ERROR_OPERATION_ABORTED, 0);
}

// Returns true when the request was withheld or being cut short and has been aborted here. False
// means the family has it, and Cancel then passes the request on.
bool KernelDevice::DropHeld(const sim::IrpPtr& irp) {
    std::shared_ptr<ShortAnswer> answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto held = std::find(held_.begin(), held_.end(), irp);
        if (held != held_.end()) {
            held_.erase(held);
            irp->Complete(ERROR_OPERATION_ABORTED, 0);
            return true;
        }
        auto it = std::find_if(shorts_.begin(), shorts_.end(),
                               [&](const auto& entry) { return entry->original == irp; });
        if (it == shorts_.end()) return false;
        answer = *it;
        shorts_.erase(it);
    }
    OnCancel(answer->standIn);
    irp->Complete(ERROR_OPERATION_ABORTED, 0);
    return true;
}

void KernelDevice::Cancel(const sim::IrpPtr& irp) {
    if (!DropHeld(irp)) OnCancel(irp);
}

// The test and the mark share one lock, so no open can slip in between them. After success opens
// fail with ERROR_FILE_NOT_FOUND until Unretire().
bool KernelDevice::RetireIfIdle() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!handles_.empty()) return false;
    retired_ = true;
    return true;
}

void KernelDevice::Unretire() {
    std::lock_guard<std::mutex> lock(mutex_);
    retired_ = false;
}

void KernelDevice::Stop() {
    std::vector<sim::IrpPtr> held;
    std::vector<std::shared_ptr<ShortAnswer>> shorts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set in the same locked step that empties the lists, so an open that comes later is
        // refused.
        retired_ = true;
        held.swap(held_);
        shorts.swap(shorts_);
    }
    for (auto& request : held) request->Complete(ERROR_OPERATION_ABORTED, 0);
    for (auto& answer : shorts) {
        OnCancel(answer->standIn);
        answer->original->Complete(ERROR_OPERATION_ABORTED, 0);
    }
    // Last, so the family stops after the withheld and shortened requests have been aborted.
    OnStop();
}

// The defaults let a family override just what it supports: opens succeed, control requests, reads
// and writes are refused as invalid functions, and a cancel aborts the request at once.
DWORD KernelDevice::OnCreate(const sim::IrpPtr&) { return ERROR_SUCCESS; }
void KernelDevice::OnClose(const sim::IrpPtr&) {}
void KernelDevice::OnDeviceControl(const sim::IrpPtr& irp) {
    irp->Complete(ERROR_INVALID_FUNCTION, 0);
}
void KernelDevice::OnRead(const sim::IrpPtr& irp) { irp->Complete(ERROR_INVALID_FUNCTION, 0); }
void KernelDevice::OnWrite(const sim::IrpPtr& irp) { irp->Complete(ERROR_INVALID_FUNCTION, 0); }
void KernelDevice::OnCancel(const sim::IrpPtr& irp) {
    irp->Complete(ERROR_OPERATION_ABORTED, 0);
}

void KernelDevice::CompleteWith(const sim::IrpPtr& irp, const void* data, size_t size) {
    // An answer larger than the caller's room is cut and still succeeds: 52 bytes into a room of
    // 20 give 20 bytes and a reported length of 20.
    size_t room = std::min<size_t>(size, irp->outputLength);
    const auto* bytes = static_cast<const uint8_t*>(data);
    irp->output.assign(bytes, bytes + room);
    irp->Complete(ERROR_SUCCESS, static_cast<DWORD>(room));
}

}  // namespace kernel
