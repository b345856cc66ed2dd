// gateway_bench.cpp - the gateway's own costs, printed as figures.
//
// 1. Modbus requests per second served from the cache: `dazaraz gateway`
//    pinned to one core, 10 libmodbus clients (threads of this program)
//    reading 10 holding registers each, back to back, for a few seconds.
//    Aim: at least 10 000 requests per second, so that the gateway is never
//    the bottleneck of a Modbus poll.
// 2. The time from a change in the controller's memory to its MQTT message,
//    with the simulator paced at 9600 bit/s and rounds back to back
//    (interval_ms = 0): the change is seen by the next fetch of the tag, so
//    the time is at most one round plus the gateway's own delay. Printed:
//    the round time (from the simulator's record of fetches), the latencies,
//    the latency beyond one round, and the gateway's own share: from the
//    end of the controller's reply that carried the new value to the MQTT
//    message (the driver's wait after an exchange included). Aim: one round
//    plus under 5 ms.
//
// Everything runs on 127.0.0.1: the simulator on a pseudo-terminal, a
// mosquitto broker of its own on a free port, and the gateway.
#include <modbus.h>
#include <mosquitto.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "gateway_harness.h"

namespace {

using gwtest::Child;
using gwtest::Clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string PortTable(const std::string &path, unsigned intervalMs) {
    return "[[port]]\nname = \"line1\"\npath = \"" + path + "\"\ntimeout_ms = 500\ninterval_ms = " +
           std::to_string(intervalMs) + "\n\n";
}

// `dazaraz gateway` on a configuration, started and running.
std::unique_ptr<Child> StartGateway(const clitest::TempDir &dir, const std::string &config) {
    std::ofstream(dir.File("gw.toml")) << config;
    auto child = std::make_unique<Child>(DAZARAZ_CLI_PROGRAM,
                                         std::vector<std::string>{"gateway", dir.File("gw.toml"), "--quiet"}, dir.Path());
    if (!child->WaitForError("gateway: port line1 on ", 20000))
        throw std::runtime_error("the gateway did not start: " + child->SoFar().err);
    return child;
}

void ModbusThroughput() {
    dazaraz::sim::Options options;
    options.line.baud = 0;
    options.link = clitest::FreeShortName();
    dazaraz::sim::Simulator sim(options);
    sim.Start();
    std::string config = "[modbus]\nlisten = \"127.0.0.1:0\"\nmax_clients = 16\n\n" + PortTable(sim.LinkPath(), 100);
    for (int i = 0; i < 10; ++i) {
        char address[8];
        std::snprintf(address, sizeof address, "WM%04X", 0x0150 + 2 * i);
        sim.SetWord(static_cast<std::uint16_t>(0x0150 + 2 * i), static_cast<std::uint16_t>(1000 + i));
        config += "[[tag]]\nname = \"w" + std::to_string(i) + "\"\nport = \"line1\"\naddress = \"" + address +
                  "\"\nmodbus = " + std::to_string(i) + "\n\n";
    }
    clitest::TempDir dir;
    auto gateway = StartGateway(dir, config);
    std::smatch m;
    const std::string err = gateway->SoFar().err;
    if (!std::regex_search(err, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) throw std::runtime_error("no port");
    const int port = std::stoi(m[1]);

    // The gateway on core 0 only; the clients may use the rest.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    const bool pinned = sched_setaffinity(gateway->Pid(), sizeof one, &one) == 0;

    // Wait for the first round.
    {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_connect(ctx);
        std::uint16_t regs[10];
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (modbus_read_registers(ctx, 0, 10, regs) != 10 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        modbus_close(ctx);
        modbus_free(ctx);
    }

    constexpr int kClients = 10;
    const auto duration = std::chrono::seconds(3);
    std::atomic<long> ok{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
            if (modbus_connect(ctx) != 0) {
                failed++;
                modbus_free(ctx);
                return;
            }
            std::uint16_t regs[10];
            while (!go.load()) std::this_thread::yield();
            const auto end = Clock::now() + duration;
            long mine = 0, bad = 0;
            while (Clock::now() < end) {
                if (modbus_read_registers(ctx, 0, 10, regs) == 10 && regs[9] == 1009)
                    ++mine;
                else
                    ++bad;
            }
            ok += mine;
            failed += bad;
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }
    const auto start = Clock::now();
    go = true;
    for (auto &t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    gateway->Stop();
    std::printf("modbus_clients            %d\n", kClients);
    std::printf("modbus_gateway_cores      %s\n", pinned ? "1 (pinned to core 0)" : "not pinned");
    std::printf("modbus_requests           %ld in %.2f s (%ld failed)\n", ok.load(), seconds, failed.load());
    std::printf("modbus_requests_per_s     %.0f   (aim >= 10000)\n", ok.load() / seconds);
}

struct Watcher {
    std::mutex mutex;
    std::condition_variable cv;
    std::string last;
    Clock::time_point when;
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *m) {
        auto *w = static_cast<Watcher *>(self);
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(w->mutex);
        w->last.assign(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen));
        w->when = now;
        w->cv.notify_all();
    }
};

void MqttLatency() {
    dazaraz::sim::Options options;
    options.line.baud = 9600;
    options.line.bitsPerChar = 10;
    options.link = clitest::FreeShortName();
    dazaraz::sim::Simulator sim(options);
    sim.Start();
    sim.SetWord(0x0150, 0);
    clitest::TempDir dir;
    gwtest::Broker broker(dir.Path());
    const std::string config = "[mqtt]\nbroker = \"127.0.0.1:" + std::to_string(broker.Port()) +
                               "\"\nprefix = \"bench\"\npublish_period_ms = 0\nqos = 0\n\n" +
                               PortTable(sim.LinkPath(), 0) +
                               "[[tag]]\nname = \"level\"\nport = \"line1\"\naddress = \"WM0150\"\nmodbus = 0\n";
    auto gateway = StartGateway(dir, config);

    mosquitto_lib_init();
    Watcher watcher;
    mosquitto *m = mosquitto_new("bench-watcher", true, &watcher);
    mosquitto_message_callback_set(m, &Watcher::OnMessage);
    mosquitto_connect(m, "127.0.0.1", broker.Port(), 30);
    mosquitto_subscribe(m, nullptr, "bench/level", 0);
    mosquitto_loop_start(m);

    auto waitFor = [&](const std::string &part, Clock::duration limit, Clock::time_point *at) {
        std::unique_lock<std::mutex> lock(watcher.mutex);
        const bool seen = watcher.cv.wait_for(lock, limit, [&] { return watcher.last.find(part) != std::string::npos; });
        *at = watcher.when;
        return seen;
    };
    Clock::time_point at;
    if (!waitFor("\"value\":0", std::chrono::seconds(10), &at)) throw std::runtime_error("no first value");

    std::vector<double> latencies;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> changes;  // made, seen
    sim.ClearRequests();
    for (int i = 1; i <= 30; ++i) {
        // A change at a random point of the round.
        std::this_thread::sleep_for(std::chrono::milliseconds(37 + (i * 53) % 90));
        const auto changed = Clock::now();
        sim.SetWord(0x0150, static_cast<std::uint16_t>(i));
        if (!waitFor("\"value\":" + std::to_string(i) + "}", std::chrono::seconds(5), &at)) {
            std::printf("mqtt: change %d not seen\n", i);
            continue;
        }
        latencies.push_back(Ms(at - changed));
        changes.emplace_back(changed, at);
    }
    // The round: the time between two fetches (command 33) of the tag.
    std::vector<double> rounds;
    Clock::time_point previous{};
    const auto requests = sim.Requests();
    for (const auto &r : requests) {
        if (r.command != 33) continue;
        if (previous != Clock::time_point{}) rounds.push_back(Ms(r.arrival - previous));
        previous = r.arrival;
    }
    // The gateway's own share: from the end of the reply that carried the
    // new value (the first fetch after the change) to the MQTT message.
    std::vector<double> own;
    for (const auto &[made, seen] : changes) {
        for (const auto &r : requests) {
            if (r.command != 33 || r.arrival < made) continue;
            own.push_back(Ms(seen - r.replied));
            break;
        }
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    gateway->Stop();

    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double round = median(rounds);
    const double worst = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    std::printf("mqtt_line                 9600 bit/s 7E1, interval_ms 0, 1 tag\n");
    std::printf("mqtt_round_ms             %.1f (median of %zu)\n", round, rounds.size());
    std::printf("mqtt_changes_seen         %zu of 30\n", latencies.size());
    std::printf("mqtt_latency_ms           median %.1f, max %.1f\n", median(latencies), worst);
    std::printf("mqtt_latency_beyond_round max %.1f ms\n", worst - round);
    const double ownWorst = own.empty() ? 0 : *std::max_element(own.begin(), own.end());
    std::printf("mqtt_after_reply_ms       median %.1f, max %.1f   (reply's last byte to the MQTT message; aim < 5)\n",
                median(own), ownWorst);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        ModbusThroughput();
        MqttLatency();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "gateway_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
