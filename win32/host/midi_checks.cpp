// The MIDI output and auxiliary checks (see midi_checks.h).

#include "win32/host/midi_checks.h"

#include <cstdio>
#include <string>
#include <vector>

#include "host/mixer_lines.h"
#include "win32/host/callback.h"

namespace winhost {

namespace {

constexpr UINT kDevice = 0;
constexpr DWORD kMarkBase = 0x1000;
constexpr int kThreadNotes = 64;  // note-on and note-off pairs each thread sends

struct Checks {
    host::DeviceMessageProc mod;
    host::DeviceMessageProc aux;
    int failures = 0;
    int marks = 0;
};

std::string Code(DWORD value) { return std::to_string(value); }

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(value));
    return text;
}

void Say(Checks* checks, bool ok, const std::string& what, const std::string& detail) {
    std::printf("%s %s: %s\n", ok ? "ok" : "FAILED", what.c_str(), detail.c_str());
    std::fflush(stdout);
    if (!ok) ++checks->failures;
}

void Seen(const std::string& what, const std::string& detail) {
    std::printf("seen %s: %s\n", what.c_str(), detail.c_str());
    std::fflush(stdout);
}

void Mark(Checks* checks, const char* what) {
    ++checks->marks;
    const DWORD side = kMarkBase + static_cast<DWORD>(checks->marks);
    const DWORD result = checks->aux(0, AUXDM_SETVOLUME, 0, side | (side << 16), 0);
    std::printf("# mark %d %s\n", checks->marks, what);
    if (result != MMSYSERR_NOERROR) Say(checks, false, "mark", "the auxiliary volume change answered " + Code(result));
}

// One client of the MIDI output device.
struct Client {
    Checks* checks = nullptr;
    CallbackCounter callback;
    DWORD_PTR user = 0;  // what the open left in dwUser: winmm's handle (the driver writes none)
};

DWORD Open(Client* client, Checks* checks, CallbackKind kind) {
    client->checks = checks;
    if (!CallbackStart(&client->callback, kind)) return MMSYSERR_ERROR;
    MIDIOPENDESC desc{};
    desc.hMidi = reinterpret_cast<HMIDI>(&client->callback);
    desc.dwCallback = client->callback.callback;
    desc.dwInstance = client->callback.instance;
    client->user = 0;
    const DWORD result = checks->mod(kDevice, MODM_OPEN, reinterpret_cast<DWORD_PTR>(&client->user),
                                     reinterpret_cast<DWORD_PTR>(&desc), CallbackFlag(kind));
    CallbackDrain(&client->callback);
    return result;
}

DWORD Close(Client* client) {
    const DWORD result = client->checks->mod(kDevice, MODM_CLOSE, client->user, 0, 0);
    CallbackDrain(&client->callback);
    return result;
}

DWORD Short(Client* client, DWORD message) {
    return client->checks->mod(kDevice, MODM_DATA, client->user, message, 0);
}

DWORD Note(int channel, int key, int velocity) {
    return static_cast<DWORD>(0x90 | channel) | (static_cast<DWORD>(key) << 8) |
           (static_cast<DWORD>(velocity) << 16);
}

struct LongBuffer {
    std::vector<char> bytes;
    MIDIHDR header{};
};

// Prepares the header as a client does, through MODM_PREPARE (midiOutPrepareHeader). The
// driver leaves preparing to the multimedia system and answers MMSYSERR_NOTSUPPORTED; NT's
// multimedia system then prepares the header itself and answers 0, Wine's hands the
// driver's answer back: the header is then marked prepared here, as NT would have.
DWORD Prepare(Client* client, LongBuffer* buffer) {
    buffer->header = MIDIHDR{};
    buffer->header.lpData = buffer->bytes.data();
    buffer->header.dwBufferLength = static_cast<DWORD>(buffer->bytes.size());
    buffer->header.dwBytesRecorded = buffer->header.dwBufferLength;
    const DWORD result = client->checks->mod(kDevice, MODM_PREPARE, client->user,
                                             reinterpret_cast<DWORD_PTR>(&buffer->header), sizeof buffer->header);
    if (result == MMSYSERR_NOTSUPPORTED) buffer->header.dwFlags |= MHDR_PREPARED;
    return result;
}

DWORD SendLong(Client* client, LongBuffer* buffer) {
    return client->checks->mod(kDevice, MODM_LONGDATA, client->user,
                               reinterpret_cast<DWORD_PTR>(&buffer->header), sizeof buffer->header);
}

// ---- The checks ---------------------------------------------------------------------------------

// Every callback kind: open, one long buffer, close; one message of each back, MOM_DONE
// with the header before the call returns (a function sees it at once).
void CheckCallbackKinds(Checks* checks) {
    const CallbackKind kinds[] = {CallbackKind::None, CallbackKind::Function, CallbackKind::Event,
                                  CallbackKind::Window, CallbackKind::Thread};
    for (CallbackKind kind : kinds) {
        Client client;
        const DWORD opened = Open(&client, checks, kind);
        LongBuffer buffer;
        buffer.bytes = {'\x90', 60, 100, '\x80', 60, 0};
        const DWORD prepared = Prepare(&client, &buffer);
        if (kind == CallbackKind::Function) Seen("prepare", "MODM_PREPARE answered " + Code(prepared));
        const DWORD sent = SendLong(&client, &buffer);
        const LONG donesAtReturn = client.callback.Dones();
        CallbackDrain(&client.callback);
        const bool done = (buffer.header.dwFlags & MHDR_DONE) != 0;
        const DWORD closed = Close(&client);
        CallbackStop(&client.callback);
        const CallbackCounter& seen = client.callback;
        bool ok = opened == 0 && sent == 0 && closed == 0 && done;
        switch (kind) {
        case CallbackKind::None: ok = ok && seen.Opens() + seen.Dones() + seen.Closes() == 0; break;
        case CallbackKind::Event: ok = ok && seen.signals == 3; break;
        default:
            ok = ok && seen.Opens() == 1 && seen.Dones() == 1 && seen.Closes() == 1 &&
                 seen.lastParam1 == reinterpret_cast<DWORD_PTR>(&buffer.header);
            if (kind == CallbackKind::Function) ok = ok && donesAtReturn == 1;
            break;
        }
        Say(checks, ok, std::string("callback ") + CallbackKindName(kind),
            "open " + Code(opened) + ", long data " + Code(sent) + (done ? " (done)" : " (not done)") +
                ", close " + Code(closed) + "; " + CallbackSummary(seen));
    }
}

void CheckReopen(Checks* checks) {
    Client client;
    const DWORD first = Open(&client, checks, CallbackKind::Function);
    const DWORD firstClose = Close(&client);
    CallbackCounter kept = client.callback;
    const DWORD second = Open(&client, checks, CallbackKind::Function);
    const DWORD secondClose = Close(&client);
    CallbackStop(&client.callback);
    const bool ok = first == 0 && firstClose == 0 && second == 0 && secondClose == 0 &&
                    kept.Opens() == 1 && kept.Closes() == 1 && client.callback.Opens() == 1 &&
                    client.callback.Closes() == 1;
    Say(checks, ok, "open, close, reopen",
        Code(first) + " " + Code(firstClose) + " " + Code(second) + " " + Code(secondClose) + "; " +
            CallbackSummary(kept) + "; " + CallbackSummary(client.callback));
}

// The same notes with their status each time, then with running status; and notes left
// sounding, then a reset (the kernel log shows what each wrote between the marks).
void CheckShortAndReset(Checks* checks) {
    Client client;
    DWORD results = Open(&client, checks, CallbackKind::Function);
    Mark(checks, "full status");
    const DWORD full[] = {Note(0, 60, 100), Note(0, 60, 0), Note(0, 64, 100), Note(0, 64, 0)};
    for (DWORD message : full) results |= Short(&client, message);
    Mark(checks, "running status");
    const DWORD running[] = {Note(0, 60, 100), 60 | (0 << 8), 64 | (100 << 8), 64 | (0 << 8)};
    for (DWORD message : running) results |= Short(&client, message);
    Say(checks, results == 0, "short messages", "every one answered " + Code(results));
    Mark(checks, "notes sounding");
    results = 0;
    for (int channel = 0; channel < 6; ++channel) results |= Short(&client, Note(channel, 60 + channel, 100));
    Mark(checks, "reset");
    const DWORD reset = checks->mod(kDevice, MODM_RESET, client.user, 0, 0);
    Mark(checks, "after the reset");
    const DWORD closed = Close(&client);
    CallbackStop(&client.callback);
    Say(checks, results == 0 && reset == 0 && closed == 0, "reset with notes sounding",
        "notes " + Code(results) + ", reset " + Code(reset) + ", close " + Code(closed));
}

// Long buffers: each one done and called back before its call returns, an empty one too;
// an unprepared one refused untouched.
void CheckLongData(Checks* checks) {
    Mark(checks, "long data");
    Client client;
    const DWORD opened = Open(&client, checks, CallbackKind::Function);
    constexpr int kBuffers = 8;
    LongBuffer buffers[kBuffers];
    DWORD results = 0;
    int done = 0;
    bool inOrder = true;
    for (int i = 0; i < kBuffers; ++i) {
        const char key = static_cast<char>(48 + i);
        if (i == 3) {
            buffers[i].bytes = {};  // empty: nothing read, done all the same
        } else if (i == 5) {
            buffers[i].bytes = {'\x92', key, 90, key, 0};  // running status inside the buffer
        } else {
            buffers[i].bytes = {'\x92', key, 90, '\x82', key, 0};
        }
        Prepare(&client, &buffers[i]);
        results |= SendLong(&client, &buffers[i]);
        if ((buffers[i].header.dwFlags & MHDR_DONE) != 0) ++done;
        inOrder = inOrder && client.callback.Dones() == i + 1 &&
                  client.callback.lastParam1 == reinterpret_cast<DWORD_PTR>(&buffers[i].header);
    }
    LongBuffer unprepared;
    unprepared.bytes = {'\x92', 40, 90};
    unprepared.header.lpData = unprepared.bytes.data();
    unprepared.header.dwBufferLength = static_cast<DWORD>(unprepared.bytes.size());
    const DWORD refused = SendLong(&client, &unprepared);
    const bool untouched = unprepared.header.dwFlags == 0;
    const LONG dones = client.callback.Dones();
    const DWORD closed = Close(&client);
    CallbackStop(&client.callback);
    Say(checks, opened == 0 && results == 0 && done == kBuffers && inOrder && dones == kBuffers,
        "long data", std::to_string(kBuffers) + " buffers answered " + Code(results) + ", " +
                         std::to_string(done) + " MHDR_DONE, " + std::to_string(dones) + " MOM_DONE" +
                         (inOrder ? ", each before its call returned" : ", not each before its call returned"));
    Say(checks, refused == MIDIERR_UNPREPARED && untouched && closed == 0, "unprepared long data",
        "answered " + Code(refused) + (untouched ? ", the header untouched" : ", the header changed"));
}

// A second client while the first holds the device. The driver refuses it when the kernel
// refuses a second writer; the platform decides whether it does (see the scenario).
void CheckSecondOpen(Checks* checks) {
    Client first;
    Client second;
    const DWORD opened = Open(&first, checks, CallbackKind::Function);
    const DWORD again = Open(&second, checks, CallbackKind::Function);
    DWORD secondClosed = 0;
    if (again == MMSYSERR_NOERROR) secondClosed = Close(&second);
    const DWORD closed = Close(&first);
    CallbackStop(&first.callback);
    CallbackStop(&second.callback);
    Say(checks, opened == 0 && closed == 0 && secondClosed == 0, "first client", "open " + Code(opened) + ", close " + Code(closed));
    Seen("second open", "answered " + Code(again));
}

struct Sender {
    Client* client;
    int channel;
    HANDLE go;
    DWORD unexpected = 0;  // an answer other than 0 and MIDIERR_NOTREADY
    LONG refused = 0;
};

DWORD WINAPI SendNotes(void* parameter) {
    Sender* sender = static_cast<Sender*>(parameter);
    WaitForSingleObject(sender->go, INFINITE);
    for (int i = 0; i < 2 * kThreadNotes; ++i) {
        const DWORD message = Note(sender->channel, 60 + (i / 2) % 12, i % 2 == 0 ? 100 : 0);
        for (;;) {  // a message refused while the other thread's is inside is sent again
            const DWORD result = Short(sender->client, message);
            if (result == MMSYSERR_NOERROR) break;
            if (result != MIDIERR_NOTREADY) {
                sender->unexpected = result;
                return 0;
            }
            ++sender->refused;
            SwitchToThread();  // let the other thread's call finish
        }
    }
    return 0;
}

// Runs the senders on threads of their own, together or one after the other.
void RunSenders(Sender* senders, int count, bool together) {
    HANDLE threads[2];
    for (int i = 0; i < count; ++i) {
        senders[i].go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        threads[i] = CreateThread(nullptr, 0, SendNotes, &senders[i], 0, nullptr);
        if (!together) {
            SetEvent(senders[i].go);
            WaitForSingleObject(threads[i], INFINITE);
        }
    }
    if (together) {
        for (int i = 0; i < count; ++i) SetEvent(senders[i].go);
        WaitForMultipleObjects(count, threads, TRUE, INFINITE);
    }
    for (int i = 0; i < count; ++i) {
        CloseHandle(threads[i]);
        CloseHandle(senders[i].go);
    }
}

// Two threads send notes on a channel each: first one after the other, then at once. Every
// message is accepted in the end, so the kernel gets as many writes both times.
void CheckTwoThreads(Checks* checks) {
    Client client;
    const DWORD opened = Open(&client, checks, CallbackKind::Function);
    Mark(checks, "one thread after the other");
    Sender alone[2] = {{&client, 3, nullptr}, {&client, 4, nullptr}};
    RunSenders(alone, 2, false);
    Mark(checks, "two threads at once");
    Sender together[2] = {{&client, 3, nullptr}, {&client, 4, nullptr}};
    RunSenders(together, 2, true);
    Mark(checks, "after the threads");
    const DWORD closed = Close(&client);
    CallbackStop(&client.callback);
    DWORD unexpected = 0;
    for (const Sender* sender : {&alone[0], &alone[1], &together[0], &together[1]}) unexpected |= sender->unexpected;
    std::fprintf(stderr, "two threads: %ld and %ld refusals sent again\n", static_cast<long>(together[0].refused),
                 static_cast<long>(together[1].refused));
    Say(checks, opened == 0 && closed == 0 && unexpected == 0 && alone[0].refused + alone[1].refused == 0,
        "two threads", "2 threads x " + std::to_string(2 * kThreadNotes) + " messages each accepted" +
                           (unexpected != 0 ? ", one answered " + Code(unexpected) : std::string()));
}

// Volumes keep left (low word) and right (high word) apart, both ways round.
bool RoundTrip(host::DeviceMessageProc proc, UINT device, UINT get, UINT set, DWORD value, std::string* detail) {
    const DWORD stored = proc(device, set, 0, value, 0);
    DWORD back = 0;
    const DWORD read = proc(device, get, 0, reinterpret_cast<DWORD_PTR>(&back), 0);
    *detail += (detail->empty() ? "" : ", ") + Hex(value) + " gives " + Hex(back);
    return stored == 0 && read == 0 && back == value;
}

void CheckVolumes(Checks* checks) {
    Mark(checks, "volumes");
    DWORD saved = 0;
    const DWORD read = checks->mod(kDevice, MODM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&saved), 0);
    std::string detail;
    bool ok = read == 0;
    for (DWORD value : {0x4000C000u, 0xC0004000u, 0x0000FFFFu}) {
        ok = RoundTrip(checks->mod, kDevice, MODM_GETVOLUME, MODM_SETVOLUME, value, &detail) && ok;
    }
    checks->mod(kDevice, MODM_SETVOLUME, 0, saved, 0);
    Say(checks, ok, "synth volume", detail);

    const DWORD count = checks->aux(0, AUXDM_GETNUMDEVS, 0, 0, 0);
    Seen("auxiliary devices", std::to_string(count));
    for (DWORD device = 0; device < count; ++device) {
        AUXCAPSW caps{};
        const DWORD capsResult = checks->aux(device, AUXDM_GETDEVCAPS, 0, reinterpret_cast<DWORD_PTR>(&caps), sizeof caps);
        DWORD kept = 0;
        checks->aux(device, AUXDM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&kept), 0);
        std::string auxDetail;
        bool auxOk = capsResult == 0 && caps.szPname[0] != 0;
        for (DWORD value : {0x2000E000u, 0xE0002000u}) {
            auxOk = RoundTrip(checks->aux, device, AUXDM_GETVOLUME, AUXDM_SETVOLUME, value, &auxDetail) && auxOk;
        }
        checks->aux(device, AUXDM_SETVOLUME, 0, kept, 0);
        Say(checks, auxOk, "auxiliary " + std::to_string(device) + " volume",
            host::Utf8Of(caps.szPname, MAXPNAMELEN) + ": " + auxDetail);
    }
}

}  // namespace

int RunMidiChecks(host::DeviceMessageProc modMessage, host::DeviceMessageProc auxMessage) {
    Checks checks;
    checks.mod = modMessage;
    checks.aux = auxMessage;
    const DWORD devices = modMessage(0, MODM_GETNUMDEVS, 0, 0, 0);
    Say(&checks, devices == 1, "MIDI output devices", std::to_string(devices));
    if (devices != 1) return 1;
    DWORD auxSaved = 0;
    auxMessage(0, AUXDM_GETVOLUME, 0, reinterpret_cast<DWORD_PTR>(&auxSaved), 0);
    CheckCallbackKinds(&checks);
    CheckReopen(&checks);
    CheckShortAndReset(&checks);
    CheckLongData(&checks);
    CheckSecondOpen(&checks);
    CheckTwoThreads(&checks);
    CheckVolumes(&checks);
    auxMessage(0, AUXDM_SETVOLUME, 0, auxSaved, 0);
    std::printf("# %d checks failed\n", checks.failures);
    return checks.failures == 0 ? 0 : 1;
}

}  // namespace winhost
