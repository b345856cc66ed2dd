// The port operations on the scripted platform: what they ask of the
// platform, in which order, and the codes they answer.
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "serial/port.h"

namespace {

// Checks the serial port operations on the scripted fake platform, which records each platform
// call in a journal string and can be told to fail any one of them. SetUp resets the fake before
// every test; OpenedPort adds a port, opens it with the flags 0x0303 and clears the journal, so
// later expectations see only the calls under test. The tests compare return codes, the order of
// calls in the journal, the line settings, time-outs and queue sizes left on the fake port, and
// the fake clock, which moves on by the read time-out when a read waits for bytes that never come.
class PortTest : public ::testing::Test {
protected:
    void SetUp() override { fake::Reset(); }

    // Uses EXPECT rather than ASSERT on the open, so the handle is returned even after a failure
    // and the test goes on to report its own mismatches.
    PortHandle OpenedPort(const std::string &name = "COM1") {
        fake::AddPort(name);
        PortHandle h = 0;
        LineParams line{9600, 7, 0, 2};
        EXPECT_EQ(OpenPort(name.c_str(), &line, 0x0303, &h), PORT_OK);
        fake::ClearJournal();
        return h;
    }
};

// The open must take the steps Open, GetLine, SetTimeouts, SetLine, SetupQueues in that order;
// settings it does not set keep the values read from the port.
TEST_F(PortTest, OpenConfiguresTheLineAndKeepsWhatItDoesNotSet) {
    fake::Port &port = fake::AddPort("COM1");
    PortHandle h = 0;
    // The upper bytes 0x01 and 0x02 are ignored, so 0x0107 gives ByteSize 7, as the checks below
    // show.
    LineParams line{19200, 0x0107, 0x0102, 0x0201}; // only the low bytes count
    ASSERT_EQ(OpenPort("COM1", &line, 0x0303, &h), PORT_OK);
    EXPECT_NE(h, 0u);
    // The third time-out value is the read total constant, 1000 ms, which the check on
    // port.timeouts below confirms.
    EXPECT_EQ(fake::Journal(), "Open COM1; GetLine; SetTimeouts 0,0,1000,0,0; SetLine; SetupQueues 1200,1200");

    const PlatLine &s = port.line;
    EXPECT_EQ(s.BaudRate, 19200u);
    EXPECT_EQ(s.ByteSize, 7);
    EXPECT_EQ(s.StopBits, 2);
    EXPECT_EQ(s.Parity, 1);
    EXPECT_EQ(s.fBinary, 1);
    EXPECT_EQ(s.fParity, 1);
    EXPECT_EQ(s.fOutxCtsFlow, 0);
    EXPECT_EQ(s.fOutxDsrFlow, 0);
    EXPECT_EQ(s.fDsrSensitivity, 0);
    EXPECT_EQ(s.fOutX, 0);
    EXPECT_EQ(s.fInX, 0);
    EXPECT_EQ(s.fErrorChar, 0);
    EXPECT_EQ(s.fNull, 0);
    EXPECT_EQ(s.fAbortOnError, 0);
    EXPECT_EQ(static_cast<uint8_t>(s.ErrorChar), 0xFC);
    // Left as read from the port.
    EXPECT_EQ(s.fTXContinueOnXoff, 1);
    EXPECT_EQ(s.XonLim, 2048);
    EXPECT_EQ(s.XoffLim, 512);
    EXPECT_EQ(s.XonChar, 0x11);
    EXPECT_EQ(s.XoffChar, 0x13);
    EXPECT_EQ(s.EofChar, 0x1A);
    EXPECT_EQ(s.EvtChar, 0x7E);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(port.queueIn, 1200u);
    EXPECT_EQ(port.queueOut, 1200u);
}

// Each row pairs a flags word with the DTR and RTS control the open must set; 0x0303 enables both
// and 0 disables both.
TEST_F(PortTest, OpenFlagsChooseDtrAndRtsControl) {
    struct Case {
        uint16_t flags;
        uint8_t dtr, rts;
    } cases[] = {
        {0x0303, DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
        {0x0000, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
        {0xA000, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE},
        {0x1100, DTR_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE},
        {0x0001, DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE},
        {0x0002, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE},
        {0x8202, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE}, // the first matching row wins
        {0x3000, DTR_CONTROL_DISABLE, RTS_CONTROL_HANDSHAKE},
    };
    for (const Case &c : cases) {
        // Reset before each case so every open starts on a fresh COM2 that is not already open.
        fake::Reset();
        fake::Port &port = fake::AddPort("COM2");
        PortHandle h = 0;
        LineParams line{9600, 8, 0, 0};
        ASSERT_EQ(OpenPort("COM2", &line, c.flags, &h), PORT_OK);
        EXPECT_EQ(port.line.fDtrControl, c.dtr) << std::hex << c.flags;
        EXPECT_EQ(port.line.fRtsControl, c.rts) << std::hex << c.flags;
    }
}

// A port named NUL that is not a serial device is opened with Open alone: no line, time-out or
// queue call follows, yet the handle is set.
TEST_F(PortTest, NullPortOpensWithoutAnySerialCall) {
    fake::AddPort("NUL").serial = false;
    PortHandle h = 0;
    LineParams line{9600, 7, 0, 2};
    EXPECT_EQ(OpenPort("NUL", &line, 0x0303, &h), PORT_OK);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(fake::Journal(), "Open NUL");
}

// Once Open has succeeded, every later failure closes the port again; the code tells which step
// failed, and a refused SetTimeouts answers PORT_OPEN_FAILED rather than a state code.
TEST_F(PortTest, FailedOpenLeavesNoPortOpen) {
    struct Case {
        const char *what;
        std::function<void(fake::Port &)> setup;
        int code;
        const char *journal;
    } cases[] = {
        {"missing or busy", [](fake::Port &p) { p.openable = false; }, PORT_OPEN_FAILED, "Open COM3"},
        {"settings unreadable", [](fake::Port &p) { p.failGetLine = true; }, PORT_GET_STATE_FAILED,
         "Open COM3; GetLine; Close"},
        {"lower-case nul is no serial port", [](fake::Port &p) { p.serial = false; }, PORT_GET_STATE_FAILED,
         "Open COM3; GetLine; Close"},
        {"time-outs refused", [](fake::Port &p) { p.failSetTimeouts = true; }, PORT_OPEN_FAILED,
         "Open COM3; GetLine; SetTimeouts 0,0,1000,0,0; Close"},
        {"settings refused", [](fake::Port &p) { p.failSetLine = true; }, PORT_SET_STATE_FAILED,
         "Open COM3; GetLine; SetTimeouts 0,0,1000,0,0; SetLine; Close"},
    };
    for (const Case &c : cases) {
        fake::Reset();
        fake::Port &port = fake::AddPort("COM3");
        c.setup(port);
        PortHandle h = 0;
        LineParams line{9600, 7, 0, 2};
        EXPECT_EQ(OpenPort("COM3", &line, 0x0303, &h), c.code) << c.what;
        EXPECT_FALSE(port.isOpen) << c.what;
        EXPECT_EQ(fake::Journal(), c.journal) << c.what;
    }
}

// The fake refuses to open a port that is already open, and OpenPort passes that on as
// PORT_OPEN_FAILED.
TEST_F(PortTest, SecondOpenOfAnOpenPortFails) {
    OpenedPort("COM4");
    PortHandle h = 0;
    LineParams line{9600, 7, 0, 2};
    EXPECT_EQ(OpenPort("COM4", &line, 0x0303, &h), PORT_OPEN_FAILED);
}

// A refused close answers PORT_CALL_FAILED and leaves the port open, so a second close can still
// succeed.
TEST_F(PortTest, CloseAnswersSevenWhenRefused) {
    PortHandle h = OpenedPort();
    fake::PortOf(h).failClose = true;
    EXPECT_EQ(ClosePort(h), PORT_CALL_FAILED);
    fake::PortOf(h).failClose = false;
    EXPECT_EQ(ClosePort(h), PORT_OK);
    EXPECT_FALSE(fake::world().ports["COM1"].isOpen);
}

// SetReadTimeout takes units of 10 ms and answers the previous time-out in the same units: the
// open set 1000 ms, so the first answer is 100.
TEST_F(PortTest, SetReadTimeoutAnswersThePreviousValueInUnits) {
    PortHandle h = OpenedPort();
    fake::Port &port = fake::PortOf(h);

    // The value the port already has: nothing is written.
    EXPECT_EQ(SetReadTimeout(h, 100), 100u);
    EXPECT_EQ(fake::Journal(), "GetTimeouts");

    fake::ClearJournal();
    EXPECT_EQ(SetReadTimeout(h, 25), 100u);
    EXPECT_EQ(fake::Journal(), "GetTimeouts; SetTimeouts 0,0,250,0,0");

    // 1005 ms divides down to 100 units, and the new 30 units is written as 300 ms.
    port.timeouts.ReadTotalTimeoutConstant = 1005; // not a multiple of 10 ms
    EXPECT_EQ(SetReadTimeout(h, 30), 100u);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, 300u);

    // When either the write or the read of the time-outs fails, the answer is 0 and the time-out
    // in force does not change.
    port.failSetTimeouts = true;
    EXPECT_EQ(SetReadTimeout(h, 40), 0u);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, 300u);
    port.failGetTimeouts = true;
    EXPECT_EQ(SetReadTimeout(h, 40), 0u);
}

// Units of 10 ms become milliseconds in the platform's 32-bit time-out: a
// product that would pass 0xFFFFFFFF stays at 0xFFFFFFFF instead of wrapping
// into a short time-out (429496730 units would have become 4 ms).
TEST_F(PortTest, SetReadTimeoutSaturatesInsteadOfWrapping) {
    // 429496729 * 10 = 4294967290 still fits in 32 bits; 429496730 * 10 = 4294967300 does not, so
    // that row and every larger one expect 0xFFFFFFFF.
    const struct {
        uint32_t units;
        uint32_t ms;
    } cases[] = {
        {0, 0}, {1, 10}, {429496729u, 4294967290u}, {429496730u, 0xFFFFFFFFu}, {858993459u, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.units);
        fake::Reset();
        PortHandle h = OpenedPort();
        SetReadTimeout(h, c.units);
        EXPECT_EQ(fake::PortOf(h).timeouts.ReadTotalTimeoutConstant, c.ms);
        // The answer of the next call is the time-out now in force, in units.
        EXPECT_EQ(SetReadTimeout(h, 1), c.ms / 10u);
    }
}

// An empty or null name fails before any platform call, and the handle stays 0.
TEST_F(PortTest, OpenWithoutANameAsksNothingOfThePlatform) {
    fake::AddPort(""); // even a platform that had a port of that name is not asked
    PortHandle h = 0;
    LineParams line{9600, 7, 0, 2};
    EXPECT_EQ(OpenPort("", &line, 0x0303, &h), PORT_OPEN_FAILED);
    EXPECT_EQ(OpenPort(nullptr, &line, 0x0303, &h), PORT_OPEN_FAILED);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(fake::Journal(), "");
}

// With nothing waiting, purging stops after reading the error state and touches neither the
// time-outs nor the read.
TEST_F(PortTest, PurgeWithNothingWaitingMakesNoRead) {
    PortHandle h = OpenedPort();
    EXPECT_EQ(PurgeInput(h), PORT_OK);
    EXPECT_EQ(fake::Journal(), "ClearError");
}

// Waiting bytes are read in 512-byte requests under a 50 ms time-out, and the 1000 ms time-out is
// then put back.
TEST_F(PortTest, PurgeReadsWaitingBytesAtFiftyMillisecondsAndRestores) {
    PortHandle h = OpenedPort();
    fake::Port &port = fake::PortOf(h);
    port.Arrive("stale");
    const uint64_t before = fake::world().now;
    EXPECT_EQ(PurgeInput(h), PORT_OK);
    EXPECT_TRUE(port.rx.empty());
    EXPECT_EQ(fake::Journal(), "ClearError; GetTimeouts; SetTimeouts 0,0,50,0,0; Read 512; GetTimeouts; "
                               "SetTimeouts 0,0,1000,0,0");
    EXPECT_EQ(fake::world().now - before, 50u); // the last read ends on its time-out
}

// A full 512-byte read can't tell whether more is waiting, so a second read is made, and it comes
// back empty.
TEST_F(PortTest, PurgeOfExactly512BytesReadsTwice) {
    PortHandle h = OpenedPort();
    fake::Port &port = fake::PortOf(h);
    port.Arrive(std::string(512, 'x'));
    EXPECT_EQ(PurgeInput(h), PORT_OK);
    EXPECT_EQ(port.readCalls, 2);
    EXPECT_TRUE(port.rx.empty());
}

// When the previous time-out was 0, the purge leaves its own 50 ms in place instead of writing 0
// back.
TEST_F(PortTest, PurgeKeepsFiftyMillisecondsWhenThePreviousTimeoutWasZero) {
    PortHandle h = OpenedPort();
    fake::Port &port = fake::PortOf(h);
    port.timeouts.ReadTotalTimeoutConstant = 0;
    port.Arrive("x");
    EXPECT_EQ(PurgeInput(h), PORT_OK);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, 50u);
}

// A failed ClearError does not skip the read; a failed read answers PORT_OPEN_FAILED and still
// restores the 1000 ms time-out.
TEST_F(PortTest, PurgeReadsEvenWhenTheErrorStateCannotBeRead) {
    PortHandle h = OpenedPort();
    fake::Port &port = fake::PortOf(h);
    port.failClearError = true;
    EXPECT_EQ(PurgeInput(h), PORT_OK);
    EXPECT_EQ(port.readCalls, 1);
    port.failRead = true;
    EXPECT_EQ(PurgeInput(h), PORT_OPEN_FAILED);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, 1000u); // restored after the failed read
}

// On the NUL port the purge reads the time-outs but sets none, and a read gets nothing, answering
// PORT_CALL_FAILED with a count of 0.
TEST_F(PortTest, NullPortPurgeMakesOneEmptyRead) {
    fake::AddPort("NUL").serial = false;
    PortHandle h = 0;
    LineParams line{9600, 7, 0, 2};
    ASSERT_EQ(OpenPort("NUL", &line, 0x0303, &h), PORT_OK);
    fake::ClearJournal();
    EXPECT_EQ(PurgeInput(h), PORT_OK);
    EXPECT_EQ(fake::Journal(), "ClearError; GetTimeouts; Read 512");
    uint16_t got = 99;
    uint8_t buffer[10];
    EXPECT_EQ(ReadBytes(h, buffer, 10, &got), PORT_CALL_FAILED);
    EXPECT_EQ(got, 0);
}

// A full write answers PORT_OK with all 8 bytes, a write the platform cuts short answers
// PORT_SHORT_WRITE with what was taken, and a failed call leaves the count alone.
TEST_F(PortTest, WriteReportsWhatThePlatformTook) {
    PortHandle h = OpenedPort();
    fake::Port &port = fake::PortOf(h);
    const uint8_t frame[] = {2, '0', '0', '1', '2', 'C', '3', 13};
    uint32_t written = 0;
    EXPECT_EQ(WriteBytes(h, frame, 8, &written), PORT_OK);
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(port.tx, std::vector<uint8_t>(frame, frame + 8));

    port.writeLimit = 5;
    EXPECT_EQ(WriteBytes(h, frame, 8, &written), PORT_SHORT_WRITE);
    EXPECT_EQ(written, 5u);

    port.failWrite = true;
    written = 77;
    EXPECT_EQ(WriteBytes(h, frame, 8, &written), PORT_CALL_FAILED);
    EXPECT_EQ(written, 77u); // not reported after a failed call
}

// ReadBytes keeps reading until the requested count has arrived; a read that times out before then
// answers PORT_CALL_FAILED with the bytes it did get.
TEST_F(PortTest, ReadGathersBurstsAndFailsOnSilence) {
    PortHandle h = OpenedPort();
    fake::Port &port = fake::PortOf(h);
    uint8_t buffer[16] = {};
    uint16_t got = 0;

    // Two bursts, the second 800 ms after the first read ended.
    port.Arrive("\x02" "0012", 10);
    // The second argument is the fake clock time at which the bytes arrive: here 1800 ms, 800 ms
    // after the first read's 1000 ms time-out.
    port.Arrive("34C3\r", 1800);
    EXPECT_EQ(ReadBytes(h, buffer, 10, &got), PORT_OK);
    EXPECT_EQ(got, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 10), "\x02" "001234C3\r");
    EXPECT_EQ(port.readCalls, 2);

    // Nothing comes: one time-out, nothing received.
    const uint64_t before = fake::world().now;
    EXPECT_EQ(ReadBytes(h, buffer, 10, &got), PORT_CALL_FAILED);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(fake::world().now - before, 1000u);

    // A reply that stops part way reports what did arrive.
    port.Arrive("\x02" "00");
    EXPECT_EQ(ReadBytes(h, buffer, 10, &got), PORT_CALL_FAILED);
    EXPECT_EQ(got, 3);

    port.failRead = true;
    EXPECT_EQ(ReadBytes(h, buffer, 10, &got), PORT_CALL_FAILED);
    EXPECT_EQ(got, 0);
}

} // namespace
