// poll_command.cpp - poll: read tags in rounds, with a live table on a terminal
// and a summary of reads, failures and latencies at the end.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <deque>
#include <thread>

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

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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

// The live table: drawn over itself on every round.
class Table {
public:
    Table(std::string heading, const std::vector<Tag> &tags, Display display)
        : heading_(std::move(heading)), display_(display) {
        for (const auto &tag : tags) width_ = std::max(width_, static_cast<int>(tag.Label().size()));
    }

    void Draw(unsigned round, const LineSession &session, const std::deque<std::string> &messages) {
        if (drawn_ > 0) std::printf("\x1b[%uA", drawn_);
        std::printf("\r\x1b[J");
        drawn_ = 0;
        const auto now = Clock::now();
        std::string status = "round " + std::to_string(round) + " (Ctrl-C stops)";
        if (!session.Online()) {
            const double off = std::chrono::duration<double>(now - session.OfflineSince()).count();
            const double next = std::max(0.0, std::chrono::duration<double>(session.NextReopen() - now).count());
            status = "OFFLINE for " + Seconds(off) + ", next try in " + Seconds(next) + ", " + status;
        }
        Line("%s, %s", heading_.c_str(), status.c_str());
        Line("%-*s %-14s %9s %7s %7s %8s  %s", width_, "TAG", "VALUE", "AGE", "READS", "FAILS", "LAST ms", "STATE");
        const auto &tags = session.Tags();
        const auto &states = session.States();
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const TagState &s = states[i];
            const std::string age = s.haveValue ? Seconds(std::chrono::duration<double>(now - s.lastGood).count()) : "-";
            const std::string last = s.attempted ? Milliseconds(s.lastOutcome.milliseconds) : "-";
            Line("%-*s %-14s %9s %7llu %7llu %8s  %s", width_, tags[i].Label().c_str(),
                 s.haveValue ? ShowValue(tags[i], s.value, display_, false).c_str() : "-", age.c_str(), static_cast<unsigned long long>(s.reads),
                 static_cast<unsigned long long>(s.failures), last.c_str(), RowState(s, session.Online()).c_str());
        }
        if (!messages.empty()) {
            Line("recent messages:");
            for (const auto &line : messages) Line("  %s", line.c_str());
        }
        std::fflush(stdout);
    }

private:
    template <typename... Args>
    void Line(const char *format, Args... args) {
        std::printf(format, args...);
        std::printf("\x1b[K\n");
        ++drawn_;
    }

    std::string heading_;
    Display display_;
    int width_ = 10;
    unsigned drawn_ = 0;
};

struct PollOptions {
    std::string interval = "1000";
    std::uint32_t times = 0;  // 0: until interrupted
};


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
    Table table("dazaraz poll " + settings.Shown() + " " + FormatLine(settings.line) + " every " +
                    std::to_string(intervalMs) + " ms",
                tags, display);
    std::deque<std::string> messages;
    auto message = [&](const std::string &text) {
        if (live) {
            messages.push_back(TimeOfDay() + " " + text);
            if (messages.size() > 5) messages.pop_front();
        } else {
            std::fflush(stdout);
            std::fprintf(stderr, "dazaraz: %s %s\n", IsoTime(std::chrono::system_clock::now()).c_str(), text.c_str());
        }
    };

    RecordWriter records(format, display, true);
    unsigned round = 0;
    std::string roundLine;
    Outcome lastFailure;
    std::string lastFailureTag;
    SessionEvents events;
    events.lost = [&](const std::string &why) { message("port lost: " + why); };
    events.back = [&](double seconds) {
        char text[64];
        std::snprintf(text, sizeof text, "port back after %.0f s", seconds);
        message(text);
    };
    const LineSession *reading = nullptr;
    events.read = [&](std::size_t i, const Outcome &outcome) {
        // The session reads into its own copy of the tags.
        const Tag &tag = reading->Tags()[i];
        if (format != Format::Text)
            records.Write(ReadRecord{std::chrono::system_clock::now(), round, &tag, tag.cell.Value, outcome});
        roundLine += " " + tag.Label() + "=" +
                     (outcome.result == KIV_DONE ? ShowValue(tag, tag.cell.Value, display, true)
                                                 : "failed(" + std::to_string(outcome.result) + ")");
        if (outcome.result != KIV_DONE) {
            lastFailure = outcome;
            lastFailureTag = tag.Label();
            if (live) message(DescribeFailure(tag.Label(), "read", outcome));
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
    if (live) {
        std::printf("\x1b[?25l");  // no cursor blinking over the table
        RestoreTerminalOnForcedExit(true);
    }

    const auto started = Clock::now();
    auto next = started;
    while (!signals.Requested() && (poll.times == 0 || round < poll.times)) {
        ++round;
        roundLine.clear();
        session.Round(stop);
        if (live) {
            for (const auto &held : host.log.TakeHeld()) {
                if (IsRtsLine(held.text)) {
                    host.log.Write(held);  // counted, not shown
                    continue;
                }
                messages.push_back(FormatLogLine(held));
                if (messages.size() > 5) messages.pop_front();
            }
            table.Draw(round, session, messages);
        } else if (format == Format::Text && !roundLine.empty()) {
            // A round offline that tried nothing prints nothing.
            std::printf("%s round %u%s\n", TimeOfDay().c_str(), round, roundLine.c_str());
            std::fflush(stdout);
        }
        if (poll.times != 0 && round >= poll.times) break;
        // Rounds start on a fixed schedule; one that overran starts the next at once.
        next += std::chrono::milliseconds(intervalMs);
        const auto now = Clock::now();
        if (next < now) next = now;
        while (!signals.Requested() && Clock::now() < next)
            std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(20)));
    }
    if (live) {
        std::printf("\x1b[?25h");
        RestoreTerminalOnForcedExit(false);
    }
    if (holdLog) host.log.Release();

    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::uint64_t reads = 0, failures = 0;
    std::fflush(stdout);
    std::fprintf(summaryOut, "summary: %u round%s in %.2f s%s\n", round, round == 1 ? "" : "s", seconds,
                 signals.Requested() ? " (interrupted)" : "");
    std::fprintf(summaryOut, "%-10s %7s %7s %8s %10s %8s\n", "TAG", "READS", "FAILS", "MIN ms", "MEDIAN ms", "MAX ms");
    const auto &states = session.States();
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const TagState &s = states[i];
        reads += s.reads;
        failures += s.failures;
        const bool any = !s.latencies.empty();
        const auto [low, high] = any ? std::minmax_element(s.latencies.begin(), s.latencies.end())
                                     : std::make_pair(s.latencies.end(), s.latencies.end());
        std::fprintf(summaryOut, "%-10s %7llu %7llu %8s %10s %8s\n", tags[i].Label().c_str(),
                     static_cast<unsigned long long>(s.reads), static_cast<unsigned long long>(s.failures),
                     any ? Milliseconds(*low).c_str() : "-", any ? Milliseconds(Median(s.latencies)).c_str() : "-",
                     any ? Milliseconds(*high).c_str() : "-");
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
        "controller does not answer; a second Ctrl-C stops at once. A line that is lost (no reply to a whole round, "
        "or a port that refuses to send) is closed and reopened after 1 s, 2 s, 4 s ... up to 30 s, and probed with "
        "the first tag only.");
    poll->callback([&run, options] {
        run = [options] {
            return RunPoll(options->common, options->connect, options->tags, options->output, options->poll);
        };
    });
}

}  // namespace dazaraz::cli
