// corvexmm.exe: a client of the platform's own multimedia system (winmm), written against
// its documented API only. Wine's winmm loads CORVEX32.DLL as its MIDI and auxiliary driver
// when the prefix names the DLL under Drivers32 (see .ci/wine-scenarios.d/winmm.sh); this
// program then reaches the driver only through winmm, as any Windows program does.
//
//   corvexmm devices        the MIDI output and auxiliary devices with their capabilities,
//                           in the lines of `corvex devices`, and the MIDI mapper's
//   corvexmm checks         the control paths of midi_checks.h through midiOut* and aux*
//   corvexmm mapper-callbacks  the MIDI mapper opened with every callback kind
//   corvexmm midi FILE SPEED SECONDS WAY DEVICE
//                           plays a Standard MIDI File SPEED times faster than written, at
//                           most its first SECONDS (0: all); WAY: short (midiOutShortMsg,
//                           system exclusive by midiOutLongMsg), long (every event by
//                           midiOutLongMsg) or stream (midiStreamOut); DEVICE: 0 or mapper
//
// What Wine's winmm does where NT's multimedia system does otherwise, and how this program
// copes (the README's Wine section lists what a Windows program meets):
// - midiOutPrepareHeader passes the driver's answer to MODM_PREPARE back, which is
//   MMSYSERR_NOTSUPPORTED: the driver leaves preparing to the multimedia system, and NT's
//   prepares the header itself and answers 0. midiOutLongMsg then answers MIDIERR_UNPREPARED,
//   and so does midiStreamOut on a stream opened on the device. A header marked prepared by
//   hand is accepted by both; this program does that when the answer is MMSYSERR_NOTSUPPORTED.
//   Through Wine's MIDI mapper the mapper prepares the header itself and answers 0; its
//   midiOutLongMsg then answers MIDIERR_UNPREPARED all the same and gives the buffer back
//   done, and nothing of it reaches the driver: long messages do not play through Wine's
//   mapper with this driver. This program counts them, and does not fail for them.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/device_lines.h"
#include "smf/midifile.h"
#include "host/mixer_lines.h"
#include "win32/host/callback.h"
#include "win32/host/midi_checks.h"

namespace {

using winhost::CallbackCounter;
using winhost::CallbackKind;

// ---- winmm behind the driver's message signature -------------------------------------------
// So that the device lines and the checks written for modMessage and auxMessage run through
// winmm unchanged: dwUser carries winmm's handle (MODM_OPEN stores it there), or 0 to name
// the device by its number.

UINT gOpenDevice = 0;  // the device MODM_OPEN opens: 0 or MIDI_MAPPER

HMIDIOUT OutOf(UINT device, DWORD_PTR user) {
    return user != 0 ? reinterpret_cast<HMIDIOUT>(user) : reinterpret_cast<HMIDIOUT>(static_cast<UINT_PTR>(device));
}

DWORD WINAPI WinmmMidi(UINT device, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2) {
    HMIDIOUT out = OutOf(device, user);
    MIDIHDR* header = reinterpret_cast<MIDIHDR*>(param1);
    switch (message) {
    case MODM_GETNUMDEVS: return midiOutGetNumDevs();
    case MODM_GETDEVCAPS:
        return midiOutGetDevCapsW(device, reinterpret_cast<MIDIOUTCAPSW*>(param1), static_cast<UINT>(param2));
    case MODM_OPEN: {
        const MIDIOPENDESC* desc = reinterpret_cast<const MIDIOPENDESC*>(param1);
        HMIDIOUT opened = nullptr;
        const MMRESULT result = midiOutOpen(&opened, gOpenDevice, desc->dwCallback, desc->dwInstance,
                                            static_cast<DWORD>(param2));
        if (result == MMSYSERR_NOERROR) *reinterpret_cast<DWORD_PTR*>(user) = reinterpret_cast<DWORD_PTR>(opened);
        return result;
    }
    case MODM_CLOSE: return midiOutClose(out);
    case MODM_PREPARE: return midiOutPrepareHeader(out, header, static_cast<UINT>(param2));
    case MODM_UNPREPARE: return midiOutUnprepareHeader(out, header, static_cast<UINT>(param2));
    case MODM_DATA: return midiOutShortMsg(out, static_cast<DWORD>(param1));
    case MODM_LONGDATA: return midiOutLongMsg(out, header, static_cast<UINT>(param2));
    case MODM_RESET: return midiOutReset(out);
    case MODM_GETVOLUME: return midiOutGetVolume(out, reinterpret_cast<DWORD*>(param1));
    case MODM_SETVOLUME: return midiOutSetVolume(out, static_cast<DWORD>(param1));
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

DWORD WINAPI WinmmAux(UINT device, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR param2) {
    switch (message) {
    case AUXDM_GETNUMDEVS: return auxGetNumDevs();
    case AUXDM_GETDEVCAPS:
        return auxGetDevCapsW(device, reinterpret_cast<AUXCAPSW*>(param1), static_cast<UINT>(param2));
    case AUXDM_GETVOLUME: return auxGetVolume(device, reinterpret_cast<DWORD*>(param1));
    case AUXDM_SETVOLUME: return auxSetVolume(device, static_cast<DWORD>(param1));
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

int ShowDevices() {
    host::DriverEntryPoints entry;
    entry.modMessage = WinmmMidi;
    entry.auxMessage = WinmmAux;
    host::PrintDeviceLines(entry);
    MIDIOUTCAPSW caps{};
    const MMRESULT result = midiOutGetDevCapsW(MIDI_MAPPER, &caps, sizeof caps);
    if (result == MMSYSERR_NOERROR) {
        std::printf("# MIDI mapper: %s\n", host::Utf8Of(caps.szPname, MAXPNAMELEN).c_str());
    } else {
        std::printf("# MIDI mapper: capabilities not available (error %u)\n", result);
    }
    return 0;
}

// The MIDI mapper with every callback kind: open, a note on and off, close; one MOM_OPEN and
// one MOM_CLOSE back (an event: two signals).
int MapperCallbacks() {
    const CallbackKind kinds[] = {CallbackKind::None, CallbackKind::Function, CallbackKind::Event,
                                  CallbackKind::Window, CallbackKind::Thread};
    int failures = 0;
    for (CallbackKind kind : kinds) {
        CallbackCounter callback;
        winhost::CallbackStart(&callback, kind);
        HMIDIOUT out = nullptr;
        const MMRESULT opened = midiOutOpen(&out, MIDI_MAPPER, callback.callback, callback.instance,
                                            winhost::CallbackFlag(kind));
        winhost::CallbackDrain(&callback);
        MMRESULT sent = MMSYSERR_NOERROR;
        MMRESULT closed = MMSYSERR_NOERROR;
        if (opened == MMSYSERR_NOERROR) {
            sent = midiOutShortMsg(out, 0x00643C90) | midiOutShortMsg(out, 0x00003C80);
            closed = midiOutClose(out);
        }
        winhost::CallbackStop(&callback);
        bool ok = opened == 0 && sent == 0 && closed == 0;
        if (kind == CallbackKind::Event) ok = ok && callback.signals == 2;
        if (kind != CallbackKind::None && kind != CallbackKind::Event) {
            ok = ok && callback.Opens() == 1 && callback.Closes() == 1 && callback.Dones() == 0;
        }
        std::printf("%s mapper callback %s: open %u, notes %u, close %u; %s\n", ok ? "ok" : "FAILED",
                    winhost::CallbackKindName(kind), opened, sent, closed, winhost::CallbackSummary(callback).c_str());
        if (!ok) ++failures;
    }
    return failures == 0 ? 0 : 1;
}

// ---- Playing a file ----------------------------------------------------------------------------

enum class Way { Short, Long, Stream };

// The bytes of a short message: its status says how many.
std::vector<char> BytesOf(uint32_t message) {
    const int status = message & 0xFF;
    int length = 3;
    if ((status & 0xE0) == 0xC0 || status == 0xF1 || status == 0xF3) length = 2;
    if (status >= 0xF4 || status == 0xF0) length = 1;
    std::vector<char> bytes;
    for (int i = 0; i < length; ++i) bytes.push_back(static_cast<char>((message >> (8 * i)) & 0xFF));
    return bytes;
}

constexpr DWORD kLongBackMs = 5000;

struct Player {
    HMIDIOUT out = nullptr;
    int refused = 0;
    int late = 0;  // long buffers whose MOM_DONE came after midiOutLongMsg returned
    MMRESULT firstRefusal = MMSYSERR_NOERROR;
    int unpreparedBack = 0;  // long buffers answered MIDIERR_UNPREPARED, yet given back done
    bool stuck = false;      // a long buffer never came back
    MMRESULT prepareAnswer = MMSYSERR_NOERROR;
    bool prepareSeen = false;
};

// One long buffer, prepared as a client prepares it (see the top of the file), played and
// given back.
MMRESULT SendLong(Player* player, std::vector<char> bytes, CallbackCounter* callback) {
    MIDIHDR header{};
    header.lpData = bytes.data();
    header.dwBufferLength = static_cast<DWORD>(bytes.size());
    header.dwBytesRecorded = header.dwBufferLength;
    const MMRESULT prepared = midiOutPrepareHeader(player->out, &header, sizeof header);
    if (!player->prepareSeen) player->prepareAnswer = prepared;
    player->prepareSeen = true;
    if (prepared == MMSYSERR_NOTSUPPORTED) header.dwFlags |= MHDR_PREPARED;
    const LONG before = callback->Dones();
    MMRESULT result = midiOutLongMsg(player->out, &header, sizeof header);
    if (result == MIDIERR_UNPREPARED && (header.dwFlags & MHDR_DONE) != 0 && callback->Dones() == before + 1) {
        // Wine's MIDI mapper answers so for a header it prepared itself (answer 0): the
        // buffer does not reach the driver, yet comes back done.
        ++player->unpreparedBack;
    }
    if (result == MMSYSERR_NOERROR && (callback->Dones() != before + 1 || (header.dwFlags & MHDR_DONE) == 0)) {
        // The driver is done with the buffer before the call returns; one given back later
        // (the API allows it) stays until it is back (bounded: one that never comes back is
        // an error).
        ++player->late;
        while ((header.dwFlags & MHDR_DONE) == 0 || callback->Dones() != before + 1) {
            // After one buffer that never came back, the next are not waited for.
            if (player->stuck || WaitForSingleObject(callback->wake, kLongBackMs) != WAIT_OBJECT_0) {
                player->stuck = true;
                result = MMSYSERR_ERROR;
                break;
            }
        }
    }
    midiOutUnprepareHeader(player->out, &header, sizeof header);
    return result;
}

void WaitUntil(const LARGE_INTEGER& start, double due) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    for (;;) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const double elapsed = static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
        if (elapsed >= due) return;
        Sleep(static_cast<DWORD>((due - elapsed) * 1000.0));
    }
}

int PlayOnClock(const host::MidiFile& file, double speed, double maxSeconds, Way way, UINT device) {
    CallbackCounter callback;
    winhost::CallbackStart(&callback, CallbackKind::Function);
    callback.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Player player;
    const MMRESULT opened = midiOutOpen(&player.out, device, callback.callback, callback.instance, CALLBACK_FUNCTION);
    if (opened != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "corvexmm: midiOutOpen answered %u\n", opened);
        return 1;
    }
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    size_t played = 0;
    for (const host::MidiEvent& event : file.events) {
        if (maxSeconds > 0 && event.seconds > maxSeconds) break;
        if (event.kind == host::MidiEvent::Kind::Tempo) continue;
        WaitUntil(start, event.seconds / speed);
        MMRESULT result;
        if (event.kind == host::MidiEvent::Kind::SysEx) {
            result = SendLong(&player, std::vector<char>(event.data.begin(), event.data.end()), &callback);
        } else if (way == Way::Long) {
            result = SendLong(&player, BytesOf(event.message), &callback);
        } else {
            result = midiOutShortMsg(player.out, event.message);
        }
        if (result != MMSYSERR_NOERROR) {
            if (player.refused == 0) player.firstRefusal = result;
            ++player.refused;
        }
        ++played;
    }
    const MMRESULT closed = midiOutClose(player.out);
    winhost::CallbackStop(&callback);
    CloseHandle(callback.wake);
    std::printf("# played %zu events, %d refused, close %u, callbacks: %s", played, player.refused, closed,
                winhost::CallbackSummary(callback).c_str());
    if (player.refused != 0) std::printf(", the first refusal %u", player.firstRefusal);
    if (player.prepareSeen) {
        std::printf(", midiOutPrepareHeader answered %u, %d MOM_DONE after midiOutLongMsg returned, "
                    "%d answered MIDIERR_UNPREPARED and given back",
                    player.prepareAnswer, player.late, player.unpreparedBack);
    }
    std::printf("\n");
    // The mapper's refusals are Wine's (see the top of the file): the scenario checks them.
    const bool refusedOnlyByMapper = device == MIDI_MAPPER && player.refused == player.unpreparedBack;
    return (player.refused == 0 || refusedOnlyByMapper) && closed == 0 && callback.Opens() == 1 &&
                   callback.Closes() == 1
               ? 0
               : 1;
}

// The stream API: the events as one stream of MIDIEVENT records, a tick a millisecond of
// the file, in buffers of at most kStreamEvents; played from midiStreamRestart until every
// buffer is back, then stopped and closed.
int PlayStream(const host::MidiFile& file, double speed, double maxSeconds, UINT device) {
    constexpr size_t kStreamEvents = 2048;
    std::vector<std::vector<DWORD>> buffers(1);
    uint64_t lastTick = 0;
    size_t events = 0;
    size_t inBuffer = 0;
    for (const host::MidiEvent& event : file.events) {
        if (maxSeconds > 0 && event.seconds > maxSeconds) break;
        if (event.kind == host::MidiEvent::Kind::Tempo) continue;
        const uint64_t tick = static_cast<uint64_t>(std::llround(event.seconds * 1000.0));
        if (inBuffer == kStreamEvents) {
            buffers.emplace_back();
            inBuffer = 0;
        }
        std::vector<DWORD>& buffer = buffers.back();
        buffer.push_back(static_cast<DWORD>(tick - lastTick));
        buffer.push_back(0);  // stream id
        lastTick = tick;
        if (event.kind == host::MidiEvent::Kind::SysEx) {
            buffer.push_back(MEVT_F_LONG | (static_cast<DWORD>(MEVT_LONGMSG) << 24) | static_cast<DWORD>(event.data.size()));
            const size_t at = buffer.size();
            buffer.resize(at + (event.data.size() + 3) / 4, 0);
            std::memcpy(&buffer[at], event.data.data(), event.data.size());
        } else {
            buffer.push_back(MEVT_F_SHORT | (static_cast<DWORD>(MEVT_SHORTMSG) << 24) | (event.message & 0xFFFFFF));
        }
        ++inBuffer;
        ++events;
    }
    CallbackCounter callback;
    winhost::CallbackStart(&callback, CallbackKind::Function);
    callback.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HMIDISTRM stream = nullptr;
    UINT id = device;
    MMRESULT result = midiStreamOpen(&stream, &id, 1, callback.callback, callback.instance, CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) {
        std::printf("# midiStreamOpen answered %u\n", result);
        return 1;
    }
    MIDIPROPTIMEDIV division{sizeof division, 1000};
    MIDIPROPTEMPO tempo{sizeof tempo, static_cast<DWORD>(1000000.0 / speed)};
    const MMRESULT divisionSet = midiStreamProperty(stream, reinterpret_cast<BYTE*>(&division), MIDIPROP_SET | MIDIPROP_TIMEDIV);
    const MMRESULT tempoSet = midiStreamProperty(stream, reinterpret_cast<BYTE*>(&tempo), MIDIPROP_SET | MIDIPROP_TEMPO);
    std::vector<MIDIHDR> headers(buffers.size());
    MMRESULT prepared = 0;
    MMRESULT queued = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
        MIDIHDR& header = headers[i];
        header = MIDIHDR{};
        header.lpData = reinterpret_cast<LPSTR>(buffers[i].data());
        header.dwBufferLength = static_cast<DWORD>(buffers[i].size() * sizeof(DWORD));
        header.dwBytesRecorded = header.dwBufferLength;
        // As for midiOutLongMsg (see the top of the file): Wine answers the device's
        // MMSYSERR_NOTSUPPORTED, and midiStreamOut refuses the header unless it is marked.
        const MMRESULT answer = midiOutPrepareHeader(reinterpret_cast<HMIDIOUT>(stream), &header, sizeof header);
        if (answer == MMSYSERR_NOTSUPPORTED) header.dwFlags |= MHDR_PREPARED;
        if (i == 0) prepared = answer;
        queued |= midiStreamOut(stream, &header, sizeof header);
    }
    const MMRESULT restarted = midiStreamRestart(stream);
    // Bounded: the music's own length at its speed, and half a minute more.
    const DWORD bound = static_cast<DWORD>((events == 0 ? 0 : file.events.back().seconds) / speed * 1000.0) + 30000;
    while (callback.Dones() < static_cast<LONG>(headers.size())) {
        if (WaitForSingleObject(callback.wake, bound) != WAIT_OBJECT_0) break;
    }
    const LONG back = callback.Dones();
    const MMRESULT stopped = midiStreamStop(stream);
    for (MIDIHDR& header : headers) midiOutUnprepareHeader(reinterpret_cast<HMIDIOUT>(stream), &header, sizeof header);
    const MMRESULT closed = midiStreamClose(stream);
    winhost::CallbackStop(&callback);
    CloseHandle(callback.wake);
    std::printf("# streamed %zu events in %zu buffers, %ld back; time division %u, tempo %u, midiOutPrepareHeader answered %u, out %u, "
                "restart %u, stop %u, close %u\n",
                events, headers.size(), static_cast<long>(back), divisionSet, tempoSet, prepared, queued, restarted,
                stopped, closed);
    return back == static_cast<LONG>(headers.size()) && (divisionSet | tempoSet | queued | restarted | stopped | closed) == 0 ? 0 : 1;
}

int PlayMidi(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: corvexmm midi FILE SPEED SECONDS short|long|stream 0|mapper\n");
        return 2;
    }
    const double speed = std::atof(argv[3]);
    const double seconds = std::atof(argv[4]);
    const std::string way = argv[5];
    const std::string target = argv[6];
    if (speed <= 0 || (way != "short" && way != "long" && way != "stream") || (target != "0" && target != "mapper")) {
        std::fprintf(stderr, "corvexmm: midi FILE SPEED SECONDS short|long|stream 0|mapper\n");
        return 2;
    }
    host::MidiFile file;
    std::string error;
    if (!host::ReadMidiFile(argv[2], &file, &error)) {
        std::fprintf(stderr, "corvexmm: %s\n", error.c_str());
        return 1;
    }
    const UINT device = target == "mapper" ? MIDI_MAPPER : 0;
    if (way == "stream") return PlayStream(file, speed, seconds, device);
    return PlayOnClock(file, speed, seconds, way == "long" ? Way::Long : Way::Short, device);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc >= 2 ? argv[1] : "";
    if (command == "devices") return ShowDevices();
    if (command == "checks") return winhost::RunMidiChecks(WinmmMidi, WinmmAux);
    if (command == "mapper-callbacks") return MapperCallbacks();
    if (command == "midi") return PlayMidi(argc, argv);
    std::fprintf(stderr, "usage: corvexmm devices | checks | mapper-callbacks | midi FILE SPEED SECONDS short|long|stream 0|mapper\n");
    return 2;
}
