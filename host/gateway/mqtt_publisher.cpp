// mqtt_publisher.cpp - MQTT with libmosquitto. libmosquitto's own thread
// keeps the connection (and makes it again after the broker went away); a
// thread of ours publishes what changed in the cache. After every (re)connect
// every value is published again, so a broker that restarted without its
// retained messages, or a change made while the broker was away, is not lost.
#include "mqtt_publisher.h"

#include <mosquitto.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "failure.h"
#include "gateway_log.h"
#include "mqtt_connection.h"

namespace dazaraz::gateway {

namespace {

std::once_flag libraryOnce;

std::string IsoTime(WallClock::time_point when) {
    using namespace std::chrono;
    const std::time_t seconds = WallClock::to_time_t(when);
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char full[48];
    std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(ms));
    return full;
}

}  // namespace

MqttPublisher::MqttPublisher(const MqttConfig &config, const GatewayConfig &gateway, ValueCache &cache,
                             SubmitFunction submit)
    : config_(config), tags_(gateway.tags), cache_(cache), submit_(std::move(submit)) {
    for (const auto &port : gateway.ports) ports_.push_back(port.name);
    for (std::size_t i = 0; i < tags_.size(); ++i) tagByName_[tags_[i].name] = i;
}

MqttPublisher::~MqttPublisher() {
    Stop();
    connection_.reset();
    if (mosq_) mosquitto_destroy(mosq_);
}

std::uint64_t MqttPublisher::Connects() const { return connection_ ? connection_->Connects() : 0; }
std::uint64_t MqttPublisher::ConnectFailures() const { return connection_ ? connection_->Failures() : 0; }

void MqttPublisher::CountSet(const WriteResult *result) {
    SetOutcome outcome = kSetRejected;
    if (result) outcome = result->Ok() ? kSetDone : result->result == 1 ? kSetRefused : kSetFailed;
    sets_[outcome].fetch_add(1, std::memory_order_relaxed);
}

void MqttPublisher::OnLog(mosquitto *, void *self, int level, const char *text) {
    auto *p = static_cast<MqttPublisher *>(self);
    if (p->connection_) p->connection_->OnLog(level, text);
}

std::string MqttPublisher::ValueDocument(const TagValue &value) {
    nlohmann::json doc;
    doc["value"] = value.have ? nlohmann::json(value.value) : nlohmann::json(nullptr);
    doc["quality"] = QualityName(value.quality);
    doc["time"] = value.have ? nlohmann::json(IsoTime(value.wallWhen)) : nlohmann::json(nullptr);
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string MqttPublisher::QuotePayload(const std::string &payload) {
    // Printable ASCII as it is, every other byte as \xHH: the text is valid
    // UTF-8 whatever the payload holds, and never cut inside a character.
    std::string text;
    const std::size_t shown = std::min<std::size_t>(payload.size(), 40);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(payload[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        }
    }
    if (payload.size() > shown) text += "...";
    return text;
}

bool MqttPublisher::ParseSetPayload(const std::string &payload, bool bit, std::uint16_t *value, std::string *error) {
    if (payload.empty()) {
        *error = "an empty payload writes nothing";
        return false;
    }
    if (payload.size() > kMaxSetPayload) {
        *error = "a payload of " + std::to_string(payload.size()) + " bytes is no value (at most " +
                 std::to_string(kMaxSetPayload) + ")";
        return false;
    }
    // The JSON reader stops at a NUL as at the end of its input: "4\0" "660"
    // would be read as 4. Control characters other than blanks are no part
    // of a number or a document either.
    for (const char c : payload) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r') {
            *error = "the payload holds a control character: '" + QuotePayload(payload) + "'";
            return false;
        }
    }
    const nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
    if (doc.is_discarded()) {
        *error = "not a number or a JSON document: '" + QuotePayload(payload) + "'";
        return false;
    }
    const nlohmann::json *v = &doc;
    if (doc.is_object()) {
        const auto it = doc.find("value");
        if (it == doc.end()) {
            *error = "the JSON document has no \"value\"";
            return false;
        }
        v = &*it;
    }
    const std::int64_t high = bit ? 1 : 65535;
    std::int64_t number = 0;
    if (v->is_boolean()) {
        number = v->get<bool>() ? 1 : 0;
    } else if (v->is_number_unsigned()) {
        const std::uint64_t u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(high)) {
            *error = "the value " + std::to_string(u) + " is out of range (0 to " + std::to_string(high) + ")";
            return false;
        }
        number = static_cast<std::int64_t>(u);
    } else if (v->is_number_integer()) {
        number = v->get<std::int64_t>();
    } else {
        *error = "the value must be a whole number";
        return false;
    }
    if (number < 0 || number > high) {
        *error = "the value " + std::to_string(number) + " is out of range (0 to " + std::to_string(high) + ")";
        return false;
    }
    *value = static_cast<std::uint16_t>(number);
    return true;
}

std::string MqttPublisher::SetResultDocument(const WriteResult *result, std::uint16_t value, const std::string &refusal) {
    nlohmann::json doc;
    if (result) {
        doc["value"] = value;
        doc["ok"] = result->Ok();
        doc["result"] = result->result;
        if (!result->Ok()) doc["error"] = result->message;
    } else {
        doc["ok"] = false;
        doc["error"] = refusal;
    }
    // Texts of the driver or the configuration with bytes that are not
    // UTF-8 are written with replacement characters, never thrown at.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void MqttPublisher::Start() {
    std::call_once(libraryOnce, [] { mosquitto_lib_init(); });
    mosq_ = mosquitto_new(config_.clientId.c_str(), true, this);
    if (!mosq_) throw cli::Failure(cli::kExitFailed, "MQTT: cannot create the client");
    mosquitto_connect_callback_set(mosq_, &MqttPublisher::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::OnDisconnect);
    mosquitto_message_callback_set(mosq_, &MqttPublisher::OnMessage);
    mosquitto_publish_callback_set(mosq_, &MqttPublisher::OnPublish);
    mosquitto_log_callback_set(mosq_, &MqttPublisher::OnLog);
    const std::string will = config_.prefix + "/_gateway";
    mosquitto_will_set(mosq_, will.c_str(), 7, "offline", config_.qos, true);
    // Logging in and TLS; then a thread of ours connects, in the background:
    // a broker that is not there yet is tried again and again.
    connection_ = std::make_unique<BrokerConnection>(config_, mosq_);
    connection_->Secure();
    connection_->Start();
    started_ = true;
    publisher_ = std::thread([this] { Run(); });
}

void MqttPublisher::Stop() {
    if (!started_ || stopping_.exchange(true)) return;
    cache_.WakeAll();
    if (publisher_.joinable()) publisher_.join();
    if (connected_.load()) {
        for (const auto &port : ports_) Publish(config_.prefix + "/_ports/" + port, "offline", true);
        Publish(config_.prefix + "/_gateway", "offline", true);
        // The last messages out before the goodbye (bounded).
        const auto deadline = SteadyClock::now() + std::chrono::seconds(2);
        while (outstanding_.load() > 0 && connected_.load() && SteadyClock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mosquitto_disconnect(mosq_);
    connection_->Stop();
}

void MqttPublisher::Publish(const std::string &topic, const std::string &payload, bool retain, bool *ok) {
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     config_.qos, retain);
    if (rc == MOSQ_ERR_SUCCESS && config_.qos > 0) outstanding_.fetch_add(1);
    if (rc == MOSQ_ERR_SUCCESS) published_.fetch_add(1, std::memory_order_relaxed);
    if (ok) *ok = rc == MOSQ_ERR_SUCCESS;
}

void MqttPublisher::OnConnect(mosquitto *m, void *self, int rc) {
    // Called on libmosquitto's thread: nothing may be thrown out of it.
    try {
        auto *p = static_cast<MqttPublisher *>(self);
        // Logged there, once: connected, or refused with the broker's reason.
        p->connection_->OnConnack(rc);
        if (rc != 0) return;
        const std::string sets = p->config_.prefix + "/+/set";
        mosquitto_subscribe(m, nullptr, sets.c_str(), p->config_.qos);
        p->outstanding_.store(0);
        p->Publish(p->config_.prefix + "/_gateway", "online", true);
        p->resendAll_.store(true);
        p->connected_.store(true);
        p->cache_.WakeAll();
    } catch (const std::exception &e) {
        Log(Level::Error, std::string("MQTT: the connection could not be taken up: ") + e.what());
    } catch (...) {
        Log(Level::Error, "MQTT: the connection could not be taken up");
    }
}

void MqttPublisher::OnDisconnect(mosquitto *, void *self, int) {
    static_cast<MqttPublisher *>(self)->connected_.store(false);
}

void MqttPublisher::OnPublish(mosquitto *, void *self, int) {
    auto *p = static_cast<MqttPublisher *>(self);
    if (p->outstanding_.load() > 0) p->outstanding_.fetch_sub(1);
}

void MqttPublisher::OnMessage(mosquitto *, void *self, const mosquitto_message *message) {
    // Called on libmosquitto's thread: nothing may be thrown out of it.
    try {
        if (!message || !message->topic) return;
        const std::string payload(static_cast<const char *>(message->payload),
                                  static_cast<std::size_t>(message->payloadlen > 0 ? message->payloadlen : 0));
        static_cast<MqttPublisher *>(self)->HandleSet(message->topic, payload, message->retain);
    } catch (const std::exception &e) {
        Log(Level::Error, std::string("MQTT: a message could not be handled: ") + e.what());
    } catch (...) {
        Log(Level::Error, "MQTT: a message could not be handled");
    }
}

void MqttPublisher::HandleSet(const std::string &topic, const std::string &payload, bool retained) {
    const std::string head = config_.prefix + "/", tail = "/set";
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return;
    const std::string name = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    const auto it = tagByName_.find(name);
    if (it == tagByName_.end()) return;  // not ours: no reply topic to answer on
    const std::size_t tag = it->second;
    const std::string resultTopic = topic + "/result";

    auto answer = [this, resultTopic](const std::string &doc) { Publish(resultTopic, doc, false); };
    // Refused before it reached the driver: counted, and answered with the reason.
    auto refuse = [this, answer](const std::string &why) {
        CountSet(nullptr);
        answer(SetResultDocument(nullptr, 0, why));
    };
    const TagConfig &t = tags_[tag];
    if (retained) {
        // A retained set comes again at every start and every reconnection,
        // long after whoever sent it: it would write an old value over
        // newer ones. It is never written.
        refuse("a retained set is never written; send it without the retain flag (and clear the retained one "
               "with an empty retained message)");
        return;
    }
    if (!t.writable) {
        refuse("tag '" + t.name + "' (" + t.address + ") is read-only");
        return;
    }
    std::uint16_t value = 0;
    std::string error;
    const bool bit = t.table == Table::Coil;
    if (!ParseSetPayload(payload, bit, &value, &error)) {
        refuse(error);
        return;
    }
    submit_(tag, value, [this, answer, value](const WriteResult &result) {
        CountSet(&result);
        answer(SetResultDocument(&result, value, ""));
    });
}

void MqttPublisher::Run() {
    struct Sent {
        bool sent = false;
        bool have = false;
        std::uint16_t value = 0;
        Quality quality = Quality::None;
    };
    std::vector<Sent> sentTags(tags_.size());
    std::vector<int> sentPorts(ports_.size(), -1);  // -1 never, else 0/1
    std::vector<TagValue> values(tags_.size());
    cache_.KeepChanges(100000);
    std::uint64_t seen = cache_.Version();
    const auto period = std::chrono::milliseconds(config_.publishPeriodMs);
    auto nextPeriodic = SteadyClock::now() + period;
    while (!stopping_.load()) {
        // Staleness comes with time alone, so look at least four times a second.
        seen = cache_.WaitForChange(seen, SteadyClock::now() + std::chrono::milliseconds(250));
        if (stopping_.load()) break;
        // Changes made while the broker is away are dropped: the current
        // values are published again on the next connection.
        const auto changes = cache_.TakeChanges();
        if (!connected_.load()) continue;
        const auto now = SteadyClock::now();
        for (const auto &change : changes) {
            TagValue v;
            v.have = true;
            v.value = change.value;
            v.wallWhen = change.wallWhen;
            v.quality = Quality::Good;  // a value that has just been read
            bool ok = false;
            Publish(config_.prefix + "/" + tags_[change.tag].name, ValueDocument(v), true, &ok);
            if (ok) sentTags[change.tag] = Sent{true, true, change.value, Quality::Good};
        }
        bool all = resendAll_.exchange(false);
        if (config_.publishPeriodMs > 0 && now >= nextPeriodic) {
            all = true;
            nextPeriodic = now + period;
        }
        for (std::size_t p = 0; p < ports_.size(); ++p) {
            const int online = cache_.Online(p) ? 1 : 0;
            if (!all && sentPorts[p] == online) continue;
            bool ok = false;
            Publish(config_.prefix + "/_ports/" + ports_[p], online ? "online" : "offline", true, &ok);
            if (ok) sentPorts[p] = online;
        }
        // All the tags under one lock, published outside it.
        cache_.With([&](const ValueCache &cache) {
            for (std::size_t i = 0; i < tags_.size(); ++i) values[i] = cache.GetLocked(i, now);
        });
        for (std::size_t i = 0; i < tags_.size(); ++i) {
            const TagValue &v = values[i];
            Sent &s = sentTags[i];
            if (!all && s.sent && s.have == v.have && s.value == v.value && s.quality == v.quality) continue;
            bool ok = false;
            Publish(config_.prefix + "/" + tags_[i].name, ValueDocument(v), true, &ok);
            if (ok) s = Sent{true, v.have, v.value, v.quality};
        }
    }
}

}  // namespace dazaraz::gateway
