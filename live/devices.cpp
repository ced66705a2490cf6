// What the sound system offers (see live.h): for every back end built in, its outputs and
// inputs (RtAudio) and the MIDI ports a player could connect to `corvex synth` (RtMidi).

#include <rtaudio/RtAudio.h>
#include <rtmidi/RtMidi.h>

#include <cstdio>

#include "live/backends.h"
#include "live/live.h"
#include "live/messages.h"

namespace live {

namespace {

void Line(std::string* out, const std::string& text) { *out += text + "\n"; }

// Asks one back end for its devices and appends a line for each direction a device has. A library
// error becomes a line of text here and goes no further, so the back ends after this one are still
// listed; lines already appended before the error stay.
void ListAudio(const AudioBackEnd& backEnd, std::string* out) {
    try {
        CerrCatch quiet;
        RtAudio audio(backEnd.api);
        audio.showWarnings(false);
        CatchJackMessages();
        const unsigned count = audio.getDeviceCount();
        if (count == 0) {
            Line(out, std::string(backEnd.label) + " (--api " + backEnd.name + "): " +
                          WithLibraryMessages(NoDevices(backEnd.api)));
            return;
        }
        for (unsigned id = 0; id < count; ++id) {
            RtAudio::DeviceInfo info = audio.getDeviceInfo(id);
            // A device whose probe failed has no channel counts or rate to rely on, so it gets no
            // line.
            if (!info.probed) continue;
            // A preferred rate of 0 leaves this empty and drops it from the line: a default output
            // with 2 channels reads "(2 channels, 48000 Hz, default)" with a rate and "(2
            // channels, default)" without.
            std::string rate = info.preferredSampleRate ? std::to_string(info.preferredSampleRate) + " Hz" : "";
            if (info.outputChannels > 0) {
                Line(out, std::string("output ") + backEnd.label + " \"" + info.name + "\" (" +
                              std::to_string(info.outputChannels) + " channels" +
                              (rate.empty() ? "" : ", " + rate) + (info.isDefaultOutput ? ", default" : "") + ")");
            }
            // Tested apart from the outputs, not as an else: a device with both directions gets
            // two lines.
            if (info.inputChannels > 0) {
                Line(out, std::string("input  ") + backEnd.label + " \"" + info.name + "\" (" +
                              std::to_string(info.inputChannels) + " channels" +
                              (rate.empty() ? "" : ", " + rate) + (info.isDefaultInput ? ", default" : "") + ")");
            }
        }
        TakeLibraryMessages();
    } catch (const RtAudioError& e) {
        Line(out, std::string(backEnd.label) + " (--api " + backEnd.name + "): " +
                      WithLibraryMessages(e.getMessage()));
    }
}

// Once this is set, RtMidi hands its errors here instead of throwing them, so ListMidi has to look
// at the noted messages after a call; only errors from before, such as a constructor's, reach its
// catch.
void MidiError(RtMidiError::Type, const std::string& text, void*) { NoteLibraryMessage(text); }

void ListMidi(const MidiBackEnd& backEnd, std::string* out) {
    TakeLibraryMessages();
    try {
        CerrCatch quiet;
        RtMidiOut ports(backEnd.api, "corvex devices");
        ports.setErrorCallback(&MidiError, nullptr);
        // Asked before the messages are taken, since a failure here shows up as a noted message
        // and the count alone could not tell it from a server without ports.
        const unsigned count = ports.getPortCount();
        std::string said = TakeLibraryMessages();
        if (!said.empty()) {
            Line(out, std::string(backEnd.label) + " MIDI (--midi-api " + backEnd.name + "): " +
                          (backEnd.api == RtMidi::LINUX_ALSA ? NoSequencer(said) : said));
            return;
        }
        // No return here: a system with no port to send to may still have sources, listed below.
        if (count == 0) Line(out, std::string(backEnd.label) + " MIDI: no ports to send to");
        // Ports that take MIDI in: where `corvex synth` could send, and beside them the
        // players' own; `corvex synth` itself offers an input port for them to connect.
        for (unsigned id = 0; id < count; ++id) {
            Line(out, std::string("MIDI   ") + backEnd.label + " \"" + ports.getPortName(id) + "\" (takes MIDI)");
        }
        // RtMidiOut counts only ports that take MIDI; those that send it need an RtMidiIn.
        RtMidiIn sources(backEnd.api, "corvex devices");
        sources.setErrorCallback(&MidiError, nullptr);
        const unsigned sourceCount = sources.getPortCount();
        for (unsigned id = 0; id < sourceCount; ++id) {
            Line(out, std::string("MIDI   ") + backEnd.label + " \"" + sources.getPortName(id) +
                          "\" (sends MIDI: connect it to corvex synth)");
        }
        TakeLibraryMessages();
    } catch (const RtMidiError& e) {
        const std::string said = WithLibraryMessages(e.getMessage());
        Line(out, std::string(backEnd.label) + " MIDI (--midi-api " + backEnd.name + "): " +
                      (backEnd.api == RtMidi::LINUX_ALSA ? NoSequencer(said) : said));
    }
}

}  // namespace

// Appends to *out without clearing it. The tables are the outer loops, so the lines keep their
// order whatever order the libraries report, and a back end that is not compiled in gets no line.
void ListDevices(std::string* out) {
    CatchLibraryMessages();
    // Drops messages left from earlier work, which would otherwise turn up in the first back end's
    // line.
    TakeLibraryMessages();
    std::vector<RtAudio::Api> audioApis;
    RtAudio::getCompiledApi(audioApis);
    for (const AudioBackEnd& backEnd : kAudioBackEnds) {
        for (RtAudio::Api api : audioApis) {
            if (api == backEnd.api) ListAudio(backEnd, out);
        }
    }
    std::vector<RtMidi::Api> midiApis;
    RtMidi::getCompiledApi(midiApis);
    for (const MidiBackEnd& backEnd : kMidiBackEnds) {
        for (RtMidi::Api api : midiApis) {
            if (api == backEnd.api) ListMidi(backEnd, out);
        }
    }
}

}  // namespace live
