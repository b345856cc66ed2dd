// dazaraz - a command-line host of the driver: loads libdazaraz.so (DAZARAZ.dll
// on Windows), calls KivMain, and shows what the controller answers.
//
// Exit statuses: 0 success, 1 refused by the driver, 2 failed, 64 usage error.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <functional>

#include "commands.h"
#include "driver_log.h"
#include "failure.h"
#if DAZARAZ_CLI_GATEWAY
#include "gateway/gateway.h"
#endif
#if defined(_WIN32)
#include "terminal.h"
#endif

using namespace dazaraz::cli;

namespace {

const char kFooter[] =
    "Exit status: 0 success, 1 refused by the driver (bad tag, read-only area, NAK), "
    "2 failed (port, no reply, driver not found), 64 usage error.";

// A check whose description stays out of the help text, so that the help
// shows the plain placeholder (N, MS) and not the parser's type notation.
CLI::Validator Quietly(CLI::Validator validator) {
    validator.description("");
    return validator;
}

void AddCommon(CLI::App *command, CommonOptions &common) {
    command->add_option("--driver", common.driverPath, "Driver library to load (default: the one installed beside dazaraz)")
        ->type_name("PATH");
    command->add_option("--log", common.logFile, "Also append every driver log line to FILE")->type_name("FILE");
    auto *quiet = command->add_flag("--quiet,-q", common.quiet,
                                    "Show no driver line on standard error, not even those of a failure");
    auto *verbose = command->add_flag("--verbose,-v", common.verbose,
                                      "Show every driver line on standard error as it comes (default: only the lines "
                                      "of an operation that failed, after its explanation)");
    quiet->excludes(verbose);
}

void AddConnect(CLI::App *command, ConnectOptions &connect) {
    command->add_option("--port,-p", connect.port,
#if defined(_WIN32)
                        "Serial port: COM1 to COM9, \\\\.\\COM10 and up; at most 11 characters")
#else
                        "Serial port: any path (/dev/ttyUSB0, /dev/serial/by-id/..., /tmp/em2) or a device name "
                        "under /dev (ttyS0)")
#endif
        ->type_name("PORT")
        ->required();
    command->add_option("--line", connect.line, "Line settings BAUD,FRAME, e.g. 9600,7E1 or 19200,8N1")
        ->type_name("BAUD,FRAME")
        ->capture_default_str();
    command->add_option("--timeout", connect.timeout,
                        "Reply time-out: milliseconds (500, 500ms) or seconds (1s, 2.5s); the driver tries every "
                        "exchange up to three times")
        ->type_name("MS")
        ->capture_default_str();
    command->add_option("--instance", connect.instance,
                        "Instance number; chooses the initialisation file ZIRODnn.INT in the current directory")
        ->type_name("N")
        ->capture_default_str();
#if DAZARAZ_CLI_TRACE
    command->add_flag("--trace", connect.trace,
                      "Show every frame on the line on standard error, decoded: the driver talks to the port "
                      "through a relay (see docs/line-trace.md)");
#endif
}

void AddTags(CLI::App *command, TagOptions &tags) {
    command->add_option("TAG", tags.tags, "Address texts, e.g. BX0010 WM0150 TC0400")->type_name("");
    command->add_option("--tags", tags.tagFile,
                        "File of tags, one per line: an address text, or a name and an address text "
                        "('level WM0150'); '#' starts a comment")
        ->type_name("FILE");
    command->add_option("--bit", tags.bit, "Read only bit N (0-15) of word tags")
        ->type_name("N")
        ->check(Quietly(CLI::Range(0, 15)));
}

void AddOutput(CLI::App *command, OutputOptions &output) {
    command->add_option("--format", output.format,
                        "text (for people), csv, or json (one object per line); csv and json carry ISO 8601 time "
                        "stamps, tag, name, value, result and latency")
        ->type_name("FORMAT")
        ->capture_default_str();
    command->add_option("--display", output.display, "Word values as dec, hex, signed or bin")
        ->type_name("BASE")
        ->capture_default_str();
}

std::string CommandNames(CLI::App &app) {
    std::string names;
    for (const auto *sub : app.get_subcommands([](CLI::App *) { return true; }))
        names += (names.empty() ? "" : ", ") + sub->get_name();
    return names;
}

}  // namespace

int main(int argc, char **argv) {
#if defined(_WIN32)
    ConsoleOutput console;
#endif
    CLI::App app("dazaraz - command-line host of the EM II serial driver", "dazaraz");
    // Options start with '-' everywhere: a value such as /tmp/tags is a value.
    app.allow_windows_style_options(false);
    app.require_subcommand(1);
    app.footer(kFooter);
    app.set_help_all_flag("--help-all", "Help on every command");
    app.set_version_flag("--version", DAZARAZ_CLI_VERSION);

    CommonOptions common;
    ConnectOptions connect;
    TagOptions tags;
    OutputOptions output;
    PollOptions poll;
    std::vector<std::string> texts;
    std::string kind;
    std::string helpTopic;
    std::function<int()> run;

    auto *info = app.add_subcommand("info", "Show the driver's name, work-area size, default line and banner");
    AddCommon(info, common);
    info->callback([&] { run = [&] { return RunInfo(common); }; });

    auto *parse = app.add_subcommand("parse", "Show how the driver parses address texts");
    AddCommon(parse, common);
    parse->add_option("TEXT", texts, "Address texts, e.g. WM0150 bx0010")->type_name("")->required();
    parse->add_option("--kind", kind, "Tag kind: analog, digital, string or a number (default: B digital, W and T analog)")
        ->type_name("KIND");
    parse->callback([&] { run = [&] { return RunParse(common, texts, kind); }; });

    auto *read = app.add_subcommand("read", "Cold-start the driver on a port, read tags once, end");
    AddCommon(read, common);
    AddConnect(read, connect);
    AddTags(read, tags);
    AddOutput(read, output);
    read->footer("Ctrl-C stops after the read in progress, which can take up to three time-outs (3 x --timeout) "
                 "when the controller does not answer; a second Ctrl-C stops at once.");
    read->callback([&] { run = [&] { return RunRead(common, connect, tags, output); }; });

    auto *write = app.add_subcommand("write", "Cold-start the driver on a port, write values, end");
    AddCommon(write, common);
    AddConnect(write, connect);
    write->add_option("TAG=VALUE", texts,
                      "Assignments, e.g. WM0150=4660 WM0151=0x00FF WM0152=-1 BM0170=1 (only Y and M areas); all are "
                      "checked before the port is opened")
        ->type_name("")
        ->required();
    write->footer("Ctrl-C stops after the write in progress, which can take up to three time-outs (3 x --timeout) "
                  "when the controller does not answer; a second Ctrl-C stops at once.");
    write->callback([&] { run = [&] { return RunWrite(common, connect, texts); }; });

    auto *pollCommand = app.add_subcommand("poll", "Read tags in rounds; a live table on a terminal, then a summary");
    AddCommon(pollCommand, common);
    AddConnect(pollCommand, connect);
    AddTags(pollCommand, tags);
    AddOutput(pollCommand, output);
    pollCommand->add_option("--interval", poll.interval, "Time from the start of one round to the next: 500, 500ms, 1s")
        ->type_name("MS")
        ->capture_default_str();
    pollCommand->add_option("--times", poll.times, "Stop after N rounds, at least 1 (default: until Ctrl-C)")
        ->type_name("N")
        ->check(Quietly(CLI::Range(1u, 4294967295u)));
    pollCommand->footer(
        "Ctrl-C stops after the read in progress, which can take up to three time-outs (3 x --timeout) when the "
        "controller does not answer; a second Ctrl-C stops at once. A line that is lost (no reply to a whole round, "
        "or a port that refuses to send) is closed and reopened after 1 s, 2 s, 4 s ... up to 30 s, and probed with "
        "the first tag only.");
    pollCommand->callback([&] { run = [&] { return RunPoll(common, connect, tags, output, poll); }; });

#if DAZARAZ_CLI_SIMULATOR
    auto *demo = app.add_subcommand("demo", "Read and write a built-in simulated controller; no hardware needed");
    AddCommon(demo, common);
    demo->callback([&] { run = [&] { return RunDemo(common); }; });
#endif

#if DAZARAZ_CLI_TRACE
    AddTraceCommands(app, run);
#endif

#if DAZARAZ_CLI_GATEWAY
    dazaraz::gateway::AddGatewayCommand(app, run);
#endif

    auto *help = app.add_subcommand("help", "Show the help of dazaraz or of one command");
    help->add_option("COMMAND", helpTopic, "The command to show the help of")->type_name("");
    help->callback([&] {
        run = [&] {
            if (helpTopic.empty()) {
                // Not app.help(): that shows the selected command's help,
                // here the help of 'help' itself.
                std::printf("%s", app.get_formatter()->make_help(&app, "dazaraz", CLI::AppFormatMode::Normal).c_str());
                return static_cast<int>(kExitOk);
            }
            for (auto *sub : app.get_subcommands([](CLI::App *) { return true; }))
                if (sub->get_name() == helpTopic) {
                    std::printf("%s", sub->help("dazaraz").c_str());
                    return static_cast<int>(kExitOk);
                }
            throw UsageError("no command '" + helpTopic + "'; the commands are " + CommandNames(app));
        };
    });

    // A first word that is not an option must name a command.
    if (argc > 1 && argv[1][0] != '-') {
        bool known = false;
        for (auto *sub : app.get_subcommands([](CLI::App *) { return true; })) known = known || sub->get_name() == argv[1];
        if (!known) {
            std::fprintf(stderr, "dazaraz: unknown command '%s'; the commands are %s\n"
                                 "Run 'dazaraz help' or 'dazaraz help COMMAND' for more.\n",
                         argv[1], CommandNames(app).c_str());
            return kExitUsage;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::RequiredError &e) {
        if (argc <= 1) {
            std::fprintf(stderr, "dazaraz: give a command: %s\nRun 'dazaraz help' for more.\n", CommandNames(app).c_str());
            return kExitUsage;
        }
        std::fprintf(stderr, "dazaraz: %s\nRun 'dazaraz help' or 'dazaraz help COMMAND' for the options.\n", e.what());
        return kExitUsage;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "dazaraz: %s\nRun 'dazaraz help' or 'dazaraz help COMMAND' for the options.\n", e.what());
        return kExitUsage;
    }

    int status = kExitUsage;
    try {
        status = run ? run() : kExitUsage;
    } catch (const Failure &f) {
        std::fflush(stdout);
        std::fprintf(stderr, "dazaraz: %s\n", f.what());
        for (const auto &line : f.Details()) std::fprintf(stderr, "%s\n", line.c_str());
        status = f.Status();
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "dazaraz: %s\n", e.what());
        status = kExitFailed;
    }
    // Reported once, at the very end, however many frames there were.
    if (const std::string note = RtsNote(); !note.empty()) std::fprintf(stderr, "dazaraz: %s\n", note.c_str());
    return status;
}
