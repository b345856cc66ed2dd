// mqtt_set.cpp - the payload of an MQTT set, as any client may send it, and
// the answer the gateway publishes for it.
//
// Input: a byte whose low bit says whether the tag is a bit tag, then the
// payload. What must hold: a payload is a value only when it is a whole
// number in the tag's range (0-65535, a bit 0 or 1), and the number written
// back parses to the same value; the answer is valid JSON whatever the
// payload held (bytes that are not UTF-8, NUL, control characters); the
// quoted payload is plain printable ASCII.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "cache.h"
#include "mqtt_publisher.h"

using dazaraz::gateway::MqttPublisher;
using dazaraz::gateway::WriteResult;

namespace {

void Require(bool condition, const char *what, const std::string &payload) {
    if (condition) return;
    std::fprintf(stderr, "mqtt set fuzzer: %s for '%s'\n", what, MqttPublisher::QuotePayload(payload).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool bit = data[0] & 1;
    const std::string payload(reinterpret_cast<const char *>(data + 1), size - 1);
    std::uint16_t value = 0;
    std::string error;
    const bool ok = MqttPublisher::ParseSetPayload(payload, bit, &value, &error);
    if (ok) {
        Require(error.empty(), "a value with an error", payload);
        Require(!bit || value <= 1, "a bit value other than 0 or 1", payload);
        Require(payload.find('\0') == std::string::npos, "a payload with a NUL accepted", payload);
        std::uint16_t again = 0;
        std::string none;
        Require(MqttPublisher::ParseSetPayload(std::to_string(value), bit, &again, &none) && again == value,
                "the value written back does not parse to itself", payload);
        WriteResult done;
        Require(nlohmann::json::accept(MqttPublisher::SetResultDocument(&done, value, "")), "a result that is not JSON",
                payload);
    } else {
        Require(!error.empty(), "a refusal without a reason", payload);
        Require(nlohmann::json::accept(MqttPublisher::SetResultDocument(nullptr, 0, error)),
                "a refusal that is not JSON", payload);
    }
    // A failure whose explanation carries the payload's bytes is JSON too.
    WriteResult failed;
    failed.result = 2;
    failed.message = payload;
    Require(nlohmann::json::accept(MqttPublisher::SetResultDocument(&failed, value, "")),
            "a failure's answer that is not JSON", payload);
    for (const char c : MqttPublisher::QuotePayload(payload))
        Require(c >= 0x20 && c < 0x7F, "a quoted payload that is not printable ASCII", payload);
    return 0;
}
