// output.cpp - values, time stamps and records for people and scripts.
#include "output.h"

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "failure.h"
#include "shown_character.h"

namespace dazaraz::cli {

// Only the exact lowercase words are accepted; anything else, an empty string included, throws a
// UsageError that names the value.
Format ParseFormat(const std::string &text) {
    if (text == "text") return Format::Text;
    if (text == "csv") return Format::Csv;
    if (text == "json") return Format::Json;
    throw UsageError("--format '" + text + "': give text, csv or json");
}

Display ParseDisplay(const std::string &text) {
    if (text == "dec") return Display::Dec;
    if (text == "hex") return Display::Hex;
    if (text == "signed") return Display::Signed;
    if (text == "bin") return Display::Bin;
    throw UsageError("--display '" + text + "': give dec, hex, signed or bin");
}

// Bit tags ignore the display and give the plain number. For a word, 0x1234 under Dec gives "4660
// 0x1234" in text but "4660" when field is true; Signed reinterprets the 16 bits, so 0xFFFF shows
// "-1"; Bin writes all 16 digits, most significant first.
std::string ShowValue(const Tag &tag, std::uint16_t value, Display display, bool field) {
    if (tag.ReadsBit()) return std::to_string(value);
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(value));
    switch (display) {
    case Display::Dec: return field ? std::to_string(value) : std::to_string(value) + " " + hex;
    case Display::Hex: return hex;
    case Display::Signed: return std::to_string(static_cast<std::int16_t>(value));
    case Display::Bin: {
        std::string bits = "0b";
        for (int i = 15; i >= 0; --i) bits += (value >> i) & 1 ? '1' : '0';
        return bits;
    }
    }
    // Reached only when display holds a value outside the four enumerators.
    return std::to_string(value);
}

// Date and time are formatted to the second, then milliseconds and the zone offset are added.
// strftime's %z gives "+0100"; a five-character offset gets a colon after the hours, giving
// "+01:00", and any other length is kept as strftime wrote it.
std::string IsoTime(std::chrono::system_clock::time_point when) {
    const LocalTime local = ToLocalTime(when);
    char stamp[32], zone[8];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local.calendar);
    std::strftime(zone, sizeof zone, "%z", &local.calendar);  // +0100
    std::string offset = zone;
    if (offset.size() == 5) offset.insert(3, ":");  // +01:00, as ISO 8601 writes it with the colon
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%s", stamp, local.millis, offset.c_str());
    return text;
}

namespace {

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string &text) {
    // A field with no comma, quote, CR or LF is returned unchanged; otherwise each quote is
    // doubled and the whole is wrapped in quotes, so a"b,c becomes "a""b,c".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// One decimal place; the CSV latency uses this text, while JSON rounds the number itself to the
// same precision.
std::string Latency(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

// The value as a number, as a script reads it: signed with --display signed.
std::string NumberField(const Tag &tag, std::uint16_t value, Display display) {
    // Matches the number JSON writes: signed only for words under --display signed, unsigned for
    // bits and every other display.
    if (display == Display::Signed && !tag.ReadsBit()) return std::to_string(static_cast<std::int16_t>(value));
    return std::to_string(value);
}

}  // namespace

// A failing fstat leans toward writing the header. Pipes and terminals are not regular files, so
// they always get one; only a non-empty regular file is skipped.
bool OutputWantsHeader(std::FILE *out) {
    struct stat st {};
    if (fstat(fileno(out), &st) != 0) return true;
    return !S_ISREG(st.st_mode) || st.st_size == 0;
}

void RecordWriter::Header() {
    // A no-op for JSON and after the first write; headerDone_ starts true when the constructor was
    // given header=false.
    if (format_ != Format::Csv || headerDone_) return;
    std::fprintf(out_, "time,%stag,name,value,result,latency_ms,error,shown\n", withRound_ ? "round," : "");
    headerDone_ = true;
}

void RecordWriter::Begin() {
    Header();
    std::fflush(out_);
}

// A failed read leaves value and shown empty in CSV and null in JSON, and fills error from
// ExplainOutcome; a successful read has an empty CSV error field and a null JSON error.
void RecordWriter::Write(const ReadRecord &r) {
    const bool ok = r.outcome.result == KIV_DONE;
    const std::string error = ok ? "" : ExplainOutcome(r.outcome);
    if (format_ == Format::Csv) {
        Header();
        std::string line = IsoTime(r.when) + ",";
        if (withRound_) line += std::to_string(r.round) + ",";
        line += CsvField(r.tag->text) + "," + CsvField(r.tag->name) + "," +
                (ok ? NumberField(*r.tag, r.value, display_) : "") + "," + std::to_string(r.outcome.result) + "," +
                Latency(r.outcome.milliseconds) + "," + CsvField(error) + "," +
                (ok ? CsvField(ShowValue(*r.tag, r.value, display_, true)) : "");
        std::fprintf(out_, "%s\n", line.c_str());
    } else {
        nlohmann::ordered_json j;
        j["time"] = IsoTime(r.when);
        if (withRound_) j["round"] = r.round;
        j["tag"] = r.tag->text;
        j["name"] = r.tag->name;
        if (ok) {
            if (display_ == Display::Signed && !r.tag->ReadsBit())
                j["value"] = static_cast<std::int16_t>(r.value);
            else
                j["value"] = r.value;
            j["shown"] = ShowValue(*r.tag, r.value, display_, true);
        } else {
            j["value"] = nullptr;
            j["shown"] = nullptr;
        }
        j["result"] = r.outcome.result;
        // Rounded to one decimal, e.g. 12.345 ms becomes 12.3, matching the CSV text.
        j["latency_ms"] = std::round(r.outcome.milliseconds * 10) / 10;
        if (ok)
            j["error"] = nullptr;
        else
            j["error"] = error;
        // Driver texts are not promised to be UTF-8: replace what is not.
        std::fprintf(out_, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    // Flushed after each record so a script reading a pipe sees every line as soon as it is
    // written.
    std::fflush(out_);
}

namespace {

// One character of a text as a terminal shows it: its bytes (or "?" for a
// control character or a byte that is not UTF-8) and its columns.
struct Shown {
    std::string_view bytes;  // what the text holds
    bool replaced = false;   // shown as '?'
    std::size_t columns = 1;
};

// A length of 0 from ShownCharacter takes that single byte as replaced, so scanning always
// advances. Code points from U+1100 count two columns, except U+2000..U+206F; for example U+00E9
// counts one and U+4E2D two.
Shown NextShown(std::string_view text) {
    char32_t code = 0;
    const std::size_t length = dazaraz::linetrace::ShownCharacter(text, &code);
    if (length == 0) return {text.substr(0, 1), true, 1};
    const std::size_t columns = code < 0x1100 || (code >= 0x2000 && code <= 0x206F) ? 1 : 2;
    return {text.substr(0, length), false, columns};
}

// Each step removes at least one byte, so the loop ends on any input.
std::vector<Shown> ShownCharacters(std::string_view text) {
    std::vector<Shown> out;
    while (!text.empty()) {
        out.push_back(NextShown(text));
        text.remove_prefix(out.back().bytes.size());
    }
    return out;
}

std::string Join(std::vector<Shown>::const_iterator first, std::vector<Shown>::const_iterator last) {
    std::string out;
    for (auto it = first; it != last; ++it) {
        if (it->replaced)
            out += '?';
        else
            out.append(it->bytes);
    }
    return out;
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
    std::size_t columns = 0;
    for (const Shown &c : ShownCharacters(text)) columns += c.columns;
    return columns;
}

// A cut text reserves one column for '>': "abcdef" at 4 columns yields "abc>". A wide character
// that would cross the limit is left out whole, so the result may be one column narrower; at zero
// columns the result is empty.
std::string FitToWidth(std::string_view text, std::size_t columns) {
    const auto chars = ShownCharacters(text);
    std::size_t total = 0;
    for (const Shown &c : chars) total += c.columns;
    if (total <= columns) return Join(chars.begin(), chars.end());
    if (columns == 0) return "";
    // Room for the '>' that marks the cut.
    std::size_t used = 0;
    auto end = chars.begin();
    while (end != chars.end() && used + end->columns <= columns - 1) used += (end++)->columns;
    return Join(chars.begin(), end) + ">";
}

// Below 4 columns there is no room for "..." plus one column, so the front-cut form is used.
// Otherwise characters are taken from the end while they fit in columns minus 3: "/dev/ttyUSB0" at
// 8 columns yields "...yUSB0".
std::string FitToWidthKeepEnd(std::string_view text, std::size_t columns) {
    const auto chars = ShownCharacters(text);
    std::size_t total = 0;
    for (const Shown &c : chars) total += c.columns;
    if (total <= columns) return Join(chars.begin(), chars.end());
    if (columns < 4) return FitToWidth(text, columns);
    std::size_t used = 0;
    auto begin = chars.end();
    while (begin != chars.begin() && used + std::prev(begin)->columns <= columns - 3) used += (--begin)->columns;
    return "..." + Join(begin, chars.end());
}

// Width is counted in display columns, not bytes, so multi-byte text pads correctly; a text
// already at or over the width is returned as it is, neither cut nor with control characters
// replaced.
std::string PadToWidth(std::string_view text, std::size_t columns) {
    std::string out(text);
    const std::size_t width = DisplayWidth(text);
    if (width < columns) out.append(columns - width, ' ');
    return out;
}

}  // namespace dazaraz::cli
