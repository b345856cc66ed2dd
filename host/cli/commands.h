// commands.h - the commands of the dazaraz program and their options.
#ifndef DAZARAZ_CLI_COMMANDS_H
#define DAZARAZ_CLI_COMMANDS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "driver_log.h"
#include "output.h"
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
    std::string device_;  // the real port the relay opens
    std::unique_ptr<TraceRelay> relay_;
    std::unique_ptr<DriverPortName> name_;
};

struct TagOptions {
    std::vector<std::string> tags;
    std::string tagFile;
    int bit = -1;
};

struct OutputOptions {
    std::string format = "text";
    std::string display = "dec";
};

struct PollOptions {
    std::string interval = "1000";
    std::uint32_t times = 0;  // 0: until interrupted
};

// The driver's log set up as asked, and the driver loaded.
struct Host {
    // hold: keep the driver's lines back from the start (DriverLog::Hold).
    explicit Host(const CommonOptions &options, bool hold = false);
    DriverLog log;
    std::unique_ptr<Driver> driver;
};

int RunInfo(const CommonOptions &common);
int RunParse(const CommonOptions &common, const std::vector<std::string> &texts, const std::string &kind);
int RunRead(const CommonOptions &common, const ConnectOptions &connect, const TagOptions &tags,
            const OutputOptions &output);
int RunWrite(const CommonOptions &common, const ConnectOptions &connect, const std::vector<std::string> &assignments);
int RunPoll(const CommonOptions &common, const ConnectOptions &connect, const TagOptions &tags,
            const OutputOptions &output, const PollOptions &poll);

#if DAZARAZ_CLI_TRACE
// The line trace (trace.cpp): registers monitor, decode and, with the
// simulator, sim; `run` receives the chosen command.
void AddTraceCommands(CLI::App &app, std::function<int()> &run);

struct MonitorOptions {
    std::string port;
    std::string line = "9600,7E1";
    std::string link;
    std::string capture;
};
int RunMonitor(const MonitorOptions &options);
int RunDecode(const std::string &capturePath);
// A port as the user wrote it: a name without '/' is a device under /dev.
std::string DevicePath(const std::string &port);
#endif

#if DAZARAZ_CLI_SIMULATOR
// The controller simulator on a pseudo-terminal (sim_command.cpp, demo.cpp).
struct SimOptions {
    std::string link;
    std::string line = "9600,7E1";
    std::string memoryFile;
    bool verbose = false;
    bool requireCpuStart = false;
    bool checkLine = false;  // ignore requests that come at other line settings
};
void AddSimCommand(CLI::App &app, std::function<int()> &run);
int RunSim(const SimOptions &options);

int RunDemo(const CommonOptions &common);
#endif

}  // namespace dazaraz::cli

#endif
