// common_options.cpp - the options every command shares, the driver port
// and the loaded driver.
#include "common_options.h"

#include <CLI/CLI.hpp>

#include <cstdio>

#include "failure.h"
#include "settings.h"
#if DAZARAZ_CLI_TRACE
#include "trace_relay.h"
#endif

namespace dazaraz::cli {

void AddCommonOptions(CLI::App *command, CommonOptions &common, const std::string &verboseHelp) {
    command->add_option("--driver", common.driverPath, "Driver library to load (default: the one installed beside dazaraz)")
        ->type_name("PATH");
    command->add_option("--log", common.logFile, "Also append every driver log line to FILE")->type_name("FILE");
    auto *quiet = command->add_flag("--quiet,-q", common.quiet,
                                    "Show no driver line on standard error, not even those of a failure");
    auto *verbose = command->add_flag("--verbose,-v", common.verbose,
                                      !verboseHelp.empty()
                                          ? verboseHelp
                                          : "Show every driver line on standard error as it comes (default: only the "
                                            "lines of an operation that failed, after its explanation)");
    quiet->excludes(verbose);
}

void AddConnectOptions(CLI::App *command, ConnectOptions &connect) {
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

Host::Host(const CommonOptions &options, bool hold) {
    if (hold) log.Hold();
    if (options.quiet) log.SetMode(DriverLog::Mode::Quiet);
    if (options.verbose) log.SetMode(DriverLog::Mode::Verbose);
    if (!options.logFile.empty()) log.ToFile(options.logFile);
    driver = Driver::Load(options.driverPath, log);
}

PortSettings ConnectOptions::Settings() const {
    if (port.empty()) throw UsageError("the port name is empty");
    PortSettings settings;
    settings.port = port;
    settings.userPath = port;
    settings.line = ParseLineText(line);
    settings.timeoutMs = ParseDuration(timeout, "--timeout", 600000);
    return settings;
}

DriverPort::DriverPort(const ConnectOptions &connect, const CommonOptions &) : settings_(connect.Settings()) {
#if DAZARAZ_CLI_TRACE
    if (connect.trace) {
        // The relay opens the real port as the driver would: a name without '/' is a device under /dev.
        device_ = connect.port.find('/') == std::string::npos ? "/dev/" + connect.port : connect.port;
        StartRelay();
        return;
    }
#endif
    name_ = std::make_unique<DriverPortName>(connect.port);
    settings_.port = name_->Name();
}

DriverPort::~DriverPort() {
    // The driver has let go of the relay's pseudo-terminal by now: the link
    // to it goes first, then the relay.
    name_.reset();
#if DAZARAZ_CLI_TRACE
    relay_.reset();
#endif
}

void DriverPort::StartRelay() {
#if DAZARAZ_CLI_TRACE
    name_.reset();
    relay_.reset();
    relay_ = std::make_unique<TraceRelay>(device_, settings_.line, [](const std::string &line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    });
    name_ = std::make_unique<DriverPortName>(relay_->DriverPort());
    settings_.port = name_->Name();
#endif
}

std::string DriverPort::Refresh() {
#if DAZARAZ_CLI_TRACE
    if (!device_.empty()) {
        // A relay that could not be started again the last time is tried again.
        if (!relay_ || relay_->Ended()) StartRelay();
        return settings_.port;
    }
#endif
    // Empty when the path leads to no device now: the reopen fails and is
    // tried again later, never on the node the path led to before.
    std::string now = name_->Refresh();
    if (!now.empty()) settings_.port = now;
    return now;
}

}  // namespace dazaraz::cli
