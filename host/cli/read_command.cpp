// read_command.cpp - read: cold-start the driver on a port, read tags once, end.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "failure.h"
#include "output.h"
#include "report.h"
#include "settings.h"
#include "stop_signals.h"

namespace dazaraz::cli {

namespace {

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
    RecordWriter records(format, display, false, !output.noHeader && OutputWantsHeader(stdout));
    std::vector<Problem> problems;
    std::size_t done = 0;
    {
        Instance instance(*host.driver, connect.instance);
        instance.ColdStart(port.Settings());
        for (auto &tag : tags) {
            // Checked only between reads, so Ctrl-C lets the read in progress finish; the tags
            // left unread are counted after the loop.
            if (signals.Requested()) break;
            const Outcome outcome = instance.Read(tag);
            // Counts every read tried, failed ones too, so that done falls short of tags.size()
            // only when the loop was stopped.
            ++done;
            // Records get every outcome, failures included; text shows only values read, and
            // failures reach the user through problems.
            if (format != Format::Text) {
                records.Write(ReadRecord{std::chrono::system_clock::now(), 0, &tag, tag.cell.Value, outcome});
            } else if (outcome.result == KIV_DONE) {
                std::printf("%s %s\n", tag.Label().c_str(), ShowValue(tag, tag.cell.Value, display, false).c_str());
                std::fflush(stdout);
            }
            // A failed read does not end the loop: the remaining tags are still read.
            if (outcome.result != KIV_DONE)
                problems.push_back(FailedCall(host, DescribeFailure(tag.Label(), "read", outcome), outcome));
        }
        // Called after failures and after an interruption as well; a failure to end becomes one
        // more problem.
        const Outcome end = instance.End();
        if (end.result != KIV_DONE) problems.push_back(FailedCall(host, "ending the driver: " + ExplainOutcome(end), end));
    }
    // For example, 5 tags with a stop after 2 reads gives "interrupted: 3 of 5 tags not read".
    if (done < tags.size())
        problems.push_back(Problem{kExitFailed, "interrupted: " + std::to_string(tags.size() - done) + " of " +
                                                     std::to_string(tags.size()) + " tags not read",
                                   {}});
    return Report(problems);
}

}  // namespace

void AddReadCommand(CLI::App &app, RunCommand &run) {
    struct Options {
        CommonOptions common;
        ConnectOptions connect;
        TagOptions tags;
        OutputOptions output;
    };
    // Shared, so the parsed values outlive this function: the callback and the stored command each
    // hold a copy of the pointer.
    auto options = std::make_shared<Options>();
    auto *read = app.add_subcommand("read", "Cold-start the driver on a port, read tags once, end");
    AddCommonOptions(read, options->common);
    AddConnectOptions(read, options->connect);
    AddTagOptions(read, options->tags);
    AddOutputOptions(read, options->output);
    read->footer("Ctrl-C stops after the read in progress, which can take up to three time-outs (3 x --timeout) "
                 "when the controller does not answer; a second Ctrl-C stops at once.");
    // Runs once the subcommand is parsed, and only stores the work in run; reading happens when
    // run is called.
    read->callback([&run, options] {
        run = [options] { return RunRead(options->common, options->connect, options->tags, options->output); };
    });
}

}  // namespace dazaraz::cli
