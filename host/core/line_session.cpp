// line_session.cpp - polling one controller in rounds and getting its line
// back after a loss.
#include "line_session.h"

#include "failure.h"

namespace dazaraz::cli {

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
        s.latencies.push_back(outcome.milliseconds);
    } else {
        ++s.failures;
    }
    if (events_.read) events_.read(i, outcome);
    return outcome;
}

bool LineSession::LineGone(const Outcome &outcome, std::string *why) {
    if (outcome.result != KIV_FAILED) {
        // Any answer, even a refusal, shows that the line carries bytes.
        failedRun_ = 0;
        return false;
    }
    if (SendFailed(outcome)) {
        *why = "the request could not be sent on the port (" + ExplainOutcome(outcome) + ")";
        return true;
    }
    if (++failedRun_ >= tags_.size()) {
        *why = "no reply to " + std::string(tags_.size() == 1 ? "the one tag" : "a whole round of " +
                                                                     std::to_string(tags_.size()) + " tags") +
               " (" + ExplainOutcome(outcome) + ")";
        return true;
    }
    return false;
}

void LineSession::MarkOffline(const std::string &why) {
    online_ = false;
    failedRun_ = 0;
    lostBecause_ = why;
    pause_.Reset();
    offlineSince_ = SteadyClock::now();
    nextReopen_ = offlineSince_ + pause_.Current();
}

void LineSession::GoOffline(const std::string &why) {
    MarkOffline(why);
    // Let go of the device at once: an adapter that is unplugged and plugged
    // in again gets its node back only when nobody holds the old one.
    instance_->ClosePort();
    if (events_.lost) events_.lost(why);
}

bool LineSession::Reopen() {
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
        if (SteadyClock::now() < nextReopen_) return;
        if (stopped()) return;
        bool answered = false;
        if (Reopen()) {
            if (stopped()) return;
            const Outcome probe = ReadTag(probe_);
            answered = probe.result != KIV_FAILED;
            skip = probe_;
        }
        if (!answered) {
            pause_.Grow();
            nextReopen_ = SteadyClock::now() + pause_.Current();
            // The port did not open, or the probe went unanswered: keep it closed till the next try.
            instance_->ClosePort();
            return;
        }
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - offlineSince_).count();
        online_ = true;
        failedRun_ = 0;
        pause_.Reset();
        if (events_.back) events_.back(seconds);
    }

    for (std::size_t i = 0; i < tags_.size(); ++i) {
        if (i == skip) continue;
        if (stopped()) return;
        const Outcome outcome = ReadTag(i);
        std::string why;
        if (LineGone(outcome, &why)) {
            GoOffline(why);
            return;
        }
    }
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

}  // namespace dazaraz::cli
