// The callback a client of the multimedia system names when it opens a device, in each of
// the kinds it may ask for (none, function, event, window, thread), with a count of every
// message that came back by it. The driver calls it through the platform's DriverCallback;
// winmm's own API calls it alike.
#pragma once

#include <string>

#include "host/host.h"

namespace winhost {

enum class CallbackKind { None, Function, Event, Window, Thread };

// The kinds by name: "none", "function", "event", "window", "thread".
bool ParseCallbackKind(const char* name, CallbackKind* kind);
const char* CallbackKindName(CallbackKind kind);
// The open flag of the kind (CALLBACK_FUNCTION, ...).
DWORD CallbackFlag(CallbackKind kind);

// What came back. An event says only that something happened: its signals are counted,
// one per drain at most, instead of messages.
struct CallbackCounter {
    CallbackKind kind = CallbackKind::None;
    DWORD_PTR callback = 0;  // the open description's dwCallback and dwInstance
    DWORD_PTR instance = 0;
    HANDLE event = nullptr;  // the event kind's event
    HWND window = nullptr;   // the window kind's message-only window
    LONG counts[3] = {};     // MOM_OPEN, MOM_CLOSE, MOM_DONE (0x3C7..0x3C9)
    LONG signals = 0;
    DWORD_PTR lastParam1 = 0;  // of the last MOM_DONE
    HANDLE wake = nullptr;     // when set, signalled at every MOM_DONE counted

    void Count(UINT message, DWORD_PTR param1);
    LONG Opens() const { return counts[0]; }
    LONG Closes() const { return counts[1]; }
    LONG Dones() const { return counts[2]; }
};

// Makes the callback of the kind on this thread; false when the system refuses.
bool CallbackStart(CallbackCounter* counter, CallbackKind kind);
// Delivers what was posted to this thread, and takes an event's signal.
void CallbackDrain(CallbackCounter* counter);
void CallbackStop(CallbackCounter* counter);

// "1 open, 2 done, 1 close" (or "2 signals" for an event, "none" for no callback).
std::string CallbackSummary(const CallbackCounter& counter);

}  // namespace winhost
