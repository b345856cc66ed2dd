// driver_log.h - where the driver's log lines go.
//
// The driver reports through err in libtolvex; this program registers a sink
// there. Every line is kept since the last mark, so that a command can explain
// a result with the driver's own words and show the lines of an operation
// that failed. What reaches standard error depends on the mode: nothing
// (quiet), the lines of failed operations only (the default), or every line
// as it comes (verbose). A log file, when given, receives every line as it
// comes, whatever the mode. Lines can be held back for a while (the live
// table of poll, the demo).
//
// A port without modem lines makes the driver log a failed RTS change twice
// for every frame; those lines are counted instead of shown, and the count
// is reported once at the end (RtsNote).
#ifndef DAZARAZ_CLI_DRIVER_LOG_H
#define DAZARAZ_CLI_DRIVER_LOG_H

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace dazaraz::cli {

struct LogLine {
    std::chrono::system_clock::time_point when;
    int category = 0;
    std::string text;
};

// A moment as local calendar time, and its milliseconds.
struct LocalTime {
    std::tm calendar{};
    int millis = 0;
};
LocalTime ToLocalTime(std::chrono::system_clock::time_point when);

// "2026-12-11 12:21:27.123 [8] ZIROD> ColdStart() port opened"
std::string FormatLogLine(const LogLine &line);

// Whether a line is the driver's report of an RTS change the port refused.
bool IsRtsLine(const std::string &text);

// "the port has no RTS line: N lines not shown", or empty when no such line
// was held back in this process.
std::string RtsNote();

class DriverLog {
public:
    enum class Mode { Quiet, Failures, Verbose };

    DriverLog();   // registers with libtolvex; mode Failures
    ~DriverLog();  // unregisters
    DriverLog(const DriverLog &) = delete;
    DriverLog &operator=(const DriverLog &) = delete;

    // Also appends every line to a file; throws Failure when it cannot be opened.
    void ToFile(const std::string &path);
    void SetMode(Mode mode);
    Mode GetMode() const;
    void Quiet() { SetMode(Mode::Quiet); }
    // Whether lines are written to standard error as they come.
    bool ToStandardError() const;

    // While held, lines that would be written to standard error as they come
    // are kept instead; Release writes them.
    void Hold();
    std::vector<LogLine> Release();
    // Drops the held lines without writing them, answering them.
    std::vector<LogLine> TakeHeld();

    // Keeps every line from now on (until the next Mark) for Captured. Both
    // are per thread: the driver logs on the thread that called it, so
    // threads driving ports of their own each see their own calls' lines.
    void Mark();
    std::vector<LogLine> Captured() const;

    // Writes a line to standard error (not in quiet mode); an RTS line is counted instead.
    void Write(const LogLine &line);
    // The lines of a failed operation as they are to follow its explanation
    // on standard error: formatted and indented in the default mode, none
    // when quiet or verbose (a verbose run has shown them already).
    std::vector<std::string> FailureLines(const std::vector<LogLine> &lines) const;

private:
    static void Receive(int category, const char *text, void *self);
    void Add(LogLine line);

    mutable std::mutex mutex_;
    std::FILE *file_ = nullptr;
    Mode mode_ = Mode::Failures;
    bool held_ = false;
    std::vector<LogLine> heldLines_;
    std::unordered_map<std::thread::id, std::vector<LogLine>> captured_;
};

}  // namespace dazaraz::cli

#endif
