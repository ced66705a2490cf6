// The wave output and input devices (see wave.h).
#include "kernel/wave.h"

#include <algorithm>
#include <limits>

#include "kernel/clock.h"

namespace kernel {

namespace {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
constexpr DWORD kUnityFixed = 0x10000;  // pitch and rate are 16.16 multipliers

// ---- The clock's listener: one for the family, over every live device ----------------------
std::mutex gDevicesMutex;
std::vector<std::weak_ptr<WaveDevice>> gDevices;

void TickAll(uint64_t now) {
    std::vector<std::shared_ptr<WaveDevice>> live;
    {
        std::lock_guard<std::mutex> lock(gDevicesMutex);
        for (auto it = gDevices.begin(); it != gDevices.end();) {
            if (auto device = it->lock()) {
                live.push_back(std::move(device));
                ++it;
            } else {
                it = gDevices.erase(it);
            }
        }
    }
    for (auto& device : live) device->Tick(now);
}

void Track(const std::shared_ptr<WaveDevice>& device) {
    static std::once_flag listening;
    std::call_once(listening, [] { MachineClock().AddListener(TickAll); });
    std::lock_guard<std::mutex> lock(gDevicesMutex);
    gDevices.push_back(device);
}

bool IsWriter(DWORD desiredAccess) {
    return (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
}

bool ReadDword(const sim::IrpPtr& irp, DWORD* value) {
    if (irp->input.size() < sizeof(DWORD)) {
        irp->Complete(ERROR_INVALID_PARAMETER, 0);
        return false;
    }
    std::memcpy(value, irp->input.data(), sizeof(DWORD));
    return true;
}

}  // namespace

bool WaveFormatSupported(const std::vector<uint8_t>& formatBytes, WAVEFORMATEX* format) {
    WAVEFORMATEX wf{};
    if (formatBytes.size() < sizeof(PCMWAVEFORMAT)) return false;
    std::memcpy(&wf, formatBytes.data(), std::min(formatBytes.size(), sizeof(wf)));
    if (wf.wFormatTag != WAVE_FORMAT_PCM) return false;
    if (wf.nChannels != 1 && wf.nChannels != 2) return false;
    if (wf.wBitsPerSample != 8 && wf.wBitsPerSample != 16) return false;
    if (wf.nSamplesPerSec < kWaveMinRate || wf.nSamplesPerSec > kWaveMaxRate) return false;
    if (wf.nBlockAlign != wf.nChannels * wf.wBitsPerSample / 8) return false;
    if (wf.nAvgBytesPerSec != wf.nSamplesPerSec * wf.nBlockAlign) return false;
    wf.cbSize = 0;
    if (format) *format = wf;
    return true;
}

// One read/write handle: its format, state, queue of data requests and position.
struct WaveDevice::Stream {
    sim::FileObject* file = nullptr;
    bool formatSelected = false;
    WAVEFORMATEX format{};
    DWORD state = WaveStateStop;
    bool yielded = false;
    std::deque<sim::IrpPtr> queue;  // data requests in arrival order
    size_t frontDone = 0;           // bytes of the front request already moved
    uint64_t position = 0;          // bytes moved since the last reset
    // Clock accounting: time seen last and the part of a frame not yet due, in
    // nanoseconds × rate.
    uint64_t lastTick = 0;
    uint64_t remainder = 0;

    bool Running(bool output) const {
        return formatSelected && !yielded && state == (output ? WaveStatePlay : WaveStateRecord);
    }
    size_t RequestSize(const sim::Irp& irp, bool output) const {
        return output ? irp.input.size() : irp.outputLength;
    }
};

WaveDevice::WaveDevice(std::u16string name, DWORD kind, const CardDescription& card)
    : KernelDevice(std::move(name), kind, false),
      output_(kind == WAVE_OUT),
      pitch_(kind == WAVE_OUT && card.GetFlag("wave.pitch", false)),
      rate_(kind == WAVE_OUT && card.GetFlag("wave.rate", false)) {
    if (output_) {
        sink_ = std::make_shared<MemorySink>();
    } else {
        source_ = std::make_shared<ToneSource>(card.GetNumber("wave.tone", 440));
    }
}

WaveDevice::~WaveDevice() = default;

void WaveDevice::SetSink(std::shared_ptr<WaveSink> sink) {
    std::lock_guard<std::mutex> lock(mutex_);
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
    return nullptr;
}

WaveDevice::Stream* WaveDevice::ActiveStream() const {
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        if (!(*it)->yielded) return it->get();
    }
    return nullptr;
}

DWORD WaveDevice::OnCreate(const sim::IrpPtr& irp) {
    if (!IsWriter(irp->desiredAccess)) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(mutex_);
    if (ActiveStream() != nullptr) return ERROR_BUSY;
    auto stream = std::make_unique<Stream>();
    stream->file = irp->file;
    stream->state = output_ ? WaveStatePlay : WaveStateStop;
    streams_.push_back(std::move(stream));
    Changed();
    return ERROR_SUCCESS;
}

void WaveDevice::OnClose(const sim::IrpPtr& irp) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(streams_.begin(), streams_.end(),
                           [&](const auto& stream) { return stream->file == irp->file; });
    if (it == streams_.end()) return;
    for (auto& request : (*it)->queue) request->Complete(ERROR_OPERATION_ABORTED, 0);
    streams_.erase(it);
    Changed();
}

void WaveDevice::OnCancel(const sim::IrpPtr& irp) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& stream : streams_) {
        auto it = std::find(stream->queue.begin(), stream->queue.end(), irp);
        if (it == stream->queue.end()) continue;
        DWORD moved = 0;
        if (it == stream->queue.begin()) {
            moved = static_cast<DWORD>(stream->frontDone);
            stream->frontDone = 0;
        }
        stream->queue.erase(it);
        irp->Complete(ERROR_OPERATION_ABORTED, output_ ? moved : static_cast<DWORD>(irp->output.size()));
        CompleteFront(*stream);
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
    ++dataRequests_;
    Stream* stream = FindStream(irp->file);
    if (stream == nullptr || !stream->formatSelected) {
        irp->Complete(ERROR_NOT_READY, 0);
        Changed();
        return;
    }
    if (stream->queue.empty() && stream->Running(output_)) {
        // Time that passed with nothing to move is not owed to this request.
        stream->lastTick = MachineClock().Now();
        stream->remainder = 0;
    }
    stream->queue.push_back(irp);
    CompleteFront(*stream);
    PumpIfFast(*stream);
    Changed();
}

// Requests with nothing (left) to move complete as soon as they reach the front.
void WaveDevice::CompleteFront(Stream& stream) {
    while (!stream.queue.empty()) {
        const sim::IrpPtr& front = stream.queue.front();
        size_t size = stream.RequestSize(*front, output_);
        if (stream.frontDone < size) return;
        front->Complete(ERROR_SUCCESS, static_cast<DWORD>(size));
        stream.queue.pop_front();
        stream.frontDone = 0;
    }
}

void WaveDevice::Pump(Stream& stream, uint64_t budget) {
    while (budget != 0 && !stream.queue.empty()) {
        const sim::IrpPtr& front = stream.queue.front();
        size_t size = stream.RequestSize(*front, output_);
        size_t take = static_cast<size_t>(std::min<uint64_t>(size - stream.frontDone, budget));
        if (output_) {
            if (sink_) sink_->Write(front->input.data() + stream.frontDone, take);
        } else {
            front->output.resize(stream.frontDone + take);
            if (source_) {
                source_->Read(front->output.data() + stream.frontDone, take);
            } else {
                std::fill(front->output.begin() + stream.frontDone, front->output.end(),
                          stream.format.wBitsPerSample == 8 ? 0x80 : 0);
            }
        }
        stream.frontDone += take;
        stream.position += take;
        budget -= take;
        CompleteFront(stream);
    }
}

void WaveDevice::PumpIfFast(Stream& stream) {
    if (stream.Running(output_) && ActiveStream() == &stream &&
        MachineClock().Mode() == ClockMode::Fast) {
        Pump(stream, kUnlimited);
    }
}

void WaveDevice::StartRunning(Stream& stream) {
    stream.lastTick = MachineClock().Now();
    stream.remainder = 0;
    PumpIfFast(stream);
}

void WaveDevice::Tick(uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* stream = ActiveStream();
    if (stream == nullptr) return;
    if (!stream->Running(output_)) {
        stream->lastTick = now;
        return;
    }
    if (MachineClock().Mode() == ClockMode::Fast) {
        Pump(*stream, kUnlimited);
        Changed();
        return;
    }
    uint64_t elapsed = now > stream->lastTick ? now - stream->lastTick : 0;
    stream->lastTick = now;
    unsigned __int128 due = static_cast<unsigned __int128>(elapsed) * stream->format.nSamplesPerSec +
                            stream->remainder;
    uint64_t frames = static_cast<uint64_t>(due / Clock::kNanosPerSecond);
    stream->remainder = static_cast<uint64_t>(due % Clock::kNanosPerSecond);
    if (frames == 0) return;
    if (stream->queue.empty()) return;  // nothing to move: the time is simply gone
    Pump(*stream, frames * stream->format.nBlockAlign);
    Changed();
}

// ---- State -------------------------------------------------------------------------------------

void WaveDevice::ResetStream(Stream& stream) {
    for (size_t i = 0; i < stream.queue.size(); ++i) {
        const sim::IrpPtr& request = stream.queue[i];
        DWORD moved = i == 0 ? static_cast<DWORD>(stream.frontDone) : 0;
        request->Complete(ERROR_SUCCESS, output_ ? moved : static_cast<DWORD>(request->output.size()));
    }
    stream.queue.clear();
    stream.frontDone = 0;
    stream.position = 0;
    stream.state = output_ ? WaveStatePlay : WaveStateStop;
}

void WaveDevice::SetState(const sim::IrpPtr& irp) {
    DWORD state;
    if (!ReadDword(irp, &state)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* stream = FindStream(irp->file);
    if (stream == nullptr) {
        irp->Complete(ERROR_INVALID_FUNCTION, 0);
        return;
    }
    DWORD running = output_ ? WaveStatePlay : WaveStateRecord;
    switch (state) {
        case WaveStateReset:
            FinishHeldData(irp->file);
            ResetStream(*stream);
            if (stream->Running(output_)) StartRunning(*stream);
            break;
        case WaveStateStop:
            if (!output_ && stream->state == WaveStateRecord && !stream->queue.empty()) {
                // The request being filled goes back with what it holds.
                const sim::IrpPtr front = stream->queue.front();
                stream->queue.pop_front();
                stream->frontDone = 0;
                front->Complete(ERROR_SUCCESS, static_cast<DWORD>(front->output.size()));
            }
            stream->state = WaveStateStop;
            CompleteFront(*stream);
            break;
        case WaveStatePlay:
        case WaveStateRecord:
            if (state != running) {
                irp->Complete(ERROR_INVALID_PARAMETER, 0);
                return;
            }
            if (stream->state != running) {
                stream->state = running;
                StartRunning(*stream);
            }
            break;
        default:
            irp->Complete(ERROR_INVALID_PARAMETER, 0);
            return;
    }
    Changed();
    irp->Complete(ERROR_SUCCESS, 0);
}

void WaveDevice::OnDeviceControl(const sim::IrpPtr& irp) {
    switch (irp->ioControlCode) {
        case IOCTL_WAVE_QUERY_CAPS: {
            if (output_) {
                WAVEOUTCAPSW caps{};
                caps.wMid = kManufacturerId;
                caps.wPid = kWaveOutProductId;
                caps.vDriverVersion = kDriverVersion;
                std::memcpy(caps.szPname, &kWaveOutNameId, sizeof(kWaveOutNameId));
                caps.dwFormats = 0xFFFF;  // 11, 22, 44 and 48 kHz; mono, stereo; 8, 16 bits
                caps.wChannels = 2;
                caps.dwSupport = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME | WAVECAPS_SAMPLEACCURATE |
                                 (pitch_ ? WAVECAPS_PITCH : 0) | (rate_ ? WAVECAPS_PLAYBACKRATE : 0);
                CompleteWith(irp, &caps, sizeof(caps));
            } else {
                WAVEINCAPSW caps{};
                caps.wMid = kManufacturerId;
                caps.wPid = kWaveInProductId;
                caps.vDriverVersion = kDriverVersion;
                std::memcpy(caps.szPname, &kWaveInNameId, sizeof(kWaveInNameId));
                caps.dwFormats = 0xFFFF;
                caps.wChannels = 2;
                CompleteWith(irp, &caps, sizeof(caps));
            }
            return;
        }
        case IOCTL_WAVE_CHECK_FORMAT:
            irp->Complete(WaveFormatSupported(irp->input, nullptr) ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED, 0);
            return;
        case IOCTL_WAVE_SELECT_FORMAT: {
            WAVEFORMATEX format;
            if (!WaveFormatSupported(irp->input, &format)) {
                irp->Complete(ERROR_NOT_SUPPORTED, 0);
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            Stream* stream = FindStream(irp->file);
            if (stream == nullptr) {
                irp->Complete(ERROR_ACCESS_DENIED, 0);
                return;
            }
            stream->formatSelected = true;
            stream->format = format;
            if (output_ && sink_) sink_->Begin(format);
            if (!output_ && source_) source_->Begin(format);
            if (stream->Running(output_)) StartRunning(*stream);
            Changed();
            irp->Complete(ERROR_SUCCESS, 0);
            return;
        }
        case IOCTL_WAVE_CHANGE_STATE:
            SetState(irp);
            return;
        case IOCTL_WAVE_QUERY_POSITION: {
            std::lock_guard<std::mutex> lock(mutex_);
            Stream* stream = FindStream(irp->file);
            if (stream == nullptr) {
                irp->Complete(ERROR_INVALID_FUNCTION, 0);
                return;
            }
            WavePosition position;
            position.Bytes = static_cast<DWORD>(stream->position);
            position.Samples = stream->formatSelected
                                   ? static_cast<DWORD>(stream->position / stream->format.nBlockAlign)
                                   : 0;
            CompleteWith(irp, &position, sizeof(position));
            return;
        }
        case IOCTL_WAVE_STORE_VOLUME: {
            KernelVolume volume;
            if (!ReadInput(irp, &volume)) return;
            volume.Left &= 0xFFFF0000u;  // 16 bits a side
            volume.Right &= 0xFFFF0000u;
            SharedHardware().SetVolume(output_ ? VolumeSlot::WaveOut : VolumeSlot::WaveIn, volume);
            irp->Complete(ERROR_SUCCESS, 0);
            return;
        }
        case IOCTL_WAVE_QUERY_VOLUME: {
            KernelVolume volume =
                SharedHardware().Volume(output_ ? VolumeSlot::WaveOut : VolumeSlot::WaveIn);
            CompleteWith(irp, &volume, sizeof(volume));
            return;
        }
        case IOCTL_WAVE_STORE_PITCH:
        case IOCTL_WAVE_STORE_RATE: {
            bool pitch = irp->ioControlCode == IOCTL_WAVE_STORE_PITCH;
            if (!(pitch ? pitch_ : rate_)) {
                irp->Complete(ERROR_NOT_SUPPORTED, 0);
                return;
            }
            DWORD value;
            if (!ReadDword(irp, &value)) return;
            std::lock_guard<std::mutex> lock(mutex_);
            (pitch ? pitch_value_ : rate_value_) = value;
            irp->Complete(ERROR_SUCCESS, 0);
            return;
        }
        case IOCTL_WAVE_QUERY_PITCH:
        case IOCTL_WAVE_QUERY_RATE: {
            bool pitch = irp->ioControlCode == IOCTL_WAVE_QUERY_PITCH;
            if (!(pitch ? pitch_ : rate_)) {
                irp->Complete(ERROR_NOT_SUPPORTED, 0);
                return;
            }
            DWORD value;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                value = pitch ? pitch_value_ : rate_value_;
            }
            CompleteWith(irp, &value, sizeof(value));
            return;
        }
        case IOCTL_WAVE_YIELD_DEVICE: {
            std::lock_guard<std::mutex> lock(mutex_);
            Stream* stream = FindStream(irp->file);
            if (stream == nullptr) {
                irp->Complete(ERROR_INVALID_FUNCTION, 0);
                return;
            }
            stream->yielded = true;
            Changed();
            irp->Complete(ERROR_SUCCESS, 0);
            return;
        }
        default:
            irp->Complete(ERROR_INVALID_FUNCTION, 0);
            return;
    }
}

// ---- Observation -------------------------------------------------------------------------------

void WaveDevice::Changed() { changed_.notify_all(); }

WaveDevice::StreamStatus WaveDevice::StatusLocked() const {
    StreamStatus status;
    Stream* stream = ActiveStream();
    if (stream == nullptr) return status;
    status.open = true;
    status.formatSelected = stream->formatSelected;
    status.format = stream->format;
    status.state = stream->state;
    status.pendingRequests = stream->queue.size();
    status.positionBytes = stream->position;
    for (size_t i = 0; i < stream->queue.size(); ++i) {
        size_t size = stream->RequestSize(*stream->queue[i], output_);
        status.pendingSizes.push_back(static_cast<DWORD>(size));
        status.pendingBytes += size - (i == 0 ? stream->frontDone : 0);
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
    return changed_.wait_for(lock, timeout, [&] { return done(StatusLocked()); });
}

std::shared_ptr<WaveDevice> FindWaveDevice(DWORD kind) {
    for (const auto& device : Devices()) {
        if (device->Kind() != kind) continue;
        if (auto wave = std::dynamic_pointer_cast<WaveDevice>(device)) return wave;
    }
    return nullptr;
}

namespace {

// Published output first, input last.
const DeviceFactoryRegistration kWaveFamily("wave", 20, [](const CardDescription& card) {
    std::vector<std::shared_ptr<KernelDevice>> devices;
    if (card.GetFlag("wave.out", true)) {
        auto device = std::make_shared<WaveDevice>(kWaveOutName, WAVE_OUT, card);
        Track(device);
        devices.push_back(device);
    }
    if (card.GetFlag("wave.in", true)) {
        auto device = std::make_shared<WaveDevice>(kWaveInName, WAVE_IN, card);
        Track(device);
        devices.push_back(device);
    }
    return devices;
});

}  // namespace

}  // namespace kernel
