// gateway_log.h - the gateway's own lines, each with a level.
//
// Lines go to standard error, one write each, so that lines of several
// threads never mix. When standard error is the journal (systemd sets
// JOURNAL_STREAM to its device and inode), every line starts with the
// journal's priority prefix "<N>" and carries no level word; otherwise the
// level is written out: "gateway: warning: port line1 lost: ...". Info
// lines carry no level word.
#ifndef DAZARAZ_GATEWAY_GATEWAY_LOG_H
#define DAZARAZ_GATEWAY_GATEWAY_LOG_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace dazaraz::gateway {

// The syslog priorities the journal understands.
enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// Writes one line "gateway: <text>" at `level`.
void Log(Level level, const std::string &text);

// The line as Log writes it, for a standard error that is (journal) or is
// not the journal.
std::string FormatLogLine(Level level, const std::string &text, bool journal);

// Whether standard error is the journal's stream.
bool StandardErrorIsJournal();

// Lines that can come again and again (a client that is refused every
// second, a port that keeps failing) are counted, not repeated: the first
// line of a key is written at once, the next ones within the window are
// only counted, and when the window is over one line says how many there
// were: "Modbus: refused 10.2.0.7: not allowed (41 more times in 600 s)".
// The next line of that key after it is written at once again.
void LogCounted(Level level, const std::string &key, const std::string &text);
// Writes the counts whose window is over (called from the main loop), or
// every count (`all`, when stopping).
void FlushCounted(bool all = false);

// The counting itself, with the clock and the writer as parameters.
class RepeatCounter {
public:
    using Clock = std::chrono::steady_clock;
    using Writer = std::function<void(Level, const std::string &)>;

    // At most `maxKeys` keys are followed; lines of further keys are counted
    // together under one key until the others' windows are over.
    RepeatCounter(std::chrono::seconds window, std::size_t maxKeys, Writer write);

    void Line(Level level, const std::string &key, const std::string &text, Clock::time_point now);
    void Flush(Clock::time_point now, bool all);

private:
    struct Entry {
        Level level = Level::Info;
        std::string text;  // the last one
        std::size_t more = 0;
        Clock::time_point since{};
    };
    void Summary(const Entry &entry, Clock::time_point now);

    std::chrono::seconds window_;
    std::size_t maxKeys_;
    Writer write_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace dazaraz::gateway

#endif
