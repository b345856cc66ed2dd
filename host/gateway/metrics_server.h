// metrics_server.h - the gateway's health in the Prometheus text format, at
// GET /metrics on the [metrics] listen address (prometheus-cpp, whose
// embedded civetweb serves the HTTP).
#ifndef DAZARAZ_GATEWAY_METRICS_SERVER_H
#define DAZARAZ_GATEWAY_METRICS_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cache.h"
#include "config.h"
#include "gateway_stats.h"

namespace prometheus {
class Exposer;
struct MetricFamily;
}  // namespace prometheus

namespace dazaraz::gateway {

class ModbusServer;
class MqttPublisher;

// What the metrics are read from, at every scrape. The servers are null
// when not configured.
struct MetricsView {
    const GatewayConfig *config = nullptr;
    const ValueCache *cache = nullptr;
    std::vector<const PortStats *> ports;                // by port
    std::vector<std::function<std::size_t()>> queues;    // writes waiting, by port
    const ModbusServer *modbus = nullptr;
    const MqttPublisher *mqtt = nullptr;
};

// Every metric, as the families Prometheus is given (names start with
// dazaraz_gateway_).
std::vector<prometheus::MetricFamily> CollectMetrics(const MetricsView &view, SteadyClock::time_point now);

class MetricsServer {
public:
    MetricsServer(const MetricsConfig &config, MetricsView view);
    ~MetricsServer();  // stops
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // Listens; throws a cli::Failure when the address cannot be had.
    void Start();
    std::uint16_t Port() const { return port_; }
    void Stop();

private:
    class Collector;
    MetricsConfig config_;
    MetricsView view_;
    std::shared_ptr<Collector> collector_;
    std::unique_ptr<prometheus::Exposer> exposer_;
    std::uint16_t port_ = 0;
};

}  // namespace dazaraz::gateway

#endif
