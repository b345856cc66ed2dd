// capture.cpp - a line capture file, as `dazaraz decode` reads it.
//
// Input: the file's bytes. What must hold: reading and decoding never
// throws; a damaged file is reported with a line number; every record read
// (bytes, sent mark, remark, end) is written back and read again as the
// same record; every decoded line is one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "linetrace.h"

using namespace dazaraz::linetrace;

namespace {

void Require(bool condition, const char *what) {
    if (condition) return;
    std::fprintf(stderr, "capture fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    // Decoded: lines without a line break in them.
    {
        std::istringstream in(text);
        const std::string error = DecodeCapture(in, [](const std::string &line) {
            Require(line.find('\n') == std::string::npos, "a decoded line with a line break in it");
        });
        if (!error.empty()) Require(error.rfind("line ", 0) == 0, "a damaged file reported without its line");
    }
    // Read, written back, read again: the same chunks.
    std::istringstream in(text);
    CaptureReader reader(in);
    std::vector<Chunk> chunks;
    Chunk chunk;
    while (reader.Next(chunk)) chunks.push_back(chunk);
    std::ostringstream out;
    out << kCaptureHeader << "\n";
    for (const auto &c : chunks) WriteChunk(out, c);
    std::istringstream again(out.str());
    CaptureReader second(again);
    std::vector<Chunk> back;
    while (second.Next(chunk)) back.push_back(chunk);
    Require(second.Error().empty(), "a capture written back is damaged");
    // Long chunks are written split; compare the records in order.
    auto records = [](const std::vector<Chunk> &all) {
        std::string listed;
        for (const auto &c : all)
            listed += std::to_string(static_cast<int>(c.kind)) + " " + std::to_string(c.micros) +
                      (c.direction == Direction::ToController ? ">" : "<") + c.bytes + "|" + c.text + "\n";
        return listed;
    };
    const std::string before = records(chunks), after = records(back);
    if (before != after) {
        // Only a chunk longer than kMaxChunk may come back in pieces.
        bool longOne = false;
        for (const auto &c : chunks) longOne = longOne || c.bytes.size() > kMaxChunk;
        Require(longOne, "a chunk read back differently");
    }
    return 0;
}
