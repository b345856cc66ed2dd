// config.cpp - reading the gateway's TOML file with toml++ and checking it.
#include "config.h"

#include <toml++/toml.h>

#include <charconv>
#include <map>
#include <set>
#include <sstream>

#include "failure.h"
#include "settings.h"

namespace dazaraz::gateway {

namespace {

// The messages: "FILE:LINE: key 'KEY': what is wrong".
class Checker {
public:
    explicit Checker(std::string file) : file_(std::move(file)) {}

    [[noreturn]] void Fail(const toml::node *node, const std::string &key, const std::string &what) const {
        const std::uint32_t line = node ? node->source().begin.line : 0;
        Fail(line, key, what);
    }
    [[noreturn]] void Fail(std::uint32_t line, const std::string &key, const std::string &what) const {
        std::string text = file_;
        if (line > 0) text += ":" + std::to_string(line);
        text += ": ";
        if (!key.empty()) text += "key '" + key + "': ";
        throw ConfigError(text + what);
    }

    Where At(const toml::node &node) const { return Where{file_, node.source().begin.line}; }

    // Every key of the table must be one of the known ones: a misspelt key
    // would otherwise silently keep its default.
    void OnlyKeys(const toml::table &table, std::initializer_list<const char *> known, const std::string &section) const {
        for (const auto &[key, value] : table) {
            bool found = false;
            for (const char *k : known) found = found || key.str() == k;
            if (!found) Fail(&value, std::string(key.str()), "unknown key in " + section);
        }
    }

    const toml::table &Table(const toml::node &node, const std::string &key) const {
        if (const auto *t = node.as_table()) return *t;
        Fail(&node, key, "must be a table");
    }

    // The key's node, or null when it is absent and not required.
    const toml::node *Find(const toml::table &table, const char *key, const std::string &section,
                           bool required) const {
        const toml::node *node = table.get(key);
        if (!node && required) Fail(table.source().begin.line, key, "missing in " + section);
        return node;
    }

    std::string String(const toml::table &table, const char *key, const std::string &section, bool required,
                       const std::string &fallback = "") const {
        const toml::node *node = Find(table, key, section, required);
        if (!node) return fallback;
        const auto *s = node->as_string();
        if (!s) Fail(node, key, "must be a string");
        if (s->get().empty()) Fail(node, key, "must not be empty");
        return s->get();
    }

    std::int64_t Integer(const toml::table &table, const char *key, const std::string &section, bool required,
                         std::int64_t fallback, std::int64_t low, std::int64_t high) const {
        const toml::node *node = Find(table, key, section, required);
        if (!node) return fallback;
        const auto *i = node->as_integer();
        if (!i) Fail(node, key, "must be a whole number");
        const std::int64_t value = i->get();
        if (value < low || value > high)
            Fail(node, key, "must be from " + std::to_string(low) + " to " + std::to_string(high));
        return value;
    }

    HostPort Address(const toml::table &table, const char *key, const std::string &section, bool allowZero) const {
        const std::string text = String(table, key, section, true);
        const toml::node *node = table.get(key);
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
            Fail(node, key, "'" + text + "' must be HOST:PORT, e.g. 127.0.0.1:1502");
        unsigned port = 0;
        const char *first = text.data() + colon + 1;
        const char *last = text.data() + text.size();
        auto [end, ec] = std::from_chars(first, last, port);
        if (ec != std::errc() || end != last || port > 65535 || (port == 0 && !allowZero))
            Fail(node, key, "'" + text + "': the port must be a number from " + std::string(allowZero ? "0" : "1") +
                                " to 65535");
        std::string host = text.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        return HostPort{host, static_cast<std::uint16_t>(port)};
    }

    const std::string &File() const { return file_; }

private:
    std::string file_;
};

// Names become MQTT topic levels and appear in messages: letters, digits and
// "_-." only, starting with a letter or digit (so "_gateway" and "_ports"
// stay the gateway's own topics).
bool GoodName(const std::string &name) {
    if (name.empty() || name.size() > 64) return false;
    if (!std::isalnum(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

// The required "name" of a [[port]] or [[tag]], checked as above.
std::string Name(const Checker &check, const toml::table &table, const std::string &section) {
    std::string name = check.String(table, "name", section, true);
    if (!GoodName(name))
        check.Fail(table.get("name"), "name",
                   "'" + name + "': use letters, digits, '_', '-' and '.', starting with a letter or digit");
    return name;
}

// An array of tables ([[port]], [[tag]]), or nothing.
const toml::array *TableArray(const Checker &check, const toml::table &root, const char *key) {
    const toml::node *node = root.get(key);
    if (!node) return nullptr;
    const auto *array = node->as_array();
    if (!array || !array->is_array_of_tables())
        check.Fail(node, key, std::string("must be written as [[") + key + "] tables");
    return array;
}

}  // namespace

const char *TableName(Table table) {
    switch (table) {
    case Table::Coil: return "coil";
    case Table::DiscreteInput: return "discrete input";
    case Table::InputRegister: return "input register";
    case Table::HoldingRegister: return "holding register";
    }
    return "?";
}

bool TableForAddress(const std::string &address, Table *table, bool *writable) {
    if (address.size() < 2) return false;
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(address[0])));
    const char area = static_cast<char>(std::toupper(static_cast<unsigned char>(address[1])));
    const bool output = area == 'Y' || area == 'M';
    if (first == 'B' && (output || area == 'X' || area == 'T')) {
        *table = output ? Table::Coil : Table::DiscreteInput;
    } else if ((first == 'W' && (output || area == 'X')) || (first == 'T' && area == 'C')) {
        *table = output ? Table::HoldingRegister : Table::InputRegister;
    } else {
        return false;
    }
    *writable = output;
    return true;
}

GatewayConfig LoadConfig(const std::string &path) {
    Checker check(path);
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        // toml++ names the file itself when it cannot open it.
        const std::string description(e.description());
        check.Fail(e.source().begin.line, "", description);
    }

    GatewayConfig config;
    config.file = path;
    check.OnlyKeys(root, {"modbus", "mqtt", "port", "tag"}, "the file");

    if (const toml::node *node = root.get("modbus")) {
        const toml::table &t = check.Table(*node, "modbus");
        check.OnlyKeys(t, {"listen", "max_clients"}, "[modbus]");
        ModbusConfig modbus;
        modbus.listen = check.Address(t, "listen", "[modbus]", true);
        modbus.maxClients = static_cast<std::uint32_t>(check.Integer(t, "max_clients", "[modbus]", false, 16, 1, 1000));
        config.modbus = modbus;
    }

    if (const toml::node *node = root.get("mqtt")) {
        const toml::table &t = check.Table(*node, "mqtt");
        check.OnlyKeys(t, {"broker", "prefix", "client_id", "qos", "publish_period_ms", "keepalive_s"}, "[mqtt]");
        MqttConfig mqtt;
        mqtt.broker = check.Address(t, "broker", "[mqtt]", false);
        mqtt.prefix = check.String(t, "prefix", "[mqtt]", true);
        if (mqtt.prefix.find_first_of("+#") != std::string::npos || mqtt.prefix.front() == '/' ||
            mqtt.prefix.back() == '/')
            check.Fail(t.get("prefix"), "prefix",
                       "'" + mqtt.prefix + "' must be a topic without '+', '#' or a '/' at either end");
        mqtt.clientId = check.String(t, "client_id", "[mqtt]", false, mqtt.clientId);
        mqtt.qos = static_cast<int>(check.Integer(t, "qos", "[mqtt]", false, 1, 0, 2));
        mqtt.publishPeriodMs =
            static_cast<std::uint32_t>(check.Integer(t, "publish_period_ms", "[mqtt]", false, 60000, 0, 86400000));
        mqtt.keepaliveS = static_cast<std::uint32_t>(check.Integer(t, "keepalive_s", "[mqtt]", false, 30, 5, 3600));
        config.mqtt = mqtt;
    }

    std::map<std::string, std::size_t> portByName;
    std::map<std::string, std::string> portByPath;
    if (const toml::array *ports = TableArray(check, root, "port")) {
        for (const toml::node &node : *ports) {
            const toml::table &t = *node.as_table();
            check.OnlyKeys(t, {"name", "path", "line", "timeout_ms", "interval_ms", "instance", "max_age_ms"},
                           "[[port]]");
            PortConfig port;
            port.where = check.At(t);
            port.name = Name(check, t, "[[port]]");
            if (portByName.count(port.name))
                check.Fail(t.get("name"), "name", "a second port named '" + port.name + "'");
            port.path = check.String(t, "path", "[[port]]", true);
            port.pathWhere = check.At(*t.get("path"));
            if (auto it = portByPath.find(port.path); it != portByPath.end())
                check.Fail(t.get("path"), "path", "'" + port.path + "' is already the path of port '" + it->second + "'");
            port.lineText = check.String(t, "line", "[[port]]", false, port.lineText);
            try {
                port.line = cli::ParseLineText(port.lineText);
            } catch (const cli::Failure &f) {
                check.Fail(t.get("line"), "line", f.what());
            }
            port.timeoutMs = static_cast<std::uint32_t>(check.Integer(t, "timeout_ms", "[[port]]", false, 1000, 10, 600000));
            port.intervalMs =
                static_cast<std::uint32_t>(check.Integer(t, "interval_ms", "[[port]]", false, 1000, 0, 86400000));
            port.instance = static_cast<std::uint32_t>(check.Integer(t, "instance", "[[port]]", false, 1, 0, 99));
            const std::int64_t defaultAge = 3 * std::int64_t{port.intervalMs} + 2 * std::int64_t{port.timeoutMs};
            port.maxAgeMs = static_cast<std::uint32_t>(
                check.Integer(t, "max_age_ms", "[[port]]", false, defaultAge, 1, 86400000 * 4LL));
            portByName[port.name] = config.ports.size();
            portByPath[port.path] = port.name;
            config.ports.push_back(std::move(port));
        }
    }
    if (config.ports.empty()) check.Fail(0u, "port", "no [[port]] table: the gateway needs at least one port");

    std::set<std::string> tagNames;
    std::map<std::pair<Table, std::uint16_t>, std::string> taken;
    if (const toml::array *tags = TableArray(check, root, "tag")) {
        for (const toml::node &node : *tags) {
            const toml::table &t = *node.as_table();
            check.OnlyKeys(t, {"name", "port", "address", "modbus"}, "[[tag]]");
            TagConfig tag;
            tag.where = check.At(t);
            tag.name = Name(check, t, "[[tag]]");
            if (!tagNames.insert(tag.name).second)
                check.Fail(t.get("name"), "name", "a second tag named '" + tag.name + "'");
            tag.port = check.String(t, "port", "[[tag]]", true);
            const auto port = portByName.find(tag.port);
            if (port == portByName.end()) check.Fail(t.get("port"), "port", "no [[port]] is named '" + tag.port + "'");
            tag.portIndex = port->second;
            tag.address = check.String(t, "address", "[[tag]]", true);
            tag.addressWhere = check.At(*t.get("address"));
            if (!TableForAddress(tag.address, &tag.table, &tag.writable))
                check.Fail(t.get("address"), "address",
                           "'" + tag.address + "' is not a bit (BX, BY, BM, BT) or word (WX, WY, WM, TC) address");
            tag.modbus = static_cast<std::uint16_t>(check.Integer(t, "modbus", "[[tag]]", true, 0, 0, 65535));
            const auto [it, fresh] = taken.emplace(std::make_pair(tag.table, tag.modbus), tag.name);
            if (!fresh)
                check.Fail(t.get("modbus"), "modbus",
                           std::string(TableName(tag.table)) + " " + std::to_string(tag.modbus) + " is already tag '" +
                               it->second + "'");
            config.tags.push_back(std::move(tag));
        }
    }
    if (config.tags.empty()) check.Fail(0u, "tag", "no [[tag]] table: the gateway needs at least one tag");
    return config;
}

}  // namespace dazaraz::gateway
