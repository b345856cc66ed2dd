// trace_lines.h - taking trace lines apart in the tests: direction, bytes as
// printed, meaning, and the figures of gap and reply time.
#ifndef DAZARAZ_TESTS_TRACE_LINES_H
#define DAZARAZ_TESTS_TRACE_LINES_H

#include <cstdlib>
#include <string>
#include <vector>

namespace tracetest {

// "14:03:07.125 -> <STX>0012C3<CR>      CPU start; gap 2.0 ms"
struct TraceLine {
    std::string time, arrow, bytes, meaning;
};

inline TraceLine Split(const std::string &line) {
    TraceLine t;
    t.time = line.substr(0, 12);
    t.arrow = line.size() > 15 ? line.substr(13, 2) : "";
    const std::string rest = line.size() > 16 ? line.substr(16) : "";
    const auto gap = rest.find("  ");
    t.bytes = rest.substr(0, gap);
    if (gap != std::string::npos) {
        const auto start = rest.find_first_not_of(' ', gap);
        if (start != std::string::npos) t.meaning = rest.substr(start);
    }
    return t;
}

inline std::vector<std::string> Meanings(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const auto &l : lines) out.push_back(Split(l).meaning);
    return out;
}

// The meaning without its timing remark ("; gap ...", "; reply after ...").
inline std::string Bare(const std::string &meaning) {
    for (const char *tail : {"; gap ", "; reply after "})
        if (const auto at = meaning.find(tail); at != std::string::npos) return meaning.substr(0, at);
    return meaning;
}

// The milliseconds after `label` ("gap ", "reply after ", "within "); -1 when absent.
inline double Figure(const std::string &meaning, const std::string &label) {
    const auto at = meaning.find(label);
    if (at == std::string::npos) return -1;
    return std::strtod(meaning.c_str() + at + label.size(), nullptr);
}

inline bool StartsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace tracetest

#endif
