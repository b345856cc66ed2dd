// poll.cpp - reading tags in rounds through a LineSession, with a live table
// on a terminal and a summary of reads, failures and latencies at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>

#include "commands.h"
#include "failure.h"
#include "line_session.h"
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

// Takes a copy, so sorting leaves the caller's latencies in order; with an even count the two
// middle values are averaged, e.g. {3,1,4,2} gives 2.5. Callers pass a non-empty list.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Relies on FormatLogLine beginning with a date: characters 11 to 22 are taken as the time with
// milliseconds, so that format must keep those positions.
std::string TimeOfDay() {
    const std::string stamp = FormatLogLine(LogLine{std::chrono::system_clock::now(), 0, ""});
    return stamp.substr(11, 12);  // hh:mm:ss.mmm
}

// What a row's STATE column says.
std::string RowState(const TagState &s, bool online) {
    // Offline takes precedence over every other state; a failed last read still says whether an
    // older value is being shown.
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
    explicit Table(std::string heading) : heading_(std::move(heading)) {}

    // Moves the cursor up over the lines the last draw wrote, clears to the end of the screen and
    // rewrites them. Lines are counted through Line, so the next draw knows how far to go back;
    // the first call moves nothing.
    void Draw(unsigned round, const LineSession &session, const std::deque<std::string> &messages) {
        if (drawn_ > 0) std::printf("\x1b[%uA", drawn_);
        std::printf("\r\x1b[J");
        drawn_ = 0;
        const auto now = Clock::now();
        std::string status = "round " + std::to_string(round) + " (Ctrl-C stops)";
        if (!session.Online()) {
            // Time offline and time until the next reopen, the latter clamped at zero when the
            // reopen is overdue.
            const double off = std::chrono::duration<double>(now - session.OfflineSince()).count();
            const double next = std::max(0.0, std::chrono::duration<double>(session.NextReopen() - now).count());
            status = "OFFLINE for " + Seconds(off) + ", next try in " + Seconds(next) + ", " + status;
        }
        Line("%s, %s", heading_.c_str(), status.c_str());
        Line("%-10s %-14s %9s %7s %7s %8s  %s", "TAG", "VALUE", "AGE", "READS", "FAILS", "LAST ms", "STATE");
        const auto &tags = session.Tags();
        const auto &states = session.States();
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const TagState &s = states[i];
            Tag shown = tags[i];
            // A copy of the tag is given the last good value, so FormatValue shows it the way the
            // tag formats its own values.
            shown.cell.Value = s.value;
            const std::string age = s.haveValue ? Seconds(std::chrono::duration<double>(now - s.lastGood).count()) : "-";
            const std::string last = s.attempted ? Milliseconds(s.lastOutcome.milliseconds) : "-";
            Line("%-10s %-14s %9s %7llu %7llu %8s  %s", tags[i].text.c_str(),
                 s.haveValue ? shown.FormatValue().c_str() : "-", age.c_str(), static_cast<unsigned long long>(s.reads),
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
    unsigned drawn_ = 0;
};

}  // namespace

// Tags are parsed through the driver before the session opens the port, so a bad tag fails before
// any traffic on the line. The port must open at start, or this throws; a later loss is reported
// through the events while the session keeps trying to reopen. Rounds run until Ctrl-C or until
// poll.times rounds (0 means no limit), then a summary prints, and the status reflects any failed
// read or a failed End.
int RunPoll(const CommonOptions &common, const ConnectOptions &connect, const TagOptions &options,
            const PollOptions &poll) {
    const PortSettings settings = connect.Settings();
    const auto texts = CollectTags(options.tags, options.tagFile);
    Host host(common);
    auto tags = ParseTags(*host.driver, texts, options.bit, options.count);

    const bool live = IsTerminal(stdout);
    // Driver lines would scroll the table away: on a terminal they are shown
    // under it instead.
    const bool holdLog = live && host.log.ToStandardError() && IsTerminal(stderr);
    Table table("dazaraz poll " + settings.port + " " + FormatLine(settings.line) + " every " +
                std::to_string(poll.intervalMs) + " ms");
    std::deque<std::string> messages;
    // On a terminal, messages join the five-line list under the table; otherwise stdout is flushed
    // first, so the stderr line follows the rounds already printed.
    auto message = [&](const std::string &text) {
        if (live) {
            messages.push_back(TimeOfDay() + " " + text);
            if (messages.size() > 5) messages.pop_front();
        } else {
            std::fflush(stdout);
            std::fprintf(stderr, "dazaraz: %s %s\n", TimeOfDay().c_str(), text.c_str());
        }
    };

    Outcome lastFailure;
    std::string lastFailureTag;
    SessionEvents events;
    events.lost = [&](const std::string &why) { message("port lost: " + why); };
    events.back = [&](double seconds) {
        char text[64];
        std::snprintf(text, sizeof text, "port back after %.0f s", seconds);
        message(text);
    };
    // Only failures are recorded; the last one decides the exit status and the closing message.
    events.read = [&](std::size_t i, const Outcome &outcome) {
        if (outcome.result != KIV_DONE) {
            lastFailure = outcome;
            lastFailureTag = tags[i].text;
        }
    };
    LineSession session(*host.driver, connect.instance, settings, tags, std::move(events));
    session.Start();
    if (!session.OpenedAtStart()) {
        // End is called before throwing, so the driver is ended even when the port never opened.
        session.End();
        throw Failure(kExitFailed, PortNotOpenedText(settings.port, session.StartOutcome()));
    }
    StopSignals signals;
    // The log is held only after the session has started, so start-up driver lines still reach
    // stderr directly.
    if (holdLog) host.log.Hold();
    // Passed to Round, so a round in progress can see a stop request.
    const auto stop = [&] { return signals.Requested(); };

    const auto started = Clock::now();
    auto next = started;
    unsigned round = 0;
    while (!signals.Requested() && (poll.times == 0 || round < poll.times)) {
        ++round;
        // The read counts taken before the round let non-live output print only the tags that this
        // round actually read.
        std::vector<std::uint64_t> readsBefore;
        for (const auto &s : session.States()) readsBefore.push_back(s.reads);
        session.Round(stop);
        if (live) {
            for (const auto &held : host.log.TakeHeld()) {
                messages.push_back(FormatLogLine(held));
                if (messages.size() > 5) messages.pop_front();
            }
            table.Draw(round, session, messages);
        } else {
            std::string line;
            const auto &states = session.States();
            for (std::size_t i = 0; i < states.size(); ++i) {
                if (states[i].reads == readsBefore[i]) continue;
                line += " " + tags[i].text + "=" +
                        (states[i].lastResult == KIV_DONE ? std::to_string(states[i].value)
                                                          : "failed(" + std::to_string(states[i].lastResult) + ")");
            }
            // A round offline that tried nothing prints nothing.
            if (!line.empty()) {
                std::printf("%s round %u%s\n", TimeOfDay().c_str(), round, line.c_str());
                std::fflush(stdout);
            }
        }
        // The last of a fixed count of rounds ends at once, without waiting out an interval.
        if (poll.times != 0 && round >= poll.times) break;
        // Rounds start on a fixed schedule; one that overran starts the next at once.
        next += std::chrono::milliseconds(poll.intervalMs);
        const auto now = Clock::now();
        // With an interval of 1000 ms, a round that ends 1.3 s after the previous start finds next
        // already past, so next is reset to now; the schedule goes on from there rather than
        // catching up.
        if (next < now) next = now;
        // Sleeps in slices of at most 20 ms, so Ctrl-C is noticed quickly.
        while (!signals.Requested() && Clock::now() < next)
            std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(20)));
    }
    if (holdLog) host.log.Release();

    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::uint64_t reads = 0, failures = 0;
    // round counts the rounds begun, including one cut short by Ctrl-C.
    std::printf("summary: %u round%s in %.2f s%s\n", round, round == 1 ? "" : "s", seconds,
                signals.Requested() ? " (interrupted)" : "");
    std::printf("%-10s %7s %7s %8s %10s %8s\n", "TAG", "READS", "FAILS", "MIN ms", "MEDIAN ms", "MAX ms");
    const auto &states = session.States();
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const TagState &s = states[i];
        reads += s.reads;
        failures += s.failures;
        const bool any = !s.latencies.empty();
        // The iterators are dereferenced only when any is true; for an empty list both are end
        // placeholders.
        const auto [low, high] = any ? std::minmax_element(s.latencies.begin(), s.latencies.end())
                                     : std::make_pair(s.latencies.end(), s.latencies.end());
        std::printf("%-10s %7llu %7llu %8s %10s %8s\n", tags[i].text.c_str(), static_cast<unsigned long long>(s.reads),
                    static_cast<unsigned long long>(s.failures), any ? Milliseconds(*low).c_str() : "-",
                    any ? Milliseconds(Median(s.latencies)).c_str() : "-", any ? Milliseconds(*high).c_str() : "-");
    }
    std::fflush(stdout);

    // End runs after the summary has printed, and a failure there overrides the read status with
    // kExitFailed.
    const Outcome end = session.End();
    int status = kExitOk;
    if (failures > 0) {
        // With any failures, the status follows the last one: refused gives kExitRefused and
        // anything else kExitFailed, whatever the earlier failures were.
        status = lastFailure.result == KIV_REFUSED ? kExitRefused : kExitFailed;
        std::fprintf(stderr, "dazaraz: %llu of %llu reads failed; the last: %s\n",
                     static_cast<unsigned long long>(failures), static_cast<unsigned long long>(reads),
                     DescribeFailure(lastFailureTag, "read", lastFailure).c_str());
    }
    if (end.result != KIV_DONE) {
        std::fprintf(stderr, "dazaraz: ending the driver: %s\n", ExplainOutcome(end).c_str());
        status = kExitFailed;
    }
    return status;
}

}  // namespace dazaraz::cli
