// config.h - the gateway's configuration file (TOML): the ports, the tags and
// the two protocols, checked as a whole before anything is started.
#ifndef DAZARAZ_GATEWAY_CONFIG_H
#define DAZARAZ_GATEWAY_CONFIG_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "access.h"
#include "dazaraz/host_records.h"

namespace dazaraz::gateway {

// A mistake in the configuration: "gateway.toml:12: key 'timeout_ms': must be ...".
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a table or value stands in the file, for the messages.
struct Where {
    std::string file;
    std::uint32_t line = 0;
};

// The four Modbus tables, by what a tag's address says.
enum class Table { Coil, DiscreteInput, InputRegister, HoldingRegister };
const char *TableName(Table table);  // "coil", "discrete input", ...

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

struct ModbusConfig {
    HostPort listen;                // port 0: any free port (printed at start)
    std::uint32_t maxClients = 16;  // connections served at once
    std::vector<Network> allow;     // clients allowed; empty: every client
    bool readOnly = false;          // every write function answered with exception 0x01
    std::uint32_t idleTimeoutMs = 60000;  // a connection without a request this long is closed; 0: never
};

struct MqttConfig {
    HostPort broker;
    std::string prefix;
    std::string clientId = "dazaraz-gateway";
    int qos = 1;
    std::uint32_t publishPeriodMs = 60000;  // every value again this often; 0: on change only
    std::uint32_t keepaliveS = 30;
    // Logging in: the user name, and the password from the first line of
    // password_file (never from the configuration itself).
    std::string username;
    std::string passwordFile;
    std::string password;
    // TLS, on when cafile or capath is given: the broker's certificate is
    // checked against them; certfile and keyfile are the gateway's own.
    std::string cafile, capath, certfile, keyfile;
    std::string tlsVersion;  // "tlsv1.2" or "tlsv1.3"; empty: the library's choice
    bool Tls() const { return !cafile.empty() || !capath.empty(); }
};

// The Prometheus metrics endpoint, GET /metrics.
struct MetricsConfig {
    HostPort listen;
};

struct PortConfig {
    std::string name;
    std::string path;
    LineParams line{9600, 7, 0, 2};
    std::string lineText = "9600,7E1";
    std::uint32_t timeoutMs = 1000;
    std::uint32_t intervalMs = 1000;
    std::uint32_t instance = 1;
    // A value older than this is not served; 0 (not configured): derived
    // from the port's measured round (DefaultMaxAge).
    std::uint32_t maxAgeMs = 0;
    std::uint32_t maxQueuedWrites = 32;  // writes waiting for the port; more are refused at once
    Where where;
    Where pathWhere;  // the line of the path key, for the port's problems
};

struct TagConfig {
    std::string name;
    std::string port;         // the port's name
    std::size_t portIndex = 0;
    std::string address;      // the driver's address text, e.g. WM0150
    std::uint16_t modbus = 0;  // number in its table
    Table table = Table::HoldingRegister;
    bool writable = false;     // the address can be written and `writable` does not forbid it
    Where where;
    Where addressWhere;  // the line of the address key, for the driver's refusals
};

struct GatewayConfig {
    std::string file;
    std::optional<ModbusConfig> modbus;
    std::optional<MqttConfig> mqtt;
    std::optional<MetricsConfig> metrics;
    std::vector<PortConfig> ports;
    std::vector<TagConfig> tags;
    // What is allowed but unwise ("FILE:LINE: key 'password_file': ... is
    // readable by others"), for the caller to show.
    std::vector<std::string> warnings;
};

// The age after which a value is not served when max_age_ms is not
// configured: three rounds and two time-outs, a round being the longer of
// interval_ms and the time the port's rounds take (`round`, measured).
std::chrono::milliseconds DefaultMaxAge(const PortConfig &port, std::chrono::milliseconds round);

// Reads and checks the file; throws ConfigError naming the file, line and key.
GatewayConfig LoadConfig(const std::string &path);

// The table an address text belongs to, from its two letters (BX, BY, BM, BT,
// WX, WY, WM, TC), and whether it can be written. False for anything else.
bool TableForAddress(const std::string &address, Table *table, bool *writable);

}  // namespace dazaraz::gateway

#endif
