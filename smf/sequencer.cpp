// The MIDI sequencer of the host.

#include "smf/sequencer.h"

#include <cstring>
#include <vector>

namespace host {

Sequencer::~Sequencer() { Close(); }

void CALLBACK Sequencer::Callback(HDRVR, UINT msg, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    auto* self = reinterpret_cast<Sequencer*>(instance);
    if (msg == MOM_DONE) ++self->longDone_;
}

bool Sequencer::Open(std::string* error) {
    if (modMessage_ == nullptr) {
        *error = "the driver offers no MIDI output";
        return false;
    }
    if (modMessage_(0, MODM_GETNUMDEVS, 0, 0, 0) == 0) {
        *error = "the driver offers no MIDI output device: the kernel driver is not running "
                 "(corvex install, then corvex configure, set the card up)";
        return false;
    }
    MIDIOPENDESC desc;
    std::memset(&desc, 0, sizeof desc);
    desc.hMidi = reinterpret_cast<HMIDI>(this);
    desc.dwCallback = reinterpret_cast<DWORD_PTR>(&Sequencer::Callback);
    desc.dwInstance = reinterpret_cast<DWORD_PTR>(this);
    DWORD_PTR user = 0;
    DWORD result = modMessage_(0, MODM_OPEN, reinterpret_cast<DWORD_PTR>(&user),
                               reinterpret_cast<DWORD_PTR>(&desc), CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) {
        *error = result == MMSYSERR_ALLOCATED ? "the MIDI output device is in use"
                                              : "the MIDI output device cannot be opened (error " +
                                                    std::to_string(result) + ")";
        return false;
    }
    open_ = true;
    return true;
}

void Sequencer::Close() {
    if (!open_) return;
    modMessage_(0, MODM_CLOSE, 0, 0, 0);
    open_ = false;
}

DWORD Sequencer::Send(const MidiEvent& event) {
    DWORD result = MMSYSERR_NOERROR;
    if (event.kind == MidiEvent::Kind::Short) {
        result = modMessage_(0, MODM_DATA, 0, event.message, 0);
    } else if (event.kind == MidiEvent::Kind::SysEx) {
        std::vector<uint8_t> bytes = event.data;
        MIDIHDR header;
        std::memset(&header, 0, sizeof header);
        header.lpData = reinterpret_cast<LPSTR>(bytes.data());
        header.dwBufferLength = static_cast<DWORD>(bytes.size());
        header.dwBytesRecorded = header.dwBufferLength;
        header.dwFlags = MHDR_PREPARED;  // the multimedia system prepares long buffers itself
        result = modMessage_(0, MODM_LONGDATA, 0, reinterpret_cast<DWORD_PTR>(&header), sizeof header);
    }
    if (result != MMSYSERR_NOERROR) ++refused_;
    return result;
}

void Sequencer::Play(const MidiFile& file, const Advance& advance) {
    for (const MidiEvent& event : file.events) {
        if (advance) advance(event.seconds);
        Send(event);
    }
}

}  // namespace host
