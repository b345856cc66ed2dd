// chaos_soak.cpp - the whole gateway left running among everything that goes
// wrong in a plant, checked throughout against what the controllers saw.
//
//   gateway_chaos_soak [--duration SECONDS] [--seed N] [--verbose]
//
// Three ports on simulated controllers (one reached through a long by-id
// style path), a real mosquitto broker and `dazaraz gateway` as a program.
// Modbus clients (libmodbus) and an MQTT client (libmosquitto) read and write
// all the time. On a schedule drawn from the seed: a controller switched off
// and on, its device node taken by another device while it is away, the
// broker killed and restarted (with a retained set waiting for the gateway),
// line faults (NAK, silence, bad checksums, cut and delayed replies), clients
// that connect and say nothing, clients that send garbage and malformed
// headers, bursts of sets; once every line dead at the same time; and at the
// end SIGTERM while writes are queued.
//
// Checked throughout, from the simulators' record of every request:
//   - a write answered done (Modbus reply, MQTT ok:true) reached its controller;
//   - a write answered "not written" (0x06, 0x0B, MQTT "...: not written",
//     a retained set) never did;
//   - no write reached a controller that no client asked for, and no
//     request at all reached the device that took a node;
//   - every value served as good (Modbus reply, MQTT quality "good") was held
//     by its controller within the age a value may have;
//   - the gateway never dies, ends with status 0, and says nothing of a
//     sanitizer;
//   - its memory (RSS) is flat after the warm-up, and it uses under 2 % of a
//     core while every line is dead.
// It prints its figures and its seed; on a violation it exits 1.
#include <modbus.h>
#include <mosquitto.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "gateway_harness.h"

namespace {

using gwtest::Broker;
using gwtest::Bytes;
using gwtest::Child;
using gwtest::Clock;
using gwtest::ModbusFrame;
using gwtest::ModbusPdu;
using gwtest::RawClient;
using namespace std::chrono_literals;

constexpr int kPorts = 3;
constexpr int kMaxAgeMs = 2000;  // configured on every port
constexpr int kTimeoutMs = 150;
// A value served is checked against what its controller held from this
// long before the request up to its reply.
constexpr auto kWindow = std::chrono::milliseconds(kMaxAgeMs + 400);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------- tags

enum class Kind { Holding, Coil, Input, Discrete };

struct Tag {
    std::string name;
    int port = 0;
    std::uint16_t address = 0;
    Kind kind = Kind::Holding;
    int modbus = 0;
    bool Bit() const { return kind == Kind::Coil || kind == Kind::Discrete; }
    bool Writable() const { return kind == Kind::Holding || kind == Kind::Coil; }
};

// Per port: three holding registers, two coils, an input register that the
// process changes, a discrete input. Modbus numbers are port * 10 + n.
std::vector<Tag> MakeTags() {
    std::vector<Tag> tags;
    for (int p = 0; p < kPorts; ++p) {
        auto add = [&](const char *name, std::uint16_t address, Kind kind, int n) {
            tags.push_back(Tag{"p" + std::to_string(p) + "_" + name, p, address, kind, p * 10 + n});
        };
        add("level", 0x0150, Kind::Holding, 0);
        add("setpoint", 0x0152, Kind::Holding, 1);
        add("limit", 0x0154, Kind::Holding, 2);
        add("pump", 0x0170, Kind::Coil, 0);
        add("valve", 0x0171, Kind::Coil, 1);
        add("flow", 0x0010, Kind::Input, 0);
        add("door", 0x0012, Kind::Discrete, 0);
    }
    return tags;
}

std::string AddressText(const Tag &t) {
    char text[8];
    const char *letters = t.kind == Kind::Holding ? "WM" : t.kind == Kind::Coil ? "BM" : t.kind == Kind::Input ? "WX" : "BX";
    std::snprintf(text, sizeof text, "%s%04X", letters, t.address);
    return text;
}

// ---------------------------------------------------------------- the record

// What happened, as the controllers and the clients saw it; every check.
class Record {
public:
    explicit Record(const std::vector<Tag> &tags) : tags_(tags), history_(tags.size()) {
        for (std::size_t i = 0; i < tags.size(); ++i) byAddress_[{tags[i].port, tags[i].address}] = i;
    }

    void Violation(const std::string &what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (violations_.size() < 1000) violations_.push_back(what);
        ++violationCount_;
    }

    // The value a tag's controller holds from `when` on (a write it took, or
    // the process changing an input).
    void Held(std::size_t tag, std::uint16_t value, Clock::time_point when) {
        std::lock_guard<std::mutex> lock(mutex_);
        history_[tag].emplace_back(when, value);
    }

    // A client asks for a write (before sending it).
    void Asked(int port, std::uint16_t address, std::uint16_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.insert({port, address, value});
    }
    // A write answered done, and when; checked once its controller's record is in.
    void Acknowledged(int port, std::uint16_t address, std::uint16_t value, Clock::time_point when, const char *by) {
        std::lock_guard<std::mutex> lock(mutex_);
        acks_.push_back({port, address, value, when, by});
        ++acknowledged_;
    }
    // A write answered "not written": it must never reach the controller.
    void NotWritten(int port, std::uint16_t address, std::uint16_t value, const char *by) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken_.count({port, address, value})) {
            violations_.push_back(std::string(by) + ": " + Describe(port, address, value) +
                                  " answered not written, but its controller had taken it");
            ++violationCount_;
        }
        notWritten_[{port, address, value}] = by;
        ++refused_;
    }

    // A request the controller of `port` took (from its observer).
    void Taken(int port, const dazaraz::sim::RequestRecord &r) {
        const bool refused = !r.reply.empty() && r.reply[0] == '\x15';  // NAK: no effect
        if (!r.valid || refused || (r.command != 40 && r.command != 41)) return;
        const std::uint16_t address = static_cast<std::uint16_t>(std::stoul(r.raw.substr(5, 4), nullptr, 16));
        std::uint16_t value = 0;
        if (r.command == 41) {
            value = static_cast<std::uint16_t>(std::stoul(r.raw.substr(9, 4), nullptr, 16));
        } else {
            value = (std::stoul(r.raw.substr(9, 2), nullptr, 16) & 0x80) ? 1 : 0;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++writesTaken_;
        const auto it = byAddress_.find({port, address});
        if (it == byAddress_.end() || tags_[it->second].Bit() != (r.command == 40)) {
            violations_.push_back("a write of " + Describe(port, address, value) + " that is no tag's");
            ++violationCount_;
            return;
        }
        history_[it->second].emplace_back(r.arrival, value);
        taken_.insert({port, address, value});
        if (!asked_.count({port, address, value})) {
            violations_.push_back("a write nobody asked for reached its controller: " + Describe(port, address, value));
            ++violationCount_;
        }
        if (const auto n = notWritten_.find({port, address, value}); n != notWritten_.end()) {
            violations_.push_back(n->second + ": " + Describe(port, address, value) +
                                  " was answered not written, and then reached its controller");
            ++violationCount_;
        }
    }
    void Intruded(const dazaraz::sim::RequestRecord &r) {
        std::lock_guard<std::mutex> lock(mutex_);
        violations_.push_back("a request reached the device that took a port's node: " + dazaraz::sim::Printable(r.raw));
        ++violationCount_;
    }

    // A value served as good at some time in [asked, answered].
    void Served(std::size_t tag, std::uint16_t value, Clock::time_point asked, Clock::time_point answered,
                const char *by) {
        std::lock_guard<std::mutex> lock(mutex_);
        served_.push_back({tag, value, asked, answered, by});
        ++servedCount_;
    }

    // The checks that need the controllers' record to be in: everything
    // older than `settled`.
    void Check(Clock::time_point settled) {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!served_.empty() && served_.front().answered < settled) {
            const Serve &s = served_.front();
            if (!HeldWithin(s.tag, s.value, s.asked - kWindow, s.answered)) {
                violations_.push_back(std::string(s.by) + " served " + tags_[s.tag].name + " = " + std::to_string(s.value) +
                                      " as good; its controller did not hold it within " +
                                      std::to_string(kWindow.count()) + " ms before");
                ++violationCount_;
            }
            served_.pop_front();
        }
        while (!acks_.empty() && acks_.front().when < settled) {
            const Ack &a = acks_.front();
            if (!taken_.count({a.port, a.address, a.value})) {
                violations_.push_back(std::string(a.by) + ": " + Describe(a.port, a.address, a.value) +
                                      " answered done, but its controller never took it");
                ++violationCount_;
            }
            acks_.pop_front();
        }
        // Keep what the window can still ask about, and the value before it.
        const auto keep = settled - kWindow - 60s;
        for (auto &h : history_) {
            std::size_t drop = 0;
            while (drop + 1 < h.size() && h[drop + 1].first < keep) ++drop;
            if (drop > 0) h.erase(h.begin(), h.begin() + static_cast<long>(drop));
        }
    }

    std::uint64_t Violations() {
        std::lock_guard<std::mutex> lock(mutex_);
        return violationCount_;
    }
    std::vector<std::string> ViolationTexts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return violations_;
    }
    void Figures(std::uint64_t *served, std::uint64_t *acked, std::uint64_t *refused, std::uint64_t *taken) {
        std::lock_guard<std::mutex> lock(mutex_);
        *served = servedCount_, *acked = acknowledged_, *refused = refused_, *taken = writesTaken_;
    }

private:
    struct Serve {
        std::size_t tag;
        std::uint16_t value;
        Clock::time_point asked, answered;
        const char *by;
    };
    struct Ack {
        int port;
        std::uint16_t address, value;
        Clock::time_point when;
        const char *by;
    };

    std::string Describe(int port, std::uint16_t address, std::uint16_t value) const {
        char text[64];
        std::snprintf(text, sizeof text, "port p%d address %04X value %u", port, address, value);
        return text;
    }

    // Whether the tag's controller held value at some time in [from, to].
    bool HeldWithin(std::size_t tag, std::uint16_t value, Clock::time_point from, Clock::time_point to) const {
        const auto &h = history_[tag];
        for (std::size_t i = 0; i < h.size(); ++i) {
            const auto start = h[i].first;
            const auto end = i + 1 < h.size() ? h[i + 1].first : Clock::time_point::max();
            if (end < from || start > to) continue;
            if (h[i].second == value) return true;
        }
        return false;
    }

    std::mutex mutex_;
    const std::vector<Tag> &tags_;
    std::map<std::pair<int, std::uint16_t>, std::size_t> byAddress_;
    std::vector<std::vector<std::pair<Clock::time_point, std::uint16_t>>> history_;
    std::set<std::tuple<int, std::uint16_t, std::uint16_t>> asked_, taken_;
    std::map<std::tuple<int, std::uint16_t, std::uint16_t>, std::string> notWritten_;
    std::deque<Serve> served_;
    std::deque<Ack> acks_;
    std::vector<std::string> violations_;
    std::uint64_t violationCount_ = 0, servedCount_ = 0, acknowledged_ = 0, refused_ = 0, writesTaken_ = 0;
};

// ---------------------------------------------------------------- counters

struct Counters {
    std::atomic<std::uint64_t> modbusReads{0}, modbusNotFresh{0}, modbusWrites{0}, modbusWritesDone{0},
        modbusWritesFailed{0}, modbusBusy{0}, modbusNotTried{0}, modbusConnectionErrors{0}, mqttSets{0},
        mqttDone{0}, mqttNotWritten{0}, mqttFailed{0}, mqttGood{0}, garbage{0}, idle{0};
    std::atomic<std::uint64_t> notFreshByPort[kPorts] = {};
};

// ---------------------------------------------------------------- the soak

class Soak {
public:
    Soak(double duration, std::uint64_t seed, bool verbose)
        : duration_(duration), seed_(seed), verbose_(verbose), tags_(MakeTags()), record_(tags_) {}

    int Run();

private:
    void Say(const std::string &text) {
        std::lock_guard<std::mutex> lock(sayMutex_);
        std::printf("[%7.1f s] %s\n", Seconds(Clock::now() - start_), text.c_str());
        std::fflush(stdout);
    }

    // Simulators: the three controllers, each recording into the record.
    void StartControllers();
    std::string Config() const;
    void StartGateway();
    bool GatewayAlive() const;
    long GatewayRssKb() const;
    long GatewayCpuMs() const;

    std::uint16_t NextValue(int port, std::uint16_t address) {
        std::lock_guard<std::mutex> lock(valueMutex_);
        auto &v = nextValue_[{port, address}];
        if (v == 0) v = static_cast<std::uint16_t>(1000 + 3000 * port + (address & 0xF) * 200);
        v = static_cast<std::uint16_t>(v + 1);
        if (v == 0) v = 1;
        return v;
    }
    std::size_t TagIndex(int port, Kind kind, int n) const {
        for (std::size_t i = 0; i < tags_.size(); ++i)
            if (tags_[i].port == port && tags_[i].kind == kind && tags_[i].modbus == port * 10 + n) return i;
        return 0;
    }

    void ModbusClient(int id);
    void MqttClient();
    void OnMqttMessage(const mosquitto_message *m);
    void PublishSet(std::size_t tag, std::uint16_t value, bool retain);
    void Process();   // the plant changes the input registers
    // An MQTT value's time of reading, on the steady clock.
    std::optional<Clock::time_point> ReadTime(const std::string &text) const;
    void Checker();   // settles the checks, samples memory, watches the gateway

    // Events.
    void SwitchOffAndOn(std::mt19937_64 &rng);
    void TakeNode(std::mt19937_64 &rng);
    void RestartBroker(std::mt19937_64 &rng);
    void LineFaults(std::mt19937_64 &rng);
    void IdleClients(std::mt19937_64 &rng);
    void Garbage(std::mt19937_64 &rng);
    void BurstOfSets(std::mt19937_64 &rng);
    void DeadLines();
    void StopWithWritesQueued();

    double duration_;
    std::uint64_t seed_;
    bool verbose_;
    std::vector<Tag> tags_;
    Record record_;
    Counters counts_;
    Clock::time_point start_;
    Clock::time_point wallStart_;                       // the steady clock ...
    std::chrono::system_clock::time_point wallStartWall_;  // ... and the wall clock at the same moment
    std::mutex sayMutex_, valueMutex_, mqttMutex_;
    std::map<std::pair<int, std::uint16_t>, std::uint16_t> nextValue_;

    clitest::TempDir dir_;
    std::unique_ptr<Broker> broker_;
    std::vector<std::unique_ptr<dazaraz::sim::Simulator>> sims_;
    std::string byId_;  // the long path of port 2
    std::unique_ptr<Child> gateway_;
    std::thread pump_;
    std::atomic<bool> pumpStop_{false};
    pid_t gatewayPid_ = -1;
    int modbusPort_ = 0;

    mosquitto *mqtt_ = nullptr;
    std::map<std::pair<std::size_t, std::uint16_t>, bool> pendingSets_;  // (tag, value) -> retained

    std::atomic<bool> stop_{false}, paused_{false};
    std::mutex rssMutex_;
    std::vector<std::pair<double, long>> rss_;  // (seconds, kB)
    std::atomic<bool> died_{false};
    std::atomic<bool> stopping_{false};  // the soak stops the gateway itself
    double deadCpuPercent_ = -1;
    std::map<std::string, int> events_;
};

void Soak::StartControllers() {
    for (int p = 0; p < kPorts; ++p) {
        dazaraz::sim::Options options;
        options.line.baud = p == 1 ? 0 : 38400;  // one at once, two paced
        options.link = clitest::FreeShortName();
        options.observer = [this, p](const dazaraz::sim::RequestRecord &r) { record_.Taken(p, r); };
        auto sim = std::make_unique<dazaraz::sim::Simulator>(options);
        // Initial memory, as the record knows it.
        for (std::size_t i = 0; i < tags_.size(); ++i) {
            const Tag &t = tags_[i];
            if (t.port != p) continue;
            const std::uint16_t value = t.Bit() ? (i % 2) : static_cast<std::uint16_t>(100 * p + i);
            if (t.Bit())
                sim->SetByte(t.address, value ? 0x80 : 0x00);
            else
                sim->SetWord(t.address, value);
            record_.Held(i, value, Clock::time_point::min());
        }
        sim->Start();
        sims_.push_back(std::move(sim));
    }
    // Port 2 is reached as a by-id path leads to an adapter's node.
    byId_ = dir_.File("usb-soak_controller_2-if00-port0");
    if (symlink(sims_[2]->LinkPath().c_str(), byId_.c_str()) != 0) throw std::runtime_error("symlink");
}

std::string Soak::Config() const {
    std::ostringstream c;
    c << "[modbus]\nlisten = \"127.0.0.1:0\"\nmax_clients = 12\nidle_timeout_ms = 3000\n\n";
    c << "[mqtt]\nbroker = \"127.0.0.1:" << broker_->Port() << "\"\nprefix = \"soak\"\nqos = 1\n"
      << "publish_period_ms = 5000\nclient_id = \"soak-gateway\"\n\n";
    for (int p = 0; p < kPorts; ++p) {
        c << "[[port]]\nname = \"p" << p << "\"\npath = \"" << (p == 2 ? byId_ : sims_[p]->LinkPath()) << "\"\n"
          << "timeout_ms = " << kTimeoutMs << "\ninterval_ms = " << (p == 0 ? 0 : 150) << "\nmax_age_ms = " << kMaxAgeMs
          << "\nmax_queued_writes = 16\ninstance = " << (p + 1) << "\n\n";
    }
    for (const Tag &t : tags_)
        c << "[[tag]]\nname = \"" << t.name << "\"\nport = \"p" << t.port << "\"\naddress = \"" << AddressText(t)
          << "\"\nmodbus = " << t.modbus << "\n\n";
    return c.str();
}

void Soak::StartGateway() {
    std::ofstream(dir_.File("soak.toml")) << Config();
    gateway_ = std::make_unique<Child>(DAZARAZ_CLI_PROGRAM, std::vector<std::string>{"gateway", dir_.File("soak.toml")},
                                       dir_.Path());
    for (int p = 0; p < kPorts; ++p)
        if (!gateway_->WaitForError("gateway: port p" + std::to_string(p) + " on ", 30000))
            throw std::runtime_error("the gateway did not start: " + gateway_->SoFar().err);
    std::smatch m;
    const std::string err = gateway_->SoFar().err;
    if (!std::regex_search(err, m, std::regex("Modbus TCP on 127\\.0\\.0\\.1:([0-9]+)")))
        throw std::runtime_error("no Modbus port: " + err);
    modbusPort_ = std::stoi(m[1]);
    gatewayPid_ = gateway_->Pid();
    // Its output is taken in all the time, so that it never waits on a full pipe.
    pump_ = std::thread([this] {
        while (!pumpStop_.load())
            if (!gateway_->WaitFor([this] { return pumpStop_.load(); }, 200)) std::this_thread::sleep_for(50ms);
    });
}

bool Soak::GatewayAlive() const {
    std::ifstream in("/proc/" + std::to_string(gatewayPid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

long Soak::GatewayRssKb() const {
    std::ifstream in("/proc/" + std::to_string(gatewayPid_) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

long Soak::GatewayCpuMs() const {
    std::ifstream in("/proc/" + std::to_string(gatewayPid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stoll(field);
        if (i == 15) break;
    }
    return static_cast<long>(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------- clients

void Soak::ModbusClient(int id) {
    std::mt19937_64 rng(seed_ * 7919 + static_cast<std::uint64_t>(id));
    modbus_t *ctx = nullptr;
    auto drop = [&] {
        if (!ctx) return;
        modbus_close(ctx);
        modbus_free(ctx);
        ctx = nullptr;
    };
    while (!stop_.load()) {
        if (paused_.load()) {
            drop();
            std::this_thread::sleep_for(50ms);
            continue;
        }
        if (!ctx) {
            ctx = modbus_new_tcp("127.0.0.1", modbusPort_);
            modbus_set_response_timeout(ctx, 6, 0);
            if (modbus_connect(ctx) != 0) {
                drop();
                std::this_thread::sleep_for(100ms);
                continue;
            }
        }
        const int port = static_cast<int>(rng() % kPorts);
        const int op = static_cast<int>(rng() % 100);
        const auto asked = Clock::now();
        bool connectionError = false;
        // A write's answer. `unique`: its value was never asked for before,
        // so that "not written" can be checked against the record.
        auto classify = [&](int rc, std::uint16_t address, std::uint16_t value, bool unique) {
            ++counts_.modbusWrites;
            if (rc >= 0) {
                ++counts_.modbusWritesDone;
                record_.Acknowledged(port, address, value, Clock::now(), "Modbus");
                return;
            }
            if (errno == EMBXSBUSY || errno == EMBXGTAR) {
                ++(errno == EMBXSBUSY ? counts_.modbusBusy : counts_.modbusNotTried);
                if (unique) record_.NotWritten(port, address, value, "Modbus");
            } else if (errno == EMBXSFAIL) {
                ++counts_.modbusWritesFailed;  // refused or not answered: it may have reached the controller
            } else if (errno > MODBUS_ENOBASE) {
                record_.Violation("Modbus write answered " + std::string(modbus_strerror(errno)));
            } else {
                connectionError = true;
            }
        };
        if (op < 40) {
            std::uint16_t regs[3];
            const int rc = modbus_read_registers(ctx, port * 10, 3, regs);
            ++counts_.modbusReads;
            if (rc == 3) {
                for (int i = 0; i < 3; ++i)
                    record_.Served(TagIndex(port, Kind::Holding, i), regs[i], asked, Clock::now(), "Modbus");
            } else if (rc < 0 && errno == EMBXGTAR) {
                ++counts_.modbusNotFresh;
                ++counts_.notFreshByPort[port];
            } else if (rc < 0 && errno > MODBUS_ENOBASE) {
                record_.Violation("Modbus read of holding registers answered " + std::string(modbus_strerror(errno)));
            } else {
                connectionError = true;
            }
        } else if (op < 55) {
            std::uint8_t bits[3];
            const bool discrete = op >= 50;
            const int rc = discrete ? modbus_read_input_bits(ctx, port * 10, 1, bits)
                                    : modbus_read_bits(ctx, port * 10, 2, bits);
            ++counts_.modbusReads;
            if (rc > 0) {
                for (int i = 0; i < rc; ++i)
                    record_.Served(TagIndex(port, discrete ? Kind::Discrete : Kind::Coil, i), bits[i], asked, Clock::now(),
                                   "Modbus");
            } else if (rc < 0 && errno == EMBXGTAR) {
                ++counts_.modbusNotFresh;
            } else if (rc < 0 && errno > MODBUS_ENOBASE) {
                record_.Violation("Modbus read of bits answered " + std::string(modbus_strerror(errno)));
            } else {
                connectionError = true;
            }
        } else if (op < 65) {
            std::uint16_t reg = 0;
            const int rc = modbus_read_input_registers(ctx, port * 10, 1, &reg);
            ++counts_.modbusReads;
            if (rc == 1) {
                record_.Served(TagIndex(port, Kind::Input, 0), reg, asked, Clock::now(), "Modbus");
            } else if (rc < 0 && errno == EMBXGTAR) {
                ++counts_.modbusNotFresh;
            } else if (rc < 0 && errno > MODBUS_ENOBASE) {
                record_.Violation("Modbus read of an input register answered " + std::string(modbus_strerror(errno)));
            } else {
                connectionError = true;
            }
        } else if (op < 88) {
            const int n = static_cast<int>(rng() % 3);
            const std::uint16_t address = tags_[TagIndex(port, Kind::Holding, n)].address;
            const std::uint16_t value = NextValue(port, address);
            record_.Asked(port, address, value);
            classify(modbus_write_register(ctx, port * 10 + n, value), address, value, true);
        } else if (op < 94) {
            const std::uint16_t values[2] = {NextValue(port, 0x0150), NextValue(port, 0x0152)};
            record_.Asked(port, 0x0150, values[0]);
            record_.Asked(port, 0x0152, values[1]);
            // An exception may come after the first value was written: only
            // the answer done is checked.
            const int rc = modbus_write_registers(ctx, port * 10, 2, values);
            classify(rc, 0x0150, values[0], false);
            if (rc == 2) record_.Acknowledged(port, 0x0152, values[1], Clock::now(), "Modbus (16)");
        } else {
            const int n = static_cast<int>(rng() % 2);
            const std::uint16_t value = static_cast<std::uint16_t>(rng() % 2);
            const std::uint16_t address = tags_[TagIndex(port, Kind::Coil, n)].address;
            record_.Asked(port, address, value);
            classify(modbus_write_bit(ctx, port * 10 + n, value), address, value, false);
        }
        if (connectionError) {
            // Closed by the gateway (a slot taken, the idle time-out) or gone: again.
            ++counts_.modbusConnectionErrors;
            drop();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    }
    drop();
}

void Soak::PublishSet(std::size_t tag, std::uint16_t value, bool retain) {
    const Tag &t = tags_[tag];
    record_.Asked(t.port, t.address, value);
    {
        std::lock_guard<std::mutex> lock(mqttMutex_);
        pendingSets_[{tag, value}] = retain;
    }
    const std::string topic = "soak/" + t.name + "/set";
    const std::string payload = std::to_string(value);
    mosquitto_publish(mqtt_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    ++counts_.mqttSets;
}

std::optional<Clock::time_point> Soak::ReadTime(const std::string &text) const {
    // "2026-12-13T01:42:05.985Z", on the steady clock.
    std::tm utc{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                    &utc.tm_min, &utc.tm_sec, &ms) != 7)
        return std::nullopt;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    const auto wall = std::chrono::system_clock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(ms);
    return wallStart_ + std::chrono::duration_cast<Clock::duration>(wall - wallStartWall_);
}

void Soak::OnMqttMessage(const mosquitto_message *m) {
    const auto now = Clock::now();
    const std::string topic = m->topic;
    const std::string payload(static_cast<const char *>(m->payload), static_cast<std::size_t>(m->payloadlen));
    if (topic.rfind("soak/", 0) != 0 || topic.rfind("soak/_", 0) == 0) return;
    std::string name = topic.substr(5);
    const bool result = name.size() > 11 && name.compare(name.size() - 11, 11, "/set/result") == 0;
    if (result) name.resize(name.size() - 11);
    if (name.find('/') != std::string::npos) return;
    std::size_t tag = tags_.size();
    for (std::size_t i = 0; i < tags_.size(); ++i)
        if (tags_[i].name == name) tag = i;
    if (tag == tags_.size()) return;
    const nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        record_.Violation("MQTT message that is not a JSON object on " + topic + ": " + payload);
        return;
    }
    const Tag &t = tags_[tag];
    if (!result) {
        if (doc.value("quality", "") != "good") return;
        if (!doc.contains("value") || !doc["value"].is_number_unsigned()) {
            record_.Violation("a good MQTT value without a value: " + payload);
            return;
        }
        // Checked at the time it was read (the message may come later, after
        // a reconnection): the controller held it just before then.
        const auto read = ReadTime(doc.value("time", ""));
        if (!read) {
            record_.Violation("a good MQTT value without a time of reading: " + payload);
            return;
        }
        ++counts_.mqttGood;
        // Served() checks [asked - window, answered]: here [read - 600 ms, read + 100 ms].
        record_.Served(tag, doc["value"].get<std::uint16_t>(), *read - 600ms + kWindow, *read + 100ms, "MQTT");
        return;
    }
    // An answer to a set. A retained set carries no value in its refusal.
    const bool ok = doc.value("ok", false);
    const std::string error = doc.value("error", "");
    std::lock_guard<std::mutex> lock(mqttMutex_);
    if (!doc.contains("value")) {
        if (error.find("retained") == std::string::npos) return;  // refused before a value was read
        for (auto &[key, retained] : pendingSets_)
            if (retained && key.first == tag) {
                record_.NotWritten(t.port, t.address, key.second, "MQTT retained set");
                ++counts_.mqttNotWritten;
            }
        return;
    }
    const auto value = doc["value"].get<std::uint16_t>();
    const auto it = pendingSets_.find({tag, value});
    if (it == pendingSets_.end()) return;  // a coil's 0 or 1 answered again
    if (ok) {
        ++counts_.mqttDone;
        record_.Acknowledged(t.port, t.address, value, now, "MQTT");
    } else if (error.size() >= 13 && error.compare(error.size() - 13, 13, ": not written") == 0) {
        ++counts_.mqttNotWritten;
        if (!t.Bit()) record_.NotWritten(t.port, t.address, value, "MQTT");
    } else {
        ++counts_.mqttFailed;
    }
    if (!t.Bit()) pendingSets_.erase(it);
}

void Soak::MqttClient() {
    std::mt19937_64 rng(seed_ * 104729 + 1);
    while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 150));
        if (paused_.load()) continue;
        const int port = static_cast<int>(rng() % kPorts);
        const bool coil = rng() % 5 == 0;
        const std::size_t tag = coil ? TagIndex(port, Kind::Coil, static_cast<int>(rng() % 2))
                                     : TagIndex(port, Kind::Holding, static_cast<int>(rng() % 3));
        const std::uint16_t value = coil ? static_cast<std::uint16_t>(rng() % 2) : NextValue(port, tags_[tag].address);
        PublishSet(tag, value, false);
    }
}

void Soak::Process() {
    std::mt19937_64 rng(seed_ * 31 + 5);
    while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 200));
        const int port = static_cast<int>(rng() % kPorts);
        const std::size_t tag = TagIndex(port, Kind::Input, 0);
        const auto value = static_cast<std::uint16_t>(rng() % 60000);
        // The record first: the value is held from the moment it is set.
        record_.Held(tag, value, Clock::now());
        sims_[static_cast<std::size_t>(port)]->SetWord(tags_[tag].address, value);
    }
}

void Soak::Checker() {
    auto nextRss = Clock::now();
    while (!stop_.load()) {
        std::this_thread::sleep_for(250ms);
        record_.Check(Clock::now() - 1500ms);
        for (auto &sim : sims_) sim->ClearRequests();  // the observer has them
        if (Clock::now() >= nextRss) {
            nextRss += 1s;
            const long rss = GatewayRssKb();
            std::lock_guard<std::mutex> lock(rssMutex_);
            if (rss > 0) rss_.emplace_back(Seconds(Clock::now() - start_), rss);
        }
        if (!stopping_.load() && !GatewayAlive() && !died_.exchange(true)) {
            record_.Violation("the gateway died");
            Say("the gateway died");
        }
    }
}

// ---------------------------------------------------------------- events

void Soak::SwitchOffAndOn(std::mt19937_64 &rng) {
    const auto p = static_cast<std::size_t>(rng() % 2);  // port 2 has its own event
    Say("controller p" + std::to_string(p) + " switched off");
    sims_[p]->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 3000));
    sims_[p]->Start();
    Say("controller p" + std::to_string(p) + " switched on");
}

void Soak::TakeNode(std::mt19937_64 &rng) {
    const std::string node = sims_[2]->SlavePath();
    Say("controller p2 unplugged; another device takes " + node);
    sims_[2]->Stop();
    std::unique_ptr<dazaraz::sim::Simulator> intruder;
    // The node is free once the gateway has noticed and closed it.
    for (int attempt = 0; attempt < 40 && !intruder; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(100ms);
        dazaraz::sim::Options options;
        options.line.baud = 0;
        options.observer = [this](const dazaraz::sim::RequestRecord &r) { record_.Intruded(r); };
        auto candidate = std::make_unique<dazaraz::sim::Simulator>(options);
        for (std::uint16_t a = 0; a < 0x0600; a += 2) candidate->SetWord(a, 0xB00B);
        candidate->Start();
        if (candidate->SlavePath() == node) intruder = std::move(candidate);
    }
    if (!intruder) Say("  (no pseudo-terminal got " + node + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(3000 + rng() % 2000));
    intruder.reset();
    sims_[2]->Start();
    Say("controller p2 plugged in again on " + sims_[2]->SlavePath());
}

void Soak::RestartBroker(std::mt19937_64 &rng) {
    Say("broker killed");
    broker_->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 1500));
    broker_->Start();
    // A retained set, there before the gateway subscribes again.
    const int port = static_cast<int>(rng() % kPorts);
    const std::size_t tag = TagIndex(port, Kind::Holding, 2);
    const std::uint16_t value = NextValue(port, tags_[tag].address);
    {
        // A client of its own: the soak's client reconnects by itself later.
        mosquitto *m = mosquitto_new(nullptr, true, nullptr);
        if (mosquitto_connect(m, "127.0.0.1", broker_->Port(), 10) == MOSQ_ERR_SUCCESS) {
            const std::string topic = "soak/" + tags_[tag].name + "/set";
            const std::string payload = std::to_string(value);
            record_.Asked(port, tags_[tag].address, value);
            {
                std::lock_guard<std::mutex> lock(mqttMutex_);
                pendingSets_[{tag, value}] = true;
            }
            mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
            for (int i = 0; i < 20; ++i) mosquitto_loop(m, 50, 1);
            mosquitto_disconnect(m);
        }
        mosquitto_destroy(m);
    }
    Say("broker back, a retained set of " + tags_[tag].name + " waiting");
    // Cleared again later, so that it does not come back at each reconnection.
    std::this_thread::sleep_for(5s);
    mosquitto *m = mosquitto_new(nullptr, true, nullptr);
    if (mosquitto_connect(m, "127.0.0.1", broker_->Port(), 10) == MOSQ_ERR_SUCCESS) {
        const std::string topic = "soak/" + tags_[tag].name + "/set";
        mosquitto_publish(m, nullptr, topic.c_str(), 0, nullptr, 1, true);
        for (int i = 0; i < 10; ++i) mosquitto_loop(m, 50, 1);
        mosquitto_disconnect(m);
    }
    mosquitto_destroy(m);
}

void Soak::LineFaults(std::mt19937_64 &rng) {
    using dazaraz::sim::Fault;
    const auto p = static_cast<std::size_t>(rng() % kPorts);
    const Fault choices[] = {
        Fault::Nak(),          Fault::Silence(),       Fault::WrongChecksum(), Fault::Truncate(4),
        Fault::DelayReply(std::chrono::milliseconds(kTimeoutMs + 50)), Fault::Extra("\x02" "00"),
        Fault::Bursts(3, std::chrono::milliseconds(20)), Fault::WrongEcho(), Fault::NoCr(), Fault::PaddedNak(),
    };
    Fault fault = choices[rng() % std::size(choices)];
    const bool persistent = rng() % 3 == 0;
    if (persistent)
        fault.Persistent();
    else
        fault.Times(static_cast<unsigned>(1 + rng() % 8));
    if (rng() % 2) fault.Only(rng() % 2 ? 33 : 41);
    sims_[p]->InjectFault(fault);
    Say("line faults on p" + std::to_string(p) + (persistent ? " (for a while)" : ""));
    if (persistent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 2000));
        sims_[p]->ClearFaults();
    }
}

void Soak::IdleClients(std::mt19937_64 &rng) {
    Say("12 clients connect and say nothing");
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<RawClient>(modbusPort_));
    counts_.idle += 12;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 3000));
}

void Soak::Garbage(std::mt19937_64 &rng) {
    Say("clients send garbage and malformed frames");
    for (int i = 0; i < 8; ++i) {
        RawClient client(modbusPort_);
        Bytes bytes;
        switch (rng() % 5) {
        case 0: {
            // Random bytes behind a header whose protocol id is not 0.
            bytes = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), 0x12, 0x34};
            for (int n = 0; n < 40; ++n) bytes.push_back(static_cast<std::uint8_t>(rng()));
            break;
        }
        case 1: {
            // A write behind a header length of 0 or 0xFFFF.
            const int length = rng() % 2 ? 0 : 0xFFFF;
            bytes = {0, 9, 0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 1};
            const Bytes pdu = ModbusPdu(0x06, 1, 0x7777);
            bytes.insert(bytes.end(), pdu.begin(), pdu.end());
            break;
        }
        case 2: {
            // A function the server does not know with two bytes of data,
            // then a read of coil 0x4242 with unit 0: a stream framed by
            // function code slips two bytes and reads the second frame as
            // function 6 writing 0x4242 into holding register 1.
            bytes = ModbusFrame({0x18, 0x00, 0x00}, 1);
            const Bytes read = {0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x42, 0x42, 0x00, 0x01};
            bytes.insert(bytes.end(), read.begin(), read.end());
            break;
        }
        case 3: bytes = ModbusFrame(ModbusPdu(0x86, 1, 0x5555)); break;
        default: bytes = {0, 1, 0, 0, 0, 6, 1, 0x06}; break;  // half a write, then gone
        }
        client.Send(bytes);
        ++counts_.garbage;
        client.Quiet(100);
    }
    // Set payloads that are no value: bytes that are not UTF-8, a NUL inside
    // a number. Nobody asked for the 4 that a reader stopping at the NUL sees.
    const std::size_t tag = TagIndex(static_cast<int>(rng() % kPorts), Kind::Holding, 1);
    const std::string topic = "soak/" + tags_[tag].name + "/set";
    for (const std::string &payload : {std::string("\xff\xfe"), std::string("4\0" "660", 5)})
        mosquitto_publish(mqtt_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

void Soak::BurstOfSets(std::mt19937_64 &rng) {
    const int port = static_cast<int>(rng() % kPorts);
    const std::size_t tag = TagIndex(port, Kind::Holding, static_cast<int>(rng() % 3));
    Say("a burst of 60 sets of " + tags_[tag].name);
    for (int i = 0; i < 60; ++i) PublishSet(tag, NextValue(port, tags_[tag].address), false);
}

void Soak::DeadLines() {
    Say("every line dead");
    paused_ = true;
    std::this_thread::sleep_for(500ms);
    for (auto &sim : sims_) sim->Stop();
    std::this_thread::sleep_for(3s);  // each port has noticed and waits for its reopen
    const long cpu = GatewayCpuMs();
    const auto from = Clock::now();
    std::this_thread::sleep_for(5s);
    const double used = static_cast<double>(GatewayCpuMs() - cpu);
    deadCpuPercent_ = 100.0 * used / (1000.0 * Seconds(Clock::now() - from));
    char text[96];
    std::snprintf(text, sizeof text, "  the gateway used %.2f %% of a core while every line was dead", deadCpuPercent_);
    Say(text);
    if (deadCpuPercent_ >= 2.0) record_.Violation(std::string(text + 2) + " (2 % at most)");
    for (auto &sim : sims_) sim->Start();
    paused_ = false;
    Say("every line back");
}

void Soak::StopWithWritesQueued() {
    Say("writes slow down; a burst of writes; SIGTERM");
    for (auto &sim : sims_) {
        sim->ClearFaults();
        sim->InjectFault(dazaraz::sim::Fault::DelayReply(std::chrono::milliseconds(60)).Only(41).Persistent());
    }
    // Every port online again before the burst; the other clients let their
    // slots go.
    paused_ = true;
    std::this_thread::sleep_for(2s);
    std::vector<std::thread> writers;
    std::atomic<int> sent{0};
    for (int p = 0; p < kPorts; ++p)
        for (int i = 0; i < 3; ++i)
            writers.emplace_back([&, p] {
                RawClient client(modbusPort_);
                const std::uint16_t address = 0x0154;
                const std::uint16_t value = NextValue(p, address);
                record_.Asked(p, address, value);
                const Bytes request = ModbusFrame(ModbusPdu(0x06, p * 10 + 2, value), value);
                if (!client.Send(request)) return;
                ++sent;
                const Bytes reply = client.Reply(15000);
                ++counts_.modbusWrites;
                if (reply == request) {
                    ++counts_.modbusWritesDone;
                    record_.Acknowledged(p, address, value, Clock::now(), "Modbus at the stop");
                } else if (reply.size() == 9 && (reply[8] == 0x0B || reply[8] == 0x06)) {
                    ++counts_.modbusNotTried;
                    record_.NotWritten(p, address, value, "Modbus at the stop");
                } else if (reply.empty()) {
                    record_.Violation("a write queued at the stop got no answer");
                }
            });
    for (int i = 0; i < 12; ++i) {
        const int p = i % kPorts;
        const std::size_t tag = TagIndex(p, Kind::Holding, 0);
        PublishSet(tag, NextValue(p, tags_[tag].address), false);
    }
    const auto deadline = Clock::now() + 5s;
    while (sent.load() < 3 * kPorts && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    pumpStop_ = true;
    pump_.join();
    stopping_ = true;
    const auto result = gateway_->Stop(20000);
    for (auto &t : writers) t.join();
    Say("gateway ended with status " + std::to_string(result.status));
    if (result.status != 0) record_.Violation("the gateway ended with status " + std::to_string(result.status));
    for (const char *bad : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                            "runtime error:", "terminate called"})
        if (result.err.find(bad) != std::string::npos)
            record_.Violation(std::string("the gateway said \"") + bad + "\":\n" + result.err.substr(result.err.find(bad), 3000));
    std::size_t lines = 0;
    for (const char c : result.err) lines += c == '\n';
    Say("the gateway wrote " + std::to_string(lines) + " lines on standard error");
    if (verbose_) std::fputs(result.err.c_str(), stdout);
}

// ---------------------------------------------------------------- run

int Soak::Run() {
    start_ = Clock::now();
    wallStart_ = Clock::now();
    wallStartWall_ = std::chrono::system_clock::now();
    std::printf("gateway chaos soak: %.0f s, seed %" PRIu64 " (again: --duration %.0f --seed %" PRIu64 ")\n", duration_,
                seed_, duration_, seed_);
    broker_ = std::make_unique<Broker>(dir_.Path());
    StartControllers();
    // The gateway's allocator keeps a small quarantine, so that its memory
    // settles within the run (the ASan build's default keeps 256 MB).
    if (const char *asan = std::getenv("ASAN_OPTIONS"))
        setenv("ASAN_OPTIONS", (std::string(asan) + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64").c_str(), 1);
    else
        setenv("ASAN_OPTIONS", "quarantine_size_mb=4:thread_local_quarantine_size_kb=64", 1);
    StartGateway();
    Say("gateway running, Modbus on 127.0.0.1:" + std::to_string(modbusPort_));

    mosquitto_lib_init();
    mqtt_ = mosquitto_new("soak-client", true, this);
    mosquitto_message_callback_set(mqtt_, [](mosquitto *, void *self, const mosquitto_message *m) {
        try {
            static_cast<Soak *>(self)->OnMqttMessage(m);
        } catch (const std::exception &e) {
            static_cast<Soak *>(self)->record_.Violation(std::string("an MQTT message the soak could not read: ") +
                                                         e.what());
        }
    });
    mosquitto_connect_callback_set(mqtt_, [](mosquitto *m, void *, int rc) {
        if (rc == 0) mosquitto_subscribe(m, nullptr, "soak/#", 1);
    });
    mosquitto_reconnect_delay_set(mqtt_, 1, 2, false);
    mosquitto_connect_async(mqtt_, "127.0.0.1", broker_->Port(), 30);
    mosquitto_loop_start(mqtt_);

    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([this, i] { ModbusClient(i); });
    threads.emplace_back([this] { MqttClient(); });
    threads.emplace_back([this] { Process(); });
    std::thread checker([this] { Checker(); });

    std::mt19937_64 rng(seed_);
    const auto end = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration_));
    const auto deadAt = start_ + (end - start_) * 55 / 100;
    bool deadDone = duration_ < 40;
    const auto finalAt = end - 10s;
    std::vector<int> deck;
    while (Clock::now() < finalAt && !died_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500 + rng() % 2500));
        if (Clock::now() >= finalAt || died_.load()) break;
        if (!deadDone && Clock::now() >= deadAt) {
            DeadLines();
            ++events_["every line dead"];
            deadDone = true;
            continue;
        }
        // Every kind of event once per deck, in a seeded order, so that a
        // short run meets each of them; line faults twice as often.
        if (deck.empty()) {
            deck = {0, 1, 2, 3, 3, 4, 5, 6};
            std::shuffle(deck.begin(), deck.end(), rng);
        }
        const int pick = deck.back();
        deck.pop_back();
        switch (pick) {
        case 0: SwitchOffAndOn(rng), ++events_["controller switched off and on"]; break;
        case 1: TakeNode(rng), ++events_["device node taken"]; break;
        case 2: RestartBroker(rng), ++events_["broker restarted"]; break;
        case 3: LineFaults(rng), ++events_["line faults"]; break;
        case 4: IdleClients(rng), ++events_["idle clients"]; break;
        case 5: Garbage(rng), ++events_["garbage clients"]; break;
        default: BurstOfSets(rng), ++events_["burst of sets"]; break;
        }
    }
    if (!died_.load()) {
        StopWithWritesQueued();
        ++events_["SIGTERM with writes queued"];
    }
    stop_ = true;
    for (auto &t : threads) t.join();
    checker.join();
    std::this_thread::sleep_for(500ms);
    record_.Check(Clock::time_point::max());
    // The disconnect ends libmosquitto's loop thread; it is joined, not
    // cancelled: a cancelled thread may hold one of the client's mutexes,
    // which mosquitto_destroy then destroys locked.
    mosquitto_disconnect(mqtt_);
    mosquitto_loop_stop(mqtt_, false);
    mosquitto_destroy(mqtt_);
    mosquitto_lib_cleanup();
    if (pump_.joinable()) {
        pumpStop_ = true;
        pump_.join();
    }
    gateway_.reset();

    // Memory after the warm-up (the first quarter): flat.
    long warm = 0, last = 0, peak = 0;
    {
        std::lock_guard<std::mutex> lock(rssMutex_);
        for (const auto &[at, kb] : rss_) {
            if (at <= duration_ / 4) warm = std::max(warm, kb);
            peak = std::max(peak, kb);
        }
        if (!rss_.empty()) last = rss_.back().second;
    }

    std::uint64_t served = 0, acked = 0, refused = 0, taken = 0;
    record_.Figures(&served, &acked, &refused, &taken);
    std::printf("\nfigures (seed %" PRIu64 ", %.0f s):\n", seed_, Seconds(Clock::now() - start_));
    std::printf("  events              ");
    for (const auto &[name, n] : events_) std::printf(" %s %d;", name.c_str(), n);
    std::printf("\n");
    std::printf("  modbus reads         %" PRIu64 " (%" PRIu64 " not fresh: 0x0B; holding registers by port:",
                counts_.modbusReads.load(), counts_.modbusNotFresh.load());
    for (int p = 0; p < kPorts; ++p) std::printf(" p%d %" PRIu64, p, counts_.notFreshByPort[p].load());
    std::printf(")\n");
    std::printf("  modbus writes        %" PRIu64 ": %" PRIu64 " done, %" PRIu64 " failed (0x04), %" PRIu64
                " queue full (0x06), %" PRIu64 " not tried (0x0B)\n",
                counts_.modbusWrites.load(), counts_.modbusWritesDone.load(), counts_.modbusWritesFailed.load(),
                counts_.modbusBusy.load(), counts_.modbusNotTried.load());
    std::printf("  modbus reconnections %" PRIu64 " (slots taken, idle time-outs)\n",
                counts_.modbusConnectionErrors.load());
    std::printf("  mqtt sets            %" PRIu64 ": %" PRIu64 " done, %" PRIu64 " not written, %" PRIu64
                " failed; %" PRIu64 " good values received\n",
                counts_.mqttSets.load(), counts_.mqttDone.load(), counts_.mqttNotWritten.load(),
                counts_.mqttFailed.load(), counts_.mqttGood.load());
    std::printf("  hostile connections  %" PRIu64 " garbage, %" PRIu64 " idle\n", counts_.garbage.load(),
                counts_.idle.load());
    std::printf("  checked              %" PRIu64 " values served as good, %" PRIu64 " writes answered done, %" PRIu64
                " answered not written, %" PRIu64 " writes taken by the controllers\n",
                served, acked, refused, taken);
    std::printf("  gateway memory       %ld kB after the warm-up, %ld kB at the end, %ld kB at most\n", warm, last, peak);
    std::printf("  gateway processor    %.2f %% of a core while every line was dead\n", deadCpuPercent_);
    // Flat: at most 10 % and 4 MB above what it held after the warm-up.
    // Under ThreadSanitizer the gateway (built alike) keeps the sanitizer's
    // history of every access, which grows by design: not checked there.
#if defined(__SANITIZE_THREAD__)
    const bool memoryChecked = false;
    std::printf("  (memory not checked: ThreadSanitizer's own history grows)\n");
#else
    const bool memoryChecked = true;
#endif
    if (memoryChecked && warm > 0 && peak > warm + warm / 10 + 4096)
        record_.Violation("the gateway's memory grew after the warm-up: " + std::to_string(warm) + " kB to " +
                          std::to_string(peak) + " kB");
    if (served == 0 || acked == 0) record_.Violation("nothing was served or written: the soak did not test");

    const auto violations = record_.ViolationTexts();
    std::printf("  violations           %" PRIu64 "\n", record_.Violations());
    for (std::size_t i = 0; i < violations.size() && i < 30; ++i) std::printf("    %s\n", violations[i].c_str());
    if (record_.Violations() > 0) {
        std::printf("FAILED; again with --duration %.0f --seed %" PRIu64 "\n", duration_, seed_);
        return 1;
    }
    std::printf("passed\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double duration = 120;
    std::uint64_t seed = static_cast<std::uint64_t>(std::random_device{}());
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--duration" && i + 1 < argc) {
            duration = std::stod(argv[++i]);
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::stoull(argv[++i]);
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            std::fprintf(stderr, "usage: gateway_chaos_soak [--duration SECONDS] [--seed N] [--verbose]\n");
            return 64;
        }
    }
    if (duration < 20) duration = 20;
    try {
        Soak soak(duration, seed, verbose);
        return soak.Run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "gateway_chaos_soak: %s (seed %" PRIu64 ")\n", e.what(), seed);
        return 2;
    }
}
