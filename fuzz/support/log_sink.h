// log_sink.h - the fuzz targets' and the soak's own err: every line the
// driver logs is formatted (so that a bad argument shows under the
// sanitizers) and kept until cleared.
#ifndef DAZARAZ_FUZZ_LOG_SINK_H
#define DAZARAZ_FUZZ_LOG_SINK_H

#include <string>
#include <vector>

namespace logsink {

struct Line {
    int category;
    std::string text;
};

std::vector<Line> &Lines();
void Clear();
// Lines that contain the text.
std::size_t Count(const std::string &text);
// The lines joined, for a report.
std::string Joined();

}  // namespace logsink

#endif
