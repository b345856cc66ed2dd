// commands.cpp - info, parse, read and write.
#include <chrono>
#include <cstdio>
#include <string>

#include "commands.h"
#include "cp437.h"
#include "failure.h"
#include "settings.h"
#include "stop_signals.h"
#if DAZARAZ_CLI_TRACE
#include "trace_relay.h"
#endif

namespace dazaraz::cli {

namespace {

// A failure to explain at the end, with the driver's lines of its operation.
struct Problem {
    int status;
    std::string text;
    std::vector<std::string> details;
};

// Prints the explanations of the failures, each followed by its driver
// lines, and answers the worst status.
int Report(const std::vector<Problem> &problems) {
    std::fflush(stdout);
    int status = kExitOk;
    for (const auto &p : problems) {
        std::fprintf(stderr, "dazaraz: %s\n", p.text.c_str());
        for (const auto &line : p.details) std::fprintf(stderr, "%s\n", line.c_str());
        status = Worse(status, p.status);
    }
    return status;
}

Problem FailedCall(Host &host, const std::string &what, const Outcome &outcome) {
    return Problem{outcome.result == KIV_REFUSED ? kExitRefused : kExitFailed, what, host.log.FailureLines(outcome.lines)};
}

std::string TypeLetters(std::uint32_t type) {
    std::string letters;
    for (int shift : {0, 8}) {
        const unsigned c = (type >> shift) & 0xFF;
        if (c >= 0x20 && c < 0x7F) {
            letters += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            letters += hex;
        }
    }
    return letters;
}

}  // namespace

Host::Host(const CommonOptions &options, bool hold) {
    if (hold) log.Hold();
    if (options.quiet) log.SetMode(DriverLog::Mode::Quiet);
    if (options.verbose) log.SetMode(DriverLog::Mode::Verbose);
    if (!options.logFile.empty()) log.ToFile(options.logFile);
    driver = Driver::Load(options.driverPath, log);
}

PortSettings ConnectOptions::Settings() const {
    if (port.empty()) throw UsageError("the port name is empty");
    PortSettings settings;
    settings.port = port;
    settings.userPath = port;
    settings.line = ParseLineText(line);
    settings.timeoutMs = ParseDuration(timeout, "--timeout", 600000);
    return settings;
}

DriverPort::DriverPort(const ConnectOptions &connect, const CommonOptions &) : settings_(connect.Settings()) {
#if DAZARAZ_CLI_TRACE
    if (connect.trace) {
        // The relay opens the real port as the driver would: a name without '/' is a device under /dev.
        device_ = connect.port.find('/') == std::string::npos ? "/dev/" + connect.port : connect.port;
        StartRelay();
        return;
    }
#endif
    name_ = std::make_unique<DriverPortName>(connect.port);
    settings_.port = name_->Name();
}

DriverPort::~DriverPort() {
    // The driver has let go of the relay's pseudo-terminal by now: the link
    // to it goes first, then the relay.
    name_.reset();
#if DAZARAZ_CLI_TRACE
    relay_.reset();
#endif
}

void DriverPort::StartRelay() {
#if DAZARAZ_CLI_TRACE
    name_.reset();
    relay_.reset();
    relay_ = std::make_unique<TraceRelay>(device_, settings_.line, [](const std::string &line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    });
    name_ = std::make_unique<DriverPortName>(relay_->DriverPort());
    settings_.port = name_->Name();
#endif
}

std::string DriverPort::Refresh() {
#if DAZARAZ_CLI_TRACE
    if (!device_.empty()) {
        // A relay that could not be started again the last time is tried again.
        if (!relay_ || relay_->Ended()) StartRelay();
        return settings_.port;
    }
#endif
    settings_.port = name_->Refresh();
    return settings_.port;
}

int RunInfo(const CommonOptions &common) {
    Host host(common);
    const DriverInfo &info = host.driver->Info();
    std::string banner = info.banner;
    if (!banner.empty() && banner.front() == '\b') banner.erase(0, 1);
    std::printf("driver       %s\n", info.path.c_str());
    std::printf("name         %s\n", info.name.c_str());
    std::printf("data size    %u bytes per instance\n", static_cast<unsigned>(info.dataSize));
    std::printf("default line %s (%s)\n", FormatLine(info.defaultLine).c_str(), DescribeLine(info.defaultLine).c_str());
    std::printf("info values  %u %u %u\n", static_cast<unsigned>(info.valueA), static_cast<unsigned>(info.valueB),
                static_cast<unsigned>(info.valueC));
    std::printf("banner\n%s\n", Cp437ToUtf8(banner).c_str());
    return kExitOk;
}

int RunParse(const CommonOptions &common, const std::vector<std::string> &texts, const std::string &kindText) {
    const bool kindGiven = !kindText.empty();
    const std::uint32_t givenKind = kindGiven ? ParseKind(kindText) : 0;
    Host host(common);
    std::vector<Problem> failures;
    for (const auto &text : texts) {
        const std::uint32_t kind = kindGiven ? givenKind : KindForText(text);
        TagAddress address{};
        host.log.Mark();
        const std::uint32_t result = host.driver->Parse(text, kind, &address);
        if (result == KIV_DONE) {
            std::printf("%s Reserved=%u Type=%s Address=0x%04X Bit=%d Width=%u (kind %s)\n", text.c_str(),
                        static_cast<unsigned>(address.Reserved), TypeLetters(address.Type).c_str(),
                        static_cast<unsigned>(address.Address), static_cast<int>(address.Bit),
                        static_cast<unsigned>(address.Width), KindName(kind).c_str());
            continue;
        }
        std::string why;
        for (const auto &line : host.log.Captured()) why = line.text;
        failures.push_back(Problem{result == KIV_REFUSED ? kExitRefused : kExitFailed,
                                   "tag '" + text + "' (kind " + KindName(kind) + ") refused by the driver" +
                                       (why.empty() ? "" : ": " + why),
                                   {}});
    }
    return Report(failures);
}

int RunRead(const CommonOptions &common, const ConnectOptions &connect, const TagOptions &options,
            const OutputOptions &output) {
    connect.Settings();  // usage errors first
    const Format format = ParseFormat(output.format);
    const Display display = ParseDisplay(output.display);
    const auto texts = CollectTags(options.tags, options.tagFile);
    Host host(common);
    auto tags = ParseTags(*host.driver, texts, options.bit);
    StopSignals signals;
    DriverPort port(connect, common);
    RecordWriter records(format, display, false);
    std::vector<Problem> problems;
    std::size_t done = 0;
    {
        Instance instance(*host.driver, connect.instance);
        instance.ColdStart(port.Settings());
        for (auto &tag : tags) {
            if (signals.Requested()) break;
            const Outcome outcome = instance.Read(tag);
            ++done;
            if (format != Format::Text) {
                records.Write(ReadRecord{std::chrono::system_clock::now(), 0, &tag, tag.cell.Value, outcome});
            } else if (outcome.result == KIV_DONE) {
                std::printf("%s %s\n", tag.Label().c_str(), ShowValue(tag, tag.cell.Value, display, false).c_str());
                std::fflush(stdout);
            }
            if (outcome.result != KIV_DONE)
                problems.push_back(FailedCall(host, DescribeFailure(tag.Label(), "read", outcome), outcome));
        }
        const Outcome end = instance.End();
        if (end.result != KIV_DONE) problems.push_back(FailedCall(host, "ending the driver: " + ExplainOutcome(end), end));
    }
    if (done < tags.size())
        problems.push_back(Problem{kExitFailed, "interrupted: " + std::to_string(tags.size() - done) + " of " +
                                                     std::to_string(tags.size()) + " tags not read",
                                   {}});
    return Report(problems);
}

int RunWrite(const CommonOptions &common, const ConnectOptions &connect, const std::vector<std::string> &assignments) {
    connect.Settings();  // usage errors first
    std::vector<TagText> texts;
    std::vector<std::string> valueTexts;
    std::vector<std::uint16_t> values;
    for (const auto &assignment : assignments) {
        const auto equals = assignment.find('=');
        if (equals == std::string::npos || equals == 0)
            throw UsageError("'" + assignment + "': give TAG=VALUE, e.g. WM0150=4660, WM0150=0x1234 or WM0150=-1");
        texts.push_back({assignment.substr(0, equals), ""});
        valueTexts.push_back(assignment.substr(equals + 1));
        values.push_back(ParseValue(valueTexts.back()));
    }
    Host host(common);
    auto tags = ParseTags(*host.driver, texts, -1);
    // Every tag and value is checked before the port is opened: a batch
    // with one bad assignment writes nothing at all.
    std::vector<Problem> refusals;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (!tags[i].Writable()) {
            refusals.push_back(Problem{kExitRefused,
                                       tags[i].text + ": write refused: only the output areas Y and M can be written, "
                                                      "not area " + std::string(1, tags[i].AreaLetter()),
                                       {}});
        } else if (tags[i].FirstLetter() == 'B') {
            try {
                ParseValue(valueTexts[i], true);
            } catch (const Failure &f) {
                refusals.push_back(Problem{kExitUsage, tags[i].text + ": " + f.what(), {}});
            }
        }
    }
    if (!refusals.empty()) {
        refusals.push_back(Problem{kExitRefused, "nothing was written: the port was not opened", {}});
        return Report(refusals);
    }

    StopSignals signals;
    DriverPort port(connect, common);
    std::vector<Problem> problems;
    std::size_t done = 0;
    {
        Instance instance(*host.driver, connect.instance);
        instance.ColdStart(port.Settings());
        for (std::size_t i = 0; i < tags.size(); ++i) {
            if (signals.Requested()) break;
            const Outcome outcome = instance.Write(tags[i], values[i]);
            ++done;
            if (outcome.result == KIV_DONE) {
                std::printf("%s written %s\n", tags[i].Label().c_str(),
                            ShowValue(tags[i], values[i], Display::Dec, false).c_str());
                std::fflush(stdout);
            } else {
                problems.push_back(FailedCall(host, DescribeFailure(tags[i].Label(), "write", outcome), outcome));
            }
        }
        const Outcome end = instance.End();
        if (end.result != KIV_DONE) problems.push_back(FailedCall(host, "ending the driver: " + ExplainOutcome(end), end));
    }
    if (done < tags.size())
        problems.push_back(Problem{kExitFailed, "interrupted: " + std::to_string(tags.size() - done) + " of " +
                                                     std::to_string(tags.size()) + " values not written",
                                   {}});
    return Report(problems);
}

}  // namespace dazaraz::cli
