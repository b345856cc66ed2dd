// output.h - how read and poll print what they read: text for people, CSV
// or JSON (one object per line) for scripts, with the values shown in
// decimal, hexadecimal, signed or binary.
#ifndef DAZARAZ_CLI_OUTPUT_H
#define DAZARAZ_CLI_OUTPUT_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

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
//   CSV:  time,[round,]tag,name,value,result,latency_ms,error
//   JSON: {"time":...,["round":N,]"tag":...,"name":...,"value":N|null,
//          "shown":"0x1234"|null,"result":N,"latency_ms":X,"error":...|null}
// In JSON "value" is the number (signed with --display signed); "shown" is
// the value as --display writes it.
class RecordWriter {
public:
    RecordWriter(Format format, Display display, bool withRound, std::FILE *out = stdout)
        : format_(format), display_(display), withRound_(withRound), out_(out) {}
    void Write(const ReadRecord &record);

private:
    Format format_;
    Display display_;
    bool withRound_;
    std::FILE *out_;
    bool headerDone_ = false;
};

}  // namespace dazaraz::cli

#endif
