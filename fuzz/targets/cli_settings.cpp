// cli_settings.cpp - the command-line host's parsers of what users type:
// line settings, values, tag kinds, port names and tag files.
//
// Input: one selector byte, then the text. A usage Failure is the expected
// answer to a bad text; any other exception is a fault. Accepted line
// settings must format and parse back to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "failure.h"
#include "settings.h"

using namespace dazaraz::cli;

namespace {

void Require(bool condition, const char *what, const std::string &text) {
    if (condition) return;
    std::fprintf(stderr, "cli settings fuzzer: %s for '%s'\n", what, text.c_str());
    std::abort();
}

const std::string &TagFilePath() {
    static const std::string path = [] {
        const char *base = std::getenv("TMPDIR");
        return std::string(base && *base ? base : "/tmp") + "/dazaraz-fuzz-tags-" + std::to_string(getpid());
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    try {
        switch (data[0] % 6) {
        case 0: {
            const LineParams line = ParseLineText(text);
            const std::string again = FormatLine(line);
            const LineParams back = ParseLineText(again);
            Require(std::memcmp(&line, &back, sizeof line) == 0, "formatted line settings parse differently", text);
            Require(!DescribeLine(line).empty(), "empty description", text);
            break;
        }
        case 1: {
            const bool bit = data[0] & 0x80;
            const std::uint16_t value = ParseValue(text, bit);
            Require(!bit || value <= 1, "bit value other than 0 or 1", text);
            Require(ParseValue(std::to_string(value)) == value, "value does not parse back", text);
            break;
        }
        case 2:
            KindName(ParseKind(text));
            KindForText(text);
            break;
        case 3:
            CheckPortName(text);
            Require(!text.empty() && text.size() <= kMaxPortName, "port name accepted against its limits", text);
            break;
        case 4: {
            {
                std::ofstream out(TagFilePath(), std::ios::binary | std::ios::trunc);
                out << text;
            }
            // The file goes whatever the parser answers.
            struct Remove {
                ~Remove() { std::remove(TagFilePath().c_str()); }
            } remove;
            for (const TagText &tag : ReadTagFile(TagFilePath())) {
                Require(!tag.text.empty() && tag.text.find_first_of(" \t\n#") == std::string::npos,
                        "tag with blank or comment", tag.text);
                Require(tag.name.find_first_of(" \t\n#") == std::string::npos, "tag name with blank or comment", tag.name);
            }
            break;
        }
        case 5: {
            // Durations: what is accepted lies within the bound and reads
            // back the same in plain milliseconds.
            const std::uint32_t limit = 600000;
            const std::uint32_t ms = ParseDuration(text, "--timeout", limit);
            Require(ms <= limit, "duration above its bound", text);
            Require(ParseDuration(std::to_string(ms) + "ms", "--timeout", limit) == ms, "duration does not parse back", text);
            break;
        }
        }
    } catch (const Failure &f) {
        Require(f.Status() == kExitUsage, "failure other than a usage error", text);
    }
    return 0;
}
