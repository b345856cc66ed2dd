// stop_signals.cpp - the flag that the signal handlers set, and the forced
// exit on a second signal.
#include "stop_signals.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <stdio.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace dazaraz::cli {

namespace {

// Set by the first stop request and tested by the handler: a request that arrives while it is
// already set forces the exit instead.
volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t restoreTerminal = 0;
#if !defined(_WIN32)
// -1 means no input settings are saved, so a forced exit leaves the terminal's input alone.
volatile std::sig_atomic_t restoreInputFd = -1;
::termios restoreInput{};
#endif

// The handler may run at any moment: the paths live in fixed storage, and a
// slot is used only while its flag says so.
constexpr int kSlots = 4;
// used is 0 when free, 2 while RemoveOnForcedExit copies the paths in, and 1 once they are
// complete; the handler reads only slots at 1, so it never sees a half-written path.
struct CleanupSlot {
    std::atomic<int> used{0};
    char link[256] = {};
    char directory[256] = {};
};
CleanupSlot slots[kSlots];

// Plain write is used because this also runs inside the signal handler; a failed or short write is
// ignored.
void Put(int fd, const char *text) {
#if defined(_WIN32)
    _write(fd, text, static_cast<unsigned>(std::strlen(text)));
#else
    ssize_t ignored = write(fd, text, std::strlen(text));
    (void)ignored;
#endif
}

// Resets the terminal first, then removes each registered link (and its directory, which rmdir
// removes only when empty), then reports; std::_Exit skips destructors and atexit handlers.
[[noreturn]] void ForcedExit() {
#if !defined(_WIN32)
    if (restoreInputFd >= 0) tcsetattr(restoreInputFd, TCSANOW, &restoreInput);
#endif
    if (restoreTerminal) Put(1, "\x1b[0m\x1b[?25h\r\n");
    for (auto &slot : slots) {
        if (slot.used.load() != 1) continue;
#if defined(_WIN32)
        _unlink(slot.link);
#else
        unlink(slot.link);
        if (slot.directory[0] != '\0') rmdir(slot.directory);
#endif
    }
    Put(2, "dazaraz: stopped at once (second stop request)\n");
    std::_Exit(130);
}

extern "C" void RequestStop(int signal) {
#if defined(_WIN32)
    std::signal(signal, RequestStop);  // the C runtime resets the handler before calling it
#else
    (void)signal;
#endif
    // The first request only sets the flag, so the call in progress can finish; the second one
    // never returns.
    if (stopRequested) ForcedExit();
    stopRequested = 1;
}

}  // namespace

StopSignals::StopSignals() {
    // Cleared so that a request seen under an earlier StopSignals does not count against this one.
    stopRequested = 0;
    previousInt_ = std::signal(SIGINT, RequestStop);
    previousTerm_ = std::signal(SIGTERM, RequestStop);
#if !defined(_WIN32)
    previousHup_ = std::signal(SIGHUP, RequestStop);
#endif
}

StopSignals::~StopSignals() {
    std::signal(SIGINT, previousInt_);
    std::signal(SIGTERM, previousTerm_);
#if !defined(_WIN32)
    std::signal(SIGHUP, previousHup_);
#endif
}

bool StopSignals::Requested() const { return stopRequested != 0; }

void RemoveOnForcedExit(const std::string &link, const std::string &directory) {
    // A path of 256 or more characters does not fit with its terminator, so the link is not
    // registered at all.
    if (link.size() >= sizeof slots[0].link || directory.size() >= sizeof slots[0].directory) return;
    for (auto &slot : slots) {
        int expected = 0;
        // Claims a free slot atomically; when all four are taken, the link is silently not
        // registered.
        if (!slot.used.compare_exchange_strong(expected, 2)) continue;  // 2: being filled
        std::memcpy(slot.link, link.c_str(), link.size() + 1);
        std::memcpy(slot.directory, directory.c_str(), directory.size() + 1);
        // Published only after both copies, so the handler sees whole paths.
        slot.used.store(1);
        return;
    }
}

void ForgetOnForcedExit(const std::string &link) {
    for (auto &slot : slots)
        if (slot.used.load() == 1 && link == slot.link) slot.used.store(0);
}

void RestoreTerminalOnForcedExit(bool on) { restoreTerminal = on ? 1 : 0; }

#if !defined(_WIN32)
void RestoreInputOnForcedExit(int fd, const ::termios *settings) {
    // Invalidated before the copy, so a signal arriving meanwhile never applies half-copied
    // settings.
    restoreInputFd = -1;
    if (settings == nullptr) return;
    restoreInput = *settings;
    restoreInputFd = fd;
}
#endif

}  // namespace dazaraz::cli
