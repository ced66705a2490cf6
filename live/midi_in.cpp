// MIDI input ports on RtMidi (see live.h): a JACK MIDI port, and an ALSA sequencer port
// where the machine has a sequencer.

#include <jack/jack.h>
#include <jack/midiport.h>
#include <rtmidi/RtMidi.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "live/backends.h"
#include "live/live.h"
#include "live/messages.h"

namespace live {

namespace {

constexpr char kPortName[] = "midi_in";
// What each port may queue ahead of the driver: a few large system exclusive messages.
constexpr size_t kQueueBytes = 256 * 1024;
// The longest system exclusive message a port hands on (a bank dump is a few kilobytes).
constexpr size_t kLongestSysex = 64 * 1024;
constexpr uint8_t kSysex = 0xF0, kEndOfSysex = 0xF7;
// Each queued message starts with the time it is due (see Deliver).
constexpr size_t kStampBytes = sizeof(uint64_t);
// The longest a message is held back for its place in its cycle.
constexpr uint64_t kLongestHoldMicroseconds = 50000;
constexpr uint8_t kTimeCode = 0xF1, kClock = 0xF8, kActiveSensing = 0xFE;

// What the port is called on each back end.
const char* PortKind(RtMidi::Api api) { return api == RtMidi::UNIX_JACK ? "JACK MIDI port" : "ALSA sequencer port"; }

void MidiError(RtMidiError::Type, const std::string& text, void*) { NoteLibraryMessage(text); }

bool MidiCompiled(RtMidi::Api api) {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    for (RtMidi::Api compiled : apis) {
        if (compiled == api) return true;
    }
    return false;
}

}  // namespace

// ---- MidiSplitter ---------------------------------------------------------------------------

MidiSplitter::MidiSplitter(size_t longest, Take take, void* context) : take_(take), context_(context) {
    sysex_.resize(longest);
}

void MidiSplitter::EndSysex() {
    inSysex_ = false;
    if (sysexOverflow_) {
        ++tooLong_;
    } else {
        take_(context_, sysex_.data(), sysexSize_);
    }
}

namespace {

// The bytes a message with this status takes, the status included.
size_t MessageSize(uint8_t status) {
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0: return 2;
    case 0xF0: return status == 0xF2 ? 3 : status == kTimeCode || status == 0xF3 ? 2 : 1;
    default: return 3;
    }
}

}  // namespace

void MidiSplitter::Feed(const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = bytes[i];
        if (b >= kClock) {  // real time: at once, wherever it stands
            if (b != kClock && b != kActiveSensing) take_(context_, &b, 1);
            continue;
        }
        if (inSysex_) {
            if (b < 0x80 || b == kEndOfSysex) {
                if (sysexSize_ < sysex_.size()) {
                    sysex_[sysexSize_++] = b;
                } else {
                    sysexOverflow_ = true;
                }
                if (b == kEndOfSysex) EndSysex();
                continue;
            }
            EndSysex();  // cut short: the status byte ends it, and counts for itself
        }
        if (b == kSysex) {
            running_ = 0;
            have_ = 0;
            inSysex_ = true;
            sysexOverflow_ = false;
            sysex_[0] = b;
            sysexSize_ = 1;
            continue;
        }
        if (b >= 0x80) {
            // A channel status starts a running status; a system common one ends it.
            running_ = b < 0xF0 ? b : 0;
            have_ = 0;
            if (b == kEndOfSysex) continue;  // with no message open, nothing to end
            message_[0] = b;
            have_ = 1;
            need_ = MessageSize(b);
        } else if (have_ == 0) {
            if (running_ == 0) continue;  // data with no status to belong to
            message_[0] = running_;
            have_ = 1;
            need_ = MessageSize(running_);
            message_[have_++] = b;
        } else {
            message_[have_++] = b;
        }
        if (have_ == need_) {
            if (message_[0] != kTimeCode) take_(context_, message_, need_);
            have_ = 0;
        }
    }
}

// ---- MessageRing ---------------------------------------------------------------------------

MessageRing::MessageRing(size_t bytes) : buffer_(bytes) {}

void MessageRing::Put(uint64_t at, const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) buffer_[(at + i) % buffer_.size()] = bytes[i];
}

void MessageRing::Get(uint64_t at, uint8_t* bytes, size_t size) const {
    for (size_t i = 0; i < size; ++i) bytes[i] = buffer_[(at + i) % buffer_.size()];
}

bool MessageRing::Push(const uint8_t* bytes, size_t size) {
    const uint64_t write = write_.load(std::memory_order_relaxed);
    const uint64_t read = read_.load(std::memory_order_acquire);
    if (size > UINT32_MAX || buffer_.size() - (write - read) < kSizeBytes + size) return false;
    const uint32_t length = static_cast<uint32_t>(size);
    uint8_t header[kSizeBytes];
    std::memcpy(header, &length, sizeof length);
    Put(write, header, kSizeBytes);
    Put(write + kSizeBytes, bytes, size);
    write_.store(write + kSizeBytes + size, std::memory_order_release);
    return true;
}

bool MessageRing::Pop(std::vector<uint8_t>* message) {
    const uint64_t read = read_.load(std::memory_order_relaxed);
    if (write_.load(std::memory_order_acquire) == read) return false;
    uint8_t header[kSizeBytes];
    Get(read, header, kSizeBytes);
    uint32_t length;
    std::memcpy(&length, header, sizeof length);
    message->resize(length);
    Get(read + kSizeBytes, message->data(), length);
    read_.store(read + kSizeBytes + length, std::memory_order_release);
    return true;
}

// ---- MidiInput -------------------------------------------------------------------------------

// A port and what it queues. A JACK port is a client of libjack's own, whose process thread
// cuts the server's events into messages; the ALSA sequencer's is RtMidi's.
struct MidiInput::Port {
    MessageRing ring{kQueueBytes};
    MidiSplitter splitter{kLongestSysex, &MidiInput::Queue, this};
    std::shared_ptr<std::counting_semaphore<>> queued;
    std::atomic<bool> closed{false};
    std::atomic<uint64_t> dropped{0};
    std::unique_ptr<RtMidiIn> midi;  // the ALSA sequencer's
    jack_client_t* jack = nullptr;
    jack_port_t* jackPort = nullptr;
    std::string jackName;            // the client's name as the server gave it
    // When the message being cut arrived, on libjack's clock (microseconds; 0: now), and the
    // message framed with it for the ring; the port's thread's own.
    uint64_t due = 0;
    std::vector<uint8_t> framed = std::vector<uint8_t>(kStampBytes + kLongestSysex);
    std::atomic<bool> gone{false};   // the server shut the client down
    mutable std::mutex goneMutex;
    std::string goneWhy;             // guarded by goneMutex
};

// The port's thread (on JACK, the server's process thread): the message is queued, and
// nothing here waits.
void MidiInput::Queue(void* self, const uint8_t* bytes, size_t size) {
    Port* port = static_cast<Port*>(self);
    if (port->closed.load(std::memory_order_acquire)) return;
    std::memcpy(port->framed.data(), &port->due, kStampBytes);
    std::memcpy(port->framed.data() + kStampBytes, bytes, size);
    if (port->ring.Push(port->framed.data(), kStampBytes + size)) {
        port->queued->release();
    } else {
        port->dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

// RtMidi's thread: what it joined into one message is cut again as the bytes frame it.
void MidiInput::Callback(double, std::vector<unsigned char>* message, void* self) {
    Port* port = static_cast<Port*>(self);
    if (message == nullptr || message->empty()) return;
    port->splitter.Feed(message->data(), message->size());
}

// The input's own thread: hands each queued message to take_, the ports in turn.
void MidiInput::Deliver() {
    std::vector<uint8_t> message;
    message.reserve(kQueueBytes);
    size_t next = 0;
    for (;;) {
        queued_->acquire();
        if (closed_.load(std::memory_order_acquire)) return;
        // Every release follows a push: some port holds a message.
        for (size_t tried = 0; tried < inputs_.size(); ++tried) {
            Port& port = *inputs_[(next + tried) % inputs_.size()];
            if (port.ring.Pop(&message)) {
                next = (next + tried + 1) % inputs_.size();
                // A JACK event is handed on when its place in its cycle comes, so that the
                // synth device, which stamps a write with the wall time since the output's
                // period began, puts it there in the next period rather than at the start.
                uint64_t due;
                std::memcpy(&due, message.data(), kStampBytes);
                const uint64_t now = due != 0 ? jack_get_time() : 0;
                if (due > now) {
                    std::this_thread::sleep_for(
                        std::chrono::microseconds(std::min(due - now, kLongestHoldMicroseconds)));
                }
                take_(message.data() + kStampBytes, message.size() - kStampBytes);
                break;
            }
        }
    }
}

bool MidiInput::OpenJackPort(Port* port, const std::string& name, std::string* reason) {
    CatchJackMessages();
    jack_status_t status{};
    if (AskJack(name, reason) != JackAnswer::Free) return false;
    port->jack = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (port->jack == nullptr) {
        *reason = JackRefusal(static_cast<unsigned>(status));
        return false;
    }
    port->jackName = jack_get_client_name(port->jack);
    jack_set_process_callback(
        port->jack,
        [](jack_nframes_t frames, void* self) {
            Port* port = static_cast<Port*>(self);
            void* buffer = jack_port_get_buffer(port->jackPort, frames);
            const uint32_t count = jack_midi_get_event_count(buffer);
            const jack_nframes_t cycle = jack_last_frame_time(port->jack);
            for (uint32_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, buffer, i) != 0) continue;
                port->due = jack_frames_to_time(port->jack, cycle + event.time);
                port->splitter.Feed(event.buffer, event.size);
            }
            return 0;
        },
        port);
    jack_on_info_shutdown(
        port->jack,
        [](jack_status_t, const char* why, void* self) {
            Port* port = static_cast<Port*>(self);
            WithCancellationHeld([port, why] {
                std::lock_guard<std::mutex> lock(port->goneMutex);
                port->goneWhy = why != nullptr ? why : "";
            });
            port->gone.store(true, std::memory_order_release);
        },
        port);
    port->jackPort = jack_port_register(port->jack, kPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port->jackPort == nullptr || jack_activate(port->jack) != 0) {
        *reason = WithLibraryMessages(port->jackPort == nullptr ? "the server refused the port"
                                                                : "the server did not take the client");
        jack_client_close(port->jack);
        port->jack = nullptr;
        return false;
    }
    return true;
}

std::unique_ptr<MidiInput> MidiInput::Open(const MidiInputOptions& options, MidiFn take,
                                           std::string* error) {
    CatchLibraryMessages();
    TakeLibraryMessages();
    std::unique_ptr<MidiInput> input(new MidiInput);
    input->take_ = std::move(take);
    input->queued_ = std::make_shared<std::counting_semaphore<>>(0);
    std::string tried;
    for (const MidiBackEnd& backEnd : kMidiBackEnds) {
        if (options.api != "auto" && options.api != backEnd.name) continue;
        if (backEnd.api != RtMidi::UNIX_JACK && !MidiCompiled(backEnd.api)) continue;
        std::string reason;
        auto port = std::make_unique<Port>();
        port->queued = input->queued_;
        if (backEnd.api == RtMidi::UNIX_JACK) {
            if (OpenJackPort(port.get(), options.name, &reason)) {
                input->ports_.push_back(std::string(PortKind(backEnd.api)) + " " + port->jackName + ":" + kPortName);
                input->inputs_.push_back(std::move(port));
                continue;
            }
        } else {
            try {
                CerrCatch quiet;
                port->midi = std::make_unique<RtMidiIn>(backEnd.api, options.name);
                port->midi->setErrorCallback(&MidiError, nullptr);
                // System exclusive goes to the driver too; the splitter leaves clock and
                // active sensing out.
                port->midi->ignoreTypes(false, false, false);
                port->midi->setCallback(&MidiInput::Callback, port.get());
                port->midi->openVirtualPort(kPortName);
                // RtMidi reports a server that is not there through its error callback.
                std::string said = TakeLibraryMessages();
                if (said.empty()) {
                    input->ports_.push_back(std::string(PortKind(backEnd.api)) + " " + options.name + ":" + kPortName);
                    input->inputs_.push_back(std::move(port));
                    continue;
                }
                reason = said;
            } catch (const RtMidiError& e) {
                reason = WithLibraryMessages(e.getMessage());
            }
            reason = NoSequencer(reason);
        }
        input->missing_.push_back(std::string("no ") + PortKind(backEnd.api) + ": " + reason);
        TakeLibraryMessages();  // what the failed port said is in the reason
        if (!tried.empty()) tried += "; ";
        tried += std::string(PortKind(backEnd.api)) + ": " + reason;
    }
    if (input->inputs_.empty()) {
        *error = "no MIDI input port (tried " + (tried.empty() ? std::string("nothing") : tried) +
                 "); start a JACK server or load the ALSA sequencer, or choose with --midi-api jack|alsa";
        return nullptr;
    }
    MidiInput* self = input.get();
    input->deliverer_ = std::thread([self] { self->Deliver(); });
    return input;
}

MidiInput::~MidiInput() { Close(); }

uint64_t MidiInput::Dropped() const {
    uint64_t dropped = dropped_.load();
    for (const auto& port : inputs_) {
        if (port) dropped += port->dropped.load() + port->splitter.TooLong();
    }
    return dropped;
}

bool MidiInput::ServerGone(std::string* why) const {
    for (const auto& port : inputs_) {
        if (port->gone.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(port->goneMutex);
            *why = port->goneWhy;
            return true;
        }
    }
    return false;
}

void MidiInput::Close() {
    closed_.store(true, std::memory_order_release);
    for (auto& port : inputs_) port->closed.store(true, std::memory_order_release);
    if (deliverer_.joinable()) {
        queued_->release();
        deliverer_.join();
    }
    const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
    for (auto& port : inputs_) {
        if (port->midi) {
            try {
                port->midi->cancelCallback();
                port->midi->closePort();
            } catch (const RtMidiError& e) {
                NoteLibraryMessage(e.getMessage());
            }
            // Its client goes with it: no callback of the port's runs after this.
            port->midi.reset();
        }
        if (port->jack != nullptr) {
            // Closing waits for the server's answer, which a frozen server never gives: the
            // close runs on a thread of its own, and a port it has not closed by the deadline
            // is left to it (and to the end of the process) rather than held up for.
            struct Closing {
                std::mutex mutex;
                std::condition_variable done;
                bool closed = false;
            };
            auto closing = std::make_shared<Closing>();
            jack_client_t* client = port->jack;
            std::thread closer([client, closing] {
                jack_deactivate(client);
                jack_client_close(client);
                std::lock_guard<std::mutex> lock(closing->mutex);
                closing->closed = true;
                closing->done.notify_all();
            });
            std::unique_lock<std::mutex> lock(closing->mutex);
            if (closing->done.wait_until(lock, deadline, [&] { return closing->closed; })) {
                lock.unlock();
                closer.join();
            } else {
                lock.unlock();
                closer.detach();
                dropped_ += port->dropped.load() + port->splitter.TooLong();
                (void)port.release();  // the client's threads may still hold it
            }
        }
    }
    for (auto& port : inputs_) {
        if (port) dropped_ += port->dropped.load() + port->splitter.TooLong();
    }
    inputs_.clear();
}

}  // namespace live
