// parse_command.cpp - parse: how the driver parses address texts.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "report.h"
#include "settings.h"

namespace dazaraz::cli {

namespace {

// Reads only the low two bytes of Type, low byte first; printable ASCII appears as itself and any
// other byte as \xNN, so 0x5742 gives "BW" and 0x0041 gives "A\x00". The upper two bytes are not
// shown.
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

// An explicit --kind is parsed once, before the Host is built, so a bad kind is rejected first;
// without it each text picks its own kind. Every text is tried: successes print at once, and
// refusals are collected so Report can give one status at the end.
int RunParse(const CommonOptions &common, const std::vector<std::string> &texts, const std::string &kindText) {
    const bool kindGiven = !kindText.empty();
    const std::uint32_t givenKind = kindGiven ? ParseKind(kindText) : 0;
    Host host(common);
    std::vector<Problem> failures;
    for (const auto &text : texts) {
        const std::uint32_t kind = kindGiven ? givenKind : KindForText(text);
        TagAddress address{};
        // The log is marked before each Parse, so the Captured lines read after a failure belong
        // to this text.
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
        // Only the last captured line is kept as the reason; with none captured, the message has
        // no suffix.
        for (const auto &line : host.log.Captured()) why = line.text;
        // KIV_REFUSED maps to the refused exit status; any other result that is not done maps to
        // failed.
        failures.push_back(Problem{result == KIV_REFUSED ? kExitRefused : kExitFailed,
                                   "tag '" + text + "' (kind " + KindName(kind) + ") refused by the driver" +
                                       (why.empty() ? "" : ": " + why),
                                   {}});
    }
    return Report(failures);
}

}  // namespace

// The options sit in a shared_ptr, so the storage CLI11 fills outlives this function and the run
// step reads the parsed values.
void AddParseCommand(CLI::App &app, RunCommand &run) {
    struct Options {
        CommonOptions common;
        std::vector<std::string> texts;
        std::string kind;
    };
    auto options = std::make_shared<Options>();
    auto *parse = app.add_subcommand("parse", "Show how the driver parses address texts");
    AddCommonOptions(parse, options->common);
    parse->add_option("TEXT", options->texts, "Address texts, e.g. WM0150 bx0010")->type_name("")->required();
    parse->add_option("--kind", options->kind,
                      "Tag kind: analog, digital, string or a number (default: B digital, W and T analog)")
        ->type_name("KIND");
    parse->callback([&run, options] {
        run = [options] { return RunParse(options->common, options->texts, options->kind); };
    });
}

}  // namespace dazaraz::cli
