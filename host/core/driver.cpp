// driver.cpp - the calls of KivMain and what the program makes of them.
#include "driver.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "port_names.h"
#include "settings.h"

namespace dazaraz::cli {

namespace {

// True when part occurs anywhere in text: the driver's log lines are matched by substring, never
// as whole lines.
bool Contains(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

// The driver's cold start answers 0 even when it could not open the port;
// only this line of its log tells.
constexpr const char kPortNotOpened[] = "ColdStart() error opening COM port";

}  // namespace

// ---------------------------------------------------------------- Driver

Driver::Driver(std::unique_ptr<DriverLibrary> library, DriverLog &log)
    : library_(std::move(library)), entry_(library_->Entry()), log_(log) {
    // The driver is asked for its info at once, so a library whose GetKivInfo does not answer
    // KIV_DONE never becomes a Driver.
    InfoBlock block{};
    CallBlock call{};
    call.Function = KIV_GET_KIV_INFO;
    call.Params = &block;
    const std::uint32_t result = Call(call);
    if (result != KIV_DONE)
        throw Failure(kExitFailed, "the driver " + library_->Path() + " answered " + std::to_string(result) +
                                       " to GetKivInfo");
    info_.path = library_->Path();
    // A null DriverName or Banner becomes an empty string instead of being handed to std::string.
    info_.name = block.DriverName ? block.DriverName : "";
    info_.banner = block.Banner ? block.Banner : "";
    info_.dataSize = block.DataSize;
    info_.defaultLine = block.DefaultLine;
    info_.valueA = block.InfoValueA;
    info_.valueB = block.InfoValueB;
    info_.valueC = block.InfoValueC;
}

std::unique_ptr<Driver> Driver::Load(const std::string &path, DriverLog &log) {
    // With an empty path every default location is tried in order and the first that loads wins;
    // with a path given, only that one is tried.
    const std::vector<std::string> candidates = path.empty() ? DefaultDriverPaths() : std::vector<std::string>{path};
    std::string reasons;
    for (const auto &candidate : candidates) {
        std::string error;
        if (auto library = LoadDriverLibrary(candidate, &error))
            return std::unique_ptr<Driver>(new Driver(std::move(library), log));
        // Each candidate's error is joined with '; ', so two failed candidates give 'a; b' in the
        // final message.
        reasons += (reasons.empty() ? "" : "; ") + error;
    }
    throw Failure(kExitFailed, "cannot load the driver (" + reasons + "); give its path with --driver");
}

std::uint32_t Driver::Parse(const std::string &text, std::uint32_t kind, TagAddress *out) {
    ParseRecord record{};
    record.AddressText = text.c_str();
    record.Kind = kind;
    CallBlock call{};
    call.Function = KIV_SINGLE_ADDRESS_PARSER;
    call.Params = &record;
    const std::uint32_t result = Call(call);
    *out = record.TagAddress;
    return result;
}

// ---------------------------------------------------------------- Tag

std::vector<Tag> ParseTags(Driver &driver, const std::vector<TagText> &texts, int bit) {
    // Every text is parsed before anything is refused, so all refused tags are reported, not just
    // the first.
    std::vector<Tag> tags;
    std::vector<std::string> refusals;
    for (const auto &[text, name] : texts) {
        Tag tag;
        tag.text = text;
        tag.name = name;
        // Marked before each parse so that the captured lines read below belong to this parse
        // alone.
        driver.Log().Mark();
        const std::uint32_t result = driver.Parse(text, KindForText(text), &tag.address);
        if (result != KIV_DONE) {
            std::string why;
            // The last captured line is kept as the reason; with no captured line the refusal has
            // no ': ' suffix.
            for (const auto &line : driver.Log().Captured()) why = line.text;
            refusals.push_back("tag '" + text + "' refused by the driver" + (why.empty() ? "" : ": " + why));
            continue;
        }
        // A bit given by the caller goes into every tag except those whose first letter is 'B';
        // bit -1 leaves every address as parsed.
        if (bit >= 0 && tag.FirstLetter() != 'B') tag.address.Bit = bit;
        tags.push_back(std::move(tag));
    }
    if (!refusals.empty()) {
        // i + 1 < size leaves out the last refusal, which becomes the thrown Failure's message, so
        // it is not printed twice.
        for (std::size_t i = 0; i + 1 < refusals.size(); ++i) std::fprintf(stderr, "dazaraz: %s\n", refusals[i].c_str());
        throw Failure(kExitRefused, refusals.back());
    }
    return tags;
}

// ---------------------------------------------------------------- Outcome

std::string ExplainOutcome(const Outcome &outcome) {
    struct Cause {
        const char *logText;
        const char *meaning;
    };
    // The first cause found in the driver's lines explains the result.
    static const Cause causes[] = {
        {"Writing not allowed", "only the output areas Y and M can be written"},
        {"out of range", "the count is out of range"},
        {"NAK received", "the controller refused the request (NAK)"},
        {"CheckSum error", "the controller's reply had a wrong checksum"},
        {"Wrong length", "the controller's reply was too short"},
        {"Wrong reply", "the controller's reply did not match the request"},
        {"Read reply error", "no complete reply from the controller within the time-out "
                             "(is it connected and on, are the port and line settings right?)"},
        {"Send request error", "the request could not be sent on the port"},
    };
    // The same causes when the CPU start that comes before the first read or
    // write of a cold start failed: the request itself was never sent.
    static const Cause cpuStartCauses[] = {
        {"NAK received", "the controller refused the CPU start (NAK), so the request was not sent"},
        {"CheckSum error", "the controller's reply to the CPU start had a wrong checksum"},
        {"Wrong length", "the controller's reply to the CPU start was too short"},
        {"Wrong reply", "the controller's reply to the CPU start did not match it"},
        {"Read reply error", "no complete reply to the CPU start within the time-out "
                             "(is the controller connected and on, are the port and line settings right?)"},
        {"Send request error", "the CPU start could not be sent on the port"},
    };
    const char *meaning = nullptr;
    std::string quoted;
    // The outer loop runs over the causes and the inner loop over the lines, so table order is the
    // priority. If the first line holds 'Read reply error' and a later one 'NAK received', the NAK
    // explains the result.
    const auto explain = [&](const auto &table) {
        for (const auto &cause : table) {
            for (const auto &line : outcome.lines) {
                if (Contains(line.text, cause.logText)) {
                    meaning = cause.meaning;
                    quoted = line.text;
                    return;
                }
            }
        }
    };
    bool cpuStart = false;
    // Any line mentioning 'CPU start failed' makes the CPU start table be searched first; when
    // none of its causes match, the general table is still tried.
    for (const auto &line : outcome.lines) cpuStart = cpuStart || Contains(line.text, "CPU start failed");
    if (cpuStart) explain(cpuStartCauses);
    if (!meaning) explain(causes);
    // With no known cause, the meaning follows the result code alone and the first driver line, if
    // any, is quoted.
    if (!meaning) {
        meaning = outcome.result == KIV_REFUSED ? "refused by the driver" : "the driver failed";
        if (!outcome.lines.empty()) quoted = outcome.lines.front().text;
    }
    // For a NAK with result N this gives 'the controller refused the request (NAK) (driver
    // answered N: <the matching line>)'.
    std::string text = std::string(meaning) + " (driver answered " + std::to_string(outcome.result);
    if (!quoted.empty()) text += ": " + quoted;
    return text + ")";
}

bool PortNotOpened(const Outcome &outcome) {
    // Every captured line is searched; an outcome with no lines counts as a port that opened.
    for (const auto &line : outcome.lines)
        if (Contains(line.text, kPortNotOpened)) return true;
    return false;
}

std::string PortNotOpenedText(const PortSettings &settings, const Outcome &outcome) {
    // The port is named as Shown gives it, followed by PortOpenProblem's explanation, and each
    // matching driver line is appended after it.
    const std::string &port = settings.Shown();
    std::string text = "port " + port + " could not be opened: " + PortOpenProblem(port);
    for (const auto &line : outcome.lines)
        if (Contains(line.text, kPortNotOpened)) text += " (driver: " + line.text + ")";
    return text;
}

bool SendFailed(const Outcome &outcome) {
    // Only KIV_FAILED together with a send error counts; a refusal, or a failure with reply errors
    // alone, does not.
    if (outcome.result != KIV_FAILED) return false;
    for (const auto &line : outcome.lines)
        if (Contains(line.text, "Send request error")) return true;
    return false;
}

std::string DescribeFailure(const std::string &tag, const char *operation, const Outcome &outcome) {
    // For 'WM0150' and 'write' with a refusal this gives 'WM0150: write refused: ' followed by the
    // explanation.
    return tag + ": " + operation + (outcome.result == KIV_REFUSED ? " refused: " : " failed: ") +
           ExplainOutcome(outcome);
}

// ---------------------------------------------------------------- Instance

Instance::Instance(Driver &driver, std::uint32_t number)
    : driver_(driver),
      storage_((driver.Info().dataSize + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1) {
    // The storage is counted in units of sizeof(std::max_align_t): dataSize rounded up plus one
    // spare unit, so dataSize 40 with a 16-byte unit gives 3 + 1 = 4 units. The block points into
    // the storage for every call of this instance.
    block_.Data = reinterpret_cast<DriverData *>(storage_.data());
    block_.Instance = number;
}

Instance::~Instance() {
    // A started instance that was not ended sends End here, so a throw after the cold start still
    // releases the driver; an ended one never sends End twice.
    if (started_ && !ended_) End();
}

// Every instance call goes through here. The log is marked, the call is timed on the steady clock,
// and the lines captured since the mark are attached, so each Outcome carries only its own driver
// lines.
Outcome Instance::Call(std::uint32_t function, void *params) {
    driver_.Log().Mark();
    block_.Function = function;
    block_.Params = params;
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    outcome.result = driver_.Call(block_);
    // Kept as a double, so a call shorter than a millisecond does not read as 0.
    outcome.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    outcome.lines = driver_.Log().Captured();
    return outcome;
}

Outcome Instance::TryColdStart(const PortSettings &settings, bool *portOpened) {
    // The name is checked before it is copied into the fixed PortName field of the
    // zero-initialised params.
    CheckPortName(settings.port);
    ColdStartParams params{};
    std::memcpy(params.PortName, settings.port.data(), settings.port.size());
    params.OpenAtStart = 1;
    params.ReadTimeout = TimeoutUnits(settings.timeoutMs);
    params.Line = settings.line;
    Outcome outcome = Call(KIV_COLD_START, &params);
    // Marked started even when the call fails, so the destructor still sends End after a failed
    // cold start.
    started_ = true;
    ended_ = false;
    if (outcome.result != KIV_DONE)
        throw Failure(kExitFailed, "the cold start failed: " + ExplainOutcome(outcome),
                      driver_.Log().FailureLines(outcome.lines));
    *portOpened = !PortNotOpened(outcome);
    return outcome;
}

Outcome Instance::ColdStart(const PortSettings &settings) {
    bool opened = false;
    Outcome outcome = TryColdStart(settings, &opened);
    // ColdStart turns a closed port into a Failure, while TryColdStart leaves that choice to its
    // caller.
    if (!opened)
        throw Failure(kExitFailed, PortNotOpenedText(settings, outcome), driver_.Log().FailureLines(outcome.lines));
    return outcome;
}

Outcome Instance::ClosePort() { return Call(KIV_CLOSE_COM, nullptr); }

Outcome Instance::CloseAndLeave() {
    const Outcome outcome = ClosePort();
    // Counted as ended, so the destructor sends no End after the port has been closed this way.
    ended_ = true;
    return outcome;
}

Outcome Instance::ReopenPort() { return Call(KIV_RE_OPEN_COM, nullptr); }

Outcome Instance::ChangePort(const PortSettings &settings) {
    CheckPortName(settings.port);
    ChangeParams params{};
    // The port name, time-out and line fields are filled as for the cold start, but without
    // OpenAtStart.
    std::memcpy(params.PortName, settings.port.data(), settings.port.size());
    params.ReadTimeout = TimeoutUnits(settings.timeoutMs);
    params.Line = settings.line;
    return Call(KIV_CHANGE_KIV_PARAMS, &params);
}

Outcome Instance::Read(Tag &tag) {
    TagRecord record{};
    record.AddressText = tag.text.c_str();
    record.TagAddress = tag.address;
    record.Count = tag.count;
    // The record points at tag.cell, so the tag must stay alive for the whole call.
    record.ValueCell = &tag.cell;
    return Call(KIV_SINGLE_READ, &record);
}

Outcome Instance::Write(Tag &tag, std::uint16_t value) {
    TagRecord record{};
    record.AddressText = tag.text.c_str();
    record.TagAddress = tag.address;
    record.Count = tag.count;
    record.ValueCell = &tag.cell;
    // The value is placed in the cell that the record points at before the write is sent.
    tag.cell.Value = value;
    return Call(KIV_SINGLE_WRITE, &record);
}

Outcome Instance::End() {
    // ended_ is set before the call, so a failed End is never sent again by the destructor.
    ended_ = true;
    return Call(KIV_END_KIV, nullptr);
}

}  // namespace dazaraz::cli
