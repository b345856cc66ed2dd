// mqtt_publisher.h - the tags published to an MQTT broker (libmosquitto),
// and writes taken from it.
//
// Topics under the configured prefix P:
//   P/<tag>              {"value":4660,"quality":"good","time":"2026-12-12T16:40:01.123Z"}  retained
//   P/<tag>/set          a write: "4660", or {"value":4660}
//   P/<tag>/set/result   {"value":4660,"ok":true,"result":0} or {...,"ok":false,"error":"..."}
//   P/_ports/<port>      "online" or "offline"  retained
//   P/_gateway           "online", or "offline" (also the last will)  retained
#ifndef DAZARAZ_GATEWAY_MQTT_PUBLISHER_H
#define DAZARAZ_GATEWAY_MQTT_PUBLISHER_H

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache.h"
#include "config.h"

struct mosquitto;
struct mosquitto_message;

namespace dazaraz::gateway {

class BrokerConnection;

class MqttPublisher {
public:
    // Hands a write to its port; done is called once with the result.
    using SubmitFunction =
        std::function<void(std::size_t tag, std::uint16_t value, std::function<void(const WriteResult &)> done)>;

    MqttPublisher(const MqttConfig &config, const GatewayConfig &gateway, ValueCache &cache, SubmitFunction submit);
    ~MqttPublisher();  // stops
    MqttPublisher(const MqttPublisher &) = delete;
    MqttPublisher &operator=(const MqttPublisher &) = delete;

    // Starts connecting (in the background: a broker that is not there yet
    // is tried again and again) and publishing. Throws a cli::Failure when
    // libmosquitto cannot be set up.
    void Start();
    // Publishes the ports and the gateway as offline, disconnects, joins.
    void Stop();

    // Payload of a value message, with the time in ISO 8601 (UTC).
    static std::string ValueDocument(const TagValue &value);
    // A write's payload: a decimal number, or JSON with a "value" member
    // (a number or true/false). False with the reason when it is neither
    // or out of range for the tag (bit tags take 0 and 1); a payload with a
    // NUL or another control character, an empty one and one longer than
    // kMaxSetPayload bytes are none.
    static constexpr std::size_t kMaxSetPayload = 256;
    static bool ParseSetPayload(const std::string &payload, bool bit, std::uint16_t *value, std::string *error);
    // The answer on <set topic>/result: the write's result (with the value
    // written), or, without a result, the refusal's reason. Valid JSON
    // whatever bytes the texts hold.
    static std::string SetResultDocument(const WriteResult *result, std::uint16_t value, const std::string &refusal);
    // A payload as a message quotes it: printable ASCII, other bytes as
    // \xHH, the first 40 bytes.
    static std::string QuotePayload(const std::string &payload);

    // For the metrics: whether the broker connection is up, the messages
    // handed to it, the sets by what became of them (SetOutcome), and the
    // QoS 1/2 messages not yet acknowledged.
    enum SetOutcome { kSetDone, kSetRefused, kSetFailed, kSetRejected, kSetOutcomes };
    bool Connected() const { return connected_.load(); }
    std::uint64_t Published() const { return published_.load(); }
    std::uint64_t Sets(SetOutcome outcome) const { return sets_[outcome].load(); }
    int Unacknowledged() const { return outstanding_.load(); }
    std::uint64_t Connects() const;
    std::uint64_t ConnectFailures() const;

private:
    static void OnConnect(mosquitto *m, void *self, int rc);
    static void OnDisconnect(mosquitto *m, void *self, int rc);
    static void OnMessage(mosquitto *m, void *self, const mosquitto_message *message);
    static void OnPublish(mosquitto *m, void *self, int mid);
    static void OnLog(mosquitto *m, void *self, int level, const char *text);
    void CountSet(const WriteResult *result);  // null: rejected before the driver
    // A message on a set topic; a retained one is answered, never written.
    void HandleSet(const std::string &topic, const std::string &payload, bool retained);
    void Publish(const std::string &topic, const std::string &payload, bool retain, bool *ok = nullptr);
    void Run();

    MqttConfig config_;
    std::vector<TagConfig> tags_;
    std::vector<std::string> ports_;
    std::unordered_map<std::string, std::size_t> tagByName_;
    ValueCache &cache_;
    SubmitFunction submit_;
    mosquitto *mosq_ = nullptr;
    std::thread publisher_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> resendAll_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> outstanding_{0};  // QoS 1/2 messages not yet acknowledged
    bool started_ = false;
    std::unique_ptr<BrokerConnection> connection_;
    std::atomic<std::uint64_t> published_{0};
    std::array<std::atomic<std::uint64_t>, kSetOutcomes> sets_{};
};

}  // namespace dazaraz::gateway

#endif
