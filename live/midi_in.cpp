// MIDI input ports on RtMidi (see live.h): a JACK MIDI port, and an ALSA sequencer port
// where the machine has a sequencer.

#include <rtmidi/RtMidi.h>

#include <cstring>

#include "live/backends.h"
#include "live/live.h"
#include "live/messages.h"

namespace live {

namespace {

constexpr char kPortName[] = "midi_in";
// What each port may queue ahead of the driver: a few large system exclusive messages.
constexpr size_t kQueueBytes = 256 * 1024;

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

struct MidiInput::Port {
    MidiInput* input;
    MessageRing ring{kQueueBytes};
    std::unique_ptr<RtMidiIn> midi;
};

// The port's thread (on JACK, the server's process thread): the message is queued, and
// nothing here waits.
void MidiInput::Callback(double, std::vector<unsigned char>* message, void* self) {
    Port* port = static_cast<Port*>(self);
    MidiInput* input = port->input;
    if (message == nullptr || message->empty() || input->closed_.load(std::memory_order_acquire)) return;
    if (port->ring.Push(message->data(), message->size())) {
        input->queued_->release();
    } else {
        input->dropped_.fetch_add(1, std::memory_order_relaxed);
    }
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
                take_(message.data(), message.size());
                break;
            }
        }
    }
}

std::unique_ptr<MidiInput> MidiInput::Open(const MidiInputOptions& options, MidiFn take,
                                           std::string* error) {
    CatchLibraryMessages();
    TakeLibraryMessages();
    std::unique_ptr<MidiInput> input(new MidiInput);
    input->take_ = std::move(take);
    input->queued_ = std::make_unique<std::counting_semaphore<>>(0);
    std::string tried;
    for (const MidiBackEnd& backEnd : kMidiBackEnds) {
        if (options.api != "auto" && options.api != backEnd.name) continue;
        if (!MidiCompiled(backEnd.api)) continue;
        std::string reason;
        try {
            CerrCatch quiet;
            auto port = std::make_unique<Port>();
            port->input = input.get();
            port->midi = std::make_unique<RtMidiIn>(backEnd.api, options.name);
            port->midi->setErrorCallback(&MidiError, nullptr);
            // System exclusive goes to the driver too; clock and active sensing do not.
            port->midi->ignoreTypes(false, true, true);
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
        if (backEnd.api == RtMidi::LINUX_ALSA) reason = NoSequencer(reason);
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

void MidiInput::Close() {
    closed_.store(true, std::memory_order_release);
    for (auto& port : inputs_) {
        try {
            port->midi->cancelCallback();
            port->midi->closePort();
        } catch (const RtMidiError& e) {
            NoteLibraryMessage(e.getMessage());
        }
        // Its client goes with it: no callback of the port's runs after this.
        port->midi.reset();
    }
    if (deliverer_.joinable()) {
        queued_->release();
        deliverer_.join();
    }
    inputs_.clear();
}

}  // namespace live
