// commands.h - the commands of the dazaraz program. Each command is one file,
// <name>_command.cpp, with one function that registers it on the command
// line; when the command is chosen, `run` is set to what runs it. A new
// command is a new file and one line in main.cpp.
#ifndef DAZARAZ_CLI_COMMANDS_H
#define DAZARAZ_CLI_COMMANDS_H

#include <functional>
#include <string>
#include <vector>

#include "common_options.h"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace dazaraz::cli {

using RunCommand = std::function<int()>;

void AddInfoCommand(CLI::App &app, RunCommand &run);
void AddParseCommand(CLI::App &app, RunCommand &run);
void AddReadCommand(CLI::App &app, RunCommand &run);
void AddWriteCommand(CLI::App &app, RunCommand &run);
void AddPollCommand(CLI::App &app, RunCommand &run);
#if DAZARAZ_CLI_SIMULATOR
void AddDemoCommand(CLI::App &app, RunCommand &run);
void AddSimCommand(CLI::App &app, RunCommand &run);
#endif
#if DAZARAZ_CLI_TRACE
void AddMonitorCommand(CLI::App &app, RunCommand &run);
void AddDecodeCommand(CLI::App &app, RunCommand &run);
#endif
#if DAZARAZ_CLI_GATEWAY
void AddGatewayCommand(CLI::App &app, RunCommand &run);
#endif
void AddHelpCommand(CLI::App &app, RunCommand &run);

// ---- what the commands share (command_options.cpp)

// The tags of read and poll.
struct TagOptions {
    std::vector<std::string> tags;
    std::string tagFile;
    int bit = -1;
};

// How read and poll print what they read.
struct OutputOptions {
    std::string format = "text";
    std::string display = "dec";
    bool noHeader = false;  // no CSV header line, wherever the output goes
};

void AddTagOptions(CLI::App *command, TagOptions &tags);
void AddOutputOptions(CLI::App *command, OutputOptions &output);

// A check whose description stays out of the help text, so that the help
// shows the plain placeholder (N, MS) and not the parser's type notation.
CLI::Validator Quietly(CLI::Validator validator);

// The names of the program's commands, "info, parse, ...".
std::string CommandNames(CLI::App &app);

}  // namespace dazaraz::cli

#endif
