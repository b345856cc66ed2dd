// common_options.h - the options that every host program's commands share:
// where the driver is and where its log goes, the port and its line, and the
// driver loaded with its log set up as asked.
#ifndef DAZARAZ_CLI_COMMON_OPTIONS_H
#define DAZARAZ_CLI_COMMON_OPTIONS_H

#include <cstdint>
#include <memory>
#include <string>

#include "driver.h"
#include "driver_log.h"
#include "port_path.h"

namespace CLI {
class App;
}

namespace dazaraz::cli {

// Options of every command that loads the driver.
struct CommonOptions {
    std::string driverPath;  // empty: look beside the program
    std::string logFile;     // empty: no file
    bool quiet = false;      // no driver line on standard error, not even for a failure
    bool verbose = false;    // every driver line on standard error as it comes
};

// The port of the commands that talk to a controller.
struct ConnectOptions {
    std::string port;
    std::string line = "9600,7E1";
    std::string timeout = "1000";
    std::uint32_t instance = 1;
    bool trace = false;

    // Checks and converts the line and time-out; the port is the user's
    // path until a DriverPort shortens it. Throws a usage Failure.
    PortSettings Settings() const;
};

// Adds --driver, --log, --quiet and --verbose; `verboseHelp` replaces the
// default help text of --verbose when not empty.
void AddCommonOptions(CLI::App *command, CommonOptions &common, const std::string &verboseHelp = "");
// Adds --port (required), --line, --timeout, --instance and, where the line
// can be traced, --trace.
void AddConnectOptions(CLI::App *command, ConnectOptions &connect);

class TraceRelay;

// The port as the driver is given it: the user's path made to fit, or with
// --trace the pseudo-terminal of a trace relay on the user's port, made to
// fit. Trace lines go to standard error as they come.
class DriverPort {
public:
    // Throws a Failure when the path cannot be given to the driver, or the
    // relay cannot open the port.
    DriverPort(const ConnectOptions &connect, const CommonOptions &common);
    ~DriverPort();
    DriverPort(const DriverPort &) = delete;
    DriverPort &operator=(const DriverPort &) = delete;

    const PortSettings &Settings() const { return settings_; }
    // The name to give the driver when it reopens the port: the user's path
    // resolved again, or, when the relay has ended because the real port
    // went away, a new relay on it. Throws a Failure while the port cannot
    // be had.
    std::string Refresh();

private:
    void StartRelay();

    PortSettings settings_;
#if DAZARAZ_CLI_TRACE
    std::string device_;  // the real port the relay opens
    std::unique_ptr<TraceRelay> relay_;
#endif
    std::unique_ptr<DriverPortName> name_;
};

// The driver's log set up as asked, and the driver loaded.
struct Host {
    // hold: keep the driver's lines back from the start (DriverLog::Hold).
    explicit Host(const CommonOptions &options, bool hold = false);
    DriverLog log;
    std::unique_ptr<Driver> driver;
};

}  // namespace dazaraz::cli

#endif
