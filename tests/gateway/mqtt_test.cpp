// The gateway's MQTT side with a real broker (mosquitto, started per test on
// a free loopback port), mosquitto_sub watching and mosquitto_pub writing.
#include "gateway_fixture.h"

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
        StartGateway("[mqtt]\nbroker = \"127.0.0.1:" + std::to_string(broker->Port()) + "\"\nprefix = \"" + kPrefix +
                     "\"\npublish_period_ms = 0\n\n" + PortTable() + kTags);
    }
    void TearDown() override {
        GatewayTest::TearDown();
        sub.reset();
        broker.reset();
    }

    void Publish(const std::string &topic, const std::string &payload) {
        const Result r = RunProgram("mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(broker->Port()), "-q",
                                                      "1", "-t", topic, "-m", payload});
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

}  // namespace
}  // namespace gwtest
