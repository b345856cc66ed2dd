// gateway_config.cpp - the gateway's configuration file (TOML), as a user
// may write it.
//
// Input: the file's bytes. What must hold: a file is refused only with a
// ConfigError that names the file; an accepted one has at least one port and
// one tag, every tag on a port that exists, names that are unique and fit
// MQTT topic levels, every Modbus number once per table, and values within
// their documented ranges.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "config.h"

using namespace dazaraz::gateway;

namespace {

void Require(bool condition, const char *what) {
    if (condition) return;
    std::fprintf(stderr, "gateway config fuzzer: %s\n", what);
    std::abort();
}

const std::string &FilePath() {
    static const std::string path = [] {
        const char *base = std::getenv("TMPDIR");
        return std::string(base && *base ? base : "/tmp") + "/dazaraz-fuzz-gateway-" + std::to_string(getpid()) +
               ".toml";
    }();
    return path;
}

bool GoodName(const std::string &name) {
    if (name.empty() || name.size() > 64 || name[0] == '_' || name[0] == '-' || name[0] == '.') return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    {
        std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    struct Remove {
        ~Remove() { std::remove(FilePath().c_str()); }
    } remove;
    GatewayConfig config;
    try {
        config = LoadConfig(FilePath());
    } catch (const ConfigError &e) {
        Require(std::string(e.what()).rfind(FilePath(), 0) == 0, "a refusal that does not name the file");
        return 0;
    }
    Require(!config.ports.empty() && !config.tags.empty(), "a configuration without a port or a tag");
    std::set<std::string> ports, tags;
    for (const auto &p : config.ports) {
        Require(ports.insert(p.name).second && GoodName(p.name), "a port name twice or unfit");
        Require(!p.path.empty(), "a port without a path");
        Require(p.timeoutMs >= 10 && p.timeoutMs <= 600000, "a time-out out of range");
        Require(p.maxQueuedWrites >= 1 && p.maxQueuedWrites <= 10000, "a queue bound out of range");
        const auto age = DefaultMaxAge(p, std::chrono::milliseconds(0));
        Require(p.maxAgeMs > 0 || age.count() >= 2 * static_cast<long>(p.timeoutMs), "a default age below two time-outs");
    }
    std::set<std::pair<int, int>> numbers;
    for (const auto &t : config.tags) {
        Require(tags.insert(t.name).second && GoodName(t.name), "a tag name twice or unfit");
        Require(t.portIndex < config.ports.size() && config.ports[t.portIndex].name == t.port, "a tag on no port");
        Require(numbers.insert({static_cast<int>(t.table), t.modbus}).second, "a Modbus number twice in one table");
        Table table;
        bool writable = false;
        Require(TableForAddress(t.address, &table, &writable) && table == t.table && writable == t.writable,
                "a tag in another table than its address says");
    }
    if (config.modbus) Require(config.modbus->maxClients >= 1 && config.modbus->maxClients <= 1000, "max_clients out of range");
    if (config.mqtt) {
        const std::string &prefix = config.mqtt->prefix;
        Require(!prefix.empty() && prefix.find_first_of("+#") == std::string::npos && prefix.front() != '/' &&
                    prefix.back() != '/',
                "a prefix that is no topic");
        Require(config.mqtt->qos >= 0 && config.mqtt->qos <= 2, "a QoS out of range");
    }
    return 0;
}
