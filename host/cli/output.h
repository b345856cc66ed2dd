// output.h - how read and poll print what they read: text for people, CSV
// or JSON (one object per line) for scripts, with the values shown in
// decimal, hexadecimal, signed or binary.
#ifndef DAZARAZ_CLI_OUTPUT_H
#define DAZARAZ_CLI_OUTPUT_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "driver.h"

namespace dazaraz::cli {

enum class Format { Text, Csv, Json };
enum class Display { Dec, Hex, Signed, Bin };

// "text", "csv", "json"; "dec", "hex", "signed", "bin". Throw a usage Failure.
Format ParseFormat(const std::string &text);
Display ParseDisplay(const std::string &text);

// A value as text. A bit (or one bit of a word) is always "0" or "1". A word:
// dec "4660 0x1234" in text output and "4660" as a field; hex "0x1234";
// signed "-1"; bin "0b0001001000110100".
std::string ShowValue(const Tag &tag, std::uint16_t value, Display display, bool field);

// "2026-12-12T16:40:01.123+01:00": ISO 8601, local time with its offset.
std::string IsoTime(std::chrono::system_clock::time_point when);

// One read as a script sees it.
struct ReadRecord {
    std::chrono::system_clock::time_point when;
    unsigned round = 0;  // 0: not part of a poll
    const Tag *tag = nullptr;
    std::uint16_t value = 0;  // valid when result is 0
    Outcome outcome;
};

// Writes records as CSV (with a header line first) or JSON lines.
//   CSV:  time,[round,]tag,name,value,result,latency_ms,error,shown
//   JSON: {"time":...,["round":N,]"tag":...,"name":...,"value":N|null,
//          "shown":"0x1234"|null,"result":N,"latency_ms":X,"error":...|null}
// "value" is the number (signed with --display signed) in both; "shown" is
// the value as --display writes it.
class RecordWriter {
public:
    // header: the CSV header line is written before the first record.
    RecordWriter(Format format, Display display, bool withRound, bool header = true, std::FILE *out = stdout)
        : format_(format), display_(display), withRound_(withRound), out_(out), headerDone_(!header) {}
    void Write(const ReadRecord &record);
    // Writes the CSV header now, if it is due, rather than with the first
    // record (which a controller that does not answer may hold up for
    // three time-outs).
    void Begin();

private:
    void Header();

    Format format_;
    Display display_;
    bool withRound_;
    std::FILE *out_;
    bool headerDone_;
};

// Whether a CSV header belongs at the start of `out`: not when it is a
// regular file that holds something already (the output of an earlier run,
// appended to with >>), so that a file gets one header however many runs
// append to it.
bool OutputWantsHeader(std::FILE *out);

// ---- text on a terminal

// Columns a text takes on a terminal, one per character; characters from
// U+1100 up (outside general punctuation) count two, the most any takes, so
// that a line measured here never takes more than measured. Bytes that are
// no character, and control characters, count one: they are shown as '?'.
std::size_t DisplayWidth(std::string_view text);
// The text with control characters (C0, DEL, C1) and bytes that are not
// UTF-8 replaced by '?', cut to at most `columns` columns; a cut text ends
// in '>'.
std::string FitToWidth(std::string_view text, std::size_t columns);
// The same, but a text that is too long keeps its end and begins with
// "...": for paths, whose end tells them apart.
std::string FitToWidthKeepEnd(std::string_view text, std::size_t columns);
// The text padded with blanks to `columns` columns (left-aligned).
std::string PadToWidth(std::string_view text, std::size_t columns);

}  // namespace dazaraz::cli

#endif
