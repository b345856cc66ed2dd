// The read, write and poll commands against the simulated controller: what
// they print, what lands in the controller's memory, and their exit statuses.
#include <fstream>
#include <regex>

#include "cli_fixture.h"

namespace clitest {
namespace {

// Seeds the simulated controller before each test. A bit tag reads bit 7 of its byte, so BX0010
// (0x80) reads 1 and BX0011 (0x7F) reads 0. BT03A0 (0xC0) also has bit 7 set and reads 1. WM0150
// holds 0x1234 (4660), and TC0400 holds 3000 (0x0BB8).
class ReadWrite : public CliTest {
protected:
    void SetUp() override {
        // The base set-up runs before any memory is seeded.
        CliTest::SetUp();
        sim->SetByte(0x0010, 0x80);  // BX0010: bit 7 set
        sim->SetByte(0x0011, 0x7F);  // BX0011: bit 7 clear, the rest set
        sim->SetWord(0x0150, 0x1234);
        sim->SetWord(0x0400, 3000);
        sim->SetByte(0x03A0, 0xC0);  // BT03A0
    }
};

// args are what follows "read" on the command line; expected is the whole of standard output.
struct ReadCase {
    std::vector<std::string> args;
    std::string expected;  // standard output
};

// Word tags print decimal and hex, bit tags only 0 or 1. With --bit, a word shows one bit: 0x1234
// is 0001 0010 0011 0100, so bits 4 and 12 are 1 and bit 0 is 0. For TC0400, 3000 is 0x0BB8, whose
// low digit 8 (1000) makes bit 3 read 1.
TEST_F(ReadWrite, ReadPrintsEveryKindOfTag) {
    const ReadCase cases[] = {
        {{"BX0010"}, "BX0010 1\n"},
        {{"BX0011"}, "BX0011 0\n"},
        {{"BT03A0"}, "BT03A0 1\n"},
        {{"WM0150"}, "WM0150 4660 0x1234\n"},
        {{"wm0150"}, "wm0150 4660 0x1234\n"},
        {{"WM0150", "--bit", "4"}, "WM0150 1\n"},
        {{"WM0150", "--bit", "0"}, "WM0150 0\n"},
        {{"WM0150", "--bit", "12"}, "WM0150 1\n"},
        {{"TC0400"}, "TC0400 3000 0x0BB8\n"},
        // --bit applies to word tags only; the bit tag keeps its own bit.
        {{"BX0010", "TC0400", "--bit", "3"}, "BX0010 1\nTC0400 1\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"read"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunOnPort(args);
        // Every case must succeed with nothing at all on standard error.
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.expected) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

// Tags named on the command line come first, then the file's tags in file order. Comment lines,
// blank lines, trailing comments and leading blanks are skipped.
TEST_F(ReadWrite, ReadTakesTagsFromAFileAfterTheCommandLine) {
    std::ofstream(dir.File("tags.txt")) << "# tank\n"
                                           "WM0150   # level\n"
                                           "\n"
                                           "   BX0010\n";
    const Result r = RunOnPort({"read", "TC0400", "--tags", dir.File("tags.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "TC0400 3000 0x0BB8\nWM0150 4660 0x1234\nBX0010 1\n");
}

TEST_F(ReadWrite, WriteLandsInTheControllersMemory) {
    // Every bit of the byte is set first, so the written 0 is seen to clear it; the expected 0x00
    // shows the whole byte ends up zero.
    sim->SetByte(0x0171, 0xFF);
    const Result r = RunOnPort({"write", "WM0160=0xBEEF", "WY00A0=4660", "BM0170=1", "BM0171=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Word writes echo decimal and hex: 0xBEEF is 48879.
    EXPECT_EQ(r.out, "WM0160 written 48879 0xBEEF\nWY00A0 written 4660 0x1234\nBM0170 written 1\nBM0171 written 0\n");
    EXPECT_EQ(sim->Word(0x0160), 0xBEEF);
    EXPECT_EQ(sim->Word(0x00A0), 4660);
    EXPECT_EQ(sim->Byte(0x0170), 0x80);  // a bit is bit 7 of its byte
    EXPECT_EQ(sim->Byte(0x0171), 0x00);

    // And the driver reads back what it wrote.
    const Result back = RunOnPort({"read", "WM0160", "BM0170", "BM0171"});
    // Bits are read back from bit 7, where the write put them.
    EXPECT_EQ(back.out, "WM0160 48879 0xBEEF\nBM0170 1\nBM0171 0\n");
}

// Area and tag refusals end with status 1, while malformed values end with 64. In each case one
// bad assignment stops the whole batch, including the valid WM0160=1.
TEST_F(ReadWrite, WriteBatchesWithABadAssignmentWriteNothing) {
    // Every tag, area and value is checked before the port is opened.
    struct Case {
        std::vector<std::string> assignments;
        int status;
        const char *explanation;  // one of the lines on standard error
    } const cases[] = {
        {{"WM0160=1", "BX0010=1", "WM0162=2"}, 1,
         "dazaraz: BX0010: write refused: only the output areas Y and M can be written, not area X"},
        {{"WX0010=5"}, 1, "not area X"},
        {{"WM0160=1", "TC0400=7"}, 1, "dazaraz: TC0400: write refused: only the output areas Y and M can be written"},
        {{"BT03A0=0", "WM0160=1"}, 1, "not area T"},
        {{"WM0160=1", "BM0170=2"}, 64, "dazaraz: BM0170: value '2': a bit takes 0 or 1"},
        {{"WM0160=1", "WM0162=65536"}, 64, "value '65536'"},
        {{"WM0160=1", "WM0162=-32769"}, 64, "value '-32769'"},
        {{"WM0160=1", "WC0400=1"}, 1, "tag 'WC0400' refused by the driver"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"write"};
        args.insert(args.end(), c.assignments.begin(), c.assignments.end());
        const Result r = RunOnPort(args);
        // 1 % size names the second assignment, or the only one when a case has just one.
        EXPECT_EQ(r.status, c.status) << c.assignments[1 % c.assignments.size()] << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.explanation), std::string::npos) << r.err;
    }
    // Nothing reached the controller: not even a CPU start.
    EXPECT_TRUE(sim->Requests().empty());
    // WM0160=1 was valid in several batches yet was never written.
    EXPECT_EQ(sim->Word(0x0160), 0);
    EXPECT_EQ(sim->Byte(0x0010), 0x80);
}

// Words accept -32768 to 65535: -1 becomes 0xFFFF and -32768 becomes 0x8000. Hex may be lower
// case. The earlier cases with 65536 and -32769 mark the edges.
TEST_F(ReadWrite, WriteTakesSignedAndHexadecimalValues) {
    const Result r = RunOnPort({"write", "WM0160=-1", "WM0162=-32768", "WM0164=0xbeef", "WM0166=65535", "BM0170=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim->Word(0x0160), 0xFFFF);
    EXPECT_EQ(sim->Word(0x0162), 0x8000);
    EXPECT_EQ(sim->Word(0x0164), 0xBEEF);
    EXPECT_EQ(sim->Word(0x0166), 0xFFFF);
    EXPECT_EQ(sim->Byte(0x0170), 0x80);
}

TEST_F(ReadWrite, AFailedTagDoesNotStopTheOthers) {
    // The first read's set-up is refused three times; the second read goes through.
    sim->InjectFault(dazaraz::sim::Fault::Nak().Only(32).Times(3));
    const Result r = RunOnPort({"read", "WM0150", "TC0400"});
    // One failed tag makes the status 1 even though TC0400 was still printed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "TC0400 3000 0x0BB8\n");
    // rfind with position 0 tests that the last line starts with this text.
    EXPECT_EQ(LastLine(r.err).rfind("dazaraz: WM0150: read refused: the controller refused the request (NAK)", 0), 0u)
        << r.err;
}

// Expects three round lines, the summary line, one unchecked line at index 4, and one row per tag
// at 5 and 6.
TEST_F(ReadWrite, PollPrintsOneLinePerRoundAndASummary) {
    const Result r = RunOnPort({"poll", "WM0150", "BX0010", "--interval", "30", "--times", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    const std::regex round(R"(\d\d:\d\d:\d\d\.\d{3} round (\d) WM0150=4660 BX0010=1)");
    for (int i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, round)) << lines[i];
        EXPECT_EQ(m[1], std::to_string(i + 1));
    }
    EXPECT_EQ(lines[3].rfind("summary: 3 rounds in ", 0), 0u) << lines[3];
    // Each row holds the tag, its reads, its failures and three figures that must be positive and
    // ordered low, median, high.
    const std::regex summary(R"((\w+) +(\d+) +(\d+) +([\d.]+) +([\d.]+) +([\d.]+))");
    for (int i = 0; i < 2; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[5 + i], m, summary)) << lines[5 + i];
        EXPECT_EQ(m[1], i == 0 ? "WM0150" : "BX0010");
        EXPECT_EQ(m[2], "3");
        EXPECT_EQ(m[3], "0");
        const double low = std::stod(m[4]), median = std::stod(m[5]), high = std::stod(m[6]);
        EXPECT_GT(low, 0);
        EXPECT_LE(low, median);
        EXPECT_LE(median, high);
    }
}

TEST_F(ReadWrite, PollCountsFailuresAndEndsWithTheLastOne) {
    // Every set-up is refused, so each of the two rounds fails with result 1.
    sim->InjectFault(dazaraz::sim::Fault::Nak().Only(32).Persistent());
    const Result r = RunOnPort({"poll", "WM0150", "--interval", "0", "--times", "2"});
    EXPECT_EQ(r.status, 1);
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_NE(lines[0].find("round 1 WM0150=failed(1)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("round 2 WM0150=failed(1)"), std::string::npos) << lines[1];
    // Two reads and two failures leave no figures, shown as dashes.
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(WM0150 +2 +2 +- +- +-)"))) << lines[4];
    // The last line of standard error gives the failure count and the last failure.
    EXPECT_EQ(LastLine(r.err).rfind("dazaraz: 2 of 2 reads failed; the last: WM0150: read refused:", 0), 0u) << r.err;
}

TEST_F(ReadWrite, CtrlCEndsAPollAfterTheReadWithASummaryAndEndKiv) {
    // -v gives the driver's own log lines on standard error, which the check of EndKiv below
    // needs.
    Process poll({"poll", "WM0150", "--interval", "20", "-v", "--port", port}, dir.Path());
    ASSERT_TRUE(poll.WaitForOutput("round 2 ", 10000)) << poll.SoFar().out << poll.SoFar().err;
    poll.Signal(SIGINT);
    const Result r = poll.Wait(10000);
    // Ctrl-C after clean rounds still exits 0, with the summary marked as interrupted.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" (interrupted)\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\nWM0150 +\d+ +0 +[\d.]+)"))) << r.out;
    // The driver was ended, its port closed: EndKiv's line is the last of the driver's.
    const auto end = r.err.rfind("ZIROD> EndKiv() exited, 0");
    ASSERT_NE(end, std::string::npos) << r.err;
    // No driver line comes after EndKiv, so the driver was ended after its last request.
    EXPECT_EQ(r.err.find("] ZIROD>", end + 1), std::string::npos) << r.err;
}

TEST_F(ReadWrite, TraceShowsEveryFrameOnStandardErrorAndLeavesTheOutputAlone) {
    using dazaraz::sim::Fault;
    struct Case {
        std::vector<std::string> args;
        // Nak().Times(0) stands for no fault; the loop injects only when times is not 0.
        Fault fault;  // on the first set-up or write
        int status;
        std::vector<const char *> frames;  // in this order on standard error
    } const cases[] = {
        {{"read", "WM0150"}, Fault::Nak().Times(0), 0,
         {"-> <STX>0012C3<CR>", "CPU start", "set-up WM0150", "fetch WM0150", "data WM0150 = 4660 (0x1234)"}},
        {{"write", "WM0160=0xBEEF", "BM0170=1"}, Fault::Nak().Times(0), 0,
         {"CPU start", "word write WM0160 = 48879 (0xBEEF)", "acknowledged", "bit write BM0170 = 1"}},
        {{"read", "WM0150"}, Fault::Nak().Only(32), 0, {"set-up WM0150", "NAK: the controller refused the set-up WM0150",
                                                          "set-up WM0150", "acknowledged", "data WM0150"}},
        {{"poll", "WM0150", "--times", "1"}, Fault::WrongChecksum().Only(33), 0,
         {"fetch WM0150", "WRONG reply to the fetch WM0150: checksum", "fetch WM0150", "data WM0150 = 4660"}},
    };
    for (const auto &c : cases) {
        // Drops faults left over from the previous case before this one starts.
        sim->ClearFaults();
        if (c.fault.times != 0) sim->InjectFault(c.fault);
        const Result plain = RunOnPort(c.args);
        // Injected again so the traced run meets the same fault as the plain run.
        if (c.fault.times != 0) sim->InjectFault(c.fault);
        std::vector<std::string> args = c.args;
        args.push_back("--trace");
        const Result traced = RunOnPort(args);
        EXPECT_EQ(traced.status, c.status) << c.args[0] << "\n" << traced.err;
        // The same output, but for the times of day and the summary's figures.
        const auto rounds = [](const std::string &out) {
            // Cuts the output at the summary and strips times of day. When there is no summary,
            // find gives npos and substr keeps the whole string.
            return std::regex_replace(out.substr(0, out.find("summary")), std::regex(R"(\d\d:\d\d:\d\d\.\d{3} )"), "");
        };
        // --trace must leave standard output unchanged apart from those parts.
        EXPECT_EQ(rounds(traced.out), rounds(plain.out)) << c.args[0];
        std::size_t at = 0;
        // Each frame is searched from where the one before it was found, so the frames must appear
        // in the listed order.
        for (const char *frame : c.frames) {
            at = traced.err.find(frame, at);
            ASSERT_NE(at, std::string::npos) << c.args[1] << ": no '" << frame << "' in order in\n" << traced.err;
        }
        // Every line is a frame with its time, or a remark of the trace.
        for (const auto &line : Lines(traced.err))
            EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d\d:\d\d:\d\d\.\d{3} (->|<-|--) )"))) << line;
    }
}

}  // namespace
}  // namespace clitest
