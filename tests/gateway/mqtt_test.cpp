// The gateway's MQTT side with a real broker (mosquitto, started per test on
// a free loopback port), mosquitto_sub watching and mosquitto_pub writing.
#include <nlohmann/json.hpp>

#include "gateway_fixture.h"
#include "mqtt_publisher.h"

namespace gwtest {
namespace {

const std::string kPrefix = "plant/em2";
const int kWait = 10000;

std::string Topic(const std::string &tail) { return kPrefix + "/" + tail; }

class Mqtt : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        broker = std::make_unique<Broker>(dir.Path());
        sub = std::make_unique<Subscriber>(broker->Port(), kPrefix + "/#");
        StartGateway(Config());
    }
    std::string Config(const std::string &portExtra = "") const {
        return "[mqtt]\nbroker = \"127.0.0.1:" + std::to_string(broker->Port()) + "\"\nprefix = \"" + kPrefix +
               "\"\npublish_period_ms = 0\n\n" + PortTable(portExtra) + kTags;
    }
    // Stops the gateway and starts it again on the configuration.
    void Restart(const std::string &config) {
        const Result r = gateway->Stop();
        EXPECT_EQ(r.status, 0) << r.err;
        gateway.reset();
        StartGateway(config);
    }
    void TearDown() override {
        GatewayTest::TearDown();
        sub.reset();
        broker.reset();
    }

    void Publish(const std::string &topic, const std::string &payload, bool retain = false) {
        std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(broker->Port()), "-q", "1", "-t", topic};
        // The payload from a file: any bytes, NUL included.
        const std::string file = dir.File("payload");
        std::ofstream(file, std::ios::binary) << payload;
        args.insert(args.end(), {"-f", file});
        if (retain) args.push_back("-r");
        const Result r = RunProgram("mosquitto_pub", args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::unique_ptr<Broker> broker;
    std::unique_ptr<Subscriber> sub;
};

std::string Value(long value) { return "\"value\":" + std::to_string(value); }
const std::string kGood = "\"quality\":\"good\"";

TEST_F(Mqtt, PublishesEveryTagAndEveryChange) {
    const struct {
        const char *tag;
        long value;
    } expected[] = {{"level", 0x1234}, {"setpoint", 500}, {"output", 7}, {"inputs", 0x8001}, {"counter", 3000},
                    {"pump", 1},       {"valve", 0},      {"sensor", 1}, {"timer", 1},         {"door", 0}};
    for (const auto &e : expected)
        EXPECT_NE(sub->WaitFor(Topic(e.tag), {Value(e.value), kGood, "\"time\":\"20"}, kWait), std::string::npos)
            << e.tag << "\n" << sub->Output();
    EXPECT_NE(sub->WaitFor(Topic("_ports/line1"), {"online"}, kWait), std::string::npos) << sub->Output();
    EXPECT_NE(sub->WaitFor(Topic("_gateway"), {"online"}, kWait), std::string::npos) << sub->Output();

    // Each change once more, in the order made.
    const std::size_t mark = sub->Size();
    sim->SetWord(0x0150, 99);
    const std::size_t after = sub->WaitFor(Topic("level"), {Value(99), kGood}, kWait, mark);
    EXPECT_NE(after, std::string::npos) << sub->Output().substr(mark);
    sim->SetByte(0x0013, 0x80);
    EXPECT_NE(sub->WaitFor(Topic("door"), {Value(1), kGood}, kWait, after), std::string::npos)
        << sub->Output().substr(mark);
    // An unchanged value is not published again (the period is off).
    EXPECT_EQ(sub->WaitFor(Topic("counter"), {Value(3000)}, 300, mark), std::string::npos);
}

TEST_F(Mqtt, SetWritesToTheControllerAndAnswers) {
    ASSERT_NE(sub->WaitFor(Topic("setpoint"), {Value(500), kGood}, kWait), std::string::npos) << sub->Output();

    Publish(Topic("setpoint/set"), "1234");
    EXPECT_NE(sub->WaitFor(Topic("setpoint/set/result"), {"\"ok\":true", Value(1234), "\"result\":0"}, kWait),
              std::string::npos)
        << sub->Output();
    EXPECT_EQ(sim->Word(0x0152), 1234);
    EXPECT_NE(sub->WaitFor(Topic("setpoint"), {Value(1234), kGood}, kWait), std::string::npos) << sub->Output();

    Publish(Topic("pump/set"), R"({"value": false})");
    EXPECT_NE(sub->WaitFor(Topic("pump/set/result"), {"\"ok\":true"}, kWait), std::string::npos) << sub->Output();
    EXPECT_EQ(sim->Byte(0x0170), 0x00);

    // Refusals, each answered with the reason, none reaching the controller.
    const struct {
        const char *tag, *payload, *reason;
    } refused[] = {
        {"counter", "5", "read-only"},
        {"sensor", "1", "read-only"},
        {"setpoint", "twelve", "not a number"},
        {"setpoint", "70000", "out of range"},
        {"setpoint", "-1", "out of range"},
        {"pump", "2", "out of range"},
        {"setpoint", R"({"val": 3})", "no \\\"value\\\""},
    };
    for (const auto &r : refused) {
        const std::size_t mark = sub->Size();
        Publish(Topic(std::string(r.tag) + "/set"), r.payload);
        EXPECT_NE(sub->WaitFor(Topic(std::string(r.tag) + "/set/result"), {"\"ok\":false", r.reason}, kWait, mark),
                  std::string::npos)
            << r.tag << " " << r.payload << "\n" << sub->Output().substr(mark);
    }
    EXPECT_EQ(sim->Word(0x0152), 1234);
    EXPECT_EQ(sim->Word(0x0400), 3000);

    // The controller refusing the write: the driver's result comes back.
    sim->InjectFault(dazaraz::sim::Fault::Nak().Only(41).Persistent());
    Publish(Topic("setpoint/set"), "7");
    EXPECT_NE(sub->WaitFor(Topic("setpoint/set/result"), {"\"ok\":false", "\"result\":1", "NAK"}, kWait),
              std::string::npos)
        << sub->Output();
    EXPECT_EQ(sim->Word(0x0152), 1234);
}

TEST_F(Mqtt, AControllerAwayAndBackIsPublished) {
    ASSERT_NE(sub->WaitFor(Topic("door"), {Value(0), kGood}, kWait), std::string::npos) << sub->Output();
    std::size_t mark = sub->Size();
    sim->Stop();
    EXPECT_NE(sub->WaitFor(Topic("_ports/line1"), {"offline"}, kWait, mark), std::string::npos)
        << sub->Output().substr(mark);
    // The last value stays, marked offline.
    EXPECT_NE(sub->WaitFor(Topic("level"), {Value(0x1234), "\"quality\":\"offline\""}, kWait, mark), std::string::npos)
        << sub->Output().substr(mark);

    mark = sub->Size();
    sim->SetWord(0x0150, 42);
    sim->Start();
    EXPECT_NE(sub->WaitFor(Topic("_ports/line1"), {"online"}, 15000, mark), std::string::npos)
        << sub->Output().substr(mark) << (gateway->WaitForError("never", 10), gateway->SoFar().err);
    EXPECT_NE(sub->WaitFor(Topic("level"), {Value(42), kGood}, kWait, mark), std::string::npos)
        << sub->Output().substr(mark);
}

TEST_F(Mqtt, ABrokerRestartLosesNoChange) {
    ASSERT_NE(sub->WaitFor(Topic("level"), {Value(0x1234), kGood}, kWait), std::string::npos) << sub->Output();
    sub.reset();
    broker->Stop();
    // Changed while the broker is away; the gateway polls it meanwhile.
    sim->SetWord(0x0150, 777);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    broker->Start();  // the same port, with no retained messages

    // Only the gateway can have put this back: the new broker kept nothing.
    Subscriber fresh(broker->Port(), kPrefix + "/#");
    EXPECT_NE(fresh.WaitFor(Topic("level"), {Value(777), kGood}, 15000), std::string::npos) << fresh.Output();
    EXPECT_NE(fresh.WaitFor(Topic("_gateway"), {"online"}, kWait), std::string::npos) << fresh.Output();
    // And later changes flow again.
    const std::size_t mark = fresh.Size();
    sim->SetWord(0x0150, 778);
    EXPECT_NE(fresh.WaitFor(Topic("level"), {Value(778)}, kWait, mark), std::string::npos) << fresh.Output();
}

TEST_F(Mqtt, AStoppedGatewayLeavesOfflineRetained) {
    ASSERT_NE(sub->WaitFor(Topic("_gateway"), {"online"}, kWait), std::string::npos) << sub->Output();
    const Result r = gateway->Stop();
    gateway.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    Subscriber after(broker->Port(), kPrefix + "/#");
    EXPECT_NE(after.WaitFor(Topic("_gateway"), {"offline"}, kWait), std::string::npos) << after.Output();
    EXPECT_NE(after.WaitFor(Topic("_ports/line1"), {"offline"}, kWait), std::string::npos) << after.Output();
}

TEST_F(Mqtt, AKilledGatewayLeavesItsLastWill) {
    ASSERT_NE(sub->WaitFor(Topic("_gateway"), {"online"}, kWait), std::string::npos) << sub->Output();
    const std::size_t mark = sub->Size();
    gateway->Signal(SIGKILL);
    gateway->Wait();
    gateway.reset();
    // The broker notices the lost connection and publishes the will.
    EXPECT_NE(sub->WaitFor(Topic("_gateway"), {"offline"}, kWait, mark), std::string::npos)
        << sub->Output().substr(mark);
}

TEST_F(Mqtt, APayloadThatIsNoValueIsAnsweredAndTheGatewayGoesOn) {
    ASSERT_NE(sub->WaitFor(Topic("setpoint"), {Value(500), kGood}, kWait), std::string::npos) << sub->Output();
    // Each answered with a reason, none written, and the gateway lives on.
    std::string straddling(39, 'x');
    straddling += "\xC3\xA9";  // a two-byte character across the 40th byte
    const struct {
        const char *what;
        std::string payload;
        const char *reason;
    } bad[] = {
        {"a byte that is not UTF-8", "\xff", "not a number"},
        {"a character across byte 40", straddling, "not a number"},
        {"a NUL inside a number", std::string("4\0" "660", 5), "control character"},
        {"a NUL after a number", std::string("34\0", 3), "control character"},
        {"JSON with a string value that is not UTF-8", "{\"value\":\"\xfe\"}", "not a number"},
    };
    for (const auto &b : bad) {
        const std::size_t mark = sub->Size();
        Publish(Topic("setpoint/set"), b.payload);
        EXPECT_NE(sub->WaitFor(Topic("setpoint/set/result"), {"\"ok\":false", b.reason}, kWait, mark), std::string::npos)
            << b.what << "\n" << sub->Output().substr(mark) << gateway->SoFar().err;
    }
    EXPECT_EQ(sim->Word(0x0152), 500);
    // Still there: a good set is written.
    Publish(Topic("setpoint/set"), "660");
    EXPECT_NE(sub->WaitFor(Topic("setpoint/set/result"), {"\"ok\":true", Value(660)}, kWait), std::string::npos)
        << sub->Output() << gateway->SoFar().err;
    EXPECT_EQ(sim->Word(0x0152), 660);
}

TEST_F(Mqtt, ARetainedSetIsNeverWritten) {
    ASSERT_NE(sub->WaitFor(Topic("_gateway"), {"online"}, kWait), std::string::npos) << sub->Output();
    // Sent with the retain flag while the gateway listens: it comes live
    // (without the flag) and is written once.
    Publish(Topic("setpoint/set"), "555", true);
    ASSERT_NE(sub->WaitFor(Topic("setpoint/set/result"), {"\"ok\":true", Value(555)}, kWait), std::string::npos)
        << sub->Output();
    EXPECT_EQ(sim->Word(0x0152), 555);
    // A later write; and a retained payload that no set could carry.
    Publish(Topic("setpoint/set"), "1");
    ASSERT_NE(sub->WaitFor(Topic("setpoint/set/result"), {"\"ok\":true", Value(1)}, kWait), std::string::npos);
    EXPECT_EQ(sim->Word(0x0152), 1);
    Publish(Topic("level/set"), "\xff", true);

    // A restart: the broker hands the retained sets to the new subscription.
    const std::size_t mark = sub->Size();
    Restart(Config());
    EXPECT_NE(sub->WaitFor(Topic("setpoint/set/result"), {"\"ok\":false", "retained"}, kWait, mark), std::string::npos)
        << sub->Output().substr(mark) << gateway->SoFar().err;
    EXPECT_NE(sub->WaitFor(Topic("level/set/result"), {"\"ok\":false", "retained"}, kWait, mark), std::string::npos)
        << sub->Output().substr(mark) << gateway->SoFar().err;
    EXPECT_NE(sub->WaitFor(Topic("level"), {Value(0x1234), kGood}, kWait, mark), std::string::npos);
    EXPECT_EQ(sim->Word(0x0152), 1);
    EXPECT_EQ(sim->Word(0x0150), 0x1234);
}

TEST_F(Mqtt, ABurstOfSetsBeyondTheQueueIsRefusedAtOnceAndNeverWritten) {
    sim->InjectFault(dazaraz::sim::Fault::DelayReply(std::chrono::milliseconds(50)).Only(41).Persistent());
    Restart(Config("max_queued_writes = 4"));
    ASSERT_NE(sub->WaitFor(Topic("setpoint"), {kGood}, kWait), std::string::npos) << sub->Output();
    // 40 sets in one go from one client.
    const std::string lines = dir.File("sets");
    {
        std::ofstream out(lines);
        for (int v = 5000; v < 5040; ++v) out << v << "\n";
    }
    const Result r = RunProgram("sh", {"-c", "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker->Port()) +
                                                 " -q 1 -t " + Topic("setpoint/set") + " -l < " + lines});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every set is answered: wait for the last answer of all.
    const auto answers = [&] {
        std::size_t n = 0;
        for (std::size_t at = sub->Output().find(Topic("setpoint/set/result") + " "); at != std::string::npos;
             at = sub->Output().find(Topic("setpoint/set/result") + " ", at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(Eventually(
        [&] {
            sub->Pump(50);
            return answers() >= 40;
        },
        15000))
        << sub->Output();
    int done = 0, full = 0;
    for (int v = 5000; v < 5040; ++v) {
        const bool ok = sub->WaitFor(Topic("setpoint/set/result"), {"\"ok\":true", Value(v)}, 10) != std::string::npos;
        const bool refused =
            sub->WaitFor(Topic("setpoint/set/result"), {"queue is full", Value(v)}, 10) != std::string::npos;
        done += ok;
        full += refused;
        EXPECT_NE(ok, refused) << v << "\n" << sub->Output();
        // Written exactly when it was answered done.
        bool written = false;
        char wanted[16];
        std::snprintf(wanted, sizeof wanted, "0041%04X%04X", 0x0152, v);
        for (const auto &request : sim->Requests()) written = written || request.raw.compare(1, 12, wanted) == 0;
        EXPECT_EQ(written, ok) << v;
    }
    EXPECT_GE(full, 1);
    EXPECT_GE(done, 4);
}

// A broker address where nothing answers: a listener whose queue is full
// (the kernel drops every further connection attempt, as a firewall that
// drops packets does), or one that takes the connection and never answers
// the login. The gateway says so once, serves Modbus meanwhile, and stops at
// once rather than after the kernel's two minutes of connection attempts.
class SilentBroker {
public:
    explicit SilentBroker(bool dropEveryAttempt) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener_, dropEveryAttempt ? 0 : 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &size) != 0)
            throw std::runtime_error("no listener");
        port_ = ntohs(a.sin_port);
        // A queue of 0 holds one connection: fill it, and another attempt
        // half-way, so that the gateway's attempts go unanswered.
        for (int i = 0; dropEveryAttempt && i < 2; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers_.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~SilentBroker() {
        for (const int fd : fillers_) close(fd);
        close(listener_);
    }
    int Port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST_F(GatewayTest, ABrokerThatNeverAnswersIsSaidOnceAndHoldsUpNothing) {
    for (const bool drop : {true, false}) {
        SCOPED_TRACE(drop ? "every attempt dropped" : "the login never answered");
        SilentBroker broker(drop);
        StartGateway(ModbusSection() + "[mqtt]\nbroker = \"127.0.0.1:" + std::to_string(broker.Port()) +
                     "\"\nprefix = \"" + kPrefix + "\"\nkeepalive_s = 5\n\n" + PortTable() + kTags);
        const Result read = ReadWhenServed({"-t", "4"});
        ASSERT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(MbpollValues(read.out), std::vector<long>{0x1234}) << read.out;
        const std::string said = "MQTT: cannot connect to 127.0.0.1:" + std::to_string(broker.Port()) + ": no answer within ";
        EXPECT_TRUE(gateway->WaitForError(said, 15000)) << gateway->SoFar().err;
        // A stop with an attempt under way: within the harness's 10 s, not
        // killed (137) after it.
        const Result stopped = gateway->Stop();
        gateway.reset();
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        std::size_t failures = 0;
        for (auto at = stopped.err.find("MQTT: cannot connect"); at != std::string::npos;
             at = stopped.err.find("MQTT: cannot connect", at + 1))
            ++failures;
        EXPECT_EQ(failures, 1u) << stopped.err;
    }
}

TEST(SetPayload, OnlyAWholeNumberInTheTagsRangeIsAValue) {
    struct Case {
        std::string payload;
        bool bit;
        bool ok;
        std::uint16_t value;  // when ok
        const char *reason;   // part of the error otherwise
    };
    const Case cases[] = {
        {"4660", false, true, 4660, ""},
        {" 17\n", false, true, 17, ""},
        {"65535", false, true, 65535, ""},
        {"65536", false, false, 0, "out of range (0 to 65535)"},
        {"4294967296", false, false, 0, "out of range"},
        {"18446744073709551615", false, false, 0, "out of range"},
        {"18446744073709486085", false, false, 0, "out of range"},  // -65531 as a signed 64-bit number
        {"-1", false, false, 0, "out of range"},
        {"1.5", false, false, 0, "whole number"},
        {"1e3", false, false, 0, "whole number"},
        {"\"42\"", false, false, 0, "whole number"},
        {"{\"value\": 7}", false, true, 7, ""},
        {"{\"value\": 70000}", false, false, 0, "out of range"},
        {"{\"val\": 7}", false, false, 0, "no \"value\""},
        {"true", true, true, 1, ""},
        {"{\"value\": false}", true, true, 0, ""},
        {"2", true, false, 0, "out of range (0 to 1)"},
        {"", false, false, 0, "empty"},
        {std::string(300, '1'), false, false, 0, "at most 256"},
        {std::string("4\0" "660", 5), false, false, 0, "control character"},
        {"\x01" "5", false, false, 0, "control character"},
        {"\xff", false, false, 0, "not a number"},
        {"[1]", false, false, 0, "whole number"},
        {"null", false, false, 0, "whole number"},
    };
    for (const auto &c : cases) {
        std::uint16_t value = 0xEEEE;
        std::string error;
        const bool ok = dazaraz::gateway::MqttPublisher::ParseSetPayload(c.payload, c.bit, &value, &error);
        EXPECT_EQ(ok, c.ok) << "'" << c.payload << "': " << error;
        if (ok) {
            EXPECT_EQ(value, c.value) << c.payload;
        } else {
            EXPECT_NE(error.find(c.reason), std::string::npos) << "'" << c.payload << "': " << error;
        }
        // Every answer is valid JSON, whatever the payload held.
        const std::string doc = dazaraz::gateway::MqttPublisher::SetResultDocument(nullptr, 0, error);
        EXPECT_TRUE(nlohmann::json::accept(doc)) << doc;
    }
    // The quoted payload is plain ASCII, cut at 40 bytes.
    EXPECT_EQ(dazaraz::gateway::MqttPublisher::QuotePayload("a\xff\\b"), "a\\xFF\\x5Cb");
    EXPECT_EQ(dazaraz::gateway::MqttPublisher::QuotePayload(std::string(50, 'z')), std::string(40, 'z') + "...");
    // A driver's text with bytes that are not UTF-8 still makes a document.
    dazaraz::gateway::WriteResult failed;
    failed.result = 2;
    failed.message = "ZIROD> \x81\xfe";
    EXPECT_TRUE(nlohmann::json::accept(dazaraz::gateway::MqttPublisher::SetResultDocument(&failed, 3, "")));
}

}  // namespace
}  // namespace gwtest
