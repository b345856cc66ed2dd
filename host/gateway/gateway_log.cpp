// gateway_log.cpp - the gateway's own lines, with their level.
#include "gateway_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace dazaraz::gateway {

namespace {

// Gives the level word for lines that do not go to the journal. Info falls through to the empty
// string, so info lines carry no level word, as the header describes.
const char *LevelWord(Level level) {
    switch (level) {
    case Level::Error: return "error: ";
    case Level::Warning: return "warning: ";
    case Level::Notice: return "notice: ";
    case Level::Debug: return "debug: ";
    case Level::Info: break;
    }
    return "";
}

}  // namespace

// Answers false when JOURNAL_STREAM is absent, does not parse as two numbers, or fstat on standard
// error fails. Any of these makes Log write plain level words instead of the "<N>" prefix.
bool StandardErrorIsJournal() {
    // JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected;
    // it is inherited, so it counts only while standard error is that stream.
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

// For Warning and "port lost": with journal true the line is "<4>gateway: port lost\n", because
// the enum values are the syslog priorities; with journal false it is "gateway: warning: port
// lost\n".
std::string FormatLogLine(Level level, const std::string &text, bool journal) {
    std::string line;
    if (journal) line = "<" + std::to_string(static_cast<int>(level)) + ">";
    line += "gateway: ";
    if (!journal) line += LevelWord(level);
    line += text;
    line += '\n';
    return line;
}

void Log(Level level, const std::string &text) {
    // Decided once, on the first Log call, and kept for the life of the process. A later
    // redirection of standard error is not noticed.
    static const bool journal = StandardErrorIsJournal();
    const std::string line = FormatLogLine(level, text, journal);
    // One write per line: lines of different threads never interleave.
    std::fflush(stdout);
    const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

// A maxKeys of 0 is raised to 1, so at least one key is always followed.
RepeatCounter::RepeatCounter(std::chrono::seconds window, std::size_t maxKeys, Writer write)
    : window_(window), maxKeys_(maxKeys < 1 ? 1 : maxKeys), write_(std::move(write)) {}

// Nothing is written for a key seen only once. For more == 41 and since 600 s ago, the text gets "
// (41 more times in 600 s)"; for more == 1 it gets "1 more time".
void RepeatCounter::Summary(const Entry &entry, Clock::time_point now) {
    if (entry.more == 0) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - entry.since).count();
    write_(entry.level, entry.text + " (" + std::to_string(entry.more) + " more time" + (entry.more == 1 ? "" : "s") +
                            " in " + std::to_string(seconds) + " s)");
}

void RepeatCounter::Line(Level level, const std::string &key, const std::string &text, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    // An entry whose window is over is summarised and dropped first. The current line then starts
    // a fresh entry and is written at once.
    if (it != entries_.end() && now - it->second.since >= window_) {
        Summary(it->second, now);
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        // Too many keys at once (a scan from many addresses): the rest are
        // counted under one, with the first of them as its text.
        std::string use = key;
        // The overflow key is itself added to the map, so the map can hold maxKeys_ + 1 entries.
        if (entries_.size() >= maxKeys_) {
            use = "\x01others";
            it = entries_.find(use);
            if (it != entries_.end()) {
                ++it->second.more;
                return;
            }
        }
        // A new entry starts with more 0 and since now. Only the overflow entry gets "other lines
        // like: " before its text.
        const Entry &entry = entries_[use] = Entry{level, use == key ? text : "other lines like: " + text, 0, now};
        write_(level, entry.text);
        return;
    }
    // A repeat inside the window writes nothing. It keeps the latest level and text for the
    // summary, but since is not moved, so the window runs from the first line of the key.
    it->second.level = level;
    it->second.text = text;
    ++it->second.more;
}

// With all set, every entry is summarised and dropped whatever its age, which is how the final
// counts come out when stopping.
void RepeatCounter::Flush(Clock::time_point now, bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (all || now - it->second.since >= window_) {
            Summary(it->second, now);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

// Created on first use: a 600 s window, 256 keys, written through Log.
RepeatCounter &Counted() {
    static RepeatCounter counter(std::chrono::seconds(600), 256,
                                 [](Level level, const std::string &text) { Log(level, text); });
    return counter;
}

}  // namespace

void LogCounted(Level level, const std::string &key, const std::string &text) {
    Counted().Line(level, key, text, RepeatCounter::Clock::now());
}

void FlushCounted(bool all) { Counted().Flush(RepeatCounter::Clock::now(), all); }

}  // namespace dazaraz::gateway
