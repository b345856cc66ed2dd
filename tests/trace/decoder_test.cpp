// The line decoder fed by hand: frames in any number of pieces, exact gap and
// reply times, the areas behind the tag names, and requests and replies that
// are not what they should be.
#include <gtest/gtest.h>

#include "linetrace.h"
#include "slave_port.h"  // the worked-out frames
#include "trace_lines.h"

namespace {

using namespace dazaraz::linetrace;
using namespace tracetest;
using simtest::kCpuStart;
using simtest::kCpuStartAck;
using simtest::kFetchReply1234;
using simtest::kFetchWord0150;
using simtest::kSetupAck;
using simtest::kSetupWord0150;

constexpr Direction kOut = Direction::ToController;
constexpr Direction kIn = Direction::FromController;

// One read's worth of bytes in one direction; every byte in it shares the one time stamp, in
// microseconds.
struct Piece {
    Direction direction;
    std::int64_t micros;
    std::string bytes;
};

// Feeds the pieces in order to a fresh Decoder and collects each line it emits. With pieceSize
// above zero, each piece is cut into substrings of that size that keep the piece's time stamp, so
// tests can show that the result does not depend on how the reads were split.
std::vector<std::string> Decode(const std::vector<Piece> &pieces, std::size_t pieceSize = 0) {
    std::vector<std::string> lines;
    Decoder d([&](const std::string &l) { lines.push_back(l); });
    for (const Piece &p : pieces) {
        if (pieceSize == 0) {
            d.Feed(p.direction, p.micros, p.bytes);
        } else {
            // substr clamps the last substring: the 8 bytes of STX "0012C3" CR in pieces of 3 go
            // in as 3, 3 and 2.
            for (std::size_t i = 0; i < p.bytes.size(); i += pieceSize)
                d.Feed(p.direction, p.micros, std::string_view(p.bytes).substr(i, pieceSize));
        }
    }
    // Finishing one second after the last piece lets a request still waiting report its missing
    // reply. With no pieces, it finishes at 0.
    d.Finish(pieces.empty() ? 0 : pieces.back().micros + 1000000);
    return lines;
}

// A read of WM0150 after a CPU start: times in microseconds.
const std::vector<Piece> kRead = {
    {kOut, 1'000'000, kCpuStart},      {kIn, 1'002'500, kCpuStartAck},
    {kOut, 1'017'500, kSetupWord0150}, {kIn, 1'020'000, kSetupAck},
    {kOut, 1'030'000, kFetchWord0150}, {kIn, 1'031'000, kFetchReply1234},
};

TEST(Decoder, NamesEveryFrameOfARead) {
    // Six frames give six lines, one per frame, each split into arrow, printed bytes and meaning.
    const auto lines = Decode(kRead);
    ASSERT_EQ(lines.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"->", "CPU start"},     {"<-", "acknowledged"}, {"->", "set-up WM0150"},
        {"<-", "acknowledged"},  {"->", "fetch WM0150"}, {"<-", "data WM0150 = 4660 (0x1234)"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(Split(lines[i]).arrow, expected[i].first) << lines[i];
        EXPECT_EQ(Bare(Split(lines[i]).meaning), expected[i].second) << lines[i];
    }
    // Control bytes are printed by name, so STX and CR show as <STX> and <CR> around the readable
    // part.
    EXPECT_EQ(Split(lines[0]).bytes, "<STX>0012C3<CR>");
    EXPECT_EQ(Split(lines[5]).bytes, "<STX>0000331234F0<CR>");
}

TEST(Decoder, GapBeforeEachRequestAndReplyTime) {
    // Worked from kRead: reply 1,002,500 − 1,000,000 = 2,500 µs = 2.5 ms; gap 1,017,500 −
    // 1,002,500 = 15.0 ms; gap 1,030,000 − 1,020,000 = 10.0 ms; reply 1,031,000 − 1,030,000 = 1.0
    // ms.
    const auto lines = Decode(kRead);
    ASSERT_EQ(lines.size(), 6u);
    const auto m = Meanings(lines);
    // The first request carries no gap, so Figure is expected to give -1 for it.
    EXPECT_EQ(Figure(m[0], "gap "), -1) << "nothing came before the first request";
    EXPECT_DOUBLE_EQ(Figure(m[1], "reply after "), 2.5);
    EXPECT_DOUBLE_EQ(Figure(m[2], "gap "), 15.0);
    EXPECT_DOUBLE_EQ(Figure(m[3], "reply after "), 2.5);
    EXPECT_DOUBLE_EQ(Figure(m[4], "gap "), 10.0);
    EXPECT_DOUBLE_EQ(Figure(m[5], "reply after "), 1.0);
}

TEST(Decoder, ReadsTheSameWhateverPiecesTheBytesComeIn) {
    const auto whole = Decode(kRead);
    // Pieces of 1, 2, 3 and 7 bytes must each give exactly the lines of the unsplit read.
    for (std::size_t size : {1u, 2u, 3u, 7u})
        EXPECT_EQ(Decode(kRead, size), whole) << "pieces of " << size;
    // Both directions in one piece each, stuck together.
    std::vector<Piece> merged = {{kOut, 1'000'000, kCpuStart}, {kIn, 1'002'500, kCpuStartAck + "XY"}};
    // The two stray bytes after the acknowledgement become a third line of their own, not part of
    // the reply.
    const auto lines = Decode(merged);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Bare(Split(lines[2]).meaning), "more bytes after the reply to the CPU start");
}

TEST(Decoder, TimesAReplyFromItsFirstByteAndAGapFromTheLastByteBefore) {
    // The fetch reply trickles in over 9 ms; the next request waits 5 ms after its last byte.
    const std::vector<Piece> pieces = {
        {kOut, 0, kSetupWord0150}, {kIn, 1'000, kSetupAck},
        {kOut, 20'000, kFetchWord0150}, {kIn, 23'000, kFetchReply1234.substr(0, 4)},
        {kIn, 32'000, kFetchReply1234.substr(4)}, {kOut, 37'000, kSetupWord0150},
    };
    const auto m = Meanings(Decode(pieces));
    ASSERT_EQ(m.size(), 6u);
    // Counted from the first byte of the reply: 23,000 − 20,000 = 3.0 ms, not from 32,000.
    EXPECT_DOUBLE_EQ(Figure(m[3], "reply after "), 3.0);
    // Counted from the reply's last byte: 37,000 − 32,000 = 5.0 ms.
    EXPECT_DOUBLE_EQ(Figure(m[4], "gap "), 5.0);
}

TEST(Decoder, CountsTheReplyTimeFromWhenTheRequestLeftThePort) {
    std::vector<std::string> lines;
    Decoder d([&](const std::string &l) { lines.push_back(l); });
    d.Feed(kOut, 0, kFetchWord0150);
    d.Sent(23'000);  // 22 characters at 9600 baud
    d.Feed(kIn, 25'000, kFetchReply1234);
    d.Sent(30'000);  // too late: the reply has come; changes nothing
    d.Feed(kOut, 40'000, kSetupWord0150.substr(0, 3));
    d.Sent(41'000);  // the request is incomplete; changes nothing
    d.Feed(kOut, 42'000, kSetupWord0150.substr(3));
    ASSERT_EQ(lines.size(), 3u);
    // Counted from Sent at 23,000, not from the first byte at 0: 25,000 − 23,000 = 2.0 ms.
    EXPECT_DOUBLE_EQ(Figure(Split(lines[1]).meaning, "reply after "), 2.0);
    // The gap runs from the reply at 25,000 to the request's first byte at 40,000. The later Sent
    // and the second half of the request do not move it.
    EXPECT_DOUBLE_EQ(Figure(Split(lines[2]).meaning, "gap "), 15.0);
}

TEST(Decoder, SaysWhatIsWrongWithAReply) {
    const std::string stx = "\x02", nak = "\x15";
    const struct {
        const char *what;
        std::string reply;
        std::string meaning;
    } cases[] = {
        {"right", kFetchReply1234, "data WM0150 = 4660 (0x1234)"},
        {"NAK", nak + "000033" "26\r", "NAK: the controller refused the fetch WM0150"},
        {"checksum", stx + "000033" "1234" "F1\r", "WRONG reply to the fetch WM0150: checksum F1, expected F0"},
        {"lower case", stx + "000033" "1234" "f0\r", "WRONG reply to the fetch WM0150: checksum f0 in lower case"},
        {"echo", stx + "009999" "1234" "0E\r", "WRONG reply to the fetch WM0150: echo 9999, expected 0033"},
        {"short", stx + "000033" "12" "89\r",
         "WRONG reply to the fetch WM0150: length 12, expected 14"},
        {"no STX", "?000033" "1234" "F0\r", "WRONG reply to the fetch WM0150: begins with ?, not STX or NAK"},
        {"no CR", stx + "000033" "1234" "F0?", "WRONG reply to the fetch WM0150: no CR at the end"},
        {"cut", stx + "0000", "WRONG reply to the fetch WM0150: no CR at the end; length 5, expected 14"},
        {"data not hex", stx + "000033" "12G4" "04\r", "WRONG reply to the fetch WM0150: data 12G4 is not hexadecimal"},
    };
    for (const auto &c : cases) {
        // Each reply follows a proper set-up and the fetch of WM0150, so the fourth line is always
        // the reply's, and it keeps the "<-" arrow even when it is wrong.
        const auto lines = Decode({{kOut, 0, kSetupWord0150}, {kIn, 1000, kSetupAck},
                                   {kOut, 2000, kFetchWord0150}, {kIn, 3000, c.reply}});
        // Worked lengths: a right reply is STX, 6 echo digits, 4 data digits, 2 checksum digits
        // and CR = 14; the "short" one has 2 data digits, so 12; "cut" is STX plus 4 digits = 5.
        ASSERT_EQ(lines.size(), 4u) << c.what;
        EXPECT_EQ(Bare(Split(lines[3]).meaning), c.meaning) << c.what;
        EXPECT_EQ(Split(lines[3]).arrow, "<-") << c.what;
    }
}

TEST(Decoder, NamesRequestsAndWhatIsWrongWithThem) {
    const std::string stx = "\x02";
    const struct {
        std::string request;
        std::string meaning;
    } cases[] = {
        {stx + "004000A080" "FD\r", "bit write BY00A0 = 1 (byte 80)"},
        {stx + "004001707F" "09\r", "bit write BM0170 = 0 (byte 7F)"},
        {stx + "004101501234" "55\r", "word write WM0150 = 4660 (0x1234)"},
        {stx + "003200000204000401" "70\r", "set-up TC0400"},
        {stx + "003200000103A0" "BA\r", "set-up BT03A0"},
        {stx + "003300000201500151" "75\r", "fetch WM0150 (no set-up before it)"},
        {stx + "0012C4\r", "not a valid request: checksum C4, expected C3"},
        {stx + "0099" "D2\r", "not a valid request: unknown command 99"},
        {stx + "0141" "C6\r", "not a valid request: station 01, not 00"},
        {stx + "0040" "C4\r", "not a valid request: fields are not an address and a data byte"},
        {"0012C3\r", "not a valid request: does not begin with STX"},
    };
    for (const auto &c : cases) {
        // The request is sent alone, so a "no reply" line from Finish may follow; only the first
        // line is checked.
        const auto lines = Decode({{kOut, 0, c.request}});
        ASSERT_GE(lines.size(), 1u) << c.meaning;
        EXPECT_EQ(Bare(Split(lines[0]).meaning), c.meaning);
    }
}

TEST(Decoder, ReportsSilenceBrokenFramesAndStrayReplies) {
    // No reply before the next request: shown when that request starts.
    auto m = Meanings(Decode({{kOut, 0, kCpuStart}, {kOut, 1'000'000, kCpuStart}, {kIn, 1'001'000, kCpuStartAck}}));
    // The second CPU start at 1,000,000 µs brings a "no reply" line for the first one, placed
    // before it, so four lines result.
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[1], "no reply to the CPU start within 1000.0 ms");
    EXPECT_EQ(Bare(m[3]), "acknowledged");

    // No reply at the end of the trace.
    m = Meanings(Decode({{kOut, 0, kCpuStart}}));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(StartsWith(m[1], "no reply to the CPU start within")) << m[1];

    // A reply nobody asked for; a request broken off by a new STX.
    m = Meanings(Decode({{kIn, 0, kCpuStartAck}, {kOut, 10, "\x02" "0032" + kCpuStart}}));
    // The stray acknowledgement comes first. The new STX inside the request ends "0032" as a frame
    // without CR, and the CPU start after it is read afresh.
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0], "reply without a request");
    EXPECT_EQ(Bare(m[1]), "not a valid request: does not end with CR");
    EXPECT_EQ(Bare(m[2]), "CPU start");

    // Noise that never ends in CR is shown in frame-sized pieces, not hoarded.
    std::vector<std::string> lines = Decode({{kOut, 0, std::string(600, 'A')}});
    EXPECT_EQ(lines.size(), 3u);  // 256 + 256 + 88 bytes; no reply is awaited for pieces without CR
}

// Time stamps that go backwards (a capture put together from pieces, a clock
// set back) give no negative times; the line says what happened instead.
TEST(Decoder, TimeStampsThatGoBackGiveNoNegativeTimes) {
    const auto m = Meanings(Decode({
        {kOut, 50'000, kSetupWord0150}, {kIn, 40'000, kSetupAck},        // a reply before its request
        {kOut, 30'000, kFetchWord0150}, {kOut, 20'000, kCpuStart},      // no reply, and the next request earlier
    }));
    ASSERT_EQ(m.size(), 6u);
    // The reply is stamped at 40,000, before its request at 50,000: 10.0 ms back.
    EXPECT_EQ(m[1], "acknowledged; reply after unknown, the time stamps go back by 10.0 ms");
    EXPECT_EQ(m[2], "fetch WM0150; gap unknown, the time stamps go back by 10.0 ms");
    // The next request at 20,000 is earlier than the unanswered fetch at 30,000, so the "no reply"
    // line reports the step back instead of a wait.
    EXPECT_EQ(m[3], "no reply to the fetch WM0150; the time stamps go back by 10.0 ms");
    EXPECT_EQ(m[4], "CPU start; gap unknown, the time stamps go back by 10.0 ms");
    // No meaning may contain " -", so no negative figure is printed anywhere.
    for (const auto &meaning : m) EXPECT_EQ(meaning.find(" -"), std::string::npos) << meaning;
    // The end of a trace before its last request.
    std::vector<std::string> lines;
    Decoder d([&](const std::string &l) { lines.push_back(l); });
    d.Feed(kOut, 5'000, kCpuStart);
    // Finishing at 1,000 after a request at 5,000 gives 4.0 ms back, as checked below.
    d.Finish(1'000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Split(lines[1]).meaning, "no reply to the CPU start; the time stamps go back by 4.0 ms");
}

TEST(Decoder, TagNamesFollowTheAddressAreas) {
    const struct {
        std::vector<std::uint16_t> addresses;
        const char *name;
    } cases[] = {
        {{0x0000}, "BX0000"},       {{0x009F}, "BX009F"},       {{0x00A0}, "BY00A0"}, {{0x013F}, "BY013F"},
        {{0x0140}, "BM0140"},       {{0x035F}, "BM035F"},       {{0x0360}, "bit 0360"}, {{0x03A0}, "BT03A0"},
        {{0x03FF}, "BT03FF"},       {{0x0400}, "bit 0400"},     {{0x0010, 0x0011}, "WX0010"},
        {{0x00A0, 0x00A1}, "WY00A0"}, {{0x0150, 0x0151}, "WM0150"}, {{0x0400, 0x0401}, "TC0400"},
        {{0x057E, 0x057F}, "TC057E"}, {{0x0380, 0x0381}, "word 0380"}, {{0x0150, 0x0160}, "addresses 0150 0160"},
    };
    // Shown by the cases: bit addresses 0000–009F are BX, 00A0–013F BY, 0140–035F BM and 03A0–03FF
    // BT. 0360 and 0400 fall outside these and print as "bit". Consecutive pairs take W or TC
    // names. The pair 0150, 0160 is not consecutive, so it lists both addresses.
    for (const auto &c : cases) EXPECT_EQ(TagName(c.addresses), c.name);
}

TEST(Decoder, PrintsControlCharactersByName) {
    // The length 10 is given so the trailing NUL is kept. '<' itself prints as <x3C>, so it cannot
    // be taken for a name, and unnamed bytes print as <xHH>.
    EXPECT_EQ(Printable(std::string("\x02" "A<\r\x15\x06\x03\n\xff\x00", 10)),
              "<STX>A<x3C><CR><NAK><ACK><ETX><LF><xFF><x00>");
}

}  // namespace
