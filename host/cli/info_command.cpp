// info_command.cpp - info: the driver's name, work-area size, default line and banner.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "cp437.h"
#include "failure.h"
#include "settings.h"

namespace dazaraz::cli {

namespace {

int RunInfo(const CommonOptions &common) {
    Host host(common);
    const DriverInfo &info = host.driver->Info();
    std::string banner = info.banner;
    // A banner whose first byte is a backspace has that one byte dropped before printing; an empty
    // banner is left alone, and only the first byte is checked.
    if (!banner.empty() && banner.front() == '\b') banner.erase(0, 1);
    std::printf("driver       %s\n", info.path.c_str());
    std::printf("name         %s\n", info.name.c_str());
    std::printf("data size    %u bytes per instance\n", static_cast<unsigned>(info.dataSize));
    std::printf("default line %s (%s)\n", FormatLine(info.defaultLine).c_str(), DescribeLine(info.defaultLine).c_str());
    std::printf("info values  %u %u %u\n", static_cast<unsigned>(info.valueA), static_cast<unsigned>(info.valueB),
                static_cast<unsigned>(info.valueC));
    // The backspace is stripped before the conversion from code page 437 to UTF-8, so the check
    // works on the raw byte.
    std::printf("banner\n%s\n", Cp437ToUtf8(banner).c_str());
    return kExitOk;
}

}  // namespace

// The options live in a shared_ptr held by both lambdas, so they outlive this function; the
// callback only stores the run step in `run`, which main calls once parsing has succeeded.
void AddInfoCommand(CLI::App &app, RunCommand &run) {
    auto common = std::make_shared<CommonOptions>();
    auto *info = app.add_subcommand("info", "Show the driver's name, work-area size, default line and banner");
    AddCommonOptions(info, *common);
    info->callback([&run, common] { run = [common] { return RunInfo(*common); }; });
}

}  // namespace dazaraz::cli
