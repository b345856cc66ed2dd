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

}  // namespace dazaraz::gateway

#endif
