// What the sound libraries say on their own (libjack's and alsa-lib's messages, RtAudio's
// and RtMidi's warnings) is caught here instead of going to the terminal, so that a failure
// reads as one line with the libraries' reasons folded in.
#pragma once

#include <jack/types.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <streambuf>
#include <string>

namespace live {

// Sends the libraries' messages here from now on (idempotent).
void CatchLibraryMessages();
// RtAudio silences libjack whenever it makes a JACK client; this takes libjack's messages
// back, after it did.
void CatchJackMessages();
// What the JACK server says before a client of ours named `name` opens: Free; Taken (a client
// opened under the name would get another from the server, "NAME-01", which its ports would
// carry); Refused (not running, or refusing clients); Silent (no answer within
// kJackAnswerLimit: a server frozen holds a client's open for ever). Why, for all but Free,
// in *why as a user reads it.
enum class JackAnswer { Free, Taken, Refused, Silent };
inline constexpr std::chrono::milliseconds kJackAnswerLimit{5000};
JackAnswer AskJack(const std::string& name, std::string* why);
// Runs `question` with a client of its own on the JACK server, bounded as AskJack is: Free
// once it ran, Refused when the server made no client (its jack_status_t bits in *status),
// Silent when it did not answer (the question is then left to itself, so that what it
// writes must be its own).
JackAnswer AskJackWith(std::function<void(jack_client_t*)> question, unsigned* status);
// The JACK server that clients of this process talk to.
std::string JackServerName();
// Adds one message (RtAudio's and RtMidi's error callbacks).
void NoteLibraryMessage(const std::string& text);
// While one lives, what is written to std::cerr (where RtMidi's constructors report before
// an error callback can be set, and RtAudio its warnings) is caught as library messages.
// Make one only on the thread that opens, around the library call.
class CerrCatch {
public:
    CerrCatch();
    ~CerrCatch();
    CerrCatch(const CerrCatch&) = delete;
    CerrCatch& operator=(const CerrCatch&) = delete;

private:
    struct Buffer;
    Buffer* buffer_;
    std::streambuf* previous_;
};

// libjack lets its threads be cancelled at any instruction (closing a client cancels them,
// and RtAudio closes on a thread of its own while libjack's thread is still in a callback): a
// cancellation that lands in C++ code that cannot be unwound ends the process, and one inside
// a lock leaves the lock held. Every callback of ours that a libjack thread runs does its work
// in here; a cancellation held off meanwhile acts when the work is done, with nothing of
// the work left to unwind. (Not a guard object: the cancellation would act in its destructor.)
template <typename Work>
void WithCancellationHeld(Work&& work) {
    int cancellation = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancellation);
    work();
    pthread_setcancelstate(cancellation, nullptr);
}

// The messages caught since the last call, distinct ones joined by "; ", and forgets them.
std::string TakeLibraryMessages();
// Why libjack made no client (its jack_status_t bits), as a user reads it: the server not
// there at all, or there but refusing or not answering.
std::string JackRefusal(unsigned status);
// Why a back end (an RtAudio::Api value) offers no device, as a user reads it.
std::string NoDevices(int api);
// Why the ALSA sequencer did not open, as a user reads it: what its device node tells
// (missing, or not open to this user), else what the library said (`said`).
std::string NoSequencer(const std::string& said);
// "WHAT (MESSAGES)" when there are messages, else WHAT.
std::string WithLibraryMessages(const std::string& what);

}  // namespace live
