// gateway_bench.cpp - the gateway's own costs, printed as figures.
//
// 1. Modbus requests per second served from the cache, side by side with a
//    bare libmodbus server (modbus_receive and modbus_reply from a memory
//    map, a thread per client, as libmodbus's own examples serve) in the
//    same run: the same 10 libmodbus clients reading 10 holding registers
//    each, back to back, the servers on core 0 and the clients on core 1,
//    three rounds of 2 s each, alternating. Aim: the gateway serves at least
//    0.95 of what the bare server does.
// 2. The round time of a port polling 10 tags at 9600 bit/s back to back,
//    alone and under a flood of 10 clients reading as fast as they can (in a
//    process of their own on the gateway's core; the simulated controller on
//    the other core, as a real one is a machine of its own), from the
//    simulator's record of fetches, and the answers the flood got that said
//    a value was not fresh (max_age_ms 1600). Aim: rounds within 10 % of the
//    idle ones, and no answer made stale by the load.
// 3. The time from a change in the controller's memory to its MQTT message,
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
// mosquitto broker of its own on a free port, the gateway, the bare server
// and the flood (this program again, with --bare-server or --flood).
#include <modbus.h>
#include <mosquitto.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The calling thread, and what it starts from now on (threads, programs),
// runs on these cores only.
void Pin(std::initializer_list<int> cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cores) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

std::string Self() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error("cannot find this program");
    return std::string(path, static_cast<std::size_t>(n));
}

// The bare server: libmodbus's own receive and reply from a memory map of
// holding registers 0-9 (1000-1009), a thread per client, until killed.
int BareServer() {
    modbus_t *listener = modbus_new_tcp("127.0.0.1", 0);
    const int server = modbus_tcp_listen(listener, 16);
    if (server < 0) return 1;
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    getsockname(server, reinterpret_cast<sockaddr *>(&bound), &size);
    modbus_mapping_t *map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, 10, 0, 0);
    for (int i = 0; i < 10; ++i) map->tab_registers[i] = static_cast<std::uint16_t>(1000 + i);
    std::printf("port %d\n", ntohs(bound.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = accept(server, nullptr, nullptr);
        if (fd < 0) continue;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread([fd, map] {
            modbus_t *ctx = modbus_new_tcp("127.0.0.1", 502);
            modbus_set_socket(ctx, fd);
            std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                const int rc = modbus_receive(ctx, query);
                if (rc > 0) modbus_reply(ctx, query, rc, map);
                if (rc < 0) break;
            }
            close(fd);
            modbus_free(ctx);
        }).detach();
    }
}

// The flood: 10 clients reading holding registers 0-9 as fast as they can
// for `seconds`; prints the answers by kind.
int Flood(int port, double seconds) {
    std::atomic<long> ok{0}, stale{0}, other{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 10; ++c)
        clients.emplace_back([&] {
            modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
            if (modbus_connect(ctx) != 0) {
                ++other;
                modbus_free(ctx);
                return;
            }
            std::uint16_t regs[10];
            const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            while (Clock::now() < end) {
                if (modbus_read_registers(ctx, 0, 10, regs) == 10)
                    ++ok;
                else if (errno == EMBXGTAR)
                    ++stale;
                else
                    ++other;
            }
            modbus_close(ctx);
            modbus_free(ctx);
        });
    for (auto &t : clients) t.join();
    std::printf("ok %ld stale %ld other %ld\n", ok.load(), stale.load(), other.load());
    return 0;
}

// Ten holding registers WM0150... at Modbus 0-9 with 1000 + i in the simulator.
std::string TenTags(dazaraz::sim::Simulator &sim) {
    std::string config;
    for (int i = 0; i < 10; ++i) {
        char address[8];
        std::snprintf(address, sizeof address, "WM%04X", 0x0150 + 2 * i);
        sim.SetWord(static_cast<std::uint16_t>(0x0150 + 2 * i), static_cast<std::uint16_t>(1000 + i));
        config += "[[tag]]\nname = \"w" + std::to_string(i) + "\"\nport = \"line1\"\naddress = \"" + address +
                  "\"\nmodbus = " + std::to_string(i) + "\n\n";
    }
    return config;
}

int ModbusPortOf(const Child &gateway) {
    std::smatch m;
    const std::string err = gateway.SoFar().err;
    if (!std::regex_search(err, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) throw std::runtime_error("no port");
    return std::stoi(m[1]);
}

// 10 clients reading 10 holding registers back to back for `duration`:
// requests answered with the right values.
long Hammer(int port, std::chrono::milliseconds duration, long *failed) {
    constexpr int kClients = 10;
    std::atomic<long> ok{0}, bad{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
            if (modbus_connect(ctx) != 0) {
                bad++;
                modbus_free(ctx);
                return;
            }
            std::uint16_t regs[10];
            while (!go.load()) std::this_thread::yield();
            const auto end = Clock::now() + duration;
            long mine = 0, wrong = 0;
            while (Clock::now() < end) {
                if (modbus_read_registers(ctx, 0, 10, regs) == 10 && regs[9] == 1009)
                    ++mine;
                else
                    ++wrong;
            }
            ok += mine;
            bad += wrong;
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    go = true;
    for (auto &t : clients) t.join();
    *failed += bad.load();
    return ok.load();
}

void WaitServed(int port) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_connect(ctx);
    std::uint16_t regs[10];
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (modbus_read_registers(ctx, 0, 10, regs) != 10 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    modbus_close(ctx);
    modbus_free(ctx);
}

void ModbusThroughput() {
    Pin({1});
    dazaraz::sim::Options options;
    options.line.baud = 0;
    options.link = clitest::FreeShortName();
    dazaraz::sim::Simulator sim(options);
    sim.Start();
    const std::string config = "[modbus]\nlisten = \"127.0.0.1:0\"\nmax_clients = 16\n\n" +
                               PortTable(sim.LinkPath(), 100) + TenTags(sim);
    clitest::TempDir dir;
    // Both servers on core 0, the clients on core 1.
    Pin({0});
    auto gateway = StartGateway(dir, config);
    Child bare(Self(), {"--bare-server"});
    Pin({1});
    if (!bare.WaitForOutput("port ", 10000) || !bare.WaitForOutput("\n", 10000))
        throw std::runtime_error("the bare server did not start");
    const int barePort = std::stoi(bare.SoFar().out.substr(bare.SoFar().out.find("port ") + 5));
    const int gatewayPort = ModbusPortOf(*gateway);
    WaitServed(gatewayPort);
    WaitServed(barePort);

    long bareOk = 0, gatewayOk = 0, bareFailed = 0, gatewayFailed = 0;
    const auto slice = std::chrono::milliseconds(2000);
    for (int round = 0; round < 3; ++round) {
        bareOk += Hammer(barePort, slice, &bareFailed);
        gatewayOk += Hammer(gatewayPort, slice, &gatewayFailed);
    }
    const double seconds = 3 * std::chrono::duration<double>(slice).count();
    gateway->Stop();
    bare.Signal(SIGKILL);
    bare.Wait();
    std::printf("modbus_clients            10 (libmodbus, on core 1), 10 holding registers a request\n");
    std::printf("modbus_servers            on core 0, 3 x 2 s each, alternating\n");
    std::printf("modbus_bare_requests_s    %.0f (%ld failed)\n", bareOk / seconds, bareFailed);
    std::printf("modbus_gateway_requests_s %.0f (%ld failed)\n", gatewayOk / seconds, gatewayFailed);
    std::printf("modbus_gateway_vs_bare    %.2f   (aim >= 0.95)\n",
                bareOk > 0 ? static_cast<double>(gatewayOk) / static_cast<double>(bareOk) : 0.0);
}

// The times between the fetches of WM0150 that arrived in [from, to), in ms.
std::vector<double> Rounds(const dazaraz::sim::Simulator &sim, Clock::time_point from, Clock::time_point to) {
    std::vector<double> rounds;
    Clock::time_point previous{};
    for (const auto &r : sim.Requests()) {
        if (r.command != 33 || r.raw.find("0150") == std::string::npos || r.arrival < from || r.arrival >= to) continue;
        if (previous != Clock::time_point{}) rounds.push_back(Ms(r.arrival - previous));
        previous = r.arrival;
    }
    return rounds;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void RoundUnderFlood() {
    // The controller on core 1, the gateway and the flood on core 0.
    Pin({1});
    dazaraz::sim::Options options;
    options.line.baud = 9600;
    options.line.bitsPerChar = 10;
    options.link = clitest::FreeShortName();
    dazaraz::sim::Simulator sim(options);
    sim.Start();
    const std::string config = "[modbus]\nlisten = \"127.0.0.1:0\"\nmax_clients = 16\n\n[[port]]\nname = \"line1\"\npath = \"" +
                               sim.LinkPath() + "\"\ntimeout_ms = 500\ninterval_ms = 0\nmax_age_ms = 1600\n\n" + TenTags(sim);
    clitest::TempDir dir;
    Pin({0});
    auto gateway = StartGateway(dir, config);
    Pin({1});
    const int port = ModbusPortOf(*gateway);
    WaitServed(port);

    const auto idleFrom = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto idleTo = Clock::now();
    Pin({0});
    Child flood(Self(), {"--flood", std::to_string(port), "5"});
    Pin({1});
    const auto floodFrom = Clock::now();
    const auto result = flood.Wait(30000);
    const auto floodTo = Clock::now();
    gateway->Stop();
    const double idle = Median(Rounds(sim, idleFrom, idleTo));
    const double loaded = Median(Rounds(sim, floodFrom, floodTo));
    long ok = 0, stale = 0, other = 0;
    std::sscanf(result.out.c_str(), "ok %ld stale %ld other %ld", &ok, &stale, &other);
    std::printf("round_line                9600 bit/s 7E1, 10 tags, interval_ms 0, max_age_ms 1600\n");
    std::printf("round_idle_ms             %.1f (median)\n", idle);
    std::printf("round_under_flood_ms      %.1f (median; 10 clients on the gateway's core)\n", loaded);
    std::printf("round_flood_vs_idle       %.3f   (aim <= 1.10)\n", idle > 0 ? loaded / idle : 0.0);
    std::printf("round_flood_answers       %ld good, %ld not fresh (aim 0), %ld other\n", ok, stale, other);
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

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && std::string(argv[1]) == "--bare-server") return BareServer();
    if (argc >= 4 && std::string(argv[1]) == "--flood") return Flood(std::stoi(argv[2]), std::stod(argv[3]));
    try {
        ModbusThroughput();
        RoundUnderFlood();
        Pin({0, 1});
        MqttLatency();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "gateway_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
