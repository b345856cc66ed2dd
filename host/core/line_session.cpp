// line_session.cpp - polling one controller in rounds and getting its line
// back after a loss.
#include "line_session.h"

#include <cmath>
#include <thread>

#include "failure.h"

namespace dazaraz::cli {

namespace {

// While offline, a round called within kBackToBack of the previous one
// (its caller polls back to back) waits for the reopen, at most until
// kOfflineWait after that previous one, asking stop() and between() every
// kOfflineStep. A caller with an interval of its own is not held up.
constexpr std::chrono::milliseconds kBackToBack{50};
constexpr std::chrono::milliseconds kOfflineWait{100};
constexpr std::chrono::milliseconds kOfflineStep{20};

// The latency histogram: bin i holds [kFirst * kRatio^i, kFirst * kRatio^(i+1)).
constexpr double kFirst = 0.01;
constexpr double kRatio = 1.05;

// "driver answered 2: ZIROD> SendRecvLoop() Read reply error": the driver's
// result and the line of its log that says why (the one naming `part` when
// there is one, else the last).
std::string DriverWords(const Outcome &outcome, const char *part) {
    std::string text = "driver answered " + std::to_string(outcome.result);
    const LogLine *chosen = nullptr;
    for (const auto &line : outcome.lines)
        if (line.text.find(part) != std::string::npos) chosen = &line;
    if (!chosen && !outcome.lines.empty()) chosen = &outcome.lines.back();
    if (chosen) text += ": " + chosen->text;
    return text;
}

}  // namespace

// ---------------------------------------------------------------- LatencyStats

int LatencyStats::Bin(double ms) {
    if (!(ms > kFirst)) return 0;
    const int bin = static_cast<int>(std::log(ms / kFirst) / std::log(kRatio));
    return std::min(std::max(bin, 0), kBins - 1);
}

void LatencyStats::Add(double ms) {
    if (!(ms >= 0)) ms = 0;  // a NaN or a negative time counts as none
    min_ = count_ == 0 ? ms : std::min(min_, ms);
    max_ = count_ == 0 ? ms : std::max(max_, ms);
    ++count_;
    std::uint32_t &bin = bins_[static_cast<std::size_t>(Bin(ms))];
    if (bin < UINT32_MAX) ++bin;
}

double LatencyStats::Median() const {
    if (count_ == 0) return 0;
    std::uint64_t total = 0;
    for (const auto n : bins_) total += n;
    // The value of rank r (1-based), as the middle of its bin on the
    // histogram's scale, within the least and the greatest.
    auto at = [&](std::uint64_t rank) {
        std::uint64_t seen = 0;
        for (int i = 0; i < kBins; ++i) {
            seen += bins_[static_cast<std::size_t>(i)];
            if (seen >= rank) return std::min(std::max(kFirst * std::pow(kRatio, i + 0.5), min_), max_);
        }
        return max_;
    };
    return total % 2 ? at(total / 2 + 1) : (at(total / 2) + at(total / 2 + 1)) / 2;
}

// ---------------------------------------------------------------- LineSession

LineSession::LineSession(Driver &driver, std::uint32_t instanceNumber, PortSettings settings, std::vector<Tag> tags,
                         SessionEvents events)
    : driver_(driver),
      instanceNumber_(instanceNumber),
      settings_(std::move(settings)),
      tags_(std::move(tags)),
      events_(std::move(events)),
      states_(tags_.size()) {}

LineSession::~LineSession() {
    try {
        End();
    } catch (...) {
        // Nothing is left to tell in a destructor.
    }
}

void LineSession::SetPortResolver(std::function<std::string()> resolve) { resolve_ = std::move(resolve); }

void LineSession::Start() {
    instance_ = std::make_unique<Instance>(driver_, instanceNumber_);
    startOutcome_ = instance_->TryColdStart(settings_, &openedAtStart_);
    failedRun_ = 0;
    if (openedAtStart_) {
        online_ = true;
        return;
    }
    // Not opened: offline from the start.
    MarkOffline("the port could not be opened");
}

bool LineSession::Online() const { return online_; }
const std::vector<Tag> &LineSession::Tags() const { return tags_; }
const std::vector<TagState> &LineSession::States() const { return states_; }
const PortSettings &LineSession::Settings() const { return settings_; }

Outcome LineSession::ReadTag(std::size_t i) {
    const Outcome outcome = instance_->Read(tags_[i]);
    TagState &s = states_[i];
    s.attempted = true;
    ++s.reads;
    s.lastResult = outcome.result;
    s.lastOutcome = outcome;
    if (outcome.result == KIV_DONE) {
        s.haveValue = true;
        s.value = tags_[i].cell.Value;
        s.lastGood = SteadyClock::now();
        s.lastGoodWall = std::chrono::system_clock::now();
        s.latency.Add(outcome.milliseconds);
    } else {
        ++s.failures;
    }
    if (events_.read) events_.read(i, outcome);
    return outcome;
}

bool LineSession::LineGone(std::size_t i, const Outcome &outcome, std::string *why) {
    if (outcome.result != KIV_FAILED) {
        // Any answer, even a refusal, shows that the line carries bytes.
        failedRun_ = 0;
        return false;
    }
    if (SendFailed(outcome)) {
        *why = "the request could not be sent on the port (" + DriverWords(outcome, "Send request error") + ")";
        return true;
    }
    const std::size_t limit = std::min(kSilentReads, tags_.size());
    if (++failedRun_ < limit) return false;
    const std::string last = tags_[i].Label() + ", " + DriverWords(outcome, "Read reply error");
    *why = limit == 1 ? "no reply to a read of " + last
                      : "no reply to " + std::to_string(limit) + " reads in a row (the last: " + last + ")";
    return true;
}

void LineSession::MarkOffline(const std::string &why) {
    online_ = false;
    failedRun_ = 0;
    lostBecause_ = why;
    pause_.Reset();
    offlineSince_ = SteadyClock::now();
    nextReopen_ = offlineSince_ + pause_.Current();
    roundStart_ = {};
}

void LineSession::GoOffline(const std::string &why) {
    MarkOffline(why);
    ++losses_;
    // Let go of the device at once: an adapter that is unplugged and plugged
    // in again gets its node back only when nobody holds the old one.
    instance_->ClosePort();
    if (events_.lost) events_.lost(why);
}

bool LineSession::Reopen() {
    ++reopens_;
    instance_->ClosePort();
    std::string name = settings_.port;
    if (resolve_) {
        try {
            name = resolve_();
        } catch (const Failure &) {
            name.clear();  // the path names nothing now: try again after the pause
        }
    }
    if (name.empty()) {
        // The path leads to no device now. Never fall back to the node it
        // led to before: another device may have it by now.
        lastReopen_ = Outcome{KIV_FAILED, 0, {}};
        return false;
    }
    if (name != settings_.port) {
        PortSettings changed = settings_;
        changed.port = name;
        lastReopen_ = instance_->ChangePort(changed);
        if (lastReopen_.result == KIV_DONE) settings_.port = name;
    } else {
        lastReopen_ = instance_->ReopenPort();
    }
    return lastReopen_.result == KIV_DONE;
}

void LineSession::Round(const std::function<bool()> &stop, const std::function<void()> &between) {
    if (!instance_ || !instance_->Started() || tags_.empty()) return;
    auto stopped = [&] {
        if (stop && stop()) return true;
        if (between) between();
        return stop && stop();
    };

    std::size_t skip = tags_.size();  // the tag already read by the probe
    if (!online_) {
        // Nothing is to be done before the reopen is due. Called back to
        // back, wait for it here (a while), so that a dead line does not
        // spin; ReopenNow (from between()) ends the wait.
        auto now = SteadyClock::now();
        if (now - lastOffline_ < kBackToBack) {
            const auto until = lastOffline_ + kOfflineWait;
            while ((now = SteadyClock::now()) < std::min(until, nextReopen_)) {
                if (stopped()) return;
                const auto left = std::min(until, nextReopen_) - now;
                std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, kOfflineStep));
            }
        }
        if (now < nextReopen_) {
            lastOffline_ = SteadyClock::now();
            return;
        }
        if (stopped()) return;
        roundStart_ = SteadyClock::now();
        bool answered = false;
        if (Reopen()) {
            if (stopped()) {
                roundStart_ = {};
                return;
            }
            const Outcome probe = ReadTag(probe_);
            answered = probe.result != KIV_FAILED;
            skip = probe_;
        }
        if (!answered) {
            pause_.Grow();
            nextReopen_ = SteadyClock::now() + pause_.Current();
            lastOffline_ = SteadyClock::now();
            roundStart_ = {};
            // The port did not open, or the probe went unanswered: keep it closed till the next try.
            instance_->ClosePort();
            return;
        }
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - offlineSince_).count();
        online_ = true;
        failedRun_ = 0;
        pause_.Reset();
        if (events_.back) events_.back(seconds);
    } else {
        roundStart_ = SteadyClock::now();
    }

    for (std::size_t i = 0; i < tags_.size(); ++i) {
        if (i == skip) continue;
        if (stopped()) {
            roundStart_ = {};
            return;
        }
        const Outcome outcome = ReadTag(i);
        std::string why;
        if (LineGone(i, outcome, &why)) {
            GoOffline(why);
            return;
        }
    }
    lastRound_ = SteadyClock::now() - roundStart_;
    roundStart_ = {};
    ++rounds_;
}

Outcome LineSession::Write(std::size_t index, std::uint16_t value) {
    if (!instance_ || !instance_->Started()) return Outcome{KIV_FAILED, 0, {}};
    if (!online_) {
        // The port is closed while the line is lost; the driver would refuse
        // the write without a word. Say why instead.
        return Outcome{KIV_FAILED, 0,
                       {LogLine{std::chrono::system_clock::now(), 0,
                                "the line is lost (" + lostBecause_ + "); nothing is written until it is back"}}};
    }
    return instance_->Write(tags_.at(index), value);
}

Outcome LineSession::End() {
    if (!instance_ || !instance_->Started()) return Outcome{};
    online_ = false;
    return instance_->End();
}

Outcome LineSession::Close() {
    if (!instance_ || !instance_->Started()) return Outcome{};
    online_ = false;
    return instance_->CloseAndLeave();
}

}  // namespace dazaraz::cli
