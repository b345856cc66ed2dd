// The commands that describe the driver (info, parse), where the driver's log
// goes, and the simulator commands (sim, demo).
#include <fstream>
#include <regex>

#include "cli_fixture.h"

namespace clitest {
namespace {

// Host adds nothing to CliTest.
class Host : public CliTest {};

// The result is s joined n times; n of 0 or less gives an empty string. It builds the banner's
// border from 63 box characters.
std::string Repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// info --quiet must show the name, a data size, the default line and the banner, and write nothing
// to standard error.
TEST_F(Host, InfoShowsTheDriverAndItsBannerInUtf8) {
    const Result r = Run({"info", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("name         Hitachi series EM II\n"), std::string::npos) << r.out;
    // [1-9]\d* rejects a size of 0 and any leading zero.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(data size    [1-9]\d* bytes per instance\n)"))) << r.out;
    EXPECT_NE(r.out.find("default line 9600,7E1 (9600 baud, 7 data bits, even parity, 1 stop bit)\n"), std::string::npos);
    // The three framed lines of code page 437, as UTF-8, without the backspace.
    const std::string banner = "╔" + Repeat("═", 63) + "╗\n" +
                               "║  ZIROD :  Hitachi series EM II (32 bit)" + std::string(23, ' ') + "║\n" +
                               "╚" + Repeat("═", 63) + "╝\n";
    // Each banner line is 65 characters wide. In the middle line, the corner, 40 characters of
    // text and 23 spaces add up to 64, and the closing corner makes 65.
    EXPECT_NE(r.out.find(banner), std::string::npos) << r.out;
    // No backspace may reach standard output.
    EXPECT_EQ(r.out.find('\b'), std::string::npos);
    EXPECT_EQ(r.err, "");
}

// A file that is not a library and a path that names nothing must both exit 2. The message must
// begin with the path given.
TEST_F(Host, ADriverThatCannotBeLoadedFails) {
    std::ofstream(dir.File("libfake.so")) << "not a library";
    for (const std::string &path : {dir.File("libfake.so"), dir.File("missing.so")}) {
        const Result r = Run({"info", "--driver", path});
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_EQ(LastLine(r.err).rfind("dazaraz: cannot load the driver (" + path, 0), 0u) << r.err;
    }
}

// Each case gives the arguments of parse, the exit status, the whole of standard output and the
// last line of standard error. The last case is a partial result: WM0150 is printed, WT03A0 is
// refused, and the status is 1.
TEST_F(Host, ParseShowsTheWordsOrTheDriversRefusal) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out;
        const char *err;  // last line
    } const cases[] = {
        {{"WM0150"}, 0, "WM0150 Reserved=0 Type=WM Address=0x0150 Bit=-1 Width=16 (kind analog 0)\n", ""},
        {{"bx009f"}, 0, "bx009f Reserved=0 Type=BX Address=0x009F Bit=-1 Width=1 (kind digital 6)\n", ""},
        {{"TC0400", "BT03FF"}, 0,
         "TC0400 Reserved=0 Type=TC Address=0x0400 Bit=-1 Width=16 (kind analog 0)\n"
         "BT03FF Reserved=0 Type=BT Address=0x03FF Bit=-1 Width=1 (kind digital 6)\n",
         ""},
        {{"WM0150", "--kind", "2"}, 0, "WM0150 Reserved=0 Type=WM Address=0x0150 Bit=-1 Width=16 (kind analog 2)\n", ""},
        {{"TC0400", "--kind", "digital"}, 1, "",
         "dazaraz: tag 'TC0400' (kind digital 6) refused by the driver: ZIROD> SingleParse() tag 'TC0400' should be analog"},
        {{"BY00A0", "--kind", "analog"}, 1, "",
         "dazaraz: tag 'BY00A0' (kind analog 0) refused by the driver: ZIROD> SingleParse() tag 'BY00A0' should be DIGITAL"},
        {{"BX0000", "--kind", "string"}, 1, "",
         "dazaraz: tag 'BX0000' (kind string 7) refused by the driver: "
         "ZIROD> SingleParse() no STRING tags allowed gate 'BX0000'"},
        {{"WM0150", "WT03A0"}, 1, "WM0150 Reserved=0 Type=WM Address=0x0150 Bit=-1 Width=16 (kind analog 0)\n",
         "dazaraz: tag 'WT03A0' (kind analog 0) refused by the driver: ZIROD> Parse() Illegal type in tag 'WT03A0'"},
    };
    for (const auto &c : cases) {
        // --quiet goes before the case's own arguments, and the first of those labels a failure.
        std::vector<std::string> args{"parse", "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Run(args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        // For a success, LastLine of an empty standard error is "", which matches the empty
        // expectation.
        EXPECT_EQ(LastLine(r.err), c.err) << c.args[0];
    }
}

TEST_F(Host, DriverLinesShowOnlyForAFailureUnlessAskedFor) {
    // The pattern requires a date, a time to the millisecond and "[8]" before the ColdStart()
    // line.
    const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[8\] ZIROD> ColdStart\(\) port opened)");
    const std::string rts = "Send() EscapeCommFunction() failed";
    const std::string logFile = dir.File("driver.log");

    // Success: nothing on standard error.
    const Result plain = Run({"read", "WM0150", "--port", port});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");

    // -v: every line as it comes, but the pseudo-terminal's refused RTS
    // changes (two per frame) only counted, once, at the end.
    const Result verbose = Run({"read", "WM0150", "--port", port, "-v"});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_EQ(verbose.out, plain.out);
    EXPECT_TRUE(std::regex_search(verbose.err, stamped)) << verbose.err;
    EXPECT_NE(verbose.err.find("[64] ZIROD> GetKivInfo() exited"), std::string::npos);
    // find and rfind give the same position only when the RTS text appears at most once.
    EXPECT_EQ(verbose.err.find(rts), verbose.err.rfind(rts)) << "one mention only:\n" << verbose.err;
    // CPU start, set-up and fetch: three frames, two RTS changes each.
    EXPECT_EQ(LastLine(verbose.err), "dazaraz: the port has no RTS line: 6 lines \"ZIROD> " + rts + "\" not shown");

    // --log: the file gets every line, RTS lines too; standard error stays quiet.
    const Result toFile = Run({"read", "WM0150", "--port", port, "--log", logFile});
    EXPECT_EQ(toFile.status, 0);
    EXPECT_EQ(toFile.err, "");
    std::ifstream in(logFile);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::regex_search(logged, stamped)) << logged;
    EXPECT_NE(logged.find("ZIROD> EndKiv() exited, 0"), std::string::npos);
    EXPECT_NE(logged.find(rts), std::string::npos);

    // A failure: its explanation, then the driver's lines of that read (not
    // of the cold start before it), then the RTS count.
    sim->InjectFault(dazaraz::sim::Fault::Nak().Only(32).Persistent());
    const Result failed = Run({"read", "WM0150", "--timeout", "50", "--port", port});
    EXPECT_EQ(failed.status, 1);
    const auto lines = Lines(failed.err);
    // There must be at least the explanation, two driver lines and the RTS count line.
    ASSERT_GE(lines.size(), 4u) << failed.err;
    EXPECT_EQ(lines[0].rfind("dazaraz: WM0150: read refused: the controller refused the request (NAK)", 0), 0u);
    // Each line between the first and the last must be indented by two spaces and begin with "20".
    // None of them may be a ColdStart() line or an RTS line.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("  20", 0), 0u) << lines[i];
        EXPECT_EQ(lines[i].find("ColdStart()"), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find(rts), std::string::npos) << lines[i];
    }
    EXPECT_NE(failed.err.find("ZIROD> SendRecvLoop() NAK received"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("ZIROD> SingleRead(), rc=1 for tag 'WM0150'"), std::string::npos) << failed.err;
    EXPECT_EQ(lines.back().rfind("dazaraz: the port has no RTS line: ", 0), 0u) << failed.err;

    // --quiet: not even that.
    const Result quiet = Run({"read", "WM0150", "--timeout", "50", "--port", port, "--quiet", "--log", logFile});
    EXPECT_EQ(quiet.status, 1);
    // Only the explanation line may remain on standard error.
    EXPECT_EQ(Lines(quiet.err).size(), 1u) << quiet.err;
}

// sim runs as a separate process on a free link name. A read through that link must return the
// values from the memory file. Ctrl-C must then end the simulator with status 0 and remove the
// link.
TEST_F(Host, SimServesTheDriverOnItsLinkUntilCtrlC) {
    // The memory file has a comment line, then address and value pairs. The expected output shows
    // 0x2A2B at 0150 as 10795, since 2×4096 + 10×256 + 2×16 + 11 = 10795.
    std::ofstream(dir.File("memory.txt")) << "# tank\n0150 0x2A2B\n0010 80\n";
    const std::string link = FreeShortName();
    // The simulator and the read both use 19200,8N1, so their line settings agree.
    Process simulator({"sim", "--link", link, "--memory", dir.File("memory.txt"), "--line", "19200,8N1"}, dir.Path());
    // The simulator has up to 10000 ms to announce itself before the read is run.
    ASSERT_TRUE(simulator.WaitForOutput("Ctrl-C stops", 10000)) << simulator.SoFar().err;
    EXPECT_EQ(Lines(simulator.SoFar().out).front(), "port " + link);
    EXPECT_TRUE(Exists(link));

    const Result r = Run({"read", "WM0150", "BX0010", "--quiet", "--line", "19200,8N1", "--port", link});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "WM0150 10795 0x2A2B\nBX0010 1\n");

    simulator.Signal(SIGINT);
    EXPECT_EQ(simulator.Wait(10000).status, 0);
    // The link must be gone once the simulator has exited.
    EXPECT_FALSE(Exists(link));
}

TEST_F(Host, SimRefusesABadMemoryFile) {
    std::ofstream(dir.File("memory.txt")) << "0150 1234\n0151 nonsense\n";
    const Result r = Run({"sim", "--link", FreeShortName(), "--memory", dir.File("memory.txt")});
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(LastLine(r.err).find("line 2"), std::string::npos) << r.err;
}

// demo runs its steps against a simulator of its own. It must exit 0, print the summary with no
// FAIL, and leave standard error empty.
TEST_F(Host, DemoRunsEveryStepOnItsOwnSimulatorAndCleansUp) {
    const Result r = Run({"demo"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("All 10 steps gave what was expected."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    // Only the driver's lines of a failed step are shown.
    EXPECT_EQ(r.err, "");
    std::smatch m;
    // The link name, /tmp/dz and four word characters, is taken from the demo's output to check
    // that it was removed.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(port name (/tmp/dz\w{4}),)"))) << r.out;
    EXPECT_FALSE(Exists(m[1]));
}

// SIGINT is sent once "cold start" appears. The demo must exit 2 with "dazaraz: demo interrupted",
// still end the driver, and remove its link.
TEST_F(Host, CtrlCEndsTheDemoAfterTheStepAndRemovesItsLink) {
    Process demo({"demo"}, dir.Path());
    ASSERT_TRUE(demo.WaitForOutput("cold start", 10000)) << demo.SoFar().out << demo.SoFar().err;
    demo.Signal(SIGINT);
    const Result r = demo.Wait(10000);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(LastLine(r.err), "dazaraz: demo interrupted");
    EXPECT_NE(r.out.find("end the driver           done"), std::string::npos) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(port name (/tmp/dz\w{4}),)"))) << r.out;
    EXPECT_FALSE(Exists(m[1]));
}

}  // namespace
}  // namespace clitest
