// trace.cpp - the commands of the line trace (monitor, decode) and the
// simulator command, registered on the program's command line.
#include <CLI/CLI.hpp>

#include "commands.h"

namespace dazaraz::cli {

// Each subcommand's callback only stores its work in run, so the subcommand that was parsed
// decides what run later does. The simulator is added only in builds with DAZARAZ_CLI_SIMULATOR.
void AddTraceCommands(CLI::App &app, std::function<int()> &run) {
    // The options are shared so that they outlive this function inside the callbacks that read
    // them after parsing.
    auto monitorOptions = std::make_shared<MonitorOptions>();
    auto *monitor = app.add_subcommand(
        "monitor", "Sit between another host program and a real port; print every frame on the line until Ctrl-C");
    monitor->add_option("--port,-p", monitorOptions->port, "The real serial port: a path, or a device name under /dev")
        ->type_name("PORT")
        ->required();
    monitor->add_option("--line", monitorOptions->line, "Line settings BAUD,FRAME, e.g. 9600,7E1 or 19200,8N1")
        ->type_name("BAUD,FRAME")
        ->capture_default_str();
    monitor->add_option("--link", monitorOptions->link,
                        "Make a symbolic link PATH to the pseudo-terminal that the other program opens as its port; "
                        "an existing PATH is refused unless it is a stale link of an earlier run")
        ->type_name("PATH");
    monitor->add_option("--capture", monitorOptions->capture,
                        "Also write every byte with its time to FILE; 'dazaraz decode FILE' shows it again")
        ->type_name("FILE");
    monitor->callback([&run, monitorOptions] { run = [monitorOptions] { return RunMonitor(*monitorOptions); }; });

    // decode takes only the capture path, kept in a shared string for the same lifetime reason.
    auto capture = std::make_shared<std::string>();
    auto *decode = app.add_subcommand("decode", "Print a capture made by 'monitor --capture' as the monitor showed it");
    // The empty type_name keeps the help from adding a placeholder after the positional FILE.
    decode->add_option("FILE", *capture, "The capture file")->type_name("")->required();
    decode->callback([&run, capture] { run = [capture] { return RunDecode(*capture); }; });

#if DAZARAZ_CLI_SIMULATOR
    // This stores into the same run, so sim competes with monitor and decode like any other
    // subcommand.
    AddSimCommand(app, run);
#endif
}

}  // namespace dazaraz::cli
