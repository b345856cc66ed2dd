// write_command.cpp - write: cold-start the driver on a port, write values, end.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "output.h"
#include "report.h"
#include "settings.h"
#include "stop_signals.h"

namespace dazaraz::cli {

namespace {

// The function works in three phases. It parses every assignment, and refuses the whole batch when
// any tag or value is bad. Otherwise it cold-starts, writes in order and ends. Failures are
// collected as Problems and reported together.
int RunWrite(const CommonOptions &common, const ConnectOptions &connect, const std::vector<std::string> &assignments) {
    // The result is discarded: the call only makes line and time-out errors throw before any
    // assignment is parsed or the driver is loaded.
    connect.Settings();  // usage errors first
    std::vector<TagText> texts;
    std::vector<std::string> valueTexts;
    std::vector<std::uint16_t> values;
    for (const auto &assignment : assignments) {
        const auto equals = assignment.find('=');
        // An '=' at position 0 leaves an empty tag, and a missing '=' leaves no value. For
        // 'WM0150=0x1234' the tag is 'WM0150' and the value text is '0x1234'.
        if (equals == std::string::npos || equals == 0)
            throw UsageError("'" + assignment + "': give TAG=VALUE, e.g. WM0150=4660, WM0150=0x1234 or WM0150=-1");
        texts.push_back({assignment.substr(0, equals), ""});
        valueTexts.push_back(assignment.substr(equals + 1));
        // ParseValue throws a Failure on a bad value, so that error also comes before the driver
        // is loaded.
        values.push_back(ParseValue(valueTexts.back()));
    }
    Host host(common);
    // Bit -1 leaves every address as the driver parsed it; ParseTags throws when the driver
    // refuses any tag.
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
        // This last problem tells the user that the port was never touched.
        refusals.push_back(Problem{kExitRefused, "nothing was written: the port was not opened", {}});
        return Report(refusals);
    }

    // Created before the port and the instance so that Ctrl-C during the writes is only recorded
    // and is polled between writes.
    StopSignals signals;
    DriverPort port(connect, common);
    std::vector<Problem> problems;
    std::size_t done = 0;
    {
        // The block makes the Instance go before the DriverPort. If ColdStart or a write throws,
        // the destructor still sends End, because the cold start has already marked the instance
        // started.
        Instance instance(*host.driver, connect.instance);
        instance.ColdStart(port.Settings());
        for (std::size_t i = 0; i < tags.size(); ++i) {
            // Checked only between writes: a write in progress always finishes first.
            if (signals.Requested()) break;
            const Outcome outcome = instance.Write(tags[i], values[i]);
            // Counted whether the write succeeded or failed, so done falls short only for writes
            // skipped after Ctrl-C.
            ++done;
            if (outcome.result == KIV_DONE) {
                std::printf("%s written %s\n", tags[i].Label().c_str(),
                            ShowValue(tags[i], values[i], Display::Dec, false).c_str());
                std::fflush(stdout);
            } else {
                problems.push_back(FailedCall(host, DescribeFailure(tags[i].Label(), "write", outcome), outcome));
            }
        }
        // End is sent even after an interruption or failed writes. It sets ended_, so the
        // destructor does not send it again.
        const Outcome end = instance.End();
        if (end.result != KIV_DONE) problems.push_back(FailedCall(host, "ending the driver: " + ExplainOutcome(end), end));
    }
    // For 5 values with Ctrl-C after 2 writes, done is 2 and the message reads '3 of 5 values not
    // written'.
    if (done < tags.size())
        problems.push_back(Problem{kExitFailed, "interrupted: " + std::to_string(tags.size() - done) + " of " +
                                                     std::to_string(tags.size()) + " values not written",
                                   {}});
    return Report(problems);
}

}  // namespace

void AddWriteCommand(CLI::App &app, RunCommand &run) {
    struct Options {
        CommonOptions common;
        ConnectOptions connect;
        std::vector<std::string> assignments;
    };
    auto options = std::make_shared<Options>();
    auto *write = app.add_subcommand("write", "Cold-start the driver on a port, write values, end");
    AddCommonOptions(write, options->common);
    AddConnectOptions(write, options->connect);
    write->add_option("TAG=VALUE", options->assignments,
                      "Assignments, e.g. WM0150=4660 WM0151=0x00FF WM0152=-1 BM0170=1 (only Y and M areas); all are "
                      "checked before the port is opened")
        ->type_name("")
        ->required();
    write->footer("Ctrl-C stops after the write in progress, which can take up to three time-outs (3 x --timeout) "
                  "when the controller does not answer; a second Ctrl-C stops at once.");
    write->callback([&run, options] {
        run = [options] { return RunWrite(options->common, options->connect, options->assignments); };
    });
}

}  // namespace dazaraz::cli
