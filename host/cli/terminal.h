// terminal.h - whether a stream is a terminal, and its size.
#ifndef DAZARAZ_CLI_TERMINAL_H
#define DAZARAZ_CLI_TERMINAL_H

#include <cstdio>

#if !defined(_WIN32)
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace dazaraz::cli {

// The character cells of a terminal's window; 0 when unknown.
struct TerminalSize {
    int columns = 0;
    int rows = 0;
    bool operator==(const TerminalSize &other) const { return columns == other.columns && rows == other.rows; }
    bool operator!=(const TerminalSize &other) const { return !(*this == other); }
};

#if defined(_WIN32)
// A console that takes escape sequences (console_win32.cpp). A redirected
// stream, NUL, a console without escape sequences and Wine's console (which
// shows them as text) are not terminals.
bool IsTerminal(std::FILE *stream);

// While it lives: the console shows UTF-8 text and takes escape sequences;
// the console's previous settings come back when it is destroyed.
class ConsoleOutput {
public:
    ConsoleOutput();
    ~ConsoleOutput();
    ConsoleOutput(const ConsoleOutput &) = delete;
    ConsoleOutput &operator=(const ConsoleOutput &) = delete;

private:
    unsigned previousCodePage_ = 0;  // 0: not changed
    unsigned long previousModes_[2] = {0, 0};
    bool modeChanged_[2] = {false, false};
};

// The size of the console window (not of its buffer).
TerminalSize SizeOf(std::FILE *stream);
#else
inline bool IsTerminal(std::FILE *stream) { return isatty(fileno(stream)) != 0; }

// Asked anew each time: a window may be resized at any moment.
inline TerminalSize SizeOf(std::FILE *stream) {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return {};
    return {size.ws_col, size.ws_row};
}
#endif

}  // namespace dazaraz::cli

#endif
