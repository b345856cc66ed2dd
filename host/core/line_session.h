// line_session.h - one controller on one port, polled in rounds, with the
// recovery of a lost line. Used by `dazaraz poll` and by `dazaraz gateway`.
//
// The session reads its tags in rounds. When kSilentReads reads in a row get
// no reply at all (result 2: nothing sent, or no complete reply), or fewer
// when the port has fewer tags, or a request cannot be sent at all (the
// device has gone away), it takes the controller offline: it closes the
// port and, after a pause that grows from 1 s to 30 s, closes (function 12)
// and reopens (function 13) it and probes the controller with one tag. A
// silent controller is therefore noticed after at most kSilentReads reads,
// each of three attempts of one time-out, however many tags the port has.
// When the probe answers, the session is online again and reads the rest of
// the round. While offline, rounds called back to back wait for the reopen
// (in short steps), so that they do not spin.
#ifndef DAZARAZ_CLI_LINE_SESSION_H
#define DAZARAZ_CLI_LINE_SESSION_H

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"  // Driver, Instance, Tag, PortSettings, Outcome

namespace dazaraz::cli {

using SteadyClock = std::chrono::steady_clock;

// The latencies of a tag's reads in a fixed room, however many there are:
// how many, the least and the greatest, and the median estimated from a
// histogram of bins 5 % wide (from 0.01 ms to about 20 minutes).
class LatencyStats {
public:
    void Add(double ms);
    std::uint64_t Count() const { return count_; }
    double Min() const { return min_; }  // 0 while Count() is 0
    double Max() const { return max_; }
    // Within 5 % of the true median, and never outside [Min(), Max()].
    double Median() const;

private:
    static constexpr int kBins = 384;
    static int Bin(double ms);
    std::array<std::uint32_t, kBins> bins_{};
    std::uint64_t count_ = 0;
    double min_ = 0, max_ = 0;
};

// What the session knows of one tag.
struct TagState {
    bool haveValue = false;                                // read successfully at least once
    std::uint16_t value = 0;                               // the last value read successfully
    SteadyClock::time_point lastGood{};                    // when (monotonic)
    std::chrono::system_clock::time_point lastGoodWall{};  // when (wall clock, for time stamps)
    bool attempted = false;                                // a read was tried at least once
    std::uint32_t lastResult = KIV_DONE;                   // result of the last read tried
    Outcome lastOutcome;                                   // its duration and driver lines
    std::uint64_t reads = 0, failures = 0;
    LatencyStats latency;                                  // of the reads that succeeded
};

struct SessionEvents {
    // The controller went offline: "port lost: <why>" is the text to show.
    std::function<void(const std::string &why)> lost;
    // The controller answered again after `secondsOffline`.
    std::function<void(double secondsOffline)> back;
    // After every read the session made (tag index into Tags()).
    std::function<void(std::size_t tag, const Outcome &outcome)> read;
};

// The pause before reopening a lost port: 1 s, doubling up to 30 s.
class ReopenPause {
public:
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr std::chrono::milliseconds kLongest{30000};

    std::chrono::milliseconds Current() const { return current_; }
    void Grow() { current_ = std::min(current_ * 2, kLongest); }
    void Reset() { current_ = kFirst; }

private:
    std::chrono::milliseconds current_ = kFirst;
};

class LineSession {
public:
    // Reads in a row without any reply that take the line offline (fewer
    // when the port has fewer tags).
    static constexpr std::size_t kSilentReads = 3;

    // Tags already parsed by the driver (function 3). Nothing is opened yet.
    LineSession(Driver &driver, std::uint32_t instanceNumber, PortSettings settings, std::vector<Tag> tags,
                SessionEvents events = {});
    ~LineSession();  // ends the instance (function 11) if Start ran and End did not
    LineSession(const LineSession &) = delete;
    LineSession &operator=(const LineSession &) = delete;

    // Cold start with the port (function 1). A port that cannot be opened
    // does not throw: the session starts offline and Round() keeps trying
    // to reopen it with the growing pause. Throws a Failure only when the
    // cold start itself fails.
    void Start();

    // One round. Online: reads every tag in order. Offline: when the reopen
    // pause is due, closes (12) and reopens (13) the port, then probes with
    // one tag; on success the session is online again and reads the rest.
    // kSilentReads reads in a row without a reply, or a port error that
    // says the device is gone, takes the session offline (events.lost).
    // Offline and with the reopen not yet due, a round returns at once;
    // one called within 50 ms of the last (rounds back to back) waits for
    // the reopen, at most 100 ms after that last one, asking stop() and
    // between() every 20 ms.
    // stop() is checked before every driver call; between() is called
    // before every driver call too, on this thread (the gateway serves its
    // queued writes there).
    void Round(const std::function<bool()> &stop = {}, const std::function<void()> &between = {});

    // Function 7 on tag `index` with `value`, on the calling thread (the
    // same thread that calls Round). Does not change the session's state
    // beyond the tag's cell. While offline nothing is sent: the outcome is
    // result 2 with one line that says the line is lost.
    Outcome Write(std::size_t index, std::uint16_t value);

    bool Online() const;
    const std::vector<Tag> &Tags() const;
    const std::vector<TagState> &States() const;
    const PortSettings &Settings() const;

    // Ends the instance (function 11); idempotent. Function 11 ends the
    // driver for the whole process: with several sessions, Close all but
    // one and End that one, last.
    Outcome End();
    // Closes the port (function 12) and leaves the instance without ending
    // the driver, for a host that ends it once through another session.
    // Idempotent; the session is offline and does nothing afterwards.
    Outcome Close();

    // ---- additions to the agreed interface

    // Called before every reopen; answers the port name to give the driver
    // now (a path resolved again, so that a USB adapter that came back
    // under another device name is found). When it differs from the name in
    // use, the port is changed with function 15 instead of reopened.
    void SetPortResolver(std::function<std::string()> resolve);

    // The cold start's outcome, and whether it opened the port.
    const Outcome &StartOutcome() const { return startOutcome_; }
    bool OpenedAtStart() const { return openedAtStart_; }

    // While offline: since when, the pause before the next reopen, and when
    // that reopen is due; why the port was lost; the last reopen's outcome.
    SteadyClock::time_point OfflineSince() const { return offlineSince_; }
    std::chrono::milliseconds Pause() const { return pause_.Current(); }
    SteadyClock::time_point NextReopen() const { return nextReopen_; }
    const std::string &LostBecause() const { return lostBecause_; }
    const Outcome &LastReopen() const { return lastReopen_; }

    // Tag to probe with while offline (default: the first).
    std::size_t ProbeTag() const { return probe_; }

    // While offline: the next reopen is due now rather than after the pause
    // (the port's path has come back, or a person asked for a retry).
    void ReopenNow() {
        if (!online_) nextReopen_ = SteadyClock::now();
    }
    // Rounds that read every tag, the time the last of them took, and when
    // the round in progress began (a default time point between rounds).
    std::uint64_t Rounds() const { return rounds_; }
    std::chrono::nanoseconds LastRoundTime() const { return lastRound_; }
    SteadyClock::time_point RoundStarted() const { return roundStart_; }
    // Times the line was lost, and reopens tried.
    std::uint64_t Losses() const { return losses_; }
    std::uint64_t Reopens() const { return reopens_; }

private:
    // Reads tag i, keeps its state and reports it; answers the outcome.
    Outcome ReadTag(std::size_t i);
    // Whether the outcome of a read of tag i says the line is gone; updates
    // the run of reads without a reply.
    bool LineGone(std::size_t i, const Outcome &outcome, std::string *why);
    // Offline from now, with the first reopen one pause away.
    void MarkOffline(const std::string &why);
    // MarkOffline, and the port closed and the loss reported.
    void GoOffline(const std::string &why);
    // Closes and reopens (or changes) the port; true when it opened.
    bool Reopen();

    Driver &driver_;
    std::uint32_t instanceNumber_;
    PortSettings settings_;
    std::vector<Tag> tags_;
    SessionEvents events_;
    std::vector<TagState> states_;
    std::unique_ptr<Instance> instance_;
    std::function<std::string()> resolve_;

    bool online_ = false;
    bool openedAtStart_ = false;
    Outcome startOutcome_;
    Outcome lastReopen_;
    std::size_t failedRun_ = 0;  // reads without a reply in a row
    std::size_t probe_ = 0;
    ReopenPause pause_;
    SteadyClock::time_point offlineSince_{};
    SteadyClock::time_point nextReopen_{};
    std::string lostBecause_;
    std::uint64_t rounds_ = 0, losses_ = 0, reopens_ = 0;
    std::chrono::nanoseconds lastRound_{0};
    SteadyClock::time_point roundStart_{};
    SteadyClock::time_point lastOffline_{};  // when a round last returned with the line still lost
};

}  // namespace dazaraz::cli

#endif
