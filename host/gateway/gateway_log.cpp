// gateway_log.cpp - the gateway's own lines, with their level.
#include "gateway_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace dazaraz::gateway {

namespace {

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
    static const bool journal = StandardErrorIsJournal();
    const std::string line = FormatLogLine(level, text, journal);
    // One write per line: lines of different threads never interleave.
    std::fflush(stdout);
    const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace dazaraz::gateway
