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
#if defined(_WIN32)
#include "terminal.h"
#endif

using namespace dazaraz::cli;

namespace {

const char kFooter[] =
    "Exit status: 0 success, 1 refused by the driver (bad tag, read-only area, NAK), "
    "2 failed (port, no reply, driver not found), 64 usage error.";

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
    // -V too, as many programs take it; -v is --verbose of the commands.
    app.set_version_flag("-V,--version", DAZARAZ_CLI_VERSION);

    RunCommand run;
    // In the order of the help.
    AddInfoCommand(app, run);
    AddParseCommand(app, run);
    AddReadCommand(app, run);
    AddWriteCommand(app, run);
    AddPollCommand(app, run);
#if DAZARAZ_CLI_SIMULATOR
    AddDemoCommand(app, run);
#endif
#if DAZARAZ_CLI_TRACE
    AddMonitorCommand(app, run);
    AddDecodeCommand(app, run);
#endif
#if DAZARAZ_CLI_SIMULATOR
    AddSimCommand(app, run);
#endif
#if DAZARAZ_CLI_GATEWAY
    AddGatewayCommand(app, run);
#endif
    AddHelpCommand(app, run);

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
    } catch (const CLI::ParseError &e) {
        // The parser checks what is required (--port, a command) before it
        // looks at what it did not know; an unknown option is the likelier
        // mistake and is named first ("read --bogus" is about --bogus, not
        // about a missing --port).
        if (const auto unknown = app.remaining(true); !unknown.empty()) {
            std::fprintf(stderr, "dazaraz: %s\nRun 'dazaraz help' or 'dazaraz help COMMAND' for the options.\n",
                         CLI::ExtrasError(unknown).what());
            return kExitUsage;
        }
        if (dynamic_cast<const CLI::RequiredError *>(&e) && argc <= 1) {
            std::fprintf(stderr, "dazaraz: give a command: %s\nRun 'dazaraz help' for more.\n", CommandNames(app).c_str());
            return kExitUsage;
        }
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
