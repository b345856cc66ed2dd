// driver_log.cpp - the sink for the driver's log lines.
#include "driver_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "failure.h"
#include "tolvex.h"

namespace dazaraz::cli {

// Local time is shown to the second, followed by the milliseconds since the epoch modulo 1000, so
// a time point ending in .234 s shows ".234". The category in brackets and the text come after it.
std::string FormatLogLine(const LogLine &line) {
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(line.when);
    const auto ms = duration_cast<milliseconds>(line.when.time_since_epoch()).count() % 1000;
    std::tm local{};
#if defined(_WIN32)
    // The reentrant forms fill local without sharing a static buffer between threads.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s.%03d [%d] ", stamp, static_cast<int>(ms), line.category);
    return prefix + line.text;
}

// The sink is given this pointer, so a DriverLog must stay at its address until the destructor
// unregisters it.
DriverLog::DriverLog() { tolvex_set_sink(&DriverLog::Receive, this); }

DriverLog::~DriverLog() {
    tolvex_set_sink(nullptr, nullptr);
    if (file_) std::fclose(file_);
}

void DriverLog::ToFile(const std::string &path) {
    // The file is opened before the lock is taken and before the old file is closed, so a failed
    // open leaves the current destination in place. A new file also undoes Quiet.
    std::FILE *f = std::fopen(path.c_str(), "a");
    if (f == nullptr) throw Failure(kExitFailed, "cannot open the log file " + path + ": " + std::strerror(errno));
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = f;
    quiet_ = false;
}

void DriverLog::Quiet() {
    std::lock_guard<std::mutex> lock(mutex_);
    quiet_ = true;
}

bool DriverLog::ToStandardError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !quiet_ && file_ == nullptr;
}

void DriverLog::Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

// The held lines are swapped out under the lock and written after it is released, because Write
// takes the same non-recursive mutex.
std::vector<LogLine> DriverLog::Release() {
    std::vector<LogLine> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        lines.swap(heldLines_);
    }
    for (const auto &line : lines) Write(line);
    return lines;
}

// held_ is left as it is, so lines keep being held after this call.
std::vector<LogLine> DriverLog::TakeHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogLine> lines;
    lines.swap(heldLines_);
    return lines;
}

void DriverLog::Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the calling thread's list is cleared; other threads' captures are untouched.
    captured_[std::this_thread::get_id()].clear();
}

std::vector<LogLine> DriverLog::Captured() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = captured_.find(std::this_thread::get_id());
    // A thread that has neither logged nor marked gets an empty list; otherwise the list is
    // returned as a copy.
    return it == captured_.end() ? std::vector<LogLine>{} : it->second;
}

void DriverLog::Write(const LogLine &line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Quiet drops the line only here, after Add has already captured it.
    if (quiet_) return;
    std::FILE *out = file_ ? file_ : stderr;
    std::fprintf(out, "%s\n", FormatLogLine(line).c_str());
    std::fflush(out);
}

void DriverLog::Receive(int category, const char *text, void *self) {
    // A null text from the library becomes an empty string.
    static_cast<DriverLog *>(self)->Add(LogLine{std::chrono::system_clock::now(), category, text ? text : ""});
}

void DriverLog::Add(LogLine line) {
    bool write = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every line is captured for its thread, held or not. The write happens after the lock is
        // released, for the same reason as in Release.
        captured_[std::this_thread::get_id()].push_back(line);
        if (held_)
            heldLines_.push_back(line);
        else
            write = true;
    }
    if (write) Write(line);
}

}  // namespace dazaraz::cli
