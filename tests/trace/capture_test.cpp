// The raw capture file: what is written reads back the same, and a file that
// is cut short, damaged or made up is refused at its first bad line without
// harm.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "linetrace.h"

namespace {

using namespace dazaraz::linetrace;

std::vector<Chunk> ReadAll(const std::string &text, std::string *error) {
    std::istringstream in(text);
    CaptureReader reader(in);
    std::vector<Chunk> chunks;
    for (Chunk c; reader.Next(c);) chunks.push_back(c);
    *error = reader.Error();
    return chunks;
}

TEST(Capture, ReadsBackWhatWasWritten) {
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    const std::vector<Chunk> written = {
        {1'765'000'000'000'000, Direction::ToController, "\x02" "0012C3\r"},
        {1'765'000'000'002'500, Direction::FromController, every},
        {1'765'000'000'003'000, Direction::ToController, std::string(kMaxChunk + 10, 'Z')},
    };
    std::ostringstream out;
    out << kCaptureHeader << "\n# a remark\n";
    for (const Chunk &c : written) WriteChunk(out, c);

    std::string error;
    const auto read = ReadAll(out.str(), &error);
    EXPECT_EQ(error, "");
    // The long chunk comes back in two, at the same time, in the same direction.
    ASSERT_EQ(read.size(), 4u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read[i].micros, written[i].micros);
        EXPECT_EQ(read[i].direction, written[i].direction);
        EXPECT_EQ(read[i].bytes, written[i].bytes);
    }
    EXPECT_EQ(read[2].bytes + read[3].bytes, written[2].bytes);
    EXPECT_EQ(read[2].bytes.size(), kMaxChunk);
    EXPECT_EQ(read[3].micros, written[2].micros);
}

TEST(Capture, StopsAtTheFirstDamagedLine) {
    const std::string head = std::string(kCaptureHeader) + "\n";
    const struct {
        std::string text;
        std::size_t good;  // chunks read before the damage
        std::string error;
    } cases[] = {
        {"", 0, "line 1: empty file, not a capture"},
        {"1 > 02\n", 0, "line 1: not a capture"},
        {head + "1 > 02\n2 < 0", 1, "line 3: cut short (no end of line)"},
        {head + "1 > 02\n2 < 0\n", 1, "line 3: bytes must be pairs of hexadecimal digits"},
        {head + "1 > 0G\n", 0, "line 2: bytes must be pairs of hexadecimal digits"},
        {head + "1 > \n", 0, "line 2: bytes must be pairs of hexadecimal digits"},
        {head + "1 = 02\n", 0, "line 2: expected ' > ' or ' < ' after the time stamp"},
        {head + "1>02\n", 0, "line 2: expected ' > ' or ' < ' after the time stamp"},
        {head + "-5 > 02\n", 0, "line 2: time stamp is not a number of microseconds"},
        {head + "99999999999999999999 > 02\n", 0, "line 2: time stamp is not a number of microseconds"},
        {head + "9999999999999999 > 02\n", 0, "line 2: time stamp is not a number of microseconds"},
        {head + "x > 02\n", 0, "line 2: time stamp is not a number of microseconds"},
        {head + "1 > " + std::string(2 * kMaxChunk + 64, '0') + "\n", 0, "line 2: longer than"},
        {head + "\n#\n3 < 0d\r\n4 >\n", 2, ""},
        {head + "4 <\n", 0, "line 2: expected ' > ' or ' < ' after the time stamp"},
    };
    for (const auto &c : cases) {
        std::string error;
        const auto chunks = ReadAll(c.text, &error);
        EXPECT_EQ(chunks.size(), c.good) << c.error;
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        }
    }
}

// Made-up files: valid lines, their pieces and random bytes mixed. Whatever
// comes, the reader and the decoder end with lines or a line-numbered error.
TEST(Capture, SurvivesMadeUpFiles) {
    std::mt19937 random(20261212);
    const std::vector<std::string> parts = {
        std::string(kCaptureHeader) + "\n", "1765000000000000 > 02003030313243330D\n", "5 < 1530303030\n",
        "7 < 0D\n", "# note\n", "18446744073709551615 > 00\n", "3 > ", "02", "\n", "\r\n", "<", ">", " ",
    };
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const int pieces = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < pieces; ++i) {
            if (random() % 4 == 0) {
                for (int k = static_cast<int>(random() % 16); k > 0; --k) text += static_cast<char>(random() % 256);
            } else {
                text += parts[random() % parts.size()];
            }
        }
        std::istringstream in(text);
        std::size_t lines = 0;
        const std::string error = DecodeCapture(in, [&](const std::string &) { ++lines; });
        if (!error.empty()) {
            EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
        }
    }
}

TEST(Capture, DecodesAsTheLiveTraceDid) {
    std::ostringstream capture;
    capture << kCaptureHeader << "\n";
    std::vector<std::string> live;
    Decoder decoder([&](const std::string &l) { live.push_back(l); });
    const std::vector<Chunk> chunks = {
        {1'765'000'000'000'000, Direction::ToController, "\x02" "0012"},
        {1'765'000'000'000'100, Direction::ToController, "C3\r"},
        {1'765'000'000'000'900, Direction::ToController, ""},  // left the port
        {1'765'000'000'001'200, Direction::FromController, "\x02" "000012" "23\r"},
        {1'765'000'000'020'000, Direction::ToController, "\x02" "0012C3\r"},
    };
    for (const Chunk &c : chunks) {
        WriteChunk(capture, c);
        if (c.bytes.empty())
            decoder.Sent(c.micros);
        else
            decoder.Feed(c.direction, c.micros, c.bytes);
    }
    decoder.Finish(chunks.back().micros);

    std::istringstream in(capture.str());
    std::vector<std::string> again;
    EXPECT_EQ(DecodeCapture(in, [&](const std::string &l) { again.push_back(l); }), "");
    EXPECT_EQ(again, live);
    ASSERT_EQ(again.size(), 4u);
    EXPECT_NE(again[1].find("reply after 0.3 ms"), std::string::npos) << again[1];
}

}  // namespace
