// stop_signals.h - Ctrl-C (SIGINT), SIGTERM and, on Linux, SIGHUP as a
// request to stop: the call in progress (a read, a demo step) finishes, then
// the command winds up cleanly, ends the driver and exits. A second request
// ends the program at once (status 130): it restores the terminal if a live
// table drew on it and removes the short links this program made, and
// nothing else.
#ifndef DAZARAZ_CLI_STOP_SIGNALS_H
#define DAZARAZ_CLI_STOP_SIGNALS_H

#include <csignal>
#include <string>

#if !defined(_WIN32)
struct termios;
#endif

namespace dazaraz::cli {

class StopSignals {
public:
    StopSignals();   // installs the handlers
    ~StopSignals();  // puts the previous ones back
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    bool Requested() const;

private:
    void (*previousInt_)(int);
    void (*previousTerm_)(int);
#if !defined(_WIN32)
    void (*previousHup_)(int);
#endif
};

// A link this program made (and its private directory, when not empty),
// removed by an exit forced by a second stop request. Up to four at a time.
void RemoveOnForcedExit(const std::string &link, const std::string &directory);
// The link has been removed the ordinary way.
void ForgetOnForcedExit(const std::string &link);
// While on, a forced exit first resets the terminal's attributes and shows
// its cursor again (the live table of poll hides it).
void RestoreTerminalOnForcedExit(bool on);

#if !defined(_WIN32)
// While set, a forced exit puts these input settings back on the terminal
// `fd` (poll reads single keys with echo and line editing off); nullptr
// forgets them.
void RestoreInputOnForcedExit(int fd, const ::termios *settings);
#endif

}  // namespace dazaraz::cli

#endif
