// output.cpp - values, time stamps and records for people and scripts.
#include "output.h"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "failure.h"

namespace dazaraz::cli {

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
    return std::to_string(value);
}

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
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string Latency(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

}  // namespace

void RecordWriter::Write(const ReadRecord &r) {
    const bool ok = r.outcome.result == KIV_DONE;
    const std::string error = ok ? "" : ExplainOutcome(r.outcome);
    if (format_ == Format::Csv) {
        if (!headerDone_) {
            std::fprintf(out_, "time,%stag,name,value,result,latency_ms,error\n", withRound_ ? "round," : "");
            headerDone_ = true;
        }
        std::string line = IsoTime(r.when) + ",";
        if (withRound_) line += std::to_string(r.round) + ",";
        line += CsvField(r.tag->text) + "," + CsvField(r.tag->name) + "," +
                (ok ? ShowValue(*r.tag, r.value, display_, true) : "") + "," + std::to_string(r.outcome.result) + "," +
                Latency(r.outcome.milliseconds) + "," + CsvField(error);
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
        j["latency_ms"] = std::round(r.outcome.milliseconds * 10) / 10;
        if (ok)
            j["error"] = nullptr;
        else
            j["error"] = error;
        // Driver texts are not promised to be UTF-8: replace what is not.
        std::fprintf(out_, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    std::fflush(out_);
}

}  // namespace dazaraz::cli
