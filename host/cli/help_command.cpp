// help_command.cpp - help: the help of dazaraz or of one command.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "failure.h"

namespace dazaraz::cli {

void AddHelpCommand(CLI::App &app, RunCommand &run) {
    auto topic = std::make_shared<std::string>();
    auto *help = app.add_subcommand("help", "Show the help of dazaraz or of one command");
    help->add_option("COMMAND", *topic, "The command to show the help of")->type_name("");
    help->callback([&app, &run, topic] {
        run = [&app, topic] {
            if (topic->empty()) {
                // Not app.help(): that shows the selected command's help,
                // here the help of 'help' itself.
                std::printf("%s", app.get_formatter()->make_help(&app, "dazaraz", CLI::AppFormatMode::Normal).c_str());
                return static_cast<int>(kExitOk);
            }
            for (auto *sub : app.get_subcommands([](CLI::App *) { return true; }))
                if (sub->get_name() == *topic) {
                    std::printf("%s", sub->help("dazaraz").c_str());
                    return static_cast<int>(kExitOk);
                }
            throw UsageError("no command '" + *topic + "'; the commands are " + CommandNames(app));
        };
    });
}

}  // namespace dazaraz::cli
