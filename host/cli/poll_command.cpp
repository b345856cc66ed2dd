// poll_command.cpp - poll: read tags in rounds, with a live table on a terminal
// and a summary of reads, failures and latencies at the end.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#if defined(_WIN32)
#include <conio.h>
#include <io.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "commands.h"
#include "failure.h"
#include "line_session.h"
#include "output.h"
#include "settings.h"
#include "stop_signals.h"
#include "terminal.h"

namespace dazaraz::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::string Milliseconds(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

std::string TimeOfDay() {
    const std::string stamp = FormatLogLine(LogLine{std::chrono::system_clock::now(), 0, ""});
    return stamp.substr(11, 12);  // hh:mm:ss.mmm
}

// What a row's STATE column says.
std::string RowState(const TagState &s, bool online) {
    if (!online) return s.haveValue ? "offline" : "offline, no value yet";
    if (!s.attempted) return "no value yet";
    if (s.lastResult != KIV_DONE) {
        const std::string failed = "failed (" + std::to_string(s.lastResult) + ")";
        return s.haveValue ? failed : failed + ", no value yet";
    }
    return "ok";
}

// ---- the terminal around the live table

#if !defined(_WIN32)
volatile std::sig_atomic_t windowChanged = 0;

extern "C" void NoteWindowChange(int) { windowChanged = 1; }
#endif

// While the live table is up: SIGWINCH (the window was resized) and SIGCONT
// (the program was stopped and continued; the shell has drawn over the
// table and put its own terminal settings back meanwhile) ask for the table
// to be drawn afresh. A console on Windows has neither: its size is
// compared at every drawing.
class WindowEvents {
public:
    WindowEvents() {
#if !defined(_WIN32)
        windowChanged = 0;
        struct sigaction action {};
        action.sa_handler = NoteWindowChange;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &action, &previousWinch_);
        sigaction(SIGCONT, &action, &previousCont_);
#endif
    }
    ~WindowEvents() {
#if !defined(_WIN32)
        sigaction(SIGWINCH, &previousWinch_, nullptr);
        sigaction(SIGCONT, &previousCont_, nullptr);
#endif
    }
    WindowEvents(const WindowEvents &) = delete;
    WindowEvents &operator=(const WindowEvents &) = delete;

    // Whether the window changed since the last call to Changed.
    bool Pending() const {
#if !defined(_WIN32)
        return windowChanged != 0;
#else
        return false;
#endif
    }
    bool Changed() {
#if !defined(_WIN32)
        if (!windowChanged) return false;
        windowChanged = 0;
        return true;
#else
        return false;
#endif
    }

private:
#if !defined(_WIN32)
    struct sigaction previousWinch_ {};
    struct sigaction previousCont_ {};
#endif
};

// Single keys from the terminal while the live table is up: 'r' asks for a
// retry now. Line editing and echo are switched off only while the program
// runs in the foreground of its terminal, and put back on every way out: the
// end, an exception, a forced exit by a second Ctrl-C. Ctrl-C still stops.
class KeyInput {
public:
    explicit KeyInput(bool wanted) {
        if (!wanted) return;
#if defined(_WIN32)
        active_ = _isatty(_fileno(stdin)) != 0;
#else
        if (!isatty(STDIN_FILENO) || !Foreground() || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        active_ = Apply();
        if (active_) RestoreInputOnForcedExit(STDIN_FILENO, &saved_);
#endif
    }
    ~KeyInput() {
#if !defined(_WIN32)
        if (!active_) return;
        RestoreInputOnForcedExit(STDIN_FILENO, nullptr);
        // In the background the shell has the terminal, with its own settings.
        if (Foreground()) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
#endif
    }
    KeyInput(const KeyInput &) = delete;
    KeyInput &operator=(const KeyInput &) = delete;

    bool Active() const { return active_; }

    // After a stop and continue: the shell may have put its own settings back.
    void Reapply() {
#if !defined(_WIN32)
        if (active_ && Foreground()) Apply();
#endif
    }

    // The keys pressed since the last call.
    std::string Take() {
        std::string keys;
        if (!active_) return keys;
#if defined(_WIN32)
        while (_kbhit()) keys += static_cast<char>(_getch());
#else
        // A program in the background that read its terminal would be stopped.
        if (!Foreground()) return keys;
        char buffer[32];
        for (;;) {
            pollfd ready{STDIN_FILENO, POLLIN, 0};
            if (poll(&ready, 1, 0) <= 0 || !(ready.revents & POLLIN)) break;
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) break;
            keys.append(buffer, static_cast<std::size_t>(n));
        }
#endif
        return keys;
    }

private:
#if !defined(_WIN32)
    static bool Foreground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }
    bool Apply() {
        termios keys = saved_;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C stops
        keys.c_cc[VMIN] = 0;
        keys.c_cc[VTIME] = 0;
        return tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
    }
    termios saved_{};
#endif
    bool active_ = false;
};

// While the line is lost: looks at the port's path every 250 ms and says
// when it names a device again - none before (an adapter unplugged and
// plugged in, a simulator started again), or another one than at the last
// look - so that the port is reopened then instead of after the pause.
class PortWatch {
public:
    explicit PortWatch(std::string path) : path_(std::move(path)) {}

    // Online again: the next look starts afresh.
    void Forget() { looked_ = false; }

    bool CameBack() {
#if defined(_WIN32)
        return false;  // a COM port is no path to look at
#else
        const auto now = Clock::now();
        if (looked_ && now < nextLook_) return false;
        nextLook_ = now + std::chrono::milliseconds(250);
        struct stat st {};
        Seen seen;
        if (stat(path_.c_str(), &st) == 0) seen = Seen{true, st.st_dev, st.st_ino, st.st_rdev};
        const bool back = looked_ && seen.exists && !(seen == last_);
        last_ = seen;
        looked_ = true;
        return back;
#endif
    }

private:
    std::string path_;
#if !defined(_WIN32)
    struct Seen {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        dev_t special = 0;  // the device a device file stands for
        bool operator==(const Seen &o) const {
            return exists == o.exists && device == o.device && inode == o.inode && special == o.special;
        }
    };
    Seen last_;
    Clock::time_point nextLook_{};
#endif
    bool looked_ = false;
};

// The live table, drawn over itself: every line fitted to the window's
// width (so that each takes exactly one row and the drawing moves up by the
// rows it drew), and no more lines than the window has rows.
class Table {
public:
    Table(std::string path, std::string rest, const std::vector<Tag> &tags, Display display)
        : path_(std::move(path)), rest_(std::move(rest)), display_(display) {
        for (const auto &tag : tags) width_ = std::max(width_, DisplayWidth(tag.Label()));
        valueWidth_ = display == Display::Bin ? 18 : 12;  // "0b" and 16 digits; "65535 0xFFFF"
    }

    // The next drawing starts at the top of the window: after a resize the
    // terminal may have wrapped the old lines anew, and the rows they fill
    // are not known.
    void Afresh() { afresh_ = true; }
    Clock::time_point LastDrawn() const { return lastDrawn_; }

    void Draw(unsigned round, const LineSession &session, const std::deque<std::string> &messages, bool keys) {
        const TerminalSize size = SizeOf(stdout);
        // One column stays free: a line that filled the last column would
        // leave some terminals wrapping at once, and take two rows. A
        // terminal that does not tell its size is taken as 80 wide.
        const std::size_t columns = size.columns > 1 ? static_cast<std::size_t>(size.columns - 1) : 79;
        const auto now = Clock::now();

        std::vector<std::string> lines;
        const std::size_t restWidth = DisplayWidth(rest_) + DisplayWidth("dazaraz poll  ");
        lines.push_back("dazaraz poll " +
                        FitToWidthKeepEnd(path_, columns > restWidth + 8 ? columns - restWidth : 8) + " " + rest_);
        std::string status = "round " + std::to_string(round) + (keys ? " (r reads now, Ctrl-C stops)" : " (Ctrl-C stops)");
        if (!session.Online()) {
            const double off = std::chrono::duration<double>(now - session.OfflineSince()).count();
            const double next = std::max(0.0, std::chrono::duration<double>(session.NextReopen() - now).count());
            status = "OFFLINE for " + Seconds(off) + ", next try in " + Seconds(next) + ", round " +
                     std::to_string(round) + (keys ? " (r retries now, Ctrl-C stops)" : " (Ctrl-C stops)");
        }
        lines.push_back(status);
        lines.push_back(Row("TAG", "VALUE", "AGE", "READS", "FAILS", "LAST ms", "STATE"));
        const auto &tags = session.Tags();
        const auto &states = session.States();
        std::vector<std::string> rows;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const TagState &s = states[i];
            rows.push_back(Row(tags[i].Label(), s.haveValue ? ShowValue(tags[i], s.value, display_, false) : "-",
                               s.haveValue ? Seconds(std::chrono::duration<double>(now - s.lastGood).count()) : "-",
                               std::to_string(s.reads), std::to_string(s.failures),
                               s.attempted ? Milliseconds(s.lastOutcome.milliseconds) : "-",
                               RowState(s, session.Online())));
        }
        std::vector<std::string> notes;
        if (!messages.empty()) {
            notes.push_back("recent messages:");
            for (const auto &line : messages) notes.push_back("  " + line);
        }
        // The rows of the window, less the one the cursor waits on: the tags
        // first, then what room is left for the messages.
        if (size.rows > 1) {
            const std::size_t room = static_cast<std::size_t>(size.rows - 1) > lines.size()
                                         ? static_cast<std::size_t>(size.rows - 1) - lines.size()
                                         : 0;
            if (rows.size() > room) {
                const std::size_t shown = room > 0 ? room - 1 : 0;
                const std::size_t hidden = rows.size() - shown;
                rows.resize(shown);
                if (room > 0)
                    rows.push_back("(" + std::to_string(hidden) + " more tag" + (hidden == 1 ? "" : "s") +
                                   "; a taller window shows them)");
                notes.clear();
            } else if (rows.size() + notes.size() > room) {
                const std::size_t left = room - rows.size();
                // The newest messages are the last ones.
                if (left < 2)
                    notes.clear();
                else
                    notes.erase(notes.begin() + 1, notes.end() - static_cast<std::ptrdiff_t>(left - 1));
            }
            if (lines.size() > static_cast<std::size_t>(size.rows - 1)) lines.resize(static_cast<std::size_t>(size.rows - 1));
        }
        lines.insert(lines.end(), rows.begin(), rows.end());
        lines.insert(lines.end(), notes.begin(), notes.end());

        std::string out;
        if (drawn_ > 0) out += afresh_ || size != size_ ? "\x1b[H\x1b[J" : "\x1b[" + std::to_string(drawn_) + "A";
        out += "\r";
        for (const auto &line : lines) out += FitToWidth(line, columns) + "\x1b[K\n";
        out += "\x1b[J";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        drawn_ = static_cast<unsigned>(lines.size());
        size_ = size;
        afresh_ = false;
        lastDrawn_ = now;
    }

private:
    std::string Row(const std::string &tag, const std::string &value, const std::string &age, const std::string &reads,
                    const std::string &fails, const std::string &last, const std::string &state) const {
        char figures[64];
        std::snprintf(figures, sizeof figures, " %7s %6s %6s %8s  ", age.c_str(), reads.c_str(), fails.c_str(),
                      last.c_str());
        return PadToWidth(tag, width_) + " " + PadToWidth(value, valueWidth_) + figures + state;
    }

    std::string path_, rest_;
    Display display_;
    std::size_t width_ = 10;
    std::size_t valueWidth_ = 12;
    unsigned drawn_ = 0;
    TerminalSize size_;
    bool afresh_ = false;
    Clock::time_point lastDrawn_{};
};

struct PollOptions {
    std::string interval = "1000";
    std::uint32_t times = 0;  // 0: until interrupted
};

// The path the port watch looks at: a name without '/' is a device under /dev.
std::string WatchedPath(const std::string &port) {
    return port.find('/') == std::string::npos ? "/dev/" + port : port;
}

int RunPoll(const CommonOptions &common, const ConnectOptions &connect, const TagOptions &options,
            const OutputOptions &output, const PollOptions &poll) {
    connect.Settings();  // usage errors first
    const std::uint32_t intervalMs = ParseDuration(poll.interval, "--interval", 86400000);
    const Format format = ParseFormat(output.format);
    const Display display = ParseDisplay(output.display);
    const auto texts = CollectTags(options.tags, options.tagFile);
    Host host(common);
    auto tags = ParseTags(*host.driver, texts, options.bit);

    StopSignals signals;
    DriverPort port(connect, common);
    const PortSettings &settings = port.Settings();

    // The live table is for text on a terminal; records and piped text get lines.
    // With --trace the frames scroll on standard error: lines then, too.
    const bool live = format == Format::Text && IsTerminal(stdout) && !(connect.trace && IsTerminal(stderr));
    // Driver lines would scroll the table away: on a terminal they are shown
    // under it instead.
    const bool holdLog = live && host.log.ToStandardError() && IsTerminal(stderr);
    // With records on standard output, the summary goes to standard error.
    std::FILE *summaryOut = format == Format::Text ? stdout : stderr;
    Table table(settings.Shown(), FormatLine(settings.line) + " every " + std::to_string(intervalMs) + " ms", tags,
                display);
    std::deque<std::string> messages;
    // Piped text: a round's line is written read by read. What is said
    // meanwhile on standard error ends it first, so that the two do not run
    // into each other where both go to one place; the round's other reads
    // then follow on a line of their own.
    bool lineOpen = false;
    const auto endLine = [&] {
        if (!lineOpen) return;
        std::printf("\n");
        std::fflush(stdout);
        lineOpen = false;
    };
    auto message = [&](const std::string &text) {
        if (live) {
            messages.push_back(TimeOfDay() + " " + text);
            if (messages.size() > 5) messages.pop_front();
            return;
        }
        endLine();
        std::fflush(stdout);
        std::fprintf(stderr, "dazaraz: %s %s\n", IsoTime(std::chrono::system_clock::now()).c_str(), text.c_str());
    };

    RecordWriter records(format, display, true, !output.noHeader && OutputWantsHeader(stdout));
    unsigned round = 0;
    std::string roundStart;  // the time of day the round began
    Outcome lastFailure;
    std::string lastFailureTag;
    SessionEvents events;
    events.lost = [&](const std::string &why) { message("port lost: " + why); };
    events.back = [&](double seconds) {
        char text[64];
        std::snprintf(text, sizeof text, "port back after %.0f s", seconds);
        message(text);
    };

    WindowEvents window;
    KeyInput keys(live);
    const auto takeHeld = [&] {
        for (const auto &held : host.log.TakeHeld()) {
            if (IsRtsLine(held.text)) {
                host.log.Write(held);  // counted, not shown
                continue;
            }
            messages.push_back(FormatLogLine(held));
            if (messages.size() > 5) messages.pop_front();
        }
    };
    const LineSession *reading = nullptr;
    const auto draw = [&] {
        if (window.Changed()) {
            table.Afresh();
            keys.Reapply();
        }
        takeHeld();
        table.Draw(round, *reading, messages, keys.Active());
    };
    events.read = [&](std::size_t i, const Outcome &outcome) {
        // The session reads into its own copy of the tags.
        const Tag &tag = reading->Tags()[i];
        if (outcome.result != KIV_DONE) {
            lastFailure = outcome;
            lastFailureTag = tag.Label();
            if (live) message(DescribeFailure(tag.Label(), "read", outcome));
        }
        if (format != Format::Text) {
            records.Write(ReadRecord{std::chrono::system_clock::now(), round, &tag, tag.cell.Value, outcome});
        } else if (live) {
            // Each row as it is read; a fast line is drawn ten times a second.
            if (Clock::now() - table.LastDrawn() >= std::chrono::milliseconds(100)) draw();
        } else {
            if (!lineOpen) std::printf("%s round %u", roundStart.c_str(), round);
            lineOpen = true;
            std::printf(" %s=%s", tag.Label().c_str(),
                        outcome.result == KIV_DONE ? ShowValue(tag, tag.cell.Value, display, true).c_str()
                                                   : ("failed(" + std::to_string(outcome.result) + ")").c_str());
            std::fflush(stdout);
        }
    };
    LineSession session(*host.driver, connect.instance, settings, tags, std::move(events));
    reading = &session;
    session.SetPortResolver([&] { return port.Refresh(); });
    session.Start();
    if (!session.OpenedAtStart()) {
        const Outcome start = session.StartOutcome();
        session.End();
        throw Failure(kExitFailed, PortNotOpenedText(settings, start), host.log.FailureLines(start.lines));
    }
    if (holdLog) host.log.Hold();
    const auto stop = [&] { return signals.Requested(); };
    // No cursor blinking over the table; shown again however poll ends.
    struct HiddenCursor {
        explicit HiddenCursor(bool on) : on_(on) {
            if (!on_) return;
            std::printf("\x1b[?25l");
            RestoreTerminalOnForcedExit(true);
        }
        ~HiddenCursor() {
            if (!on_) return;
            std::printf("\x1b[?25h");
            std::fflush(stdout);
            RestoreTerminalOnForcedExit(false);
        }
        bool on_;
    };
    std::optional<HiddenCursor> cursor(std::in_place, live);
    records.Begin();
    PortWatch watch(WatchedPath(settings.userPath.empty() ? settings.port : settings.userPath));
    // After the path came back, a reopen that could not open the port (the
    // device not ready yet) is tried again soon, for a few seconds.
    Clock::time_point quickUntil{}, nextQuick{};

    const auto started = Clock::now();
    auto next = started;
    while (!signals.Requested() && (poll.times == 0 || round < poll.times)) {
        ++round;
        roundStart = TimeOfDay();
        // The heading at once, before the first read; then each row as it
        // is read (events.read).
        if (live && (round == 1 || Clock::now() - table.LastDrawn() >= std::chrono::milliseconds(100))) draw();
        // A lost line waits for its retry inside the round: 'r' ends that
        // wait at once (the keys are otherwise read between rounds).
        session.Round(stop, [&] {
            if (session.Online()) return;
            if (keys.Take().find_first_of("rR") == std::string::npos) return;
            message("retrying now (r)");
            session.ReopenNow();
        });
        if (live) {
            draw();
        } else {
            endLine();  // a round offline that tried nothing printed nothing
        }
        if (session.Online()) watch.Forget();
        if (poll.times != 0 && round >= poll.times) break;
        // Rounds start on a fixed schedule; one that overran starts the next at once.
        next += std::chrono::milliseconds(intervalMs);
        auto now = Clock::now();
        if (next < now) next = now;
        while (!signals.Requested() && (now = Clock::now()) < next) {
            std::this_thread::sleep_for(std::min<Clock::duration>(next - now, std::chrono::milliseconds(20)));
            bool startNow = false;  // start the next round now
            const std::string pressed = keys.Take();
            if (pressed.find_first_of("rR") != std::string::npos) {
                message(session.Online() ? "reading now (r)" : "retrying now (r)");
                startNow = true;
            }
            if (!session.Online()) {
                if (watch.CameBack()) {
                    message("the port " + settings.Shown() + " is there again: reopening");
                    quickUntil = Clock::now() + std::chrono::seconds(3);
                    nextQuick = Clock::now() + std::chrono::milliseconds(500);
                    startNow = true;
                } else if (Clock::now() < quickUntil && Clock::now() >= nextQuick &&
                           session.LastReopen().result != KIV_DONE) {
                    nextQuick = Clock::now() + std::chrono::milliseconds(500);
                    startNow = true;
                }
            }
            if (startNow) {
                session.ReopenNow();
                next = Clock::now();
                break;
            }
            // The countdown of an offline line, and a window that changed.
            if (live && (window.Pending() || Clock::now() - table.LastDrawn() >= std::chrono::seconds(1))) draw();
        }
    }
    if (live) draw();
    cursor.reset();
    if (holdLog) host.log.Release();

    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::uint64_t reads = 0, failures = 0;
    std::fflush(stdout);
    std::fprintf(summaryOut, "summary: %u round%s in %.2f s%s\n", round, round == 1 ? "" : "s", seconds,
                 signals.Requested() ? " (interrupted)" : "");
    // Named tags make the first column as wide as the widest label.
    std::size_t width = 10;
    for (const auto &tag : tags) width = std::max(width, DisplayWidth(tag.Label()));
    std::fprintf(summaryOut, "%s %7s %7s %8s %10s %8s\n", PadToWidth("TAG", width).c_str(), "READS", "FAILS", "MIN ms",
                 "MEDIAN ms", "MAX ms");
    const auto &states = session.States();
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const TagState &s = states[i];
        reads += s.reads;
        failures += s.failures;
        const LatencyStats &l = s.latency;
        const bool any = l.Count() > 0;
        std::fprintf(summaryOut, "%s %7llu %7llu %8s %10s %8s\n", PadToWidth(tags[i].Label(), width).c_str(),
                     static_cast<unsigned long long>(s.reads), static_cast<unsigned long long>(s.failures),
                     any ? Milliseconds(l.Min()).c_str() : "-", any ? Milliseconds(l.Median()).c_str() : "-",
                     any ? Milliseconds(l.Max()).c_str() : "-");
    }
    std::fflush(summaryOut);

    const Outcome end = session.End();
    int status = kExitOk;
    if (failures > 0) {
        status = lastFailure.result == KIV_REFUSED ? kExitRefused : kExitFailed;
        std::fprintf(stderr, "dazaraz: %llu of %llu reads failed; the last: %s\n",
                     static_cast<unsigned long long>(failures), static_cast<unsigned long long>(reads),
                     DescribeFailure(lastFailureTag, "read", lastFailure).c_str());
        for (const auto &line : host.log.FailureLines(lastFailure.lines)) std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (end.result != KIV_DONE) {
        std::fprintf(stderr, "dazaraz: ending the driver: %s\n", ExplainOutcome(end).c_str());
        status = kExitFailed;
    }
    return status;
}

}  // namespace

void AddPollCommand(CLI::App &app, RunCommand &run) {
    struct Options {
        CommonOptions common;
        ConnectOptions connect;
        TagOptions tags;
        OutputOptions output;
        PollOptions poll;
    };
    auto options = std::make_shared<Options>();
    auto *poll = app.add_subcommand("poll", "Read tags in rounds; a live table on a terminal, then a summary");
    AddCommonOptions(poll, options->common);
    AddConnectOptions(poll, options->connect);
    AddTagOptions(poll, options->tags);
    AddOutputOptions(poll, options->output);
    poll->add_option("--interval", options->poll.interval, "Time from the start of one round to the next: 500, 500ms, 1s")
        ->type_name("MS")
        ->capture_default_str();
    poll->add_option("--times", options->poll.times, "Stop after N rounds, at least 1 (default: until Ctrl-C)")
        ->type_name("N")
        ->check(Quietly(CLI::Range(1u, 4294967295u)));
    poll->footer(
        "Ctrl-C stops after the read in progress, which can take up to three time-outs (3 x --timeout) when the "
        "controller does not answer; a second Ctrl-C stops at once. A line that is lost (no reply to 3 reads in a row, "
        "or a port that refuses to send) is closed and reopened after 1 s, 2 s, 4 s ... up to 30 s, and probed with "
        "the first tag only; a port path that comes back (an adapter plugged in again) is reopened within a second, "
        "and on the live table the key r retries at once.");
    poll->callback([&run, options] {
        run = [options] {
            return RunPoll(options->common, options->connect, options->tags, options->output, options->poll);
        };
    });
}

}  // namespace dazaraz::cli
