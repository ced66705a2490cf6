// The sound libraries' own messages, caught (see messages.h).

#include "live/messages.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <condition_variable>
#include <memory>
#include <vector>

namespace live {

namespace {

// Gathers what libjack, alsa-lib and writers to std::cerr say into one short list, and turns that
// list into the reason part of an error line. The installed hooks and CerrCatch feed
// NoteLibraryMessage, which trims, skips repeats and stops adding at the limit.
// TakeLibraryMessages empties the list, so a caller takes once before an attempt to discard old
// text and again after it, as MidiInput::Open does.
constexpr size_t kMaxMessages = 3;
constexpr char kSequencerNode[] = "/dev/snd/seq";  // the first reasons tell; what follows repeats them

std::mutex gMessageMutex;
std::vector<std::string> gMessages;  // guarded by gMessageMutex

// libjack and RtAudio end lines with a newline and sometimes start them with a blank.
std::string Trimmed(std::string text) {
    // Trailing periods go too, since the text ends up before "; " or a closing parenthesis: "
    // Cannot connect.\n" becomes "Cannot connect".
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    size_t start = text.find_first_not_of(" \n");
    return start == std::string::npos ? std::string() : text.substr(start);
}

void JackMessage(const char* text) {
    WithCancellationHeld([text] { NoteLibraryMessage(text != nullptr ? text : ""); });
}
void JackInfo(const char*) {}  // progress notes of a client that works

void AlsaMessage(const char* file, int line, const char* function, int err, const char* format,
                 ...) {
    (void)file;
    (void)line;
    (void)function;
    (void)err;
    // Longer messages are cut to 511 characters and the terminator.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    NoteLibraryMessage(text);
}

}  // namespace

void CatchLibraryMessages() {
    static std::once_flag once;
    std::call_once(once, [] {
        CatchJackMessages();
        snd_lib_error_set_handler(AlsaMessage);
        // What the sound libraries' threads write to std::cerr on their own (RtAudio's JACK
        // back end announces there, between blank lines, a server that shut its client down,
        // which the command says in a line of its own) goes nowhere, for the rest of the
        // process. Through the C library's stream, as std::cerr's own buffer writes: libjack
        // cancels the thread that writes it at any point, and only code built with the
        // unwinding that allows may run there. Never destroyed: the streams are flushed once
        // more after every static object is gone.
        if (std::FILE* nowhere = std::fopen("/dev/null", "w")) {
            static auto* const quiet = new __gnu_cxx::stdio_sync_filebuf<char>(nowhere);
            std::cerr.rdbuf(quiet);
        }
    });
}

void CatchJackMessages() {
    jack_set_error_function(JackMessage);
    jack_set_info_function(JackInfo);
}

JackAnswer AskJackWith(std::function<void(jack_client_t*)> question, unsigned* status) {
    CatchJackMessages();
    // A frozen server (stopped by a signal) takes the connection and never answers: the
    // question goes on a thread of its own, left to itself if the answer does not come. What
    // it needs and finds is its own, or held by the question.
    struct Asked {
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false;
        bool opened = false;
        unsigned status = 0;
        std::function<void(jack_client_t*)> question;
    };
    auto asked = std::make_shared<Asked>();
    asked->question = std::move(question);
    std::thread([asked] {
        jack_status_t opening{};
        jack_client_t* probe = jack_client_open("corvex-probe", JackNoStartServer, &opening);
        if (probe != nullptr) {
            asked->question(probe);
            jack_client_close(probe);
        }
        std::lock_guard<std::mutex> lock(asked->mutex);
        asked->opened = probe != nullptr;
        asked->status = static_cast<unsigned>(opening);
        asked->done = true;
        asked->answered.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(asked->mutex);
    if (!asked->answered.wait_for(lock, kJackAnswerLimit, [&] { return asked->done; })) return JackAnswer::Silent;
    *status = asked->status;
    return asked->opened ? JackAnswer::Free : JackAnswer::Refused;
}

namespace {

// What a server that did not answer within kJackAnswerLimit is, as a user reads it.
std::string JackSilent() {
    return "the server \"" + JackServerName() + "\" is there but did not answer within " +
           std::to_string(kJackAnswerLimit.count() / 1000) + " s (stopped, or overloaded)";
}

}  // namespace

JackAnswer AskJack(const std::string& name, std::string* why) {
    auto taken = std::make_shared<bool>(false);
    unsigned status = 0;
    JackAnswer answer = AskJackWith(
        [taken, name](jack_client_t* probe) {
            char* uuid = jack_get_uuid_for_client_name(probe, name.c_str());
            *taken = uuid != nullptr;
            jack_free(uuid);
        },
        &status);
    if (answer == JackAnswer::Silent) {
        *why = JackSilent();
        return answer;
    }
    TakeLibraryMessages();  // what libjack said of it is in the answer
    if (answer == JackAnswer::Refused) {
        *why = JackRefusal(status);
    } else if (*taken) {
        *why = "a client named \"" + name + "\" is there already; choose another with --name";
        answer = JackAnswer::Taken;
    }
    return answer;
}

std::string JackServerName() {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return name != nullptr && *name != 0 ? name : "default";
}

void NoteLibraryMessage(const std::string& text) {
    std::string line = Trimmed(text);
    if (line.empty()) return;
    std::lock_guard<std::mutex> lock(gMessageMutex);
    // The comparison is made on trimmed text, so "failed" and "failed.\n" count as one.
    for (const std::string& known : gMessages) {
        if (known == line) return;
    }
    if (gMessages.size() < kMaxMessages) gMessages.push_back(line);
}

struct CerrCatch::Buffer {
    std::stringbuf text;
};

// buffer_ is declared before previous_, so it exists by the time rdbuf installs it and returns the
// old one.
CerrCatch::CerrCatch() : buffer_(new Buffer), previous_(std::cerr.rdbuf(&buffer_->text)) {}

CerrCatch::~CerrCatch() {
    // std::cerr gets its own buffer back before this one is deleted. When a library constructor
    // throws, unwinding runs this ahead of the catch block, so the text is already listed there.
    std::cerr.rdbuf(previous_);
    std::istringstream lines(buffer_->text.str());
    for (std::string line; std::getline(lines, line);) NoteLibraryMessage(line);
    delete buffer_;
}

std::string TakeLibraryMessages() {
    std::vector<std::string> messages;
    {
        std::lock_guard<std::mutex> lock(gMessageMutex);
        // Swapping under the lock empties the list in one step; the joining needs no lock.
        messages.swap(gMessages);
    }
    std::string text;
    for (const std::string& message : messages) {
        if (!text.empty()) text += "; ";
        text += message;
    }
    return text;
}

std::string JackRefusal(unsigned status) {
    const std::string server = "the server \"" + JackServerName() + "\"";
    if ((status & JackServerFailed) != 0) return server + " is not running";
    if ((status & JackServerError) != 0) return server + " is there but did not answer (stopped or overloaded)";
    char bits[16];
    std::snprintf(bits, sizeof bits, "0x%x", status);
    return server + " refused the client (JACK status " + bits + ")";
}

std::string NoSequencer(const std::string& said) {
    // alsa-lib says only that the client could not be made; the node says why.
    if (access(kSequencerNode, R_OK | W_OK) == 0) return said;
    // Saved first, because building the strings below may change errno.
    const int error = errno;
    if (error == ENOENT) {
        return std::string("no ") + kSequencerNode +
               " on this machine (a machine with a sound card has it once the snd-seq module is loaded)";
    }
    if (error == EACCES) {
        return std::string(kSequencerNode) + " is not open to this user (the audio group is)";
    }
    return std::string("cannot open ") + kSequencerNode + ": " + std::strerror(error);
}

std::string WithLibraryMessages(const std::string& what) {
    std::string said = TakeLibraryMessages();
    return said.empty() ? what : what + " (" + said + ")";
}

}  // namespace live
