// command_options.cpp - the options and helpers that several commands share.
#include <CLI/CLI.hpp>

#include "commands.h"

namespace dazaraz::cli {

// Only the description is cleared. The check itself still runs, so --bit 16 is still refused while
// the help shows just N.
CLI::Validator Quietly(CLI::Validator validator) {
    validator.description("");
    return validator;
}

// TAG collects any number of words into tags.tags, and the empty type name keeps a placeholder out
// of its help line.
void AddTagOptions(CLI::App *command, TagOptions &tags) {
    command->add_option("TAG", tags.tags, "Address texts, e.g. BX0010 WM0150 TC0400")->type_name("");
    command->add_option("--tags", tags.tagFile,
                        "File of tags, one per line: an address text, or a name and an address text "
                        "('level WM0150'); '#' starts a comment")
        ->type_name("FILE");
    // The field keeps its default of -1 when --bit is not given, which stands for no bit; a given
    // value must lie from 0 to 15.
    command->add_option("--bit", tags.bit, "Read only bit N (0-15) of word tags")
        ->type_name("N")
        ->check(Quietly(CLI::Range(0, 15)));
}

void AddOutputOptions(CLI::App *command, OutputOptions &output) {
    // capture_default_str makes the help show the struct's own defaults, text and dec.
    command->add_option("--format", output.format,
                        "text (for people), csv, or json (one object per line); csv and json carry ISO 8601 time "
                        "stamps, tag, name, value, result and latency")
        ->type_name("FORMAT")
        ->capture_default_str();
    command->add_option("--display", output.display, "Word values as dec, hex, signed or bin")
        ->type_name("BASE")
        ->capture_default_str();
    command->add_flag("--no-header", output.noHeader,
                      "With --format csv: no header line (without it, the header is left out only when standard "
                      "output is a file that holds something already, as with >>)");
}

// The filter accepts every subcommand, so each registered one is named in registration order,
// joined by ", ", for example "info, parse, read".
std::string CommandNames(CLI::App &app) {
    std::string names;
    for (const auto *sub : app.get_subcommands([](CLI::App *) { return true; }))
        names += (names.empty() ? "" : ", ") + sub->get_name();
    return names;
}

}  // namespace dazaraz::cli
