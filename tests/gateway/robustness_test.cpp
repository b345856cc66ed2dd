// The gateway left running: a stop while writes wait, bursts of writes, a
// write given up, a dead line, and how long a value is served.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "gateway_fixture.h"

namespace gwtest {
namespace {

// "0041" "0152" "04D2": the start of a word write request (after STX) that
// puts value at address.
std::string WordWrite(std::uint16_t address, std::uint16_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0041%04X%04X", address, value);
    return text;
}

// Whether the controller received a word write of value at address.
bool Received(const dazaraz::sim::Simulator &sim, std::uint16_t address, std::uint16_t value) {
    const std::string wanted = WordWrite(address, value);
    for (const auto &request : sim.Requests())
        if (request.raw.compare(1, wanted.size(), wanted) == 0) return true;
    return false;
}

// A write of holding register `number` on a connection of its own: 0 when
// done, the exception code, or -1 with no reply. `sent` counts the requests
// sent.
int WriteRegister(int port, int number, std::uint16_t value, std::atomic<int> *sent = nullptr,
                  int timeoutMs = 15000) {
    RawClient client(port);
    if (!client.Send(ModbusFrame(ModbusPdu(0x06, number, value), value))) return -1;
    if (sent) ++*sent;
    const Bytes reply = client.Reply(timeoutMs);
    if (reply.size() < 9) return -1;
    if (reply[7] == 0x86) return reply[8];
    return reply == ModbusFrame(ModbusPdu(0x06, number, value), value) ? 0 : -1;
}

// The CPU time (user and system) a process has used so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
}

std::string Tag(const std::string &name, const std::string &port, const std::string &address, int modbus) {
    return "[[tag]]\nname = \"" + name + "\"\nport = \"" + port + "\"\naddress = \"" + address +
           "\"\nmodbus = " + std::to_string(modbus) + "\n\n";
}

TEST_F(GatewayTest, AStopAnswersEveryQueuedWriteAsItWasMadeOnEveryPort) {
    // Two controllers, each slow to take a write, and a dozen writes
    // queued for each when the gateway is told to stop.
    dazaraz::sim::Options options;
    options.line.baud = 0;
    options.link = clitest::FreeShortName();
    dazaraz::sim::Simulator second(options);
    second.Start();
    second.SetWord(0x0152, 500);
    const auto slowWrites = dazaraz::sim::Fault::DelayReply(std::chrono::milliseconds(60)).Only(41).Persistent();
    sim->InjectFault(slowWrites);
    second.InjectFault(slowWrites);
    StartGateway("[modbus]\nlisten = \"127.0.0.1:0\"\nmax_clients = 40\n\n" + PortTable() + "[[port]]\nname = \"line2\"\npath = \"" + second.LinkPath() +
                 "\"\ntimeout_ms = 200\ninterval_ms = 100\n\n" + Tag("a", "line1", "WM0152", 1) +
                 Tag("b", "line2", "WM0152", 11));
    ASSERT_GT(modbusPort, 0);
    ASSERT_EQ(ReadWhenServed({"-t", "4", "-r", "1"}).status, 0);
    ASSERT_EQ(ReadWhenServed({"-t", "4", "-r", "11"}).status, 0);

    constexpr int kWrites = 12;
    std::vector<int> answers(2 * kWrites, -2);
    std::vector<std::thread> clients;
    std::atomic<int> sent{0};
    for (int i = 0; i < 2 * kWrites; ++i)
        clients.emplace_back([&, i] {
            const bool first = i < kWrites;
            answers[static_cast<std::size_t>(i)] = WriteRegister(
                modbusPort, first ? 1 : 11, static_cast<std::uint16_t>((first ? 1000 : 2000) + i), &sent);
        });
    // Every write is asked for, and both controllers have taken some: the
    // rest wait in the queues.
    ASSERT_TRUE(Eventually([&] { return sent.load() == 2 * kWrites; }, 10000));
    ASSERT_TRUE(Eventually(
        [&] {
            std::size_t one = 0, two = 0;
            for (const auto &r : sim->Requests()) one += r.command == 41;
            for (const auto &r : second.Requests()) two += r.command == 41;
            return one >= 2 && two >= 2;
        },
        10000));
    const Result stopped = gateway->Stop();
    gateway.reset();
    for (auto &t : clients) t.join();
    EXPECT_EQ(stopped.status, 0) << stopped.err;

    int done = 0, refused = 0;
    for (int i = 0; i < 2 * kWrites; ++i) {
        const bool first = i < kWrites;
        const auto value = static_cast<std::uint16_t>((first ? 1000 : 2000) + i);
        const bool received = Received(first ? *sim : second, 0x0152, value);
        const int answer = answers[static_cast<std::size_t>(i)];
        // Every write is answered before the gateway ends: done only when
        // the controller took it; refused (0x0B, not tried) only when it did not.
        EXPECT_TRUE(answer == 0 || answer == 0x0B) << "write " << value << " answered " << answer;
        if (answer == 0) {
            ++done;
            EXPECT_TRUE(received) << "write " << value << " answered done but never reached its controller";
        } else if (answer == 0x0B) {
            ++refused;
            EXPECT_FALSE(received) << "write " << value << " answered not tried but reached its controller";
        }
    }
    EXPECT_GE(done, 4);
    EXPECT_GE(refused, 1) << "the stop came after every write was made: the test did not test";
}

TEST_F(GatewayTest, AWriteQueuedLongerThanItsWaitIsNeverMadeAndReadsGoOnMeanwhile) {
    // Writes take 100 ms each; 30 of them at once take seconds. A client
    // waits 2 x 200 ms + 2 s for its write; one not begun by then is
    // answered 0x0B and must never be made later.
    sim->InjectFault(dazaraz::sim::Fault::DelayReply(std::chrono::milliseconds(100)).Only(41).Persistent());
    StartGateway("[modbus]\nlisten = \"127.0.0.1:0\"\nmax_clients = 40\n\n"
                 "[[port]]\nname = \"line1\"\npath = \"" + port +
                 "\"\ntimeout_ms = 200\ninterval_ms = 100\nmax_age_ms = 1500\n\n" + Tag("level", "line1", "WM0150", 0) +
                 Tag("setpoint", "line1", "WM0152", 1) + Tag("output", "line1", "WY00A0", 2));
    ASSERT_GT(modbusPort, 0);
    ASSERT_EQ(ReadWhenServed({"-t", "4", "-c", "3"}).status, 0);

    constexpr int kWrites = 30;
    std::vector<int> answers(kWrites, -2);
    std::atomic<bool> burst{true};
    std::atomic<int> stale{0}, reads{0};
    // Meanwhile a client reads another tag, again and again.
    std::thread reader([&] {
        RawClient client(modbusPort);
        for (std::uint16_t t = 1; burst.load(); ++t) {
            if (!client.Send(ModbusFrame(ModbusPdu(0x03, 0, 1), t))) break;
            const Bytes reply = client.Reply();
            ++reads;
            if (reply.size() < 9 || reply[7] != 0x03) ++stale;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < kWrites; ++i)
        clients.emplace_back([&, i] {
            answers[static_cast<std::size_t>(i)] = WriteRegister(modbusPort, 1, static_cast<std::uint16_t>(3000 + i));
        });
    for (auto &t : clients) t.join();
    // The queue has drained; a write given up would have been made by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    burst = false;
    reader.join();

    int done = 0, givenUp = 0;
    for (int i = 0; i < kWrites; ++i) {
        const auto value = static_cast<std::uint16_t>(3000 + i);
        const int answer = answers[static_cast<std::size_t>(i)];
        EXPECT_TRUE(answer == 0 || answer == 0x0B) << "write " << value << " answered " << answer;
        if (answer == 0) {
            ++done;
            EXPECT_TRUE(Received(*sim, 0x0152, value)) << value;
        } else {
            ++givenUp;
            EXPECT_FALSE(Received(*sim, 0x0152, value)) << "write " << value << " was given up, then made";
        }
    }
    EXPECT_GE(done, 5);
    EXPECT_GE(givenUp, 1) << "every write was made in time: the test did not test";
    EXPECT_GT(reads.load(), 20);
    EXPECT_EQ(stale.load(), 0) << "the writes kept the port from reading another tag";
}

TEST_F(GatewayTest, AFullQueueRefusesAWriteAtOnceAndNeverMakesIt) {
    sim->InjectFault(dazaraz::sim::Fault::DelayReply(std::chrono::milliseconds(100)).Only(41).Persistent());
    StartGateway("[modbus]\nlisten = \"127.0.0.1:0\"\nmax_clients = 40\n\n" + PortTable("max_queued_writes = 4") + kTags);
    ASSERT_GT(modbusPort, 0);
    ASSERT_EQ(ReadWhenServed({"-t", "4", "-c", "3"}).status, 0);
    constexpr int kWrites = 16;
    std::vector<int> answers(kWrites, -2);
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < kWrites; ++i)
        clients.emplace_back(
            [&, i] { answers[static_cast<std::size_t>(i)] = WriteRegister(modbusPort, 1, static_cast<std::uint16_t>(4000 + i)); });
    for (auto &t : clients) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int busy = 0;
    for (int i = 0; i < kWrites; ++i) {
        const auto value = static_cast<std::uint16_t>(4000 + i);
        const int answer = answers[static_cast<std::size_t>(i)];
        EXPECT_TRUE(answer == 0 || answer == 0x06) << "write " << value << " answered " << answer;
        busy += answer == 0x06;
        EXPECT_EQ(Received(*sim, 0x0152, value), answer == 0) << "write " << value << " answered " << answer;
    }
    EXPECT_GE(busy, 1);
    // The refused ones did not wait for the others.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
}

TEST_F(GatewayTest, ADeadLinePolledBackToBackCostsNoProcessorTime) {
    StartGateway(ModbusSection() +
                 "[[port]]\nname = \"line1\"\npath = \"" + port + "\"\ntimeout_ms = 50\ninterval_ms = 0\n\n" + kTags);
    ASSERT_GT(modbusPort, 0);
    ASSERT_EQ(ReadWhenServed({"-t", "4"}).status, 0);
    sim->Stop();
    ASSERT_TRUE(gateway->WaitForError("gateway: warning: port line1 lost", 5000)) << gateway->SoFar().err;
    const auto cpu = CpuTime(gateway->Pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto used = CpuTime(gateway->Pid()) - cpu;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // Waiting for the next reopen, not spinning: well under a tenth of a core.
    EXPECT_LT(used.count() * 10, elapsed.count()) << used.count() << " ms of processor time in " << elapsed.count()
                                                  << " ms";
}

TEST_F(GatewayTest, WithoutMaxAgeAValueIsServedForThreeRoundsAndTwoTimeOuts) {
    // One tag, rounds every 300 ms (each far shorter): a value is served up
    // to 3 x 300 + 2 x 200 = 1300 ms after it was read, and not longer.
    StartGateway(ModbusSection() + "[[port]]\nname = \"line1\"\npath = \"" + port +
                 "\"\ntimeout_ms = 200\ninterval_ms = 300\n\n" + Tag("level", "line1", "WM0150", 0));
    ASSERT_GT(modbusPort, 0);
    ASSERT_EQ(ReadWhenServed({"-t", "4"}).status, 0);
    sim->InjectFault(dazaraz::sim::Fault::Nak().Only(33).Persistent());
    RawClient client(modbusPort);
    Clock::time_point asked{}, refused{};
    for (std::uint16_t t = 1; refused == Clock::time_point{} && t < 200; ++t) {
        asked = Clock::now();
        ASSERT_TRUE(client.Send(ModbusFrame(ModbusPdu(0x03, 0, 1), t)));
        const Bytes reply = client.Reply();
        ASSERT_GE(reply.size(), 9u);
        if (reply[7] == 0x83) refused = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(refused, Clock::time_point{});
    Clock::time_point lastGood{};
    for (const auto &request : sim->Requests())
        if (request.command == 33 && !request.reply.empty() && request.reply[0] == '\x02') lastGood = request.replied;
    ASSERT_NE(lastGood, Clock::time_point{});
    EXPECT_GE(refused - lastGood, std::chrono::milliseconds(1300));
    // ... and refused soon after that age (the refused request was asked
    // one look of 20 ms and a margin for a busy machine after it).
    EXPECT_LT(asked - lastGood, std::chrono::milliseconds(1300 + 900));
}

TEST_F(GatewayTest, AnIpv6ListenAddressIsPrintedInBrackets) {
    // Only where this machine has an IPv6 loopback.
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (probe >= 0) close(probe);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
    StartGateway("[modbus]\nlisten = \"[::1]:0\"\n\n" + PortTable() + kTags);
    std::smatch m;
    const std::string err = gateway->SoFar().err;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("Modbus TCP on \\[::1\\]:([0-9]+)\n"))) << err;
}

}  // namespace
}  // namespace gwtest
