// The wave output and input devices (see wave.h).
#include "kernel/wave.h"

#include <algorithm>
#include <limits>

#include "kernel/clock.h"
#include "kernel/core_shell.h"

namespace kernel {

namespace {

// ---- The clock's listener: one for the family, over every live device ----------------------
std::mutex gDevicesMutex;
// Weak references, so this list does not keep a device alive after its owners drop it.
std::vector<std::weak_ptr<WaveDevice>> gDevices;

void TickAll(uint64_t now) {
    // Strong references are gathered under the lock and used after it is released. They keep a
    // device alive through its Tick, and Track is not held up while data moves.
    std::vector<std::shared_ptr<WaveDevice>> live;
    {
        std::lock_guard<std::mutex> lock(gDevicesMutex);
        for (auto it = gDevices.begin(); it != gDevices.end();) {
            if (auto device = it->lock()) {
                live.push_back(std::move(device));
                ++it;
            } else {
                // Entries of destroyed devices are dropped here, on the next tick after they
                // expire.
                it = gDevices.erase(it);
            }
        }
    }
    for (auto& device : live) device->Tick(now);
}

void Track(const std::shared_ptr<WaveDevice>& device) {
    static std::once_flag listening;
    // The listener is added once for the process, however many devices are tracked, because
    // TickAll already covers the whole list.
    std::call_once(listening, [] { MachineClock().AddListener(TickAll); });
    std::lock_guard<std::mutex> lock(gDevicesMutex);
    gDevices.push_back(device);
}

bool IsWriter(DWORD desiredAccess) {
    return (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
}

// A stream's queue as the core moves data through it.
struct QueueContext {
    std::deque<sim::IrpPtr>* queue;
    bool output;
    WaveSink* sink;
    WaveSource* source;
    const WAVEFORMATEX* format;
};

QueueContext& ContextOf(void* context) { return *static_cast<QueueContext*>(context); }

void* QueueFront(void* context) {
    QueueContext& q = ContextOf(context);
    // Null tells the core that the queue is empty.
    return q.queue->empty() ? nullptr : q.queue->front().get();
}

size_t QueueLength(void* context, void* request) {
    const sim::Irp& irp = *static_cast<sim::Irp*>(request);
    // A write's length is the data it carries; a read's is the room the caller offered, since its
    // output may not be allocated yet.
    return ContextOf(context).output ? irp.input.size() : irp.outputLength;
}

uint8_t* QueueBuffer(void* context, void* request) {
    sim::Irp& irp = *static_cast<sim::Irp*>(request);
    if (ContextOf(context).output) return irp.input.data();
    // The read buffer is grown on first use. Later calls for the same request find it large
    // enough, so bytes already recorded stay in place.
    if (irp.output.size() < irp.outputLength) irp.output.resize(irp.outputLength);
    return irp.output.data();
}

// Every pass that completes requests (the clock's, a data request's, a reset or stop, a
// cancel) does it here under the device's lock, in queue order, and the I/O manager delivers
// each during its completion: a reset or stop taking the lock finds every earlier request
// either still queued or already delivered, and its own completion comes after them all.
void QueueComplete(void* context, void* request, size_t moved) {
    QueueContext& q = ContextOf(context);
    // This copy holds the request after pop_front drops the queue's reference; Complete still
    // needs it.
    sim::IrpPtr irp = q.queue->front();
    if (irp.get() != request) return;  // the core completes the front only
    q.queue->pop_front();
    // A read can end before it is full, for example when input stops. With 1024 of 4096 bytes
    // recorded, the output is cut to 1024 and the caller is told 1024.
    if (!q.output) irp->output.resize(moved);
    irp->Complete(ERROR_SUCCESS, static_cast<DWORD>(moved));
}

void QueueMove(void* context, uint8_t* data, size_t size) {
    QueueContext& q = ContextOf(context);
    if (q.output) {
        // With no sink the bytes are dropped.
        if (q.sink) q.sink->Write(data, size);
    } else if (q.source) {
        q.source->Read(data, size);
    } else {
        std::fill(data, data + size, CoreWaveSilence(q.format));
    }
}

}  // namespace

bool WaveFormatSupported(const std::vector<uint8_t>& formatBytes, WAVEFORMATEX* format) {
    return CoreWaveFormatSupported(formatBytes.data(), formatBytes.size(), format);
}

// One read/write handle: the core's stream and the shell's queue of data requests.
struct WaveDevice::Stream {
    // The key FindStream matches requests by; not owned here.
    sim::FileObject* file = nullptr;
    CoreWaveStream core{};
    std::deque<sim::IrpPtr> queue;  // data requests in arrival order
    QueueContext context{};
    CoreWaveQueue ops{};

    Stream(bool output, WaveSink* sink, WaveSource* source) {
        CoreWaveStreamInit(&core, output);
        // The context points at this object's own queue and format, and ops points at the context.
        // A Stream must therefore stay at one address, which is why streams_ holds unique_ptrs and
        // not Streams.
        context = {&queue, output, sink, source, &core.format};
        ops = {QueueFront, QueueLength, QueueBuffer, QueueComplete, QueueMove, &context};
    }
    bool Running(bool output) const { return CoreWaveRunning(&core, output); }
    size_t RequestSize(const sim::Irp& irp, bool output) const {
        // Must agree with QueueLength, or the pending byte counts in StatusLocked drift from what
        // the core moves.
        return output ? irp.input.size() : irp.outputLength;
    }
};

WaveDevice::WaveDevice(std::u16string name, DWORD kind, const CardDescription& card)
    : KernelDevice(std::move(name), kind, false), output_(kind == WAVE_OUT) {
    const CoreCard core = CoreCardOf(card);
    CoreWaveDeviceInit(&core_, output_, core.wavePitch, core.waveRate);
    if (output_) {
        sink_ = std::make_shared<MemorySink>();
    } else {
        source_ = std::make_shared<ToneSource>(core.waveToneHz);
    }
}

// Defined here because destroying streams_ needs the full Stream type, which the header only
// declares.
WaveDevice::~WaveDevice() = default;

void WaveDevice::SetSink(std::shared_ptr<WaveSink> sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The core sees the new sink from the next QueueOf call, so it can be swapped while a stream
    // is open.
    sink_ = std::move(sink);
}

std::shared_ptr<WaveSink> WaveDevice::Sink() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sink_;
}

void WaveDevice::SetSource(std::shared_ptr<WaveSource> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = std::move(source);
}

std::shared_ptr<WaveSource> WaveDevice::Source() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return source_;
}

// ---- Streams -----------------------------------------------------------------------------------

WaveDevice::Stream* WaveDevice::FindStream(sim::FileObject* file) const {
    for (const auto& stream : streams_) {
        if (stream->file == file) return stream.get();
    }
    // Null is normal for a read-only handle, as OnCreate makes no stream for it. Callers hold
    // mutex_.
    return nullptr;
}

WaveDevice::Stream* WaveDevice::ActiveStream() const {
    // Searched from newest to oldest. If A has yielded and B opened after it, B is found; if B
    // yields too, there is no active stream and another writer may open.
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        if (!(*it)->core.yielded) return it->get();
    }
    return nullptr;
}

// The stream's queue for the core, with the sink or source the device has now.
const CoreWaveQueue* WaveDevice::QueueOf(Stream& stream) const {
    // These are raw pointers, refreshed on each call. The caller must keep mutex_ until the core
    // is done with the queue, or SetSink or SetSource could free the object in use.
    stream.context.sink = sink_.get();
    stream.context.source = source_.get();
    return &stream.ops;
}

DWORD WaveDevice::OnCreate(const sim::IrpPtr& irp) {
    // Read-only handles succeed without a stream, even while a writer has the device.
    if (!IsWriter(irp->desiredAccess)) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(mutex_);
    if (ActiveStream() != nullptr) return ERROR_BUSY;
    auto stream = std::make_unique<Stream>(output_, sink_.get(), source_.get());
    stream->file = irp->file;
    streams_.push_back(std::move(stream));
    Changed();
    return ERROR_SUCCESS;
}

void WaveDevice::OnClose(const sim::IrpPtr& irp) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(streams_.begin(), streams_.end(),
                           [&](const auto& stream) { return stream->file == irp->file; });
    if (it == streams_.end()) return;
    // Outstanding requests are completed before the erase destroys the queue that holds them.
    for (auto& request : (*it)->queue) request->Complete(ERROR_OPERATION_ABORTED, 0);
    streams_.erase(it);
    Changed();
}

void WaveDevice::OnCancel(const sim::IrpPtr& irp) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& stream : streams_) {
        auto it = std::find(stream->queue.begin(), stream->queue.end(), irp);
        if (it == stream->queue.end()) continue;
        const size_t moved = CoreWaveCancelled(&stream->core, output_, it == stream->queue.begin());
        stream->queue.erase(it);
        if (!output_) irp->output.resize(moved);
        irp->Complete(ERROR_OPERATION_ABORTED, static_cast<DWORD>(moved));
        CoreWaveCompleteFront(&stream->core, QueueOf(*stream));
        Changed();
        return;
    }
    irp->Complete(ERROR_OPERATION_ABORTED, 0);
}

void WaveDevice::OnStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& stream : streams_) {
        for (auto& request : stream->queue) request->Complete(ERROR_OPERATION_ABORTED, 0);
        stream->queue.clear();
    }
    // A handle that outlives the stop has no stream any more, so its later reads and writes get
    // ERROR_NOT_READY and its OnClose finds nothing to do.
    streams_.clear();
    Changed();
}

// ---- Data --------------------------------------------------------------------------------------

void WaveDevice::OnRead(const sim::IrpPtr& irp) {
    if (output_) {
        irp->Complete(ERROR_INVALID_FUNCTION, 0);
        return;
    }
    QueueData(irp);
}

void WaveDevice::OnWrite(const sim::IrpPtr& irp) {
    if (!output_) {
        irp->Complete(ERROR_INVALID_FUNCTION, 0);
        return;
    }
    QueueData(irp);
}

void WaveDevice::QueueData(const sim::IrpPtr& irp) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts refused requests as well, but not reads on an output or writes on an input, which
    // never get this far.
    ++dataRequests_;
    Stream* stream = FindStream(irp->file);
    if (stream == nullptr || !stream->core.formatSelected) {
        irp->Complete(ERROR_NOT_READY, 0);
        Changed();
        return;
    }
    // Must be tested before the push, while an empty queue still shows that the stream was idle.
    // With requests already waiting, the clock runs on undisturbed.
    if (stream->queue.empty() && stream->Running(output_)) {
        // Time that passed with nothing to move is not owed to this request.
        CoreWaveStartClock(&stream->core, MachineClock().Now());
    }
    stream->queue.push_back(irp);
    // Completes a zero-length request now if nothing is ahead of it; otherwise it waits for its
    // turn.
    CoreWaveCompleteFront(&stream->core, QueueOf(*stream));
    PumpIfFast(*stream);
    Changed();
}

void WaveDevice::PumpIfFast(Stream& stream) {
    // A yielded or stopped stream keeps its requests queued. In fast mode a running one moves
    // everything now, so a request may be complete before QueueData returns.
    if (stream.Running(output_) && ActiveStream() == &stream &&
        MachineClock().Mode() == ClockMode::Fast) {
        CoreWavePump(&stream.core, QueueOf(stream), CORE_WAVE_UNLIMITED);
    }
}

void WaveDevice::Tick(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* stream = ActiveStream();
    if (stream == nullptr) return;
    if (stream->Running(output_) && MachineClock().Mode() == ClockMode::Fast) {
        CoreWavePump(&stream->core, QueueOf(*stream), CORE_WAVE_UNLIMITED);
        Changed();
        return;
    }
    // Asked before the queue is checked, so time spent with an empty queue is used up instead of
    // piling up for the next request.
    const uint64_t due = CoreWaveDue(&stream->core, output_, now);
    if (due == 0 || stream->queue.empty()) return;  // nothing to move: the time is simply gone
    CoreWavePump(&stream->core, QueueOf(*stream), due);
    Changed();
}

// ---- Control -----------------------------------------------------------------------------------

void WaveDevice::OnDeviceControl(const sim::IrpPtr& irp) {
    const DWORD code = irp->ioControlCode;
    CoreCall call(irp);
    unsigned after = CoreWaveAfterNothing;
    DWORD result;
    if (code == IOCTL_WAVE_STORE_VOLUME || code == IOCTL_WAVE_QUERY_VOLUME) {
        // The shared hardware has its own lock.
        result = CoreWaveControl(&core_, nullptr, &SharedCoreVolumes(), nullptr, 0, &call.request, &after);
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        Stream* stream = FindStream(irp->file);
        const CoreWaveQueue* queue = stream ? QueueOf(*stream) : nullptr;
        // The size is checked first, as the copy below reads a full DWORD from the input.
        if (stream != nullptr && code == IOCTL_WAVE_CHANGE_STATE && irp->input.size() >= sizeof(DWORD)) {
            DWORD state;
            std::memcpy(&state, irp->input.data(), sizeof state);
            // A request a fault holds comes back before the reset returns the rest.
            if (state == WaveStateReset) FinishHeldData(irp->file);
        }
        result = CoreWaveControl(&core_, stream ? &stream->core : nullptr, &SharedCoreVolumes(), queue, MachineClock().Now(),
                                 &call.request, &after);
        if (stream != nullptr) {
            // Begin comes before the pump below, so the sink or source knows the format before any
            // bytes of the stream reach it.
            if ((after & CoreWaveAfterBegin) != 0) {
                const WAVEFORMATEX format = stream->core.format;
                if (output_ && sink_) sink_->Begin(format);
                if (!output_ && source_) source_->Begin(format);
            }
            // Requests may have been queued before the start. Fast mode moves them here; otherwise
            // they wait for Tick.
            if ((after & CoreWaveAfterStart) != 0) PumpIfFast(*stream);
        }
        Changed();
    }
    // The request is finished after mutex_ is released.
    call.Finish(irp, result);
}

// ---- Observation -------------------------------------------------------------------------------

void WaveDevice::Changed() { changed_.notify_all(); }

WaveDevice::StreamStatus WaveDevice::StatusLocked() const {
    StreamStatus status;
    Stream* stream = ActiveStream();
    if (stream == nullptr) return status;
    status.open = true;
    status.formatSelected = stream->core.formatSelected;
    status.format = stream->core.format;
    status.state = stream->core.state;
    status.pendingRequests = stream->queue.size();
    status.positionBytes = stream->core.position;
    for (size_t i = 0; i < stream->queue.size(); ++i) {
        size_t size = stream->RequestSize(*stream->queue[i], output_);
        status.pendingSizes.push_back(static_cast<DWORD>(size));
        // Only the front request can be partly done. With two 4000-byte requests and 1000 bytes of
        // the first moved, pendingBytes is 3000 + 4000 = 7000, while pendingSizes still lists 4000
        // twice.
        status.pendingBytes += size - (i == 0 ? stream->core.frontDone : 0);
    }
    return status;
}

WaveDevice::StreamStatus WaveDevice::Status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return StatusLocked();
}

uint64_t WaveDevice::DataRequestsReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dataRequests_;
}

bool WaveDevice::WaitUntil(const std::function<bool(const StreamStatus&)>& done,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so one that already holds returns at once. It
    // runs with mutex_ held: `done` must use the status it is given and not call Status() or other
    // locking methods, which would deadlock.
    return changed_.wait_for(lock, timeout, [&] { return done(StatusLocked()); });
}

unsigned CardToneHz() { return CoreCardOf(Card()).waveToneHz; }

std::shared_ptr<WaveDevice> FindWaveDevice(DWORD kind) {
    for (const auto& device : Devices()) {
        if (device->Kind() != kind) continue;
        // A device of another class that shares the kind number is passed over.
        if (auto wave = std::dynamic_pointer_cast<WaveDevice>(device)) return wave;
    }
    return nullptr;
}

namespace {

// Published output first, input last.
const DeviceFactoryRegistration kWaveFamily("wave", 20, [](const CardDescription& card) {
    std::vector<std::shared_ptr<KernelDevice>> devices;
    const CoreCard core = CoreCardOf(card);
    if (core.waveOut) {
        auto device = std::make_shared<WaveDevice>(kWaveOutName, WAVE_OUT, card);
        Track(device);
        devices.push_back(device);
    }
    if (core.waveIn) {
        auto device = std::make_shared<WaveDevice>(kWaveInName, WAVE_IN, card);
        Track(device);
        devices.push_back(device);
    }
    return devices;
});

}  // namespace

}  // namespace kernel
