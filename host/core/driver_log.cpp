// driver_log.cpp - the sink for the driver's log lines.
#include "driver_log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "failure.h"
#include "dazaraz/tolvex.h"

namespace dazaraz::cli {

namespace {

// RTS lines kept off standard error in this process.
std::atomic<unsigned long> hiddenRtsLines{0};

}  // namespace

// Splits a moment into local calendar fields plus the milliseconds past the whole second, which
// to_time_t drops; those come from the epoch count modulo 1000.
LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(when);
    LocalTime local;
    local.millis = static_cast<int>(duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000);
#if defined(_WIN32)
    // The reentrant forms are used because the driver logs on whichever thread called it, so
    // several threads may format lines at once.
    localtime_s(&local.calendar, &seconds);
#else
    localtime_r(&seconds, &local.calendar);
#endif
    return local;
}

std::string FormatLogLine(const LogLine &line) {
    const LocalTime local = ToLocalTime(line.when);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local.calendar);
    char prefix[64];
    // The milliseconds are padded to three digits after the stamp, then the category in brackets
    // and a space before the driver's text.
    std::snprintf(prefix, sizeof prefix, "%s.%03d [%d] ", stamp, local.millis, line.category);
    return prefix + line.text;
}

// The phrase may appear anywhere in the text, so whatever the driver puts before it does not
// matter.
bool IsRtsLine(const std::string &text) { return text.find("Send() EscapeCommFunction() failed") != std::string::npos; }

std::string RtsNote() {
    // The count is process-wide, shared by Write and FailureLines of every DriverLog; with nothing
    // hidden the note is empty.
    const unsigned long n = hiddenRtsLines.load();
    if (n == 0) return "";
    return "the port has no RTS line: " + std::to_string(n) + " line" + (n == 1 ? "" : "s") +
           " \"ZIROD> Send() EscapeCommFunction() failed\" not shown";
}

// Lines reach Add from construction on; the destructor clears the sink before closing the file, so
// no callback reaches a destroyed log.
DriverLog::DriverLog() { tolvex_set_sink(&DriverLog::Receive, this); }

DriverLog::~DriverLog() {
    tolvex_set_sink(nullptr, nullptr);
    if (file_) std::fclose(file_);
}

// Opened in append mode before taking the lock; a file given earlier is closed and replaced.
void DriverLog::ToFile(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "a");
    if (f == nullptr) throw Failure(kExitFailed, "cannot open the log file " + path + ": " + std::strerror(errno));
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = f;
}

void DriverLog::SetMode(Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
}

DriverLog::Mode DriverLog::GetMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

bool DriverLog::ToStandardError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_ == Mode::Verbose;
}

void DriverLog::Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

std::vector<LogLine> DriverLog::Release() {
    std::vector<LogLine> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        lines.swap(heldLines_);
    }
    // Write and GetMode take the same non-recursive mutex, so they run only after the block above
    // has let it go. Held lines are written only when verbose but returned in every mode.
    if (GetMode() == Mode::Verbose)
        for (const auto &line : lines) Write(line);
    return lines;
}

std::vector<LogLine> DriverLog::TakeHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogLine> lines;
    lines.swap(heldLines_);
    return lines;
}

void DriverLog::Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing only this thread's list leaves the lines other threads are gathering untouched.
    captured_[std::this_thread::get_id()].clear();
}

std::vector<LogLine> DriverLog::Captured() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = captured_.find(std::this_thread::get_id());
    // A thread that never marked or logged gets an empty list; a copy is returned so it outlives
    // the lock.
    return it == captured_.end() ? std::vector<LogLine>{} : it->second;
}

void DriverLog::Write(const LogLine &line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Quiet mode returns before counting, so RtsNote counts only RTS lines that would otherwise
    // have been shown.
    if (mode_ == Mode::Quiet) return;
    if (IsRtsLine(line.text)) {
        ++hiddenRtsLines;
        return;
    }
    std::fprintf(stderr, "%s\n", FormatLogLine(line).c_str());
    std::fflush(stderr);
}

std::vector<std::string> DriverLog::FailureLines(const std::vector<LogLine> &lines) const {
    std::vector<std::string> shown;
    // Only the default mode answers lines; quiet and verbose answer an empty list.
    if (GetMode() != Mode::Failures) return shown;
    for (const auto &line : lines) {
        if (IsRtsLine(line.text)) {
            ++hiddenRtsLines;
            continue;
        }
        shown.push_back("  " + FormatLogLine(line));
    }
    return shown;
}

void DriverLog::Receive(int category, const char *text, void *self) {
    // A null text from the library becomes an empty line.
    static_cast<DriverLog *>(self)->Add(LogLine{std::chrono::system_clock::now(), category, text ? text : ""});
}

void DriverLog::Add(LogLine line) {
    bool write = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every line is captured and filed whatever the mode or hold, so explanations and the log
        // file see lines standard error never shows.
        captured_[std::this_thread::get_id()].push_back(line);
        if (file_) {
            std::fprintf(file_, "%s\n", FormatLogLine(line).c_str());
            std::fflush(file_);
        }
        if (held_)
            heldLines_.push_back(line);
        else
            write = mode_ == Mode::Verbose;
    }
    // Called after the lock is dropped because Write locks the mutex itself.
    if (write) Write(line);
}

}  // namespace dazaraz::cli
