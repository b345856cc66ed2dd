// config.cpp - reading the gateway's TOML file with toml++ and checking it.
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <charconv>
#include <map>
#include <set>
#include <sstream>

#include "failure.h"
#include "mqtt_connection.h"
#include "settings.h"

namespace dazaraz::gateway {

namespace {

// The messages: "FILE:LINE: key 'KEY': what is wrong".
class Checker {
public:
    // The file name prefixes every message this Checker produces.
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

    // The position is recorded so that later checks, such as the device check, can report it.
    Where At(const toml::node &node) const { return Where{file_, node.source().begin.line}; }

    // Every key of the table must be one of the known ones: a misspelt key
    // would otherwise silently keep its default.
    void OnlyKeys(const toml::table &table, std::initializer_list<const char *> known, const std::string &section) const {
        // Each key is compared against every known name in turn.
        for (const auto &[key, value] : table) {
            bool found = false;
            for (const char *k : known) found = found || key.str() == k;
            if (!found) Fail(&value, std::string(key.str()), "unknown key in " + section);
        }
    }

    const toml::table &Table(const toml::node &node, const std::string &key) const {
        if (const auto *t = node.as_table()) return *t;
        // Fail never returns, so no return is needed after it.
        Fail(&node, key, "must be a table");
    }

    // The key's node, or null when it is absent and not required.
    const toml::node *Find(const toml::table &table, const char *key, const std::string &section,
                           bool required) const {
        const toml::node *node = table.get(key);
        // A missing key has no node, so the message points at the line of its table.
        if (!node && required) Fail(table.source().begin.line, key, "missing in " + section);
        return node;
    }

    std::string String(const toml::table &table, const char *key, const std::string &section, bool required,
                       const std::string &fallback = "") const {
        const toml::node *node = Find(table, key, section, required);
        // Only absence gives the fallback. A present but empty string fails even when the key is
        // optional.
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
        // A float such as 1000.0 is not an integer and is refused.
        if (!i) Fail(node, key, "must be a whole number");
        const std::int64_t value = i->get();
        // The bounds are inclusive. With a range of 1 to 1000, the value 0 fails and 1000 passes.
        if (value < low || value > high)
            Fail(node, key, "must be from " + std::to_string(low) + " to " + std::to_string(high));
        return value;
    }

    bool Bool(const toml::table &table, const char *key, const std::string &section, bool fallback) const {
        const toml::node *node = Find(table, key, section, false);
        if (!node) return fallback;
        const auto *b = node->as_boolean();
        if (!b) Fail(node, key, "must be true or false");
        return b->get();
    }

    // An array of non-empty strings; each with its node, for messages.
    std::vector<std::pair<std::string, const toml::node *>> Strings(const toml::table &table, const char *key) const {
        std::vector<std::pair<std::string, const toml::node *>> out;
        const toml::node *node = table.get(key);
        // An absent key gives an empty vector, so the caller must check the key itself to tell
        // absent from empty.
        if (!node) return out;
        const auto *array = node->as_array();
        if (!array) Fail(node, key, "must be an array of strings, e.g. [\"10.1.0.0/16\", \"::1/128\"]");
        for (const toml::node &item : *array) {
            const auto *s = item.as_string();
            if (!s || s->get().empty()) Fail(&item, key, "every entry must be a non-empty string");
            out.emplace_back(s->get(), &item);
        }
        return out;
    }

    HostPort Address(const toml::table &table, const char *key, const std::string &section, bool allowZero) const {
        // The key is required, so node below is never null.
        const std::string text = String(table, key, section, true);
        const toml::node *node = table.get(key);
        // The split is at the last colon. "[::1]:1502" gives host "[::1]" and port 1502, and
        // "::1:1502" gives host "::1".
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
            Fail(node, key, "'" + text + "' must be HOST:PORT, e.g. 127.0.0.1:1502");
        unsigned port = 0;
        const char *first = text.data() + colon + 1;
        const char *last = text.data() + text.size();
        auto [end, ec] = std::from_chars(first, last, port);
        // from_chars must use up the rest of the text, so "1502x" and "99999" both fail. Port 0
        // passes only when allowZero is set.
        if (ec != std::errc() || end != last || port > 65535 || (port == 0 && !allowZero))
            Fail(node, key, "'" + text + "': the port must be a number from " + std::string(allowZero ? "0" : "1") +
                                " to 65535");
        std::string host = text.substr(0, colon);
        // The brackets of an IPv6 host are removed, so "[::1]" becomes "::1".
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
    // "pump-1.a" passes. "_x" fails on its first character, and "a/b" fails on the '/', which
    // would add a topic level.
    if (name.empty() || name.size() > 64) return false;
    if (!std::isalnum(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

// The required "name" of a [[port]] or [[tag]], checked as above.
std::string Name(const Checker &check, const toml::table &table, const std::string &section) {
    // The name must be present and non-empty before GoodName is applied.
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
    // A single [port] table or an inline array of values is refused here.
    if (!array || !array->is_array_of_tables())
        check.Fail(node, key, std::string("must be written as [[") + key + "] tables");
    return array;
}

// Whether the file (or directory) can be read, with the reason when not.
bool Readable(const std::string &path, bool directory, std::string *why) {
    struct stat st;
    // stat gives the file type, and access checks read permission. The reason comes from errno of
    // whichever call failed.
    if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) {
        *why = "'" + path + "': " + std::strerror(errno);
        return false;
    }
    // A directory given for cafile, or a file given for capath, is refused.
    if (directory != S_ISDIR(st.st_mode)) {
        *why = "'" + path + "' is " + (directory ? "not a directory" : "a directory");
        return false;
    }
    return true;
}

// [modbus] allow and read_only.
void ParseAccess(const Checker &check, const toml::table &t, ModbusConfig *modbus) {
    // The first entry that ParseNetwork refuses stops loading, and its own line and reason are
    // reported.
    for (const auto &[text, node] : check.Strings(t, "allow")) {
        Network network;
        std::string why;
        if (!ParseNetwork(text, &network, &why)) check.Fail(node, "allow", why);
        modbus->allow.push_back(std::move(network));
    }
    // An allow key with an explicitly empty list is refused. Only leaving the key out gives an
    // empty allow list.
    if (const toml::node *node = t.get("allow"); node && modbus->allow.empty())
        check.Fail(node, "allow", "an empty list would refuse every client; leave the key out to allow every client");
    modbus->readOnly = check.Bool(t, "read_only", "[modbus]", false);
}

// [mqtt] username, password_file and TLS. The files are read (or looked at)
// here, so that a mistake is found before anything starts.
void ParseMqttSecurity(const Checker &check, const toml::table &t, MqttConfig *mqtt,
                       std::vector<std::string> *warnings) {
    // A password file needs a username. Its warning is collected with FILE:LINE instead of
    // stopping the load.
    const std::string section = "[mqtt]";
    mqtt->username = check.String(t, "username", section, false);
    mqtt->passwordFile = check.String(t, "password_file", section, false);
    if (!mqtt->passwordFile.empty()) {
        const toml::node *node = t.get("password_file");
        if (mqtt->username.empty()) check.Fail(node, "password_file", "needs a username");
        std::string warning, why;
        if (!ReadPasswordFile(mqtt->passwordFile, &mqtt->password, &warning, &why))
            check.Fail(node, "password_file", why);
        if (!warning.empty())
            warnings->push_back(check.File() + ":" + std::to_string(node->source().begin.line) +
                                ": key 'password_file': " + warning);
    }
    // Each entry ties a key to its field and to whether it must be a directory. Only capath must
    // be one.
    struct FileKey {
        const char *key;
        std::string *value;
        bool directory;
    };
    for (const FileKey &f : {FileKey{"cafile", &mqtt->cafile, false}, FileKey{"capath", &mqtt->capath, true},
                             FileKey{"certfile", &mqtt->certfile, false}, FileKey{"keyfile", &mqtt->keyfile, false}}) {
        *f.value = check.String(t, f.key, section, false);
        std::string why;
        if (!f.value->empty() && !Readable(*f.value, f.directory, &why)) check.Fail(t.get(f.key), f.key, why);
    }
    // Exactly one of the two is set. The message points at the one that is present, because the
    // absent one has no node.
    if (mqtt->certfile.empty() != mqtt->keyfile.empty())
        check.Fail(t.get(mqtt->certfile.empty() ? "keyfile" : "certfile"), mqtt->certfile.empty() ? "keyfile" : "certfile",
                   "certfile and keyfile go together: the gateway's certificate and its key");
    mqtt->tlsVersion = check.String(t, "tls_version", section, false);
    // Only these two spellings are accepted, and the comparison is case-sensitive.
    if (!mqtt->tlsVersion.empty() && mqtt->tlsVersion != "tlsv1.2" && mqtt->tlsVersion != "tlsv1.3")
        check.Fail(t.get("tls_version"), "tls_version", "'" + mqtt->tlsVersion + "' must be \"tlsv1.2\" or \"tlsv1.3\"");
    if (!mqtt->Tls()) {
        // keyfile is not checked here, because without certfile it has already failed above.
        for (const char *key : {"certfile", "tls_version"})
            if (const toml::node *node = t.get(key))
                check.Fail(node, key, "needs cafile or capath, which turn TLS on");
    }
}

// [[tag]] writable: false keeps a writable address from being written; an
// input cannot be made writable.
void ParseWritable(const Checker &check, const toml::table &t, TagConfig *tag) {
    // The default is what TableForAddress derived. For example, "WX10" is an input register, so
    // writable = true fails, while writable = false on "WY3" makes that output read-only.
    const bool wanted = check.Bool(t, "writable", "[[tag]]", tag->writable);
    if (wanted && !tag->writable)
        check.Fail(t.get("writable"), "writable",
                   "'" + tag->address + "' cannot be written: it is served as " + TableName(tag->table));
    tag->writable = wanted;
}

// The device a path leads to now (following every link), as a key that is
// the same for two paths to one device; false when it leads nowhere yet.
bool DeviceKey(const std::string &path, std::pair<std::uint64_t, std::uint64_t> *key) {
    struct stat st;
    // A path that does not exist yet gives no key, and the caller skips it.
    if (stat(path.c_str(), &st) != 0) return false;
    // A character device is keyed by its device number with 0 first. Every other file is keyed by
    // st_dev + 1 and its inode, so the two kinds of key never collide. A by-id link and
    // /dev/ttyUSB0 give the same key.
    if (S_ISCHR(st.st_mode))
        *key = {0, static_cast<std::uint64_t>(st.st_rdev)};
    else
        *key = {static_cast<std::uint64_t>(st.st_dev) + 1, static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

}  // namespace

const char *TableName(Table table) {
    switch (table) {
    case Table::Coil: return "coil";
    case Table::DiscreteInput: return "discrete input";
    case Table::InputRegister: return "input register";
    case Table::HoldingRegister: return "holding register";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// Only the first two characters are checked, in either case. The digits after them are not checked
// here.
bool TableForAddress(const std::string &address, Table *table, bool *writable) {
    if (address.size() < 2) return false;
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(address[0])));
    const char area = static_cast<char>(std::toupper(static_cast<unsigned char>(address[1])));
    // Only the Y and M areas are outputs, and only outputs are writable. "wy12" gives a writable
    // holding register, "BT4" a discrete input, and "TC5" an input register.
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

std::chrono::milliseconds DefaultMaxAge(const PortConfig &port, std::chrono::milliseconds round) {
    const std::chrono::milliseconds interval(port.intervalMs);
    // With interval 1000 ms, a measured round of 1500 ms and timeout 1000 ms, the result is 3 *
    // 1500 + 2 * 1000 = 6500 ms. An interval of 0 leaves the round to decide.
    return 3 * std::max(interval, round) + 2 * std::chrono::milliseconds(port.timeoutMs);
}

GatewayConfig LoadConfig(const std::string &path) {
    Checker check(path);
    toml::table root;
    try {
        // Any problem throws ConfigError from Checker, so the caller gets either a complete,
        // checked configuration or the first error.
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        // toml++ names the file itself when it cannot open it.
        const std::string description(e.description());
        // Fail never returns, so an unparsed root is never used.
        check.Fail(e.source().begin.line, "", description);
    }

    GatewayConfig config;
    config.file = path;
    check.OnlyKeys(root, {"modbus", "mqtt", "metrics", "port", "tag"}, "the file");

    if (const toml::node *node = root.get("modbus")) {
        const toml::table &t = check.Table(*node, "modbus");
        check.OnlyKeys(t, {"listen", "max_clients", "allow", "read_only", "idle_timeout_ms"}, "[modbus]");
        ModbusConfig modbus;
        modbus.listen = check.Address(t, "listen", "[modbus]", true);
        // max_clients defaults to 16 within 1 to 1000. For idle_timeout_ms, 0 is allowed and the
        // default is 60000.
        modbus.maxClients = static_cast<std::uint32_t>(check.Integer(t, "max_clients", "[modbus]", false, 16, 1, 1000));
        ParseAccess(check, t, &modbus);
        modbus.idleTimeoutMs =
            static_cast<std::uint32_t>(check.Integer(t, "idle_timeout_ms", "[modbus]", false, 60000, 0, 86400000));
        config.modbus = modbus;
    }

    if (const toml::node *node = root.get("mqtt")) {
        const toml::table &t = check.Table(*node, "mqtt");
        check.OnlyKeys(t, {"broker", "prefix", "client_id", "qos", "publish_period_ms", "keepalive_s", "username",
                           "password_file", "cafile", "capath", "certfile", "keyfile", "tls_version"},
                       "[mqtt]");
        MqttConfig mqtt;
        // The broker's port may not be 0.
        mqtt.broker = check.Address(t, "broker", "[mqtt]", false);
        mqtt.prefix = check.String(t, "prefix", "[mqtt]", true);
        // String has already refused an empty prefix, so front() and back() are safe. "plant/" and
        // "a/+/b" are both refused.
        if (mqtt.prefix.find_first_of("+#") != std::string::npos || mqtt.prefix.front() == '/' ||
            mqtt.prefix.back() == '/')
            check.Fail(t.get("prefix"), "prefix",
                       "'" + mqtt.prefix + "' must be a topic without '+', '#' or a '/' at either end");
        // The fallback is MqttConfig's own default client id.
        mqtt.clientId = check.String(t, "client_id", "[mqtt]", false, mqtt.clientId);
        mqtt.qos = static_cast<int>(check.Integer(t, "qos", "[mqtt]", false, 1, 0, 2));
        mqtt.publishPeriodMs =
            static_cast<std::uint32_t>(check.Integer(t, "publish_period_ms", "[mqtt]", false, 60000, 0, 86400000));
        // keepalive_s defaults to 30 s, within 5 to 3600.
        mqtt.keepaliveS = static_cast<std::uint32_t>(check.Integer(t, "keepalive_s", "[mqtt]", false, 30, 5, 3600));
        ParseMqttSecurity(check, t, &mqtt, &config.warnings);
        config.mqtt = mqtt;
    }

    if (const toml::node *node = root.get("metrics")) {
        const toml::table &t = check.Table(*node, "metrics");
        check.OnlyKeys(t, {"listen"}, "[metrics]");
        config.metrics = MetricsConfig{check.Address(t, "listen", "[metrics]", true)};
    }

    // portByName gives a tag its port's index. portByPath catches two identical path strings, and
    // the device check below catches different paths to one device.
    std::map<std::string, std::size_t> portByName;
    std::map<std::string, std::string> portByPath;
    if (const toml::array *ports = TableArray(check, root, "port")) {
        for (const toml::node &node : *ports) {
            // TableArray has checked that every element is a table, so as_table is never null
            // here.
            const toml::table &t = *node.as_table();
            check.OnlyKeys(t,
                           {"name", "path", "line", "timeout_ms", "interval_ms", "instance", "max_age_ms",
                            "max_queued_writes"},
                           "[[port]]");
            PortConfig port;
            port.where = check.At(t);
            port.name = Name(check, t, "[[port]]");
            if (portByName.count(port.name))
                check.Fail(t.get("name"), "name", "a second port named '" + port.name + "'");
            port.path = check.String(t, "path", "[[port]]", true);
            // path is required, so its node exists.
            port.pathWhere = check.At(*t.get("path"));
            if (auto it = portByPath.find(port.path); it != portByPath.end())
                check.Fail(t.get("path"), "path", "'" + port.path + "' is already the path of port '" + it->second + "'");
            port.lineText = check.String(t, "line", "[[port]]", false, port.lineText);
            try {
                port.line = cli::ParseLineText(port.lineText);
            } catch (const cli::Failure &f) {
                // The parser's message is reported at the line key. When that key is absent, the
                // message has no line number.
                check.Fail(t.get("line"), "line", f.what());
            }
            port.timeoutMs = static_cast<std::uint32_t>(check.Integer(t, "timeout_ms", "[[port]]", false, 1000, 10, 600000));
            port.intervalMs =
                static_cast<std::uint32_t>(check.Integer(t, "interval_ms", "[[port]]", false, 1000, 0, 86400000));
            port.instance = static_cast<std::uint32_t>(check.Integer(t, "instance", "[[port]]", false, 1, 0, 99));
            // Not configured (0): derived from the measured round, see DefaultMaxAge.
            port.maxAgeMs =
                static_cast<std::uint32_t>(check.Integer(t, "max_age_ms", "[[port]]", false, 0, 1, 86400000 * 4LL));
            port.maxQueuedWrites =
                static_cast<std::uint32_t>(check.Integer(t, "max_queued_writes", "[[port]]", false, 32, 1, 10000));
            // The port is registered only after all its checks pass, so tags can find only valid
            // ports.
            portByName[port.name] = config.ports.size();
            portByPath[port.path] = port.name;
            config.ports.push_back(std::move(port));
        }
    }
    if (config.ports.empty()) check.Fail(0u, "port", "no [[port]] table: the gateway needs at least one port");
    // Two paths may differ and lead to one device (a by-id link and its
    // node): the port would be opened twice.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> portByDevice;
    for (std::size_t p = 0; p < config.ports.size(); ++p) {
        std::pair<std::uint64_t, std::uint64_t> key;
        if (!DeviceKey(config.ports[p].path, &key)) continue;
        const auto [it, fresh] = portByDevice.emplace(key, p);
        // The first port keeps the device, and the error is reported at the later port's path
        // line.
        if (!fresh)
            check.Fail(config.ports[p].pathWhere.line, "path",
                       "'" + config.ports[p].path + "' leads to the same device as port '" +
                           config.ports[it->second].name + "' ('" + config.ports[it->second].path + "')");
    }

    std::set<std::string> tagNames;
    // The same number may be used in different tables, such as coil 5 and holding register 5, but
    // never twice in one table.
    std::map<std::pair<Table, std::uint16_t>, std::string> taken;
    if (const toml::array *tags = TableArray(check, root, "tag")) {
        for (const toml::node &node : *tags) {
            const toml::table &t = *node.as_table();
            check.OnlyKeys(t, {"name", "port", "address", "modbus", "writable"}, "[[tag]]");
            TagConfig tag;
            tag.where = check.At(t);
            tag.name = Name(check, t, "[[tag]]");
            if (!tagNames.insert(tag.name).second)
                check.Fail(t.get("name"), "name", "a second tag named '" + tag.name + "'");
            tag.port = check.String(t, "port", "[[tag]]", true);
            const auto port = portByName.find(tag.port);
            // Fail never returns, so port->second below is always valid.
            if (port == portByName.end()) check.Fail(t.get("port"), "port", "no [[port]] is named '" + tag.port + "'");
            tag.portIndex = port->second;
            tag.address = check.String(t, "address", "[[tag]]", true);
            tag.addressWhere = check.At(*t.get("address"));
            // This sets table and writable, which ParseWritable then refines, so the order of the
            // two calls matters.
            if (!TableForAddress(tag.address, &tag.table, &tag.writable))
                check.Fail(t.get("address"), "address",
                           "'" + tag.address + "' is not a bit (BX, BY, BM, BT) or word (WX, WY, WM, TC) address");
            ParseWritable(check, t, &tag);
            // The key is required, so the fallback of 0 is never used.
            tag.modbus = static_cast<std::uint16_t>(check.Integer(t, "modbus", "[[tag]]", true, 0, 0, 65535));
            const auto [it, fresh] = taken.emplace(std::make_pair(tag.table, tag.modbus), tag.name);
            if (!fresh)
                check.Fail(t.get("modbus"), "modbus",
                           std::string(TableName(tag.table)) + " " + std::to_string(tag.modbus) + " is already tag '" +
                               it->second + "'");
            config.tags.push_back(std::move(tag));
        }
    }
    // Tags are checked last, so a file with ports but no tags fails only here.
    if (config.tags.empty()) check.Fail(0u, "tag", "no [[tag]] table: the gateway needs at least one tag");
    return config;
}

}  // namespace dazaraz::gateway
