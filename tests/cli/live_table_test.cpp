// What poll shows while it runs, as a person sees it: the live table in a real
// terminal (tmux) that is narrow, short and resized, with a long port path,
// a lost line and failures; its keys and the terminal settings it leaves; the
// rows and records as they are read, in a terminal and in a pipe; a port that
// comes back after a replug; and the summary's columns.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "cli_fixture.h"

namespace clitest {
namespace {

using dazaraz::sim::Fault;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A tmux server of the test's own (its own socket, no configuration) with one
// window of a given size running a command; killed at the end.
class Tmux {
public:
    Tmux(const TempDir &dir, int columns, int rows, const std::string &command) : socket_(dir.File("tmux.sock")) {
        const Result r = Run({"new-session", "-d", "-s", "t", "-c", dir.Path(), "-x", std::to_string(columns), "-y",
                              std::to_string(rows), command});
        if (r.status != 0) throw std::runtime_error("tmux new-session: " + r.err);
    }
    ~Tmux() { Run({"kill-server"}); }
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    // The rows of the window as shown; with history, the rows scrolled off above too.
    std::vector<std::string> Screen(bool history = false) {
        std::vector<std::string> args{"capture-pane", "-p", "-t", "t"};
        if (history) args.insert(args.end(), {"-S", "-"});
        return Lines(Run(args).out);
    }
    void Keys(const std::string &keys) { Run({"send-keys", "-t", "t", keys}); }
    void Resize(int columns, int rows) {
        Run({"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", std::to_string(rows)});
    }
    // Looks at the window every 50 ms until `done` holds for it; false on time-out.
    bool WaitFor(const std::function<bool(const std::vector<std::string> &)> &done, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            if (done(Screen())) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool WaitForText(const std::string &text, int timeoutMs) {
        return WaitFor([&](const auto &screen) { return Find(screen, text) >= 0; }, timeoutMs);
    }

    static long Find(const std::vector<std::string> &screen, const std::string &text) {
        for (std::size_t i = 0; i < screen.size(); ++i)
            if (screen[i].find(text) != std::string::npos) return static_cast<long>(i);
        return -1;
    }
    static std::size_t Count(const std::vector<std::string> &screen, const std::string &start) {
        std::size_t n = 0;
        for (const auto &row : screen) n += row.rfind(start, 0) == 0;
        return n;
    }

private:
    Result Run(const std::vector<std::string> &args) {
        std::vector<std::string> all{"-S", socket_, "-f", "/dev/null"};
        all.insert(all.end(), args.begin(), args.end());
        testsupport::Process tmux("tmux", all);
        return tmux.Wait(10000);
    }
    std::string socket_;
};

// (Under the emulator in a cross build.)
std::string Quoted(const std::vector<std::string> &args) {
    return testsupport::ShellCommandLine(DAZARAZ_CLI_PROGRAM, args);
}

// The program in the window, then its status and the terminal's settings
// written where the test finds them.
std::string InWindow(const TempDir &dir, const std::vector<std::string> &args) {
    return Quoted(args) + "; echo $? > " + dir.File("status") + "; stty -a > " + dir.File("stty") + "; sleep 600";
}

std::string Contents(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Line editing and echo are on again, as a shell left them.
void ExpectTerminalRestored(const TempDir &dir) {
    const std::string settings = Contents(dir.File("stty"));
    EXPECT_TRUE(std::regex_search(settings, std::regex(R"((^|\s)icanon(\s|$))"))) << settings;
    EXPECT_TRUE(std::regex_search(settings, std::regex(R"((^|\s)echo(\s|$))"))) << settings;
}

bool WaitForFile(const std::string &path, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (!Contents(path).empty()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class LiveTable : public CliTest {
protected:
    // A by-id style link in a deep directory, far wider than the window.
    std::string DeepPath() {
        const std::string deep = dir.Path() + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
        std::filesystem::create_directories(std::filesystem::path(deep).parent_path());
        if (symlink(port.c_str(), deep.c_str()) != 0) throw std::runtime_error("symlink");
        return deep;
    }
};

// Every row fits the window, so that the drawing moves up by what it drew:
// one heading on the screen and none scrolled off above it, round after
// round; and again after the window is made narrower and shorter.
TEST_F(LiveTable, FitsANarrowWindowAndFollowsAResize) {
    std::ofstream(dir.File("plant.tags")) << "tank_level_upper_reservoir WM0150\nBX0010\npump_running BY00A0\n"
                                             "TC0400\nalarm_word_of_the_second_line WM0160\n";
    // The controller stays silent: failures, then the line lost and OFFLINE.
    sim->InjectFault(Fault::Silence().Only(32).Persistent());
    Tmux tmux(dir, 60, 24,
              InWindow(dir, {"poll", "--tags", dir.File("plant.tags"), "--interval", "100", "--timeout", "50",
                             "--port", DeepPath()}));
    ASSERT_TRUE(tmux.WaitForText("OFFLINE for", 15000)) << testing::PrintToString(tmux.Screen());
    const auto oneTable = [](const std::vector<std::string> &screen, std::size_t columns) {
        EXPECT_EQ(Tmux::Count(screen, "dazaraz poll "), 1u) << testing::PrintToString(screen);
        EXPECT_EQ(Tmux::Count(screen, "TAG "), 1u) << testing::PrintToString(screen);
        for (const auto &row : screen) EXPECT_LT(row.size(), columns) << row;
    };
    for (int look = 0; look < 8; ++look) {
        std::this_thread::sleep_for(250ms);
        const auto screen = tmux.Screen();
        oneTable(screen, 60);
        // The end of the path tells ports apart: it is what stays.
        ASSERT_GE(Tmux::Find(screen, "dazaraz poll ..."), 0) << testing::PrintToString(screen);
        EXPECT_NE(screen[static_cast<std::size_t>(Tmux::Find(screen, "dazaraz poll "))].find("-if00-port0 9600,7E1"),
                  std::string::npos);
        EXPECT_GE(Tmux::Find(screen, "port lost: "), 0) << testing::PrintToString(screen);
    }
    // Nothing scrolled off: the window's history holds the one table too.
    oneTable(tmux.Screen(true), 60);

    tmux.Resize(42, 24);
    ASSERT_TRUE(tmux.WaitFor([](const auto &s) { return Tmux::Find(s, "OFFLINE for") >= 0 && s.size() >= 1; }, 5000));
    std::this_thread::sleep_for(600ms);  // a few drawings at the new width
    for (int look = 0; look < 4; ++look) {
        std::this_thread::sleep_for(250ms);
        oneTable(tmux.Screen(), 42);
    }
    // Too short for every tag: the ones left out are counted.
    tmux.Resize(42, 8);
    ASSERT_TRUE(tmux.WaitForText("more tags", 5000)) << testing::PrintToString(tmux.Screen());
    for (int look = 0; look < 4; ++look) {
        std::this_thread::sleep_for(250ms);
        const auto screen = tmux.Screen();
        oneTable(screen, 42);
        std::size_t used = 0;
        for (const auto &row : screen) used += !row.empty();
        EXPECT_LE(used, 7u) << testing::PrintToString(screen);
        EXPECT_GE(Tmux::Find(screen, "(2 more tags; a taller window shows them)"), 0) << testing::PrintToString(screen);
    }
    tmux.Keys("C-c");
    ASSERT_TRUE(WaitForFile(dir.File("stty"), 15000));
    EXPECT_EQ(Contents(dir.File("status")), "2\n");
    ExpectTerminalRestored(dir);
}

// 'r' on the terminal tries the lost line at once instead of after the
// pause; Ctrl-C leaves the terminal as it was.
TEST_F(LiveTable, TheKeyRRetriesALostLineAtOnce) {
    sim->SetWord(0x0150, 0x1234);
    sim->InjectFault(Fault::Silence().Only(32).Persistent());
    Tmux tmux(dir, 100, 24, InWindow(dir, {"poll", "WM0150", "--interval", "100", "--timeout", "50", "--port", port}));
    // Two tries have failed by the time the pause has grown to 4 s.
    double wait = 0;
    ASSERT_TRUE(tmux.WaitFor(
        [&](const auto &screen) {
            const long row = Tmux::Find(screen, "next try in ");
            if (row < 0) return false;
            const std::string &text = screen[static_cast<std::size_t>(row)];
            wait = std::strtod(text.c_str() + text.find("next try in ") + 12, nullptr);
            return wait >= 2.5;
        },
        15000))
        << testing::PrintToString(tmux.Screen());
    EXPECT_GE(Tmux::Find(tmux.Screen(), "r retries now"), 0) << testing::PrintToString(tmux.Screen());
    sim->ClearFaults();
    const auto pressed = Clock::now();
    tmux.Keys("r");
    ASSERT_TRUE(tmux.WaitForText("port back after", 10000)) << testing::PrintToString(tmux.Screen());
    const double took = std::chrono::duration<double>(Clock::now() - pressed).count();
    EXPECT_LT(took, wait - 1.0) << "the retry waited for the pause (" << wait << " s)";
    EXPECT_TRUE(tmux.WaitForText("4660 0x1234", 5000)) << testing::PrintToString(tmux.Screen());
    EXPECT_GE(Tmux::Find(tmux.Screen(), "retrying now (r)"), 0) << testing::PrintToString(tmux.Screen());
    tmux.Keys("C-c");
    ASSERT_TRUE(WaitForFile(dir.File("stty"), 15000));
    ExpectTerminalRestored(dir);
}

// A second Ctrl-C ends the program at once: the terminal's settings come back
// all the same.
TEST_F(LiveTable, ASecondCtrlCLeavesTheTerminalAsItWas) {
    sim->InjectFault(Fault::Silence().Only(32).Persistent());
    Tmux tmux(dir, 80, 24, InWindow(dir, {"poll", "WM0150", "--timeout", "5s", "--port", port}));
    ASSERT_TRUE(tmux.WaitForText("r reads now", 10000)) << testing::PrintToString(tmux.Screen());
    ASSERT_TRUE(sim->WaitForRequests(2, 10s));  // the CPU start, the first set-up: a read is under way
    tmux.Keys("C-c");
    std::this_thread::sleep_for(300ms);
    tmux.Keys("C-c");
    ASSERT_TRUE(WaitForFile(dir.File("stty"), 15000));
    EXPECT_EQ(Contents(dir.File("status")), "130\n");
    ExpectTerminalRestored(dir);
}

// The heading comes at once and each row as it is read, in a terminal and in
// a pipe, even when the controller takes three time-outs for every read.
TEST_F(LiveTable, RowsAndRecordsShowAsTheyAreRead) {
    sim->InjectFault(Fault::Silence().Only(32).Persistent());
    const std::vector<std::string> base{"poll", "WM0150", "BX0010", "--timeout", "1s", "--quiet", "--port", port};
    {
        Process poll(base, dir.Path(), true);
        ASSERT_TRUE(poll.WaitForOutput("TAG ", 2500)) << "the heading waited for a read";
        EXPECT_EQ(poll.SoFar().out.find("failed"), std::string::npos);
        ASSERT_TRUE(poll.WaitForOutput("failed (2)", 10000)) << poll.SoFar().out;
        // The first row is drawn failed while the second is still being read.
        const std::string &out = poll.SoFar().out;
        const std::string frame = out.substr(out.rfind("dazaraz poll "));
        EXPECT_TRUE(std::regex_search(frame, std::regex("\nWM0150 [^\n]*failed \\(2\\)"))) << frame;
        EXPECT_TRUE(std::regex_search(frame, std::regex("\nBX0010 [^\n]*no value yet"))) << frame;
        EXPECT_NE(frame.find("round 1 "), std::string::npos) << frame;
    }
    {
        Process poll(base, dir.Path());
        ASSERT_TRUE(poll.WaitForOutput(" round 1 WM0150=failed(2)", 10000)) << poll.SoFar().out;
        EXPECT_EQ(poll.SoFar().out.find("BX0010"), std::string::npos) << "the line waited for the round";
    }
    {
        auto args = base;
        args.insert(args.end(), {"--format", "csv"});
        Process poll(args, dir.Path());
        ASSERT_TRUE(poll.WaitForOutput("time,round,tag,name,value,result,latency_ms,error,shown\n", 2500))
            << "the header waited for a read";
        ASSERT_TRUE(poll.WaitForOutput(",1,WM0150,", 10000)) << poll.SoFar().out;
        EXPECT_EQ(poll.SoFar().out.find("BX0010"), std::string::npos) << "the record waited for the round";
    }
}

// `dazaraz sim` as its own process on a link, as a user runs it.
std::unique_ptr<Process> StartSimulator(const std::string &link, const std::string &dir) {
    auto sim = std::make_unique<Process>(std::vector<std::string>{"sim", "--link", link, "--line", "0"}, dir);
    if (!sim->WaitForOutput("Ctrl-C stops", 10000)) throw std::runtime_error("simulator: " + sim->SoFar().err);
    return sim;
}

// A port that comes back under its path (an adapter plugged in again, here
// a simulator started again on its link) is reopened within about a second,
// not at the next step of the pause.
TEST_F(LiveTable, APortThatComesBackIsReopenedWellBeforeThePause) {
    const std::string link = FreeShortName();
    auto controller = StartSimulator(link, dir.Path());
    Process poll({"poll", "WM0150", "--interval", "100", "--timeout", "100", "--quiet", "--port", link}, dir.Path());
    ASSERT_TRUE(poll.WaitForOutput("round 2 WM0150=0", 10000)) << poll.SoFar().out << poll.SoFar().err;
    controller->Signal(SIGINT);
    ASSERT_EQ(controller->Wait(10000).status, 0);
    ASSERT_TRUE(poll.WaitForError("port lost: ", 10000)) << poll.SoFar().err;
    const auto lost = Clock::now();
    // Reopens were tried 1 s and 3 s after the loss; the next is due 7 s after it.
    std::this_thread::sleep_until(lost + 3500ms);
    controller = StartSimulator(link, dir.Path());
    const auto restarted = Clock::now();
    ASSERT_TRUE(poll.WaitForError("port back after ", 15000)) << poll.SoFar().err;
    const double took = std::chrono::duration<double>(Clock::now() - restarted).count();
    const double pause = std::chrono::duration<double>(lost + 7s - restarted).count();
    EXPECT_LT(took, 2.0) << "the next reopen of the pause was " << pause << " s away";
    EXPECT_NE(poll.SoFar().err.find("is there again: reopening"), std::string::npos) << poll.SoFar().err;
    poll.Signal(SIGINT);
    poll.Wait(10000);
    controller->Signal(SIGINT);
    EXPECT_EQ(controller->Wait(10000).status, 0);
}

// Named tags widen the first column of the summary; the figures stay under
// their headings.
TEST_F(LiveTable, TheSummaryColumnsLineUpWithNamedTags) {
    std::ofstream(dir.File("named.tags")) << "WM0150\na_rather_long_name BX0010\nlevel TC0400\n";
    const Result r = RunOnPort({"poll", "--tags", dir.File("named.tags"), "--times", "2", "--interval", "10"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    std::size_t header = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("TAG ", 0) == 0) header = i;
    ASSERT_EQ(header + 4, lines.size()) << r.out;
    const std::size_t reads = lines[header].find("READS") + 5, max = lines[header].size();
    for (std::size_t i = header + 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].size(), max) << lines[i];
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[i][reads - 1]))) << lines[i];
        EXPECT_EQ(lines[i][reads], ' ') << lines[i];
    }
}

}  // namespace
}  // namespace clitest
