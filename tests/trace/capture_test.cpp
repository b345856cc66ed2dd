// The raw capture file: what is written reads back the same, remarks and end
// records included; an earlier version's file still decodes; and a file that
// is cut short, damaged or made up is refused at its first bad line without
// harm, never putting a control character on the terminal.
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
        Chunk::Note(1'765'000'000'002'600, "the port /dev/ttyUSB0 has gone (unplugged?); waiting"),
        Chunk::End(1'765'000'000'002'700),
        {1'765'000'000'003'000, Direction::ToController, std::string(kMaxChunk + 10, 'Z')},
    };
    std::ostringstream out;
    out << kCaptureHeader << "\n# a remark\n";
    for (const Chunk &c : written) WriteChunk(out, c);

    std::string error;
    const auto read = ReadAll(out.str(), &error);
    EXPECT_EQ(error, "");
    // The long chunk comes back in two, at the same time, in the same direction.
    ASSERT_EQ(read.size(), 6u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(read[i].micros, written[i].micros);
        EXPECT_EQ(read[i].kind, written[i].kind);
        EXPECT_EQ(read[i].direction, written[i].direction);
        EXPECT_EQ(read[i].bytes, written[i].bytes);
        EXPECT_EQ(read[i].text, written[i].text);
    }
    EXPECT_EQ(read[4].bytes + read[5].bytes, written[4].bytes);
    EXPECT_EQ(read[4].bytes.size(), kMaxChunk);
    EXPECT_EQ(read[5].micros, written[4].micros);
}

// A remark is written as a terminal may show it: control characters (a path
// may hold anything) and bytes that are not UTF-8 become '?', and a long one
// is cut; what is written reads back.
TEST(Capture, RemarksAreWrittenSafeAndReadBack) {
    const struct {
        std::string text, written;
    } cases[] = {
        {"port /dev/ttyUSB0 gone", "port /dev/ttyUSB0 gone"},
        {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x94\x8C", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x94\x8C"},  // UTF-8 stays
        {"a\nb\rc\x1b[2Jd\x7f", "a?b?c?[2Jd?"},
        {"c1 \xC2\x9B" "31m", "c1 ??31m"},         // CSI as a C1 control in UTF-8: two bytes, two marks
        {"bad \xFF\xC3", "bad ??"},                 // not UTF-8
        {"\xED\xA0\x80 \xC0\xAF", "??? ??"},        // a surrogate, an overlong '/'
        {"", "?"},
        {std::string(kMaxRemark + 50, 'x'), std::string(kMaxRemark, 'x')},
    };
    for (const auto &c : cases) {
        std::ostringstream out;
        out << kCaptureHeader << "\n";
        WriteChunk(out, Chunk::Note(7, c.text));
        EXPECT_EQ(out.str(), std::string(kCaptureHeader) + "\n7 -- " + c.written + "\n");
        std::string error;
        const auto read = ReadAll(out.str(), &error);
        EXPECT_EQ(error, "");
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].text, c.written);
    }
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
        {"# dazaraz line capture 3\n1 > 02\n", 0, "line 1: not a capture"},
        {std::string(kCaptureHeaderVersion1) + "\n1 > 02\n2 >\n", 2, ""},
        {head + "1 > 02\n2 < 0", 1, "line 3: cut short (no end of line)"},
        {head + "1 > 02\n2 < 0\n", 1, "line 3: bytes must be pairs of hexadecimal digits"},
        {head + "1 > 0G\n", 0, "line 2: bytes must be pairs of hexadecimal digits"},
        {head + "1 > \n", 0, "line 2: bytes must be pairs of hexadecimal digits"},
        {head + "1 = 02\n", 0, "line 2: expected ' > ', ' < ', ' -- ' or ' end' after the time stamp"},
        {head + "1>02\n", 0, "line 2: expected ' > ', ' < ', ' -- ' or ' end' after the time stamp"},
        {head + "-5 > 02\n", 0, "line 2: time stamp is not a number of microseconds"},
        {head + "99999999999999999999 > 02\n", 0, "line 2: time stamp is not a number of microseconds"},
        {head + "9999999999999999 > 02\n", 0, "line 2: time stamp is not a number of microseconds"},
        {head + "x > 02\n", 0, "line 2: time stamp is not a number of microseconds"},
        {head + "1 > " + std::string(2 * kMaxChunk + 64, '0') + "\n", 0, "line 2: longer than"},
        {head + "\n#\n3 < 0d\r\n4 >\n", 2, ""},
        {head + "4 <\n", 0, "line 2: expected ' > ', ' < ', ' -- ' or ' end' after the time stamp"},
        // Remarks and end records.
        {head + "5 -- the port has gone\n6 end\n7 > 02\n", 3, ""},
        {head + "5 -- \n", 0, "line 2: remark without text"},
        {head + "5 --x\n", 0, "line 2: expected ' > ', ' < ', ' -- ' or ' end' after the time stamp"},
        {head + "5 -- a\x1b]0;owned\x07\n", 0, "line 2: remark holds a control character or is not UTF-8"},
        {head + "5 -- \xC2\x9B" "2J\n", 0, "line 2: remark holds a control character or is not UTF-8"},
        {head + "5 -- \xFF\n", 0, "line 2: remark holds a control character or is not UTF-8"},
        {head + "5 -- " + std::string(kMaxRemark + 1, 'x') + "\n", 0, "line 2: remark longer than"},
        {head + "5 end now\n", 0, "line 2: expected ' > ', ' < ', ' -- ' or ' end' after the time stamp"},
        {head + "5 End\n", 0, "line 2: expected ' > ', ' < ', ' -- ' or ' end' after the time stamp"},
        {head + "-5 end\n", 0, "line 2: time stamp is not a number of microseconds"},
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
        std::string(kCaptureHeaderVersion1) + "\n", "9 -- the port has gone\n", "9 end\n", "2 end\n", " -- ",
        "\x1b[2J", "\xC2\x9B", "\x07", "1765000000000000 -- ", "end",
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
        const std::string error = DecodeCapture(in, [&](const std::string &line) {
            ++lines;
            // Nothing a terminal would take for a command reaches it.
            for (std::size_t i = 0; i < line.size(); ++i) {
                const auto c = static_cast<unsigned char>(line[i]);
                ASSERT_TRUE(c >= 0x20 && c != 0x7F) << "byte " << int(c) << " in: " << line;
                if (c == 0xC2 && i + 1 < line.size()) {
                    const auto next = static_cast<unsigned char>(line[i + 1]);
                    ASSERT_FALSE(next >= 0x80 && next <= 0x9F) << "C1 control in: " << line;
                }
            }
        });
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

// The last request went unanswered: with the end record its wait is counted
// to the real end of the trace; a file without one (an earlier version's)
// decodes as it always did, to its last record.
TEST(Capture, TheEndRecordTimesTheLastUnansweredRequest) {
    const std::string records = "1765000000000000 > 02303031324333\n1765000000000100 > 0D\n"
                                "1765000000001000 >\n";
    const auto decode = [](const std::string &text) {
        std::istringstream in(text);
        std::vector<std::string> lines;
        EXPECT_EQ(DecodeCapture(in, [&](const std::string &l) { lines.push_back(l); }), "");
        return lines;
    };
    const auto now = decode(std::string(kCaptureHeader) + "\n" + records + "1765000001501000 -- monitor stopped\n" +
                            "1765000001501000 end\n");
    ASSERT_EQ(now.size(), 3u);
    EXPECT_NE(now[1].find(" -- monitor stopped"), std::string::npos) << now[1];
    EXPECT_NE(now[2].find("no reply to the CPU start within 1500.0 ms"), std::string::npos) << now[2];
    const auto before = decode(std::string(kCaptureHeaderVersion1) + "\n" + records);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_NE(before[1].find("no reply to the CPU start within 0.0 ms"), std::string::npos) << before[1];
    // An end in the middle (the port went away for a while) ends what was
    // under way there; what comes after is decoded afresh.
    const auto gap = decode(std::string(kCaptureHeader) + "\n" + records + "1765000000201000 end\n" +
                            "1765000000201000 -- the port has gone\n" +
                            "1765000005000000 > 023030313243330D\n1765000005002000 < 0230303030313232330D\n");
    ASSERT_EQ(gap.size(), 5u);
    EXPECT_NE(gap[1].find("no reply to the CPU start within 200.0 ms"), std::string::npos) << gap[1];
    EXPECT_NE(gap[4].find("acknowledged; reply after 2.0 ms"), std::string::npos) << gap[4];
}

}  // namespace
