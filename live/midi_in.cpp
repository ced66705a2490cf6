// MIDI input ports on RtMidi (see live.h): a JACK MIDI port, and an ALSA sequencer port
// where the machine has a sequencer.

#include <rtmidi/RtMidi.h>

#include "live/backends.h"
#include "live/live.h"
#include "live/messages.h"

namespace live {

namespace {

constexpr char kPortName[] = "midi_in";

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

void MidiInput::Callback(double, std::vector<unsigned char>* message, void* self) {
    MidiInput* input = static_cast<MidiInput*>(self);
    if (message == nullptr || message->empty()) return;
    std::lock_guard<std::mutex> lock(input->mutex_);
    if (!input->closed_) input->take_(message->data(), message->size());
}

std::unique_ptr<MidiInput> MidiInput::Open(const MidiInputOptions& options, MidiFn take,
                                           std::string* error) {
    CatchLibraryMessages();
    TakeLibraryMessages();
    std::unique_ptr<MidiInput> input(new MidiInput);
    input->take_ = std::move(take);
    std::string tried;
    for (const MidiBackEnd& backEnd : kMidiBackEnds) {
        if (options.api != "auto" && options.api != backEnd.name) continue;
        if (!MidiCompiled(backEnd.api)) continue;
        std::string reason;
        try {
            CerrCatch quiet;
            auto port = std::make_unique<RtMidiIn>(backEnd.api, options.name);
            port->setErrorCallback(&MidiError, nullptr);
            // System exclusive goes to the driver too; clock and active sensing do not.
            port->ignoreTypes(false, true, true);
            port->setCallback(&MidiInput::Callback, input.get());
            port->openVirtualPort(kPortName);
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
        if (!tried.empty()) tried += "; ";
        tried += std::string(PortKind(backEnd.api)) + ": " + reason;
    }
    if (input->inputs_.empty()) {
        *error = "no MIDI input port (tried " + (tried.empty() ? std::string("nothing") : tried) +
                 "); start a JACK server or load the ALSA sequencer, or choose with --midi-api jack|alsa";
        return nullptr;
    }
    return input;
}

MidiInput::~MidiInput() { Close(); }

void MidiInput::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    for (auto& port : inputs_) {
        try {
            port->cancelCallback();
            port->closePort();
        } catch (const RtMidiError& e) {
            NoteLibraryMessage(e.getMessage());
        }
    }
    inputs_.clear();
}

}  // namespace live
