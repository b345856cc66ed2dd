// How the program fails: tags the driver refuses, ports it cannot open, a
// controller that is silent or refuses, and command lines that are wrong.
#include <sys/file.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "cli_fixture.h"

namespace clitest {
namespace {

using dazaraz::sim::Fault;

// Failures adds nothing to CliTest; each test here uses the fixture's sim, port, dir and its Run
// and RunOnPort helpers.
class Failures : public CliTest {};

// Each refused tag is tried with read and poll, after a valid WM0150, and with write; the refusal
// must come from parsing alone, so the simulator sees no request at all.
TEST_F(Failures, TagsTheDriverRefusesEndWithItsMessageBeforeThePortIsTouched) {
    // Each case pairs a tag text with the exact message the driver gives for it.
    struct Case {
        const char *text;
        const char *message;  // the driver's
    } const cases[] = {
        {"WC0400", "ZIROD> Parse() Illegal type in tag 'WC0400'"},
        {"BX00A0", "ZIROD> Parse() external input addresss must be < 009FH in 'BX00A0'"},
        {"TC0401", "ZIROD> Parse() Word time/counter address must be even in 'TC0401'"},
        {"AX0000", "ZIROD> Parse() Illegal character 1 in 'AX0000'"},
        {"BX00000", "ZIROD> Parse() Address name has invalid length ('BX00000')"},
    };
    for (const auto &c : cases) {
        for (const char *command : {"read", "poll"}) {
            // WM0150 comes first, so a refused second tag must still fail the whole command with
            // status 1 and print nothing on standard output.
            const Result r = RunOnPort({command, "WM0150", c.text});
            EXPECT_EQ(r.status, 1) << command << " " << c.text;
            EXPECT_EQ(r.out, "");
            // The driver's message is wrapped. For 'WC0400' the last line must read "dazaraz: tag
            // 'WC0400' refused by the driver: ZIROD> Parse() Illegal type in tag 'WC0400'".
            EXPECT_EQ(LastLine(r.err), std::string("dazaraz: tag '") + c.text + "' refused by the driver: " + c.message);
        }
        const Result w = RunOnPort({"write", std::string(c.text) + "=1"});
        EXPECT_EQ(w.status, 1) << c.text;
        // For write, the driver's message is only looked for inside the last line; the wording
        // around it is not fixed by this test.
        EXPECT_NE(LastLine(w.err).find(c.message), std::string::npos) << w.err;
    }
    // This is checked once, after all fifteen runs (5 tags by 3 commands), so no run may have put
    // a frame on the line.
    EXPECT_TRUE(sim->Requests().empty());
}

// A refusal does not stop at the first bad tag. Each bad tag gets a line of its own, in
// command-line order, and the good tag between them adds none.
TEST_F(Failures, EveryRefusedTagIsNamed) {
    const Result r = RunOnPort({"read", "WC0400", "WM0150", "TC0401"});
    EXPECT_EQ(r.status, 1);
    const auto lines = Lines(r.err);
    // ASSERT rather than EXPECT, so lines[1] is never read when fewer lines came.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_NE(lines[0].find("'WC0400'"), std::string::npos);
    EXPECT_NE(lines[1].find("'TC0401'"), std::string::npos);
}

// The test opens the simulator's slave side itself and takes an exclusive flock on it. Read, poll
// and write must each then fail with status 2.
TEST_F(Failures, APortHeldByAnotherProgramCannotBeOpened) {
    // The driver opens ports for exclusive use, as another host would.
    const int holder = open(sim->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // LOCK_NB keeps the test itself from blocking on the lock. If the lock cannot be taken, the
    // test stops before the program runs.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    for (const char *command : {"read", "poll"}) {
        const Result r = RunOnPort({command, "WM0150"});
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.out, "");
        // The explanation names the port twice and ends with the driver's ColdStart() line in
        // parentheses.
        EXPECT_EQ(LastLine(r.err), "dazaraz: port " + port + " could not be opened: another program holds " + port +
                                       " (the driver opens ports for exclusive use) "
                                       "(driver: ZIROD> ColdStart() error opening COM port)");
    }
    const Result w = RunOnPort({"write", "WM0150=1"});
    EXPECT_EQ(w.status, 2);
    EXPECT_NE(LastLine(w.err).find("could not be opened"), std::string::npos);
    // The lock is held through all three runs. The empty request list then shows that none of them
    // got through.
    close(holder);
    EXPECT_TRUE(sim->Requests().empty());
}

// Run with an explicit --port, because the port here is a free name that nothing has created.
TEST_F(Failures, APortThatDoesNotExistIsNamed) {
    const std::string missing = FreeShortName();
    // With --quiet, the last line of standard error is the program's own explanation.
    const Result r = Run({"read", "WM0150", "--quiet", "--port", missing});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(LastLine(r.err).find("port " + missing + " could not be opened: " + missing + " does not exist"),
              std::string::npos)
        << r.err;
    // A name without '/' is a device under /dev.
    const Result dev = Run({"read", "WM0150", "--quiet", "--port", "ttyDZ9"});
    // 'ttyDZ9' has no '/', so the message must name /dev/ttyDZ9. The exit status is not checked
    // for this case.
    EXPECT_NE(LastLine(dev.err).find("/dev/ttyDZ9 does not exist"), std::string::npos) << dev.err;
}

// There are three faults, each tried on read and on write. Silence exits 2, while NAK and a wrong
// checksum exit 1. The driver's status and line must appear as "(driver answered N: ...)".
TEST_F(Failures, AControllerThatDoesNotAnswerCorrectlyIsExplained) {
    struct Case {
        Fault fault;
        int status;
        const char *explanation;
        const char *driverLine;
    } const cases[] = {
        {Fault::Silence(), 2, "no complete reply from the controller within the time-out",
         "ZIROD> SendRecvLoop() Read reply error"},
        {Fault::Nak(), 1, "the controller refused the request (NAK)", "ZIROD> SendRecvLoop() NAK received"},
        {Fault::WrongChecksum(), 1, "the controller's reply had a wrong checksum", "ZIROD> SendRecvLoop() CheckSum error"},
    };
    for (const auto &c : cases) {
        for (const char *command : {"read", "write"}) {
            // On the request itself: the CPU start before it is answered.
            sim->ClearFaults();
            // ClearFaults comes first, so the fault of the previous round cannot also hit. Only
            // limits the fault to 32 for a read and to 41 for a write.
            sim->InjectFault(Fault(c.fault).Only(command == std::string("read") ? 32 : 41).Persistent());
            // Only the run itself is timed, for the bound checked below.
            const auto started = std::chrono::steady_clock::now();
            const Result r = RunOnPort({command, command == std::string("read") ? "WM0150" : "WM0150=1"});
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_EQ(r.status, c.status) << command << " " << c.explanation;
            EXPECT_EQ(r.out, "");
            const std::string last = LastLine(r.err);
            // rfind with position 0 checks a prefix. The last line must begin "dazaraz: WM0150:
            // read" or "dazaraz: WM0150: write".
            EXPECT_EQ(last.rfind(std::string("dazaraz: WM0150: ") + command, 0), 0u) << last;
            EXPECT_NE(last.find(c.explanation), std::string::npos) << last;
            // For the NAK case, the text sought is "(driver answered 1: ZIROD> SendRecvLoop() NAK
            // received".
            EXPECT_NE(last.find(std::string("(driver answered ") + std::to_string(c.status) + ": " + c.driverLine),
                      std::string::npos)
                << last;
            // Three attempts of at most 200 ms each, not the default second.
            EXPECT_LT(took, std::chrono::seconds(3)) << command;
        }
    }
}

// The CPU start goes before the first read or write of a cold start; when it
// fails, the request was never sent, and the explanation says so.
TEST_F(Failures, AFailedCpuStartIsNamedAsSuch) {
    // Each case pairs a fault on the CPU start with the exit status and the explanation the
    // program must give.
    struct Case {
        Fault fault;
        int status;
        const char *explanation;
    } const cases[] = {
        {Fault::Nak(), 1, "the controller refused the CPU start (NAK), so the request was not sent"},
        {Fault::Silence(), 2, "no complete reply to the CPU start within the time-out"},
        {Fault::WrongChecksum(), 1, "the controller's reply to the CPU start had a wrong checksum"},
    };
    for (const auto &c : cases) {
        sim->ClearFaults();
        // Requests are cleared for each case, so the count below covers only that case's two runs.
        sim->ClearRequests();
        // Only(12) here, unlike 32 and 41 above, puts the fault on the CPU start.
        sim->InjectFault(Fault(c.fault).Only(12).Persistent());
        for (const char *command : {"read", "write"}) {
            const Result r = RunOnPort({command, command == std::string("read") ? "WM0150" : "WM0150=1"});
            EXPECT_EQ(r.status, c.status) << command << " " << c.explanation;
            EXPECT_NE(LastLine(r.err).find(c.explanation), std::string::npos) << LastLine(r.err);
        }
        // Nothing but CPU starts reached the controller.
        EXPECT_EQ(Seen(12), sim->Requests().size()) << c.explanation;
    }
}

// An unexpected argument must be reported even when --port is also missing. Only the first line of
// standard error is compared, and every case must exit 64.
TEST_F(Failures, AnUnknownOptionIsNamedBeforeAMissingOne) {
    const struct {
        std::vector<std::string> args;
        std::string last;  // the first line of standard error
    } cases[] = {
        {{"read", "--bogus"}, "dazaraz: The following argument was not expected: --bogus"},
        {{"read", "WM0150", "--bogus", "--port", port}, "dazaraz: The following argument was not expected: --bogus"},
        {{"poll", "--tags"}, "dazaraz: --tags: 1 required FILE missing"},
        {{"-x"}, "dazaraz: The following argument was not expected: -x"},
        {{"read", "WM0150"}, "dazaraz: --port is required"},
    };
    for (const auto &c : cases) {
        const Result r = Run(c.args);
        EXPECT_EQ(r.status, 64) << c.last;
        EXPECT_EQ(Lines(r.err).front(), c.last) << r.err;
    }
    // None of these command lines may send a frame.
    EXPECT_TRUE(sim->Requests().empty());
}

// Each of the thirty command lines must exit 64, with empty standard output, standard error
// beginning "dazaraz: " and no ZIROD> line. The simulator must see nothing.
TEST_F(Failures, UsageErrorsExitWith64BeforeAnythingIsSent) {
    // three.txt holds one line of three words, and passing it to --tags must count as a usage
    // error.
    std::ofstream(dir.File("three.txt")) << "level WM0150 WM0151\n";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"read", "WM0150"},                                        // no port
        {"read", "--port", port},                                  // no tags
        {"read", "WM0150", "--port", ""},
        {"read", "WM0150", "--port", port, "--line", "9600,9Q1"},
        {"read", "WM0150", "--port", port, "--line", "70000,8N1"},
        {"read", "WM0150", "--port", port, "--timeout", "soon"},
        {"read", "WM0150", "--port", port, "--timeout", "1.5ms"},
        {"read", "WM0150", "--port", port, "--timeout", "-1s"},
        {"read", "WM0150", "--port", port, "--timeout", "601s"},
        {"read", "WM0150", "--port", port, "--bit", "16"},
        {"read", "WM0150", "--port", port, "--count", "2"},        // gone: the driver keeps one value per tag
        {"read", "WM0150", "--port", port, "--format", "xml"},
        {"read", "WM0150", "--port", port, "--display", "oct"},
        {"read", "--port", port, "--tags", dir.File("missing.txt")},
        {"read", "--port", port, "--tags", dir.File("three.txt")},
        {"poll", "WM0150", "--port", port, "--interval", "-5"},
        {"poll", "WM0150", "--port", port, "--interval", "5min"},
        {"poll", "WM0150", "--port", port, "--times", "0"},
        {"poll", "WM0150", "--port", port, "-q", "-v"},
        {"write", "WM0150", "--port", port},
        {"write", "WM0150=65536", "--port", port},
        {"write", "WM0150=-32769", "--port", port},
        {"write", "WM0150=0xZZ", "--port", port},
        {"write", "WM0150=0x10000", "--port", port},
        {"write", "WM0150=--1", "--port", port},
        {"parse", "WM0150", "--kind", "vector"},
        {"parse"},
        {"help", "frobnicate"},
    };
    for (const auto &args : cases) {
        const Result r = Run(args);
        std::string shown;
        // The arguments are joined with spaces to label a failing case, so the empty argument list
        // shows as nothing.
        for (const auto &a : args) shown += a + " ";
        EXPECT_EQ(r.status, 64) << shown << "\n" << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err.rfind("dazaraz: ", 0), 0u) << shown << "\n" << r.err;
        // Any ZIROD> text would mean the driver was called for a command line already refused.
        EXPECT_EQ(r.err.find("ZIROD>"), std::string::npos) << shown << ": the driver was not to be called";
    }
    EXPECT_TRUE(sim->Requests().empty());
}

// Both a made-up word and "reed", a near miss of "read", must get the same line listing the
// commands.
TEST_F(Failures, AnUnknownCommandIsNamedWithTheCommandsThereAre) {
    for (const char *word : {"frobnicate", "reed"}) {
        const Result r = Run({word, "WM0150"});
        EXPECT_EQ(r.status, 64);
        // gateway is there when its libraries were found at build time.
        const std::string head = std::string("dazaraz: unknown command '") + word +
                                 "'; the commands are info, parse, read, write, poll, demo, monitor, decode, sim, ";
        // The line must match exactly, either without or with "gateway, " just before "help".
        EXPECT_TRUE(Lines(r.err).front() == head + "help" || Lines(r.err).front() == head + "gateway, help") << r.err;
    }
}

// Each of nine commands must give its help both as "COMMAND --help" and as "help COMMAND". Each
// must exit 0 and show "Usage: dazaraz COMMAND".
TEST_F(Failures, HelpAndVersionAreThereAndExitWith0) {
    for (const char *command : {"info", "parse", "read", "write", "poll", "demo", "sim", "monitor", "decode"}) {
        for (const auto &args : {std::vector<std::string>{command, "--help"}, std::vector<std::string>{"help", command}}) {
            const Result r = Run(args);
            EXPECT_EQ(r.status, 0) << command;
            EXPECT_NE(r.out.find("Usage: dazaraz " + std::string(command)), std::string::npos) << r.out;
            // Plain placeholders, not the parser's type notation.
            EXPECT_EQ(r.out.find(":INT"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("UINT"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find(":FILE"), std::string::npos) << r.out;
        }
    }
    // The gateway is there when its libraries were found at build time.
    const Result gateway = Run({"help", "gateway"});
    // The gateway's help is checked only when "help gateway" succeeds.
    if (gateway.status == 0) {
        EXPECT_NE(gateway.out.find("CONFIG FILE"), std::string::npos) << gateway.out;
        EXPECT_EQ(gateway.out.find("CONFIG TEXT"), std::string::npos) << gateway.out;
    }
    // The help of poll must name its MS and FILE placeholders and say what a second Ctrl-C does.
    const Result poll = Run({"help", "poll"});
    EXPECT_NE(poll.out.find("--timeout MS"), std::string::npos) << poll.out;
    EXPECT_NE(poll.out.find("--tags FILE"), std::string::npos) << poll.out;
    EXPECT_NE(poll.out.find("a second Ctrl-C stops at once"), std::string::npos) << poll.out;
    // Both top-level forms must show the exit-code entry for 64 and the command list. "\n  monitor
    // " matches an indented row of that list.
    for (const auto &args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"help"}}) {
        const Result top = Run(args);
        EXPECT_EQ(top.status, 0);
        EXPECT_NE(top.out.find("64 usage error"), std::string::npos) << top.out;
        // The program's help with its commands, not the help of 'help'.
        EXPECT_NE(top.out.find("Usage: dazaraz [OPTIONS] SUBCOMMAND"), std::string::npos) << top.out;
        EXPECT_NE(top.out.find("\n  monitor "), std::string::npos) << top.out;
    }
    // regex_match takes the whole output, so each flag must print only a three-part number and a
    // newline, such as "1.2.3\n".
    for (const char *flag : {"--version", "-V"}) {
        const Result version = Run({flag});
        EXPECT_EQ(version.status, 0) << flag;
        EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(\d+\.\d+\.\d+\n)"))) << flag << ": " << version.out;
    }
}

}  // namespace
}  // namespace clitest
