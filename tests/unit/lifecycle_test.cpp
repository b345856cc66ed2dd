// The entry point, the lifecycle handlers and the initialisation file, on
// the scripted platform, through KivMain as a host calls them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <unistd.h>

#include "core/driver_data.h"
#include "entry/kiv_main.h"
#include "entry/lifecycle.h"
#include "core/memory.h"
#include "fake_platform.h"
#include "log_capture.h"

namespace {

namespace fs = std::filesystem;

// Counts the driver's heap blocks and can refuse the n-th allocation.
int liveBlocks = 0;
// Counts every request, including a refused one, so `failAllocation` names a position in the order
// of requests; -1 never matches because the count starts at 1.
int allocations = 0;
int failAllocation = -1; // 1-based number of the allocation to refuse
// Pointers handed out and not yet released; `TearDown` frees whatever is left here, so a test that
// fails midway leaks nothing into the next one.
std::set<void *> blocks;

// The counter goes up before the refusal check, so the refused request still takes its number. A
// refused block is neither recorded nor counted as live. With `failAllocation` at 2, the first
// request succeeds and the second returns null, leaving `liveBlocks` at 1.
void *CountingAllocate(size_t size) {
    ++allocations;
    if (allocations == failAllocation) return nullptr;
    void *p = malloc(size);
    blocks.insert(p);
    ++liveBlocks;
    return p;
}

// A null pointer is ignored, as `free` ignores it. A pointer the set does not hold records a test
// failure but is still counted down and freed.
void CountingRelease(void *p) {
    if (p == nullptr) return;
    EXPECT_EQ(blocks.erase(p), 1u) << "released a block the driver does not hold";
    --liveBlocks;
    free(p);
}

// Each test drives `KivMain` through one shared `CallBlock` whose `Data` points at `data`; `Call`
// fills in only the function and the record.
class Lifecycle : public ::testing::Test {
protected:
    DriverData data;
    CallBlock block{};
    ColdStartParams cold{};
    fs::path oldDir, dir;

    // `DriverEnded` and the started instances are reset before anything else. After an end call
    // every later call answers 0 and does nothing, so without this reset one test's `KIV_END_KIV`
    // would silence all tests after it.
    void SetUp() override {
        fake::Reset();
        ClearLog();
        DriverEnded.store(false);
        ForgetStartedInstances();
        liveBlocks = allocations = 0;
        failAllocation = -1;
        blocks.clear();
        // From here on every driver allocation and release goes through the counting pair, so
        // `liveBlocks` shows what the driver still holds.
        AllocateBlock = CountingAllocate;
        ReleaseBlock = CountingRelease;
        memset(&data, 0xA5, sizeof data); // the host's storage holds anything before the cold start
        block.Data = &data;
        block.Instance = 3;
        strcpy(cold.PortName, "COM1");
        cold.OpenAtStart = 1;
        cold.ReadTimeout = 50;
        // Line parameters in field order; `GetKivInfo` reports the same four values as its default
        // line.
        cold.Line = LineParams{9600, 7, 0, 2};
        // Each test reads initialisation files from a directory of its own.
        oldDir = fs::current_path();
        // The process id keeps concurrent runs apart; removing first clears what an interrupted
        // earlier run may have left.
        dir = fs::temp_directory_path() / ("dazaraz-unit-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // `WriteFile` uses relative names, so the files land in the directory the driver looks in
        // during the cold start.
        fs::current_path(dir);
    }

    // The working directory is restored before the test directory is removed, so the process is
    // never left standing in a deleted directory.
    void TearDown() override {
        fs::current_path(oldDir);
        fs::remove_all(dir);
        // Leave no buffers behind; the next test starts a fresh instance.
        for (void *p : blocks) free(p);
        blocks.clear();
        // Plain `malloc` and `free` come back so code running after the fixture does not touch the
        // counters.
        AllocateBlock = malloc;
        ReleaseBlock = free;
        DriverEnded.store(false);
    }

    // Binary mode writes the text byte for byte, so the CR LF case really puts carriage returns
    // into the file.
    void WriteFile(const std::string &name, const std::string &text) { std::ofstream(name, std::ios::binary) << text; }

    // Keeps `Data` and `Instance` as `SetUp` or the test left them; only the function number and
    // the record pointer change per call.
    uint32_t Call(uint32_t function, void *params = nullptr) {
        block.Function = function;
        block.Params = params;
        return KivMain(&block);
    }

    uint32_t ColdStartNow() { return Call(KIV_COLD_START, &cold); }

    // The log without the version line, which carries the build's date.
    std::vector<LogLine> LogAfterVersion() {
        // Every cold start is expected to log the version line first; the helper checks it and
        // drops it so tests can compare the rest exactly.
        std::vector<LogLine> lines = Logged();
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) {
            // The pattern takes a three-letter month, a day that may be padded with a space, a
            // four-digit year and a time of hours, minutes and seconds.
            EXPECT_TRUE(std::regex_match(lines[0].text,
                                         std::regex(R"(ZIROD> version compiled on [A-Z][a-z]{2} [ 0-9]\d \d{4} at time \d\d:\d\d:\d\d)")))
                << lines[0].text;
            EXPECT_EQ(lines[0].category, 8);
            lines.erase(lines.begin());
        }
        return lines;
    }
};

// Numbers 0, 8, 9 and 16 reach the "not supported" branch, while 17 and above count as wrong. The
// logged number is the function minus one, printed signed: 0 logs -1 and 0xFFFFFFFF logs -2. Every
// case answers 2 with one line in category 32.
TEST_F(Lifecycle, FunctionNumbersWithoutHandler) {
    struct Case {
        uint32_t function;
        std::string message;
    } cases[] = {
        {0, "ZIROD> KivMain() Function -1 not supported in this KIV"},
        {8, "ZIROD> KivMain() Function 7 not supported in this KIV"},
        {9, "ZIROD> KivMain() Function 8 not supported in this KIV"},
        {16, "ZIROD> KivMain() Function 15 not supported in this KIV"},
        {17, "ZIROD> KivMain() Wrong function number 16"},
        {0xFFFFFFFFu, "ZIROD> KivMain() Wrong function number -2"},
    };
    // The log is cleared per case so each comparison sees only that call's line.
    for (const Case &c : cases) {
        ClearLog();
        EXPECT_EQ(Call(c.function), 2u) << c.function;
        EXPECT_EQ(Logged(), (std::vector<LogLine>{{32, c.message}})) << c.function;
    }
}

// The block functions answer 1. The address parser logs nothing and reads neither `Data` nor its
// record. Read and write log the record's name, and a null record logs an empty name.
TEST_F(Lifecycle, BlockFunctionsRefuse) {
    block.Data = nullptr;
    block.Params = reinterpret_cast<void *>(0x10); // not followed by function 4
    block.Function = KIV_BLOCK_ADDRESS_PARSER;
    EXPECT_EQ(KivMain(&block), 1u);
    EXPECT_TRUE(Logged().empty());

    BlockRecord record{"Block 7"};
    EXPECT_EQ(Call(KIV_BLOCK_READ, &record), 1u);
    EXPECT_EQ(Call(KIV_BLOCK_WRITE, &record), 1u);
    EXPECT_EQ(Call(KIV_BLOCK_READ, nullptr), 1u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{8, "ZIROD> BlockRead(), Blocks not allowed ('Block 7')"},
                                              {8, "ZIROD> BlockWrite(), Blocks not allowed ('Block 7')"},
                                              {8, "ZIROD> BlockRead(), Blocks not allowed ('')"}}));
}

// A null call block, a cold start with no record and a warm start with no `Data` each answer 2 and
// log one line rather than following the null pointer.
TEST_F(Lifecycle, MissingRecordsAreRefusedNotFollowed) {
    EXPECT_EQ(KivMain(nullptr), 2u);
    EXPECT_EQ(Call(KIV_COLD_START, nullptr), 2u);
    block.Data = nullptr;
    EXPECT_EQ(Call(KIV_WARM_START), 2u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{32, "ZIROD> KivMain() no call block"},
                                              {32, "ZIROD> KivMain() Function 1 called without its record"},
                                              {32, "ZIROD> KivMain() Function 2 called without its record"}}));
}

// With `Data` null and no cold start yet, the info call still fills the record. Filling it with
// 0xEE first would expose any field the driver left unwritten.
TEST_F(Lifecycle, GetKivInfoDescribesTheDriverBeforeAnyColdStart) {
    block.Data = nullptr; // not read
    InfoBlock info;
    memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(Call(KIV_GET_KIV_INFO, &info), 0u);
    EXPECT_EQ(info.InfoValueA, 70u);
    EXPECT_STREQ(info.DriverName, "Hitachi series EM II");
    EXPECT_EQ(info.DataSize, sizeof(DriverData));
    EXPECT_EQ(info.InfoValueB, 4u);
    EXPECT_EQ(info.DefaultLine.BaudRate, 9600);
    EXPECT_EQ(info.DefaultLine.ByteSize, 7);
    EXPECT_EQ(info.DefaultLine.StopBits, 0);
    EXPECT_EQ(info.DefaultLine.Parity, 2);
    EXPECT_EQ(info.InfoValueC, 0u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{64, "ZIROD> GetKivInfo() exited"}}));

    // The expected 199 characters come from a backspace and a newline (2), three frame rows of 65,
    // and two newlines between them: 2 + 65 + 1 + 65 + 1 + 65 = 199.
    const std::string banner(info.Banner);
    ASSERT_EQ(banner.size(), 199u);
    const std::string top = "\xC9" + std::string(63, '\xCD') + "\xBB";
    // The text is 40 characters; 23 blanks pad it to 63, and the two side bytes make 65, the width
    // of the top and bottom rows.
    const std::string middle = "\xBA" "  ZIROD :  Hitachi series EM II (32 bit)" + std::string(23, ' ') + "\xBA";
    const std::string bottom = "\xC8" + std::string(63, '\xCD') + "\xBC";
    EXPECT_EQ(banner, "\x08\n" + top + "\n" + middle + "\n" + bottom);
    EXPECT_EQ(middle.size(), 65u);
}

// The first handle the scripted platform gives out is 64, which is why the log says "File handle
// 64" and `ComHandle` is 0x40.
TEST_F(Lifecycle, ColdStartOpensThePortAndLogsInOrder) {
    fake::AddPort("COM1");
    EXPECT_EQ(ColdStartNow(), 0u);
    EXPECT_EQ(LogAfterVersion(), (std::vector<LogLine>{{8, "ZIROD> ColdStart() Warning, no initfile found"},
                                                        {8, "ZIROD> OpenCom() File handle 64"},
                                                        {8, "ZIROD> ColdStart() port opened"},
                                                        {8, "ZIROD> ColdStart() installation OK!"}}));
    EXPECT_EQ(data.ComHandle, 0x40u);
    EXPECT_STREQ(data.ComName, "COM1");
    EXPECT_EQ(data.ComParams.BaudRate, 9600);
    EXPECT_EQ(data.ComParams.Parity, 2);
    // `ComFlags` is 0x0303 whether or not the port opens; the test without an open at start
    // expects the same value.
    EXPECT_EQ(data.ComFlags, 0x0303);
    EXPECT_EQ(data.ReadTimeout, 50u);
    // `IFG` is 10 when no initialisation file is found, overwriting the 0xA5 fill.
    EXPECT_EQ(data.IFG, 10);
    EXPECT_EQ(data.RTSCTSflag | data.CpuStarted | data.UsageFlag | data.DebugFlag, 0);
    EXPECT_EQ(data.SendLength, 0);
    EXPECT_EQ(data.ReplyLength, 0);
    // Two live blocks: the send buffer and the receive buffer named in the allocation error
    // messages.
    EXPECT_EQ(liveBlocks, 2);
    // The platform's read time-out constant is ten times `ReadTimeout`: 50 becomes 500.
    EXPECT_EQ(fake::world().ports["COM1"].timeouts.ReadTotalTimeoutConstant, 500u);
}

// A cold start without the port still leaves the port fields defined (the
// host's storage held 0xA5 everywhere): no name, the default line, the cold
// start's open flags. A reopen then has no port to open and fails with its
// usual lines without asking the platform; a parameter change that names a
// port opens it with those defaults.
TEST_F(Lifecycle, ColdStartWithoutOpenGivesThePortFieldsDefinedValues) {
    // Without an open at start, the platform journal stays empty, yet name, handle, line and flags
    // are all overwritten from the 0xA5 fill.
    cold.OpenAtStart = 0;
    EXPECT_EQ(ColdStartNow(), 0u);
    EXPECT_EQ(LogAfterVersion(), (std::vector<LogLine>{{8, "ZIROD> ColdStart() Warning, no initfile found"},
                                                        {8, "ZIROD> ColdStart() installation OK!"}}));
    EXPECT_EQ(data.ComHandle, 0u);
    // All twelve bytes are compared, so a 0xA5 left after a terminator would fail the check.
    EXPECT_EQ(std::string(data.ComName, sizeof data.ComName), std::string(12, '\0'));
    EXPECT_EQ(data.ComParams.BaudRate, 9600);
    EXPECT_EQ(data.ComParams.ByteSize, 7);
    EXPECT_EQ(data.ComParams.StopBits, 0);
    EXPECT_EQ(data.ComParams.Parity, 2);
    EXPECT_EQ(data.ComFlags, 0x0303);
    EXPECT_EQ(data.Current, nullptr);
    EXPECT_TRUE(fake::world().journal.empty());

    fake::AddPort("COM1");
    ClearLog();
    // With an empty stored name, the reopen fails with both error lines and answers 2. The journal
    // check below shows the platform was never asked, even though COM1 now exists.
    EXPECT_EQ(Call(KIV_RE_OPEN_COM), 2u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{32, "ZIROD> OpenCom() failed"},
                                              {32, "ZIROD> ReOpenCom() open COM port failed, exited 2"}}));
    EXPECT_EQ(data.ComHandle, 0u);
    EXPECT_TRUE(fake::world().journal.empty()) << fake::Journal();

    ClearLog();
    ChangeParams change{};
    strcpy(change.PortName, "COM1");
    change.ReadTimeout = 0; // keeps the cold start's 50
    change.Line.BaudRate = 0; // keeps the default line
    // The change opens COM1 with the stored defaults. DTR and RTS are enabled because `RTSCTSflag`
    // is 0 here.
    EXPECT_EQ(Call(KIV_CHANGE_KIV_PARAMS, &change), 0u);
    const fake::Port &port = fake::world().ports["COM1"];
    EXPECT_TRUE(port.isOpen);
    EXPECT_EQ(port.line.BaudRate, 9600u);
    EXPECT_EQ(port.line.ByteSize, 7);
    EXPECT_EQ(port.line.Parity, 2);
    EXPECT_EQ(port.line.StopBits, 0);
    EXPECT_EQ(port.line.fDtrControl, DTR_CONTROL_ENABLE);
    EXPECT_EQ(port.line.fRtsControl, RTS_CONTROL_ENABLE);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, 500u);
}

// Whatever the host's storage holds in ComName, the port layer sees at most
// its first 11 characters, terminated.
TEST_F(Lifecycle, NoPortNameIsReadPastItsTwelveBytes) {
    // The cold start stores a terminated empty name; the test then overwrites it without a
    // terminator to check the bound.
    cold.OpenAtStart = 0;
    ASSERT_EQ(ColdStartNow(), 0u);
    fake::AddPort("ABCDEFGHIJK");
    memcpy(data.ComName, "ABCDEFGHIJKL", 12); // no terminator; ComParams follows
    data.ComParams.BaudRate = 0x4D4D;         // "MM": more name-like bytes after it
    fake::ClearJournal();
    ClearLog();
    EXPECT_EQ(Call(KIV_RE_OPEN_COM), 0u);
    const std::string journal = fake::Journal();
    // `rfind` starting at position 0 checks that the journal begins with the open of the
    // eleven-character name.
    EXPECT_EQ(journal.rfind("Open ABCDEFGHIJK;", 0), 0u) << journal;
    // The twelfth character never reaches the platform, so the name cannot run into the bytes of
    // `ComParams`.
    EXPECT_EQ(journal.find("ABCDEFGHIJKL"), std::string::npos) << journal;
}

// A failed open is logged as an error in category 32, but the cold start still reports
// installation OK and answers 0, with `ComHandle` left at 0.
TEST_F(Lifecycle, ColdStartThatCannotOpenStillAnswersZero) {
    EXPECT_EQ(ColdStartNow(), 0u); // no port COM1 exists
    EXPECT_EQ(LogAfterVersion(), (std::vector<LogLine>{{8, "ZIROD> ColdStart() Warning, no initfile found"},
                                                        {32, "ZIROD> OpenCom() failed"},
                                                        {32, "ZIROD> ColdStart() error opening COM port"},
                                                        {8, "ZIROD> ColdStart() installation OK!"}}));
    EXPECT_EQ(data.ComHandle, 0u);

    // The stored name and settings let a later reopen succeed.
    fake::AddPort("COM1");
    ClearLog();
    // The open at start failed and used no handle, so the reopen gets 64 and applies the same
    // ten-times time-out.
    EXPECT_EQ(Call(KIV_RE_OPEN_COM), 0u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{8, "ZIROD> OpenCom() File handle 64"},
                                              {8, "ZIROD> ReOpenCom() port opened"},
                                              {8, "ZIROD> ReOpenCom() exited 0"}}));
    EXPECT_EQ(fake::world().ports["COM1"].timeouts.ReadTotalTimeoutConstant, 500u);
}

// The first request is refused, so the send buffer is missing and the cold start answers 2 before
// the initialisation file is read. `DebugFlag` 0 and `IFG` 10 show that the defaults were set
// before the allocation.
TEST_F(Lifecycle, ColdStartWithoutMemory) {
    failAllocation = 1;
    WriteFile("ZIROD.INT", "DEBUG = ON\n");
    EXPECT_EQ(ColdStartNow(), 2u);
    EXPECT_EQ(LogAfterVersion(), (std::vector<LogLine>{{32, "ZIROD> AllocateBuffers() Error send buffer"}}));
    EXPECT_EQ(data.DebugFlag, 0); // the file was not read
    EXPECT_EQ(data.IFG, 10);

    ClearLog();
    // With the counter reset, 2 refuses this cold start's second request: the send buffer is
    // granted and the receive buffer is not.
    allocations = 0;
    failAllocation = 2;
    EXPECT_EQ(ColdStartNow(), 2u);
    EXPECT_EQ(LogAfterVersion(), (std::vector<LogLine>{{32, "ZIROD> AllocateBuffers() Error receive buffer"}}));
    EXPECT_NE(data.SendBuffer, nullptr);
    EXPECT_EQ(liveBlocks, 1);
    // An empty journal means no open was attempted, although `OpenAtStart` is still 1.
    EXPECT_TRUE(fake::world().journal.empty());

    // The end releases the send buffer that was obtained.
    EXPECT_EQ(Call(KIV_END_KIV), 0u);
    EXPECT_EQ(liveBlocks, 0);
}

// After a cold start that got no buffers, a parameter change can still open
// the port (with the defined defaults), but reads and writes fail with 2 and
// put nothing on it: without the check the read passed a null receive
// buffer to the port.
TEST_F(Lifecycle, ReadsAndWritesAfterAColdStartWithoutBuffersTouchNothing) {
    // `SetUp` runs once for both passes, so each pass resets the platform, log, storage and
    // counters itself. It ends the driver and forgets started instances at its close.
    for (int failing : {1, 2}) {
        SCOPED_TRACE(failing == 1 ? "no send buffer" : "no receive buffer");
        fake::Reset();
        ClearLog();
        memset(&data, 0xA5, sizeof data);
        allocations = 0;
        failAllocation = failing;
        cold.OpenAtStart = 0;
        ASSERT_EQ(ColdStartNow(), 2u);

        fake::Port &port = fake::AddPort("COM1");
        ChangeParams change{};
        strcpy(change.PortName, "COM1");
        change.Line.BaudRate = 0;
        ASSERT_EQ(Call(KIV_CHANGE_KIV_PARAMS, &change), 0u);
        EXPECT_EQ(port.line.fDtrControl, DTR_CONTROL_ENABLE);
        EXPECT_EQ(port.line.fRtsControl, RTS_CONTROL_ENABLE);
        // The queued reply is 12 bytes (1 + 8 + 2 + 1); `rx` still holding 12 afterwards shows
        // nothing was read.
        port.Arrive("\x02" "00001233" "C6\r"); // a reply waiting, which must not be read

        TagValue value{0, 0x1234};
        TagRecord tag{};
        tag.AddressText = "WM0150";
        // The area code packs 'W' into the low byte and 'M' into the next.
        tag.TagAddress = TagAddress{0, 'W' | ('M' << 8), 0x150, -1, 16};
        tag.Count = 1;
        tag.ValueCell = &value;
        fake::ClearJournal();
        ClearLog();
        // Each call logs its own "No buffers" error, then the dispatcher's rc line, and answers 2.
        EXPECT_EQ(Call(KIV_SINGLE_READ, &tag), 2u);
        EXPECT_EQ(Call(KIV_SINGLE_WRITE, &tag), 2u);
        EXPECT_EQ(Logged(), (std::vector<LogLine>{{32, "ZIROD> DoRead() No buffers for tag 'WM0150'"},
                                                  {8, "ZIROD> SingleRead(), rc=2 for tag 'WM0150'"},
                                                  {32, "ZIROD> DoWrite() No buffers for tag 'WM0150'"},
                                                  {8, "ZIROD> SingleWrite() , rc=2 for tag 'WM0150'"}}));
        EXPECT_TRUE(fake::world().journal.empty()) << fake::Journal();
        EXPECT_TRUE(port.tx.empty());
        EXPECT_EQ(port.rx.size(), 12u);
        // The value cell keeps 0x1234, so the failed read wrote nothing into it.
        EXPECT_EQ(value.Value, 0x1234);
        EXPECT_EQ(Call(KIV_END_KIV), 0u);
        EXPECT_EQ(liveBlocks, 0);
        // The end call leaves the driver ended; clearing that state lets the next pass's cold
        // start run.
        DriverEnded.store(false);
        ForgetStartedInstances();
    }
}

// A read time-out so long that its milliseconds pass 32 bits stays the
// longest the platform takes; it used to wrap into a few milliseconds.
TEST_F(Lifecycle, VeryLongReadTimeoutsSaturate) {
    fake::AddPort("COM1");
    cold.ReadTimeout = 429496730u; // * 10 = 2^32 + 4
    ASSERT_EQ(ColdStartNow(), 0u);
    // 429496730 × 10 passes 32 bits and saturates at 0xFFFFFFFF.
    EXPECT_EQ(fake::world().ports["COM1"].timeouts.ReadTotalTimeoutConstant, 0xFFFFFFFFu);

    // Closing first frees the port, so the change below opens COM1 again under its settings.
    ASSERT_EQ(Call(KIV_CLOSE_COM), 0u);
    ChangeParams change{};
    strcpy(change.PortName, "COM1");
    // 0xFFFFFFFE × 10 also passes 32 bits and gives the same saturated constant.
    change.ReadTimeout = 0xFFFFFFFEu;
    EXPECT_EQ(Call(KIV_CHANGE_KIV_PARAMS, &change), 0u);
    EXPECT_EQ(fake::world().ports["COM1"].timeouts.ReadTotalTimeoutConstant, 0xFFFFFFFFu);
}

// The second cold start releases the first handle and both buffers before allocating again.
TEST_F(Lifecycle, SecondColdStartReleasesWhatTheFirstHeld) {
    fake::AddPort("COM1");
    ASSERT_EQ(ColdStartNow(), 0u);
    ASSERT_NE(data.ComHandle, 0u);
    ClearLog();
    // The port is opened for exclusive use: without letting go of the first
    // handle the second cold start could not open it.
    EXPECT_EQ(ColdStartNow(), 0u);
    EXPECT_EQ(LogAfterVersion(), (std::vector<LogLine>{{8, "ZIROD> ColdStart() Warning, no initfile found"},
                                                        {8, "ZIROD> OpenCom() File handle 65"},
                                                        {8, "ZIROD> ColdStart() port opened"},
                                                        {8, "ZIROD> ColdStart() installation OK!"}}));
    EXPECT_EQ(liveBlocks, 2);
    EXPECT_EQ(fake::world().handles.size(), 1u);
}

// With the port open, a warm start asks the platform only to clear the port's error state. With
// the port closed it makes no platform call. `CpuStarted` is cleared either way, and the warm
// start logs one line.
TEST_F(Lifecycle, WarmStartPurgesAnOpenPortAndForgetsTheCpuStart) {
    fake::AddPort("COM1");
    ASSERT_EQ(ColdStartNow(), 0u);
    data.CpuStarted = 1;
    fake::ClearJournal();
    ClearLog();
    EXPECT_EQ(Call(KIV_WARM_START), 0u);
    EXPECT_EQ(data.CpuStarted, 0);
    EXPECT_EQ(fake::Journal(), "ClearError");
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{8, "ZIROD> WarmStart()"}}));

    ASSERT_EQ(Call(KIV_CLOSE_COM), 0u);
    fake::ClearJournal();
    data.CpuStarted = 1;
    EXPECT_EQ(Call(KIV_WARM_START), 0u);
    EXPECT_EQ(data.CpuStarted, 0);
    EXPECT_TRUE(fake::world().journal.empty());
}

// A failed close answers 2, logs the exit code and keeps `ComHandle`, so a later close can retry.
// A close with nothing open answers 0 and logs nothing.
TEST_F(Lifecycle, CloseCom) {
    fake::AddPort("COM1");
    ASSERT_EQ(ColdStartNow(), 0u);
    ClearLog();
    fake::world().ports["COM1"].failClose = true;
    EXPECT_EQ(Call(KIV_CLOSE_COM), 2u);
    EXPECT_EQ(data.ComHandle, 0x40u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{8, "ZIROD> CloseCom() exited 2"}}));

    ClearLog();
    fake::world().ports["COM1"].failClose = false;
    EXPECT_EQ(Call(KIV_CLOSE_COM), 0u);
    EXPECT_EQ(data.ComHandle, 0u);
    EXPECT_EQ(Call(KIV_CLOSE_COM), 0u); // nothing open: nothing to do
    EXPECT_TRUE(Logged().empty());
    EXPECT_FALSE(fake::world().ports["COM1"].isOpen);
}

// The scripted platform refuses a second open of a port already open. The reopen answers 2 and
// keeps the existing handle 64.
TEST_F(Lifecycle, ReOpenComOfAnOpenExclusivePortFails) {
    fake::AddPort("COM1");
    ASSERT_EQ(ColdStartNow(), 0u);
    ClearLog();
    EXPECT_EQ(Call(KIV_RE_OPEN_COM), 2u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{32, "ZIROD> OpenCom() failed"},
                                              {32, "ZIROD> ReOpenCom() open COM port failed, exited 2"}}));
    EXPECT_EQ(data.ComHandle, 0x40u);
}

TEST_F(Lifecycle, ChangeKivParamsKeepsTimeoutAndLineWhenNotGiven) {
    fake::AddPort("COM1");
    fake::AddPort("COM2");
    ASSERT_EQ(ColdStartNow(), 0u);
    ClearLog();
    ChangeParams change{};
    strcpy(change.PortName, "COM2");
    // 0xFFFFFFFF leaves the stored time-out at 50, as 0 does in the other tests.
    change.ReadTimeout = 0xFFFFFFFFu;
    // A baud rate of 0 keeps the whole stored line; the 8 data bits given here are ignored, and
    // COM2 is opened with 7.
    change.Line = LineParams{0, 8, 2, 0};
    EXPECT_EQ(Call(KIV_CHANGE_KIV_PARAMS, &change), 0u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{8, "ZIROD> OpenCom() File handle 65"},
                                              {8, "ZIROD> ChangeKivParams() port opened"}}));
    // The old port is closed before the new one is opened; COM2 gets handle 65.
    EXPECT_FALSE(fake::world().ports["COM1"].isOpen);
    EXPECT_STREQ(data.ComName, "COM2");
    EXPECT_EQ(data.ReadTimeout, 50u);
    EXPECT_EQ(data.ComParams.BaudRate, 9600);
    EXPECT_EQ(data.ComParams.ByteSize, 7);
    EXPECT_EQ(fake::world().ports["COM2"].line.ByteSize, 7);
    EXPECT_EQ(fake::world().ports["COM2"].timeouts.ReadTotalTimeoutConstant, 500u);

    // New settings and time-out; the port cannot be opened.
    ClearLog();
    memcpy(change.PortName, "ABCDEFGHIJKL", 12); // twelve characters, no terminator
    change.ReadTimeout = 7;
    change.Line = LineParams{19200, 8, 0, 0};
    // The new name, time-out and line are stored even though the open fails. The change answers 2
    // and leaves `ComHandle` at 0.
    EXPECT_EQ(Call(KIV_CHANGE_KIV_PARAMS, &change), 2u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{32, "ZIROD> OpenCom() failed"},
                                              {8, "ZIROD> ChangeKivParams() open new COM port failed"}}));
    // The unterminated twelve-character name is cut to eleven characters plus a terminator, both
    // in storage and in what the platform is asked to open.
    EXPECT_STREQ(data.ComName, "ABCDEFGHIJK");
    EXPECT_EQ(data.ReadTimeout, 7u);
    EXPECT_EQ(data.ComParams.BaudRate, 19200);
    EXPECT_EQ(data.ComHandle, 0u);
    EXPECT_FALSE(fake::world().ports["COM2"].isOpen);
    EXPECT_NE(fake::Journal().find("Open ABCDEFGHIJK"), std::string::npos);
    EXPECT_EQ(fake::Journal().find("ABCDEFGHIJKL"), std::string::npos);
}

// The end call closes the port, releases both buffers and logs its exit code. After that every
// call answers 0 without logging or touching its records: a cold start of another instance, an
// info request, an unknown function, even a null call block.
TEST_F(Lifecycle, EndKivEndsEveryInstance) {
    fake::AddPort("COM1");
    ASSERT_EQ(ColdStartNow(), 0u);
    ClearLog();
    EXPECT_EQ(Call(KIV_END_KIV), 0u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{8, "ZIROD> EndKiv() exited, 0"}}));
    EXPECT_EQ(liveBlocks, 0);
    EXPECT_FALSE(fake::world().ports["COM1"].isOpen);

    // From now on every call of every instance answers 0 and does nothing.
    ClearLog();
    DriverData other;
    memset(&other, 0x5A, sizeof other);
    // Another instance's storage filled with 0x5A; its untouched `ReadTimeout` below shows that
    // the ended driver never wrote it.
    CallBlock otherBlock{&other, KIV_COLD_START, 4, 0, &cold};
    EXPECT_EQ(KivMain(&otherBlock), 0u);
    InfoBlock info;
    memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(Call(KIV_GET_KIV_INFO, &info), 0u);
    EXPECT_EQ(info.InfoValueA, 0xEEEEEEEEu);
    EXPECT_EQ(Call(99), 0u);
    EXPECT_EQ(KivMain(nullptr), 0u);
    EXPECT_TRUE(Logged().empty());
    EXPECT_EQ(other.ReadTimeout, 0x5A5A5A5Au);
}

// A failed close during the end call is passed out as 2 and logged by both steps, but the driver
// still counts as ended.
TEST_F(Lifecycle, EndKivPassesOnAFailedClose) {
    fake::AddPort("COM1");
    ASSERT_EQ(ColdStartNow(), 0u);
    fake::world().ports["COM1"].failClose = true;
    ClearLog();
    EXPECT_EQ(Call(KIV_END_KIV), 2u);
    EXPECT_EQ(Logged(), (std::vector<LogLine>{{8, "ZIROD> CloseCom() exited 2"}, {8, "ZIROD> EndKiv() exited, 2"}}));
    EXPECT_TRUE(DriverEnded.load());
}

// ---- The initialisation file ----

struct InitCase {
    // What the case shows; it is not used by the name generator.
    const char *what;
    // Instance number put in the call block; it chooses which initialisation file is looked for.
    uint32_t instance;
    // Files written into the test directory before the cold start, as name and text.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<LogLine> lines; // between the version line and the closing line
    // Expected `RTSCTSflag`, `UsageFlag`, `DebugFlag` and `IFG` after the cold start.
    int rtscts, usage, debug, ifg;
};

// The parameterised suite reuses `Lifecycle`'s setup and teardown, so each case runs in a fresh
// directory with a fresh driver.
class InitFile : public Lifecycle, public ::testing::WithParamInterface<InitCase> {};

// Flag lines are logged in category 32 and IFG lines in 8. Keys are case-insensitive and blanks
// around '=' are optional. An indented IFG is accepted, but an indented DEBUG, a missing value, a
// non-numeric IFG or a blank-only line is illegal. A truly empty line is skipped but still
// counted.
TEST_P(InitFile, SettingsAndMessages) {
    const InitCase &c = GetParam();
    for (const auto &f : c.files) WriteFile(f.first, f.second);
    // No open at start keeps port lines out of the log, so only file messages lie between the
    // version line and the closing line.
    cold.OpenAtStart = 0;
    block.Instance = c.instance;
    ASSERT_EQ(ColdStartNow(), 0u);
    std::vector<LogLine> lines = LogAfterVersion();
    ASSERT_FALSE(lines.empty());
    // The closing line is checked and removed so the case lists only the file messages.
    EXPECT_EQ(lines.back(), (LogLine{8, "ZIROD> ColdStart() installation OK!"}));
    lines.pop_back();
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(data.RTSCTSflag, c.rtscts);
    EXPECT_EQ(data.UsageFlag, c.usage);
    EXPECT_EQ(data.DebugFlag, c.debug);
    // `IFG` is stored in 16 bits: the CR LF case logs 65561 but expects 25, because 65561 − 65536
    // = 25.
    EXPECT_EQ(data.IFG, c.ifg);
}

// Three names are tried in order, and only the first found is read: two-digit instance
// ("ZIROD03.INT"), plain instance ("ZIROD3.INT"), then "ZIROD.INT". Values starting with ON set 1
// and anything else sets 0, as "ONLINE", "ON trailing", "YES" and "1" show. A line is read in
// pieces of at most 255 characters, so a longer line counts as two.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitFile,
    ::testing::Values(
        InitCase{"no file", 3, {}, {{8, "ZIROD> ColdStart() Warning, no initfile found"}}, 0, 0, 0, 10},
        InitCase{"example file",
                 1,
                 {{"ZIROD01.INT", "RTSCTS = OFF\nNEWUSE = ON\nDEBUG = ON\nIFG = 20\n"}},
                 {{32, "ZIROD> ReadInitFile() RTSCTSflag = 0"},
                  {32, "ZIROD> ReadInitFile() UsageFlag = 1"},
                  {32, "ZIROD> ReadInitFile() DebugFlag = 1"},
                  {8, "ZIROD> ReadInitFile() IFG = 20"}},
                 0, 1, 1, 20},
        InitCase{"lower case, no blanks, indented IFG",
                 3,
                 {{"ZIROD03.INT", "rtscts=on\ndebug = off\n   IFG=25\n"}},
                 {{32, "ZIROD> ReadInitFile() RTSCTSflag = 1"},
                  {32, "ZIROD> ReadInitFile() DebugFlag = 0"},
                  {8, "ZIROD> ReadInitFile() IFG = 25"}},
                 1, 0, 0, 25},
        InitCase{"only the second pattern exists",
                 3,
                 {{"ZIROD3.INT", "NEWUSE = ON\nnonsense\n"}, {"ZIROD.INT", "DEBUG = ON\n"}},
                 {{32, "ZIROD> ReadInitFile() UsageFlag = 1"}, {32, "ZIROD> ReadIntFile() illegal line 2 in 'ZIROD3.INT'"}},
                 0, 1, 0, 10},
        InitCase{"instance 12 falls back to the base name",
                 12,
                 {{"ZIROD.INT", "IFG = 0\n"}, {"ZIROD3.INT", "DEBUG = ON\n"}},
                 {{8, "ZIROD> ReadInitFile() IFG = 0"}},
                 0, 0, 0, 0},
        InitCase{"the first pattern wins",
                 12,
                 {{"ZIROD12.INT", "DEBUG = ON\n"}, {"ZIROD.INT", "NEWUSE = ON\n"}},
                 {{32, "ZIROD> ReadInitFile() DebugFlag = 1"}},
                 0, 0, 1, 10},
        InitCase{"words other than ON and OFF",
                 3,
                 {{"ZIROD.INT", "DEBUG = YES\nNEWUSE = ONLINE\nRTSCTS = OFFLINE\nDEBUG = 1\n"}},
                 {{32, "ZIROD> ReadInitFile() DebugFlag = 0"},
                  {32, "ZIROD> ReadInitFile() UsageFlag = 1"},
                  {32, "ZIROD> ReadInitFile() RTSCTSflag = 0"},
                  {32, "ZIROD> ReadInitFile() DebugFlag = 0"}},
                 0, 1, 0, 10},
        InitCase{"lines that are no setting; empty lines count",
                 3,
                 {{"ZIROD.INT", "DEBUG =\n DEBUG = ON\n\n   \n# comment\nIFG = x\nDEBUG = ON trailing\n"}},
                 {{32, "ZIROD> ReadIntFile() illegal line 1 in 'ZIROD.INT'"},
                  {32, "ZIROD> ReadIntFile() illegal line 2 in 'ZIROD.INT'"},
                  {32, "ZIROD> ReadIntFile() illegal line 4 in 'ZIROD.INT'"},
                  {32, "ZIROD> ReadIntFile() illegal line 5 in 'ZIROD.INT'"},
                  {32, "ZIROD> ReadIntFile() illegal line 6 in 'ZIROD.INT'"},
                  {32, "ZIROD> ReadInitFile() DebugFlag = 1"}},
                 0, 0, 1, 10},
        InitCase{"later lines override; CR LF line ends; IFG above 16 bits",
                 3,
                 {{"ZIROD.INT", "NEWUSE = ON\r\nNEWUSE = OFF\r\n\r\nIFG = 65561\r\nbad\r\n"}},
                 {{32, "ZIROD> ReadInitFile() UsageFlag = 1"},
                  {32, "ZIROD> ReadInitFile() UsageFlag = 0"},
                  {8, "ZIROD> ReadInitFile() IFG = 65561"},
                  {32, "ZIROD> ReadIntFile() illegal line 5 in 'ZIROD.INT'"}},
                 0, 0, 0, 25},
        InitCase{"a line longer than 255 characters reads as two",
                 3,
                 {{"ZIROD.INT", std::string(255, 'x') + "DEBUG = ON\nIFG = 5\n"}},
                 {{32, "ZIROD> ReadIntFile() illegal line 1 in 'ZIROD.INT'"},
                  {32, "ZIROD> ReadInitFile() DebugFlag = 1"},
                  {8, "ZIROD> ReadInitFile() IFG = 5"}},
                 0, 0, 1, 5}),
    [](const ::testing::TestParamInfo<InitCase> &info) { return "case" + std::to_string(info.index); });

// An RTS/CTS setting with the port opened at start still ends the log with installation OK, and
// the flag reads 1.
TEST_F(Lifecycle, RtsCtsFlagStillEndsInInstallationOk) {
    WriteFile("ZIROD.INT", "RTSCTS = ON\n");
    fake::AddPort("COM1");
    EXPECT_EQ(ColdStartNow(), 0u);
    EXPECT_EQ(Logged().back(), (LogLine{8, "ZIROD> ColdStart() installation OK!"}));
    EXPECT_EQ(data.RTSCTSflag, 1);
}

} // namespace
