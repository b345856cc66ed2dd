// The gateway's Modbus TCP server, with mbpoll as the client and the
// simulator as the controller: the four tables, writes landing in the
// controller, the exception codes, and clients that misbehave.
#include "gateway_fixture.h"

namespace gwtest {
namespace {

// What mbpoll prints for a Modbus exception (libmodbus's texts).
const char kIllegalFunction[] = "Illegal function";
const char kIllegalAddress[] = "Illegal data address";
const char kServerFailure[] = "Slave device or server failure";
const char kTargetFailed[] = "Target device failed to respond";

class Modbus : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        StartGateway(ModbusSection() + PortTable() + kTags);
        ASSERT_GT(modbusPort, 0);
        // Every tag read once: the first rounds are in.
        for (const auto &range : std::vector<std::vector<std::string>>{
                 {"-t", "4", "-c", "3"}, {"-t", "3"}, {"-t", "3", "-r", "4"}, {"-t", "0", "-c", "2"}, {"-t", "1", "-c", "3"}}) {
            const Result r = ReadWhenServed(range);
            ASSERT_EQ(r.status, 0) << testing::PrintToString(range) << "\n" << r.out << r.err << gateway->SoFar().err;
        }
    }

    // Reads holding register 0 until the gateway answers "target failed" or
    // six seconds have passed; r keeps the last answer.
    bool EventuallyTargetFailed(Result &r) {
        return Eventually(
            [&] {
                r = Mbpoll(modbusPort, {"-t", "4"});
                return (r.out + r.err).find(kTargetFailed) != std::string::npos;
            },
            6000);
    }
};

TEST_F(Modbus, ServesEveryTableFromTheControllersMemory) {
    struct Case {
        const char *table;  // mbpoll -t
        int first, count;
        std::vector<long> expected;
    };
    const Case cases[] = {
        {"4", 0, 3, {0x1234, 500, 7}},  // WM0150, WM0152, WY00A0
        {"3", 0, 1, {0x8001}},          // WX0010
        {"3", 4, 1, {3000}},            // TC0400
        {"0", 0, 2, {1, 0}},            // BM0170, BM0171
        {"1", 0, 3, {1, 1, 0}},         // BX0012, BT03A0, BX0013
        {"4", 1, 1, {500}},             // a range starting inside the table
    };
    for (const auto &c : cases) {
        const Result r = Mbpoll(modbusPort, {"-t", c.table, "-r", std::to_string(c.first), "-c", std::to_string(c.count)});
        EXPECT_EQ(r.status, 0) << c.table << ": " << r.out << r.err;
        EXPECT_EQ(MbpollValues(r.out), c.expected) << "table " << c.table << "\n" << r.out;
    }

    // A change in the controller is served after the next rounds.
    sim->SetWord(0x0152, 4321);
    sim->SetByte(0x0171, 0x80);
    EXPECT_TRUE(Eventually([&] { return MbpollValues(Mbpoll(modbusPort, {"-t", "4", "-r", "1"}).out) == std::vector<long>{4321}; }, 5000));
    EXPECT_TRUE(Eventually([&] { return MbpollValues(Mbpoll(modbusPort, {"-t", "0", "-r", "1"}).out) == std::vector<long>{1}; }, 5000));
}

TEST_F(Modbus, WritesLandInTheControllerBeforeTheReply) {

    Result r = Mbpoll(modbusPort, {"-t", "4", "-r", "1"}, {"4660"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sim->Word(0x0152), 4660);  // already there when mbpoll has its reply

    r = Mbpoll(modbusPort, {"-t", "0", "-r", "1"}, {"1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sim->Byte(0x0171), 0x80);
    r = Mbpoll(modbusPort, {"-t", "0", "-r", "0"}, {"0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sim->Byte(0x0170), 0x00);

    // Several registers in one request (function 16), and read back at once.
    r = Mbpoll(modbusPort, {"-t", "4", "-r", "0"}, {"11", "22"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sim->Word(0x0150), 11);
    EXPECT_EQ(sim->Word(0x0152), 22);
    EXPECT_EQ(MbpollValues(Mbpoll(modbusPort, {"-t", "4", "-r", "0", "-c", "2"}).out), (std::vector<long>{11, 22}));
}

TEST_F(Modbus, MistakesGetTheDocumentedExceptions) {
    struct Case {
        std::vector<std::string> args, values;
        const char *expected;
    };
    const Case cases[] = {
        {{"-t", "4", "-r", "3"}, {}, kIllegalAddress},         // no tag there
        {{"-t", "4", "-r", "2", "-c", "2"}, {}, kIllegalAddress},  // a range running past the last tag
        {{"-t", "1", "-r", "7"}, {}, kIllegalAddress},
        {{"-t", "4", "-r", "5"}, {"1"}, kIllegalAddress},      // write where no tag is
    };
    for (const auto &c : cases) {
        const Result r = Mbpoll(modbusPort, c.args, c.values);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE((r.out + r.err).find(c.expected), std::string::npos)
            << testing::PrintToString(c.args) << ":\n" << r.out << r.err;
    }
}

// A raw request on its own connection: MBAP header, unit 1, the PDU.
std::string Exchange(int port, const std::vector<std::uint8_t> &pdu) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) return "no connection";
    std::vector<std::uint8_t> frame{0x00, 0x07, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(pdu.size() + 1), 0x01};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    std::string reply;
    if (write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) {
        pollfd p{fd, POLLIN, 0};
        char buf[260];
        if (poll(&p, 1, 3000) > 0) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return reply;
}

TEST_F(Modbus, AWriteToAReadOnlyTableOrAnUnknownFunctionIsRefused) {
    struct Case {
        const char *what;
        std::vector<std::uint8_t> pdu;
        std::uint8_t exception;
    };
    const Case cases[] = {
        // Input register 4 exists, but a write (function 6) looks among the holding registers.
        {"write register 4 (only an input register)", {0x06, 0x00, 0x04, 0x00, 0x01}, 0x02},
        // Discrete input 2 exists; a coil write looks among the coils.
        {"write coil 2 (only a discrete input)", {0x05, 0x00, 0x02, 0xFF, 0x00}, 0x02},
        {"diagnostics (function 8)", {0x08, 0x00, 0x00, 0x12, 0x34}, 0x01},
        {"read/write registers (function 23)", {0x17, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01}, 0x01},
        {"a coil written with neither 0xFF00 nor 0", {0x05, 0x00, 0x00, 0x12, 0x34}, 0x03},
    };
    for (const auto &c : cases) {
        const std::string reply = Exchange(modbusPort, c.pdu);
        ASSERT_EQ(reply.size(), 9u) << c.what;
        EXPECT_EQ(static_cast<std::uint8_t>(reply[7]), c.pdu[0] | 0x80) << c.what;
        EXPECT_EQ(static_cast<std::uint8_t>(reply[8]), c.exception) << c.what;
    }
    EXPECT_EQ(sim->Word(0x0010), 0x8001);  // nothing was written
}

TEST_F(Modbus, AWriteTheControllerRefusesGetsServerFailure) {
    // The controller refuses every word write (command 41).
    sim->InjectFault(dazaraz::sim::Fault::Nak().Only(41).Persistent());
    const Result r = Mbpoll(modbusPort, {"-t", "4", "-r", "1"}, {"999"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find(kServerFailure), std::string::npos) << r.out << r.err;
    EXPECT_EQ(sim->Word(0x0152), 500);
    sim->ClearFaults();
    // Reads go on being served.
    EXPECT_EQ(MbpollValues(Mbpoll(modbusPort, {"-t", "4", "-r", "1"}).out), std::vector<long>{500});
}

TEST_F(Modbus, ClientsThatSendGarbageOrVanishHarmNoOther) {
    // One client stays connected and idle throughout.
    const int idle = ConnectLoopback(modbusPort);
    ASSERT_GE(idle, 0);
    // Garbage with an absurd length; half a request and gone; a header and gone.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {0xDE, 0xAD, 0xBE, 0xEF, 0xFF, 0xFF, 0x01, 0x03, 0x00},
        {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03},
        {0x00, 0x01, 0x00, 0x00},
    };
    for (const auto &bytes : bad) {
        const int fd = ConnectLoopback(modbusPort);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    // Several well-behaved clients at the same time.
    std::vector<std::thread> clients;
    std::vector<Result> results(4);
    for (std::size_t i = 0; i < results.size(); ++i)
        clients.emplace_back([&, i] { results[i] = Mbpoll(modbusPort, {"-t", "4", "-r", "0", "-c", "3"}); });
    for (auto &t : clients) t.join();
    for (const auto &r : results) EXPECT_EQ(MbpollValues(r.out), (std::vector<long>{0x1234, 500, 7})) << r.out << r.err;
    close(idle);
}

TEST_F(Modbus, AValueOlderThanTheMaxAgeIsNotServed) {
    // The controller answers, but refuses every fetch: the port stays
    // online and the values only grow old.
    sim->InjectFault(dazaraz::sim::Fault::Nak().Only(33).Persistent());
    Result r = Mbpoll(modbusPort, {"-t", "4"});
    EXPECT_EQ(MbpollValues(r.out), std::vector<long>{0x1234}) << "still young: " << r.out << r.err;
    Clock::time_point refused{};
    EXPECT_TRUE(Eventually(
        [&] {
            r = Mbpoll(modbusPort, {"-t", "4"});
            refused = Clock::now();
            return (r.out + r.err).find(kTargetFailed) != std::string::npos;
        },
        6000))
        << r.out << r.err;
    // The age counts from the last fetch of WM0150 the controller answered
    // with data (the gateway notes the time after that reply), not from
    // when the fault began: a round that was slow under load cannot make the
    // refusal look early. Not served once older than 1.5 s, and not before.
    Clock::time_point lastGood{};
    for (const auto &request : sim->Requests())
        if (request.command == 33 && request.raw.find("0150") != std::string::npos && !request.reply.empty() &&
            request.reply[0] == '\x02')
            lastGood = request.replied;
    ASSERT_NE(lastGood, Clock::time_point{});
    EXPECT_GE(refused - lastGood, std::chrono::milliseconds(1500));
    sim->ClearFaults();
    EXPECT_TRUE(Eventually([&] { return Mbpoll(modbusPort, {"-t", "4"}).status == 0; }, 5000));
}

TEST_F(Modbus, AControllerAwayIsReportedAndServedAgainWhenBack) {
    sim->Stop();
    // Within the configured age (1.5 s) and a margin, reads get 0x0B.
    Result r;
    EXPECT_TRUE(EventuallyTargetFailed(r)) << r.out << r.err;
    // A write meanwhile is not tried.
    r = Mbpoll(modbusPort, {"-t", "4", "-r", "1"}, {"1"});
    EXPECT_NE((r.out + r.err).find(kTargetFailed), std::string::npos) << r.out << r.err;

    sim->SetWord(0x0150, 0x4321);
    sim->Start();
    EXPECT_TRUE(Eventually([&] { return MbpollValues(Mbpoll(modbusPort, {"-t", "4"}).out) == std::vector<long>{0x4321}; },
                           15000));
    // And said so on standard error, once each way.
    EXPECT_TRUE(gateway->WaitForError("gateway: notice: port line1 back after", 5000)) << gateway->SoFar().err;
    EXPECT_NE(gateway->SoFar().err.find("gateway: warning: port line1 lost: "), std::string::npos) << gateway->SoFar().err;
}

}  // namespace
}  // namespace gwtest

namespace gwtest {
namespace {

TEST_F(GatewayTest, AControllerSwitchedOnAfterTheGatewayStartedIsServed) {
    sim->Stop();  // its port does not even exist yet
    StartGateway(ModbusSection() + PortTable() + kTags);
    ASSERT_GT(modbusPort, 0);
    const Result r = Mbpoll(modbusPort, {"-t", "4"});
    EXPECT_NE((r.out + r.err).find("Target device failed to respond"), std::string::npos) << r.out << r.err;
    sim->Start();
    EXPECT_TRUE(Eventually([&] { return MbpollValues(Mbpoll(modbusPort, {"-t", "4"}).out) == std::vector<long>{0x1234}; },
                           20000))
        << (gateway->WaitForError("never", 10), gateway->SoFar().err);
}

}  // namespace
}  // namespace gwtest

namespace gwtest {
namespace {

// A read of holding register `number` on a connection: its value, or -1
// with no reply, or the negated exception code.
long ReadRegister(RawClient &client, int number, std::uint16_t transaction = 9) {
    if (!client.Send(ModbusFrame(ModbusPdu(0x03, number, 1), transaction))) return -1;
    const Bytes reply = client.Reply();
    if (reply.size() < 9 || reply[0] != transaction >> 8 || reply[1] != (transaction & 0xFF)) return -1;
    if (reply[7] == 0x83) return -static_cast<long>(reply[8]);
    if (reply.size() != 11) return -1;
    return (reply[9] << 8) | reply[10];
}

TEST_F(GatewayTest, ANewConnectionTakesTheSlotOfTheClientIdleLongest) {
    StartGateway("[modbus]\nlisten = \"127.0.0.1:0\"\nmax_clients = 2\n\n" + PortTable() + kTags);
    ASSERT_GT(modbusPort, 0);
    ASSERT_EQ(ReadWhenServed({"-t", "4"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // that client's thread has ended
    RawClient a(modbusPort);
    ASSERT_TRUE(a.Connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RawClient b(modbusPort);
    ASSERT_EQ(ReadRegister(b, 0), 0x1234);  // b is active: a has been idle longest
    // Every slot is in use: the new connection is served, a is let go.
    RawClient c(modbusPort);
    EXPECT_EQ(ReadRegister(c, 1), 500);
    EXPECT_TRUE(a.ClosedWithin(2000));
    EXPECT_TRUE(gateway->WaitForError("every slot in use; closed 127.0.0.1:", 2000)) << gateway->SoFar().err;
    // b, c: the next newcomer takes b's slot, whose last request is the older.
    EXPECT_TRUE(b.Quiet(200));
    RawClient d(modbusPort);
    EXPECT_EQ(ReadRegister(d, 2), 7);
    EXPECT_TRUE(b.ClosedWithin(2000));
    EXPECT_EQ(ReadRegister(c, 0), 0x1234);
}

TEST_F(GatewayTest, AConnectionIdleForTheIdleTimeOutIsClosed) {
    StartGateway("[modbus]\nlisten = \"127.0.0.1:0\"\nidle_timeout_ms = 400\n\n" + PortTable() + kTags);
    ASSERT_GT(modbusPort, 0);
    ASSERT_EQ(ReadWhenServed({"-t", "4"}).status, 0);
    // Sixteen clients connect and say nothing: after the idle time-out they are gone.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<RawClient>(modbusPort));
    const auto start = Clock::now();
    for (auto &client : idle) EXPECT_TRUE(client->ClosedWithin(3000));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(350));
    // A client that keeps asking is served for longer than that.
    RawClient busy(modbusPort);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(ReadRegister(busy, 1, static_cast<std::uint16_t>(i)), 500) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // Half a request and then silence: closed after the byte time-out (1 s).
    RawClient half(modbusPort);
    ASSERT_TRUE(half.Send({0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03}));
    EXPECT_TRUE(half.ClosedWithin(3000));
}

TEST_F(GatewayTest, EveryFrameIsCutByItsHeaderAndAMalformedOneClosesBeforeAnythingIsDone) {
    // A tag at holding register 259, where a stream shifted by two bytes
    // would write.
    StartGateway(ModbusSection() + PortTable() + kTags +
                 "\n[[tag]]\nname = \"guard\"\nport = \"line1\"\naddress = \"WM0160\"\nmodbus = 259\n");
    ASSERT_GT(modbusPort, 0);
    sim->SetWord(0x0160, 0x0777);
    ASSERT_EQ(ReadWhenServed({"-t", "4", "-r", "259"}).status, 0);

    // Headers that no Modbus TCP request has, each carrying a write of
    // holding register 1: the connection is closed, nothing is written.
    const Bytes write = ModbusPdu(0x06, 1, 999);
    struct Case {
        const char *what;
        Bytes bytes;
    };
    auto header = [&](int protocol, int length) {
        Bytes b{0x00, 0x05, static_cast<std::uint8_t>(protocol >> 8), static_cast<std::uint8_t>(protocol),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x01};
        b.insert(b.end(), write.begin(), write.end());
        return b;
    };
    const Case bad[] = {
        {"protocol id 0xFFFF", header(0xFFFF, 6)},
        {"protocol id 1", header(1, 6)},
        {"length 0", header(0, 0)},
        {"length 1", header(0, 1)},
        {"length 0xFFFF", header(0, 0xFFFF)},
        {"length 255", header(0, 255)},
        {"function code 0x86", ModbusFrame(ModbusPdu(0x86, 1, 999))},
    };
    for (const auto &c : bad) {
        RawClient client(modbusPort);
        ASSERT_TRUE(client.Send(c.bytes)) << c.what;
        EXPECT_TRUE(client.ClosedWithin(3000)) << c.what;
    }
    // A length longer than what follows: the rest never comes, the
    // connection is closed after the byte time-out, nothing is written.
    {
        RawClient client(modbusPort);
        ASSERT_TRUE(client.Send(header(0, 7)));
        EXPECT_TRUE(client.ClosedWithin(3000));
    }

    // Functions the server does not know, followed by a read on the same
    // connection: each is refused (0x01) and the stream stays in step.
    const std::vector<std::pair<const char *, Bytes>> unknown = {
        {"read FIFO (0x18) with two bytes", {0x18, 0x00, 0x00}},
        {"device identification (0x2B/0x0E)", {0x2B, 0x0E, 0x01, 0x00}},
        {"diagnostics (0x08)", {0x08, 0x00, 0x00, 0x12, 0x34}},
    };
    for (const auto &[what, pdu] : unknown) {
        RawClient client(modbusPort);
        Bytes both = ModbusFrame(pdu, 1);
        const Bytes read = ModbusFrame(ModbusPdu(0x03, 1, 1), 2);
        both.insert(both.end(), read.begin(), read.end());
        ASSERT_TRUE(client.Send(both)) << what;
        EXPECT_EQ(client.Reply(), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01,
                                         static_cast<std::uint8_t>(pdu[0] | 0x80), 0x01}))
            << what;
        EXPECT_EQ(client.Reply(), (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x01, 0xF4})) << what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim->Word(0x0152), 500);
    EXPECT_EQ(sim->Word(0x0160), 0x0777);
    for (const auto &request : sim->Requests()) EXPECT_NE(request.command, 41) << request.raw;
    EXPECT_TRUE(gateway->WaitForError("Modbus: closed 127.0.0.1:", 2000)) << gateway->SoFar().err;
}

}  // namespace
}  // namespace gwtest
