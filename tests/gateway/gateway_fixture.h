// gateway_fixture.h - a simulated controller with known memory, a directory
// for the configuration, and the gateway running on them.
#ifndef DAZARAZ_GATEWAY_FIXTURE_H
#define DAZARAZ_GATEWAY_FIXTURE_H

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "gateway_harness.h"

namespace gwtest {

// The tags of most tests: every kind of address, and where each is served.
inline const char kTags[] = R"(
[[tag]]
name = "level"
port = "line1"
address = "WM0150"
modbus = 0

[[tag]]
name = "setpoint"
port = "line1"
address = "WM0152"
modbus = 1

[[tag]]
name = "output"
port = "line1"
address = "WY00A0"
modbus = 2

[[tag]]
name = "inputs"
port = "line1"
address = "WX0010"
modbus = 0

[[tag]]
name = "counter"
port = "line1"
address = "TC0400"
modbus = 4

[[tag]]
name = "pump"
port = "line1"
address = "BM0170"
modbus = 0

[[tag]]
name = "valve"
port = "line1"
address = "BM0171"
modbus = 1

[[tag]]
name = "sensor"
port = "line1"
address = "BX0012"
modbus = 0

[[tag]]
name = "timer"
port = "line1"
address = "BT03A0"
modbus = 1

[[tag]]
name = "door"
port = "line1"
address = "BX0013"
modbus = 2
)";

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        dazaraz::sim::Options options;
        options.line.baud = 0;  // replies at once
        options.link = clitest::FreeShortName();
        sim = std::make_unique<dazaraz::sim::Simulator>(options);
        sim->Start();
        port = sim->LinkPath();
        sim->SetWord(0x0150, 0x1234);
        sim->SetWord(0x0152, 500);
        sim->SetWord(0x00A0, 7);
        sim->SetWord(0x0010, 0x8001);
        sim->SetWord(0x0400, 3000);
        sim->SetByte(0x0170, 0x80);  // pump on: a bit is bit 7 of its byte
        sim->SetByte(0x0171, 0x00);
        sim->SetByte(0x0012, 0x80);
        sim->SetByte(0x03A0, 0xC0);
        sim->SetByte(0x0013, 0x7F);  // door: bit 7 clear, the rest set
    }

    void TearDown() override {
        if (gateway) {
            const Result r = gateway->Stop();
            EXPECT_EQ(r.status, 0) << "the gateway did not stop cleanly:\n" << r.err;
        }
    }

    // The [[port]] table for the simulator, polled every 100 ms.
    std::string PortTable(const std::string &extra = "") const {
        return "[[port]]\nname = \"line1\"\npath = \"" + port +
               "\"\nline = \"9600,7E1\"\ntimeout_ms = 200\ninterval_ms = 100\nmax_age_ms = 1500\n" + extra + "\n";
    }

    std::string WriteConfig(const std::string &text) const {
        const std::string path = dir.File("gw.toml");
        std::ofstream(path) << text;
        return path;
    }

    // Starts the gateway on the configuration and waits until it says it
    // runs; the Modbus port it chose lands in modbusPort.
    void StartGateway(const std::string &config) {
        const std::string path = WriteConfig(config);
        gateway = std::make_unique<Child>(DAZARAZ_CLI_PROGRAM, std::vector<std::string>{"gateway", path, "--quiet"},
                                          dir.Path());
        ASSERT_TRUE(gateway->WaitForError("gateway: port line1 on ", 20000))
            << gateway->SoFar().out << gateway->SoFar().err;
        std::smatch m;
        const std::string &err = gateway->SoFar().err;
        if (std::regex_search(err, m, std::regex("Modbus TCP on 127\\.0\\.0\\.1:([0-9]+)")))
            modbusPort = std::stoi(m[1]);
    }

    std::string ModbusSection() const { return "[modbus]\nlisten = \"127.0.0.1:0\"\n\n"; }

    // Reads with mbpoll until it succeeds (the first round has to come in
    // first), bounded in time.
    Result ReadWhenServed(const std::vector<std::string> &args, int timeoutMs = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        Result r;
        do {
            r = Mbpoll(modbusPort, args);
            if (r.status == 0) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (Clock::now() < deadline);
        return r;
    }

    // Runs a bounded check again and again until it holds.
    static bool Eventually(const std::function<bool()> &check, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!check()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    TempDir dir;
    std::unique_ptr<dazaraz::sim::Simulator> sim;
    std::string port;
    std::unique_ptr<Child> gateway;
    int modbusPort = 0;
};

}  // namespace gwtest

#endif
