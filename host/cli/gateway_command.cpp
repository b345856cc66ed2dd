// gateway_command.cpp - gateway: the controllers' tags over Modbus TCP and MQTT.
#include <CLI/CLI.hpp>

#include <memory>

#include "commands.h"
#include "gateway.h"

namespace dazaraz::cli {

void AddGatewayCommand(CLI::App &app, RunCommand &run) {
    // The options sit in a shared_ptr so that the parser's bindings and the run lambda both
    // outlive this function.
    auto options = std::make_shared<gateway::GatewayOptions>();
    auto *command = app.add_subcommand(
        "gateway", "Serve the controllers' tags over Modbus TCP and MQTT, as a configuration file says");
    command->add_option("CONFIG", options->configFile, "The configuration file (TOML)")->type_name("FILE")->required();
    auto *once = command->add_flag(
        "--once", options->once, "Poll one round, print what would be served (tag, table and number, value, quality) and exit");
    command
        ->add_flag("--check", options->check,
                   "Read the configuration and parse every tag with the driver; open no port, connect to nothing; "
                   "exit 0 or with the FILE:LINE: key error")
        ->excludes(once);
    // The common options carry a help text of the gateway's own, which states that by default no
    // driver lines are shown.
    AddCommonOptions(command, options->common,
                     "Show every driver line on standard error as it comes (default: none; the gateway says itself "
                     "when a port is lost and back)");
    // Choosing the command only sets run; the gateway starts when the caller invokes run, with the
    // options parsed by then.
    command->callback([&run, options] { run = [options] { return gateway::RunGateway(*options); }; });
}

}  // namespace dazaraz::cli
