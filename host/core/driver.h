// driver.h - hosting the driver: the loaded library and its information, the
// instances with their storage, tags, and the calls of KivMain.
#ifndef DAZARAZ_CLI_DRIVER_H
#define DAZARAZ_CLI_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver_log.h"
#include "dazaraz/host_records.h"
#include "loader.h"

namespace dazaraz::cli {

// What GetKivInfo told, with the texts copied.
struct DriverInfo {
    std::string path;
    std::string name;
    std::string banner;  // code page 437, as the driver gives it
    std::uint32_t dataSize = 0;
    LineParams defaultLine{};
    std::uint32_t valueA = 0, valueB = 0, valueC = 0;
};

class Driver {
public:
    // Loads the library at path, or, when path is empty, the first of
    // DefaultDriverPaths that loads; asks it for its information. Throws a
    // Failure (status 2) naming every place tried.
    static std::unique_ptr<Driver> Load(const std::string &path, DriverLog &log);

    const DriverInfo &Info() const { return info_; }
    DriverLog &Log() { return log_; }
    std::uint32_t Call(CallBlock &block) const { return entry_(&block); }

    // Function 3: answers the driver's result and, on 0, the parsed words.
    std::uint32_t Parse(const std::string &text, std::uint32_t kind, TagAddress *out);

private:
    Driver(std::unique_ptr<DriverLibrary> library, DriverLog &log);

    std::unique_ptr<DriverLibrary> library_;
    KivMainFunction entry_;
    DriverLog &log_;
    DriverInfo info_;
};

// One tag: its address text (which the driver quotes), the name the user
// gave it, the words the parser wrote, and its value cell. The host always
// asks for one value (Count 1): the driver stores one value per tag.
struct Tag {
    std::string text;
    std::string name;  // empty when none was given
    TagAddress address{};
    std::uint32_t count = 1;
    TagValue cell{};

    char FirstLetter() const { return static_cast<char>(address.Type & 0xFF); }
    char AreaLetter() const { return static_cast<char>((address.Type >> 8) & 0xFF); }
    // A bit tag, or a word tag of which one bit is read.
    bool ReadsBit() const { return FirstLetter() == 'B' || address.Bit != -1; }
    // Only the output areas Y and M take writes.
    bool Writable() const { return AreaLetter() == 'Y' || AreaLetter() == 'M'; }
    // "WM0150", or "level(WM0150)" when the tag has a name.
    std::string Label() const { return name.empty() ? text : name + "(" + text + ")"; }
};

// The port and line an instance opens at its cold start.
struct PortSettings {
    std::string port;  // the name the driver is given, at most 11 characters
    LineParams line{9600, 7, 0, 2};
    std::uint32_t timeoutMs = 1000;
    std::string userPath;  // the path the user gave, for messages (empty: the same as port)

    const std::string &Shown() const { return userPath.empty() ? port : userPath; }
};

// The result of one call, its duration and the driver's lines meanwhile.
struct Outcome {
    std::uint32_t result = KIV_DONE;
    double milliseconds = 0;
    std::vector<LogLine> lines;
};

// Why a call did not succeed, in the driver's words too: "the controller
// refused the request (NAK) (driver answered 1: ZIROD> SendRecvLoop() NAK received)".
std::string ExplainOutcome(const Outcome &outcome);
// "WM0150: read failed: <explanation>" or "... refused: ..." by the result.
std::string DescribeFailure(const std::string &tag, const char *operation, const Outcome &outcome);
// Whether the driver's lines of a call say that the cold start could not
// open the port (the cold start answers 0 all the same).
bool PortNotOpened(const Outcome &outcome);
// "port /tmp/em3 could not be opened: /tmp/em3 does not exist (driver: ...)"
std::string PortNotOpenedText(const PortSettings &settings, const Outcome &outcome);
// Whether a failed call could not send its request at all: the port itself
// refused the bytes, as a device that has gone away does.
bool SendFailed(const Outcome &outcome);

// One instance with its storage. Ends the driver when destroyed after a cold
// start, unless End has run.
class Instance {
public:
    Instance(Driver &driver, std::uint32_t number);
    ~Instance();
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    // Cold start that opens the port. Throws a Failure (status 2) when the
    // driver could not open it (the cold start itself answers 0 then; the
    // driver's log tells) or when the cold start fails.
    Outcome ColdStart(const PortSettings &settings);
    // The same cold start, answering instead of throwing when the driver could
    // not open the port: *portOpened tells.
    Outcome TryColdStart(const PortSettings &settings, bool *portOpened);
    Outcome Read(Tag &tag);
    Outcome Write(Tag &tag, std::uint16_t value);
    Outcome End();
    // Function 12: closes the port; the instance stays.
    Outcome ClosePort();
    // Function 12, and the instance is left without ending the driver
    // (function 11 ends it for every instance of the process): for a host
    // that ends it once, last, through another instance.
    Outcome CloseAndLeave();
    // Function 13: opens the port again under the name it had.
    Outcome ReopenPort();
    // Function 15: opens another port name (the line and time-out as given).
    Outcome ChangePort(const PortSettings &settings);
    bool Started() const { return started_ && !ended_; }

private:
    Outcome Call(std::uint32_t function, void *params);

    Driver &driver_;
    std::vector<std::max_align_t> storage_;  // at least DataSize bytes, aligned for any field
    CallBlock block_{};
    bool started_ = false;
    bool ended_ = false;
};

struct TagText;

// Parses each text with the kind its first letter asks for; throws a Failure
// (status 1) quoting the driver for the last text it refuses, after printing
// the others. bit (0-15, or -1) goes into the Bit word of word tags.
std::vector<Tag> ParseTags(Driver &driver, const std::vector<TagText> &texts, int bit);

}  // namespace dazaraz::cli

#endif
