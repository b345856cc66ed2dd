// log_sink.cpp - err for programs that link the driver's core directly.
#include "log_sink.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"

namespace logsink {

std::vector<Line> &Lines() {
    static std::vector<Line> lines;
    return lines;
}

void Clear() { Lines().clear(); }

std::size_t Count(const std::string &text) {
    std::size_t n = 0;
    for (const Line &l : Lines())
        if (l.text.find(text) != std::string::npos) n++;
    return n;
}

std::string Joined() {
    std::string out;
    for (const Line &l : Lines()) out += std::to_string(l.category) + " " + l.text + "\n";
    return out;
}

}  // namespace logsink

extern "C" void err(int category, const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    auto &lines = logsink::Lines();
    // A long run must not grow without bound: keep the most recent lines.
    if (lines.size() >= 4096) lines.erase(lines.begin(), lines.begin() + 2048);
    lines.push_back({category, text});
}
