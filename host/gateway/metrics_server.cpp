// metrics_server.cpp - the metrics, built from the counters at every scrape.
#include "metrics_server.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <string>

#include "failure.h"
#include "modbus_server.h"
#include "mqtt_publisher.h"

namespace dazaraz::gateway {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// Indexed like PortStats::ResultIndex: 0 done, 1 refused, 2 failed.
const char *const kResults[3] = {"done", "refused", "failed"};

// The families being built; a deque, so that a family added stays where it
// is while the next ones are added.
class Families {
public:
    // For "port_online" the family is "dazaraz_gateway_port_online". It starts with no samples;
    // Gauge, Counter and Histogram append them later.
    MetricFamily &Add(const std::string &name, const std::string &help, MetricType type) {
        families_.push_back(MetricFamily{"dazaraz_gateway_" + name, help, type, {}});
        return families_.back();
    }
    // Moves the families out in the order they were added. The deque is left with moved-from
    // families, so this is called once, at the end of a collection.
    std::vector<MetricFamily> Take() {
        return std::vector<MetricFamily>(std::make_move_iterator(families_.begin()),
                                         std::make_move_iterator(families_.end()));
    }

private:
    std::deque<MetricFamily> families_;
};

void Gauge(MetricFamily &family, Labels labels, double value) {
    ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = value;
    family.metric.push_back(std::move(m));
}

void Counter(MetricFamily &family, Labels labels, double value) {
    ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = value;
    family.metric.push_back(std::move(m));
}

// Buckets are cumulative, as Prometheus wants. With observations 0.02 s and 0.3 s, le=0.01 holds
// 0, le=0.025 through le=0.25 hold 1, and le=0.5 and above hold 2. The +Inf bucket equals the
// count, which also includes observations above 10 s.
void Histogram(MetricFamily &family, Labels labels, const DurationHistogram &h) {
    ClientMetric m;
    m.label = std::move(labels);
    for (std::size_t i = 0; i < DurationHistogram::kBounds.size(); ++i)
        m.histogram.bucket.push_back({h.Cumulative(i), DurationHistogram::kBounds[i]});
    m.histogram.sample_count = h.Count();
    m.histogram.bucket.push_back({m.histogram.sample_count, std::numeric_limits<double>::infinity()});
    m.histogram.sample_sum = h.Sum();
    family.metric.push_back(std::move(m));
}

// Every family is added even when there are no ports, so each appears with no samples. Ports are
// taken up to the shorter of the configured list and the stats list.
void PortMetrics(Families &f, const MetricsView &view) {
    const auto &ports = view.config->ports;
    auto &online = f.Add("port_online", "1 while the port's controller answers", MetricType::Gauge);
    auto &rounds = f.Add("port_rounds_total", "Rounds of reads made", MetricType::Counter);
    auto &roundTime = f.Add("port_round_seconds", "Time one round of reads took", MetricType::Histogram);
    auto &reads = f.Add("port_reads_total", "Reads by the driver's result", MetricType::Counter);
    auto &writes = f.Add("port_writes_total", "Writes by the driver's result", MetricType::Counter);
    auto &reopens = f.Add("port_reopens_total", "Reopens of the port after it was lost", MetricType::Counter);
    auto &queue = f.Add("port_write_queue_length", "Writes waiting for the port", MetricType::Gauge);
    for (std::size_t p = 0; p < ports.size() && p < view.ports.size(); ++p) {
        const PortStats &s = *view.ports[p];
        const Labels port{{"port", ports[p].name}};
        Gauge(online, port, view.cache->Online(p) ? 1 : 0);
        Counter(rounds, port, static_cast<double>(s.rounds.load()));
        Histogram(roundTime, port, s.roundTime);
        // All three results are emitted for every port, so a result that never happened shows as 0
        // rather than being absent.
        for (std::size_t r = 0; r < 3; ++r) {
            Counter(reads, {{"port", ports[p].name}, {"result", kResults[r]}}, static_cast<double>(s.reads[r].load()));
            Counter(writes, {{"port", ports[p].name}, {"result", kResults[r]}}, static_cast<double>(s.writes[r].load()));
        }
        Counter(reopens, port, static_cast<double>(s.reopens.load()));
        // The queue gauge appears only for ports that were given a length function.
        if (p < view.queues.size() && view.queues[p]) Gauge(queue, port, static_cast<double>(view.queues[p]()));
    }
}

// Tags whose value has never been read (have false) get no sample. The age is now minus the time
// of the last read, in seconds.
void TagMetrics(Families &f, const MetricsView &view, SteadyClock::time_point now) {
    auto &age = f.Add("tag_last_read_age_seconds", "Time since the tag's value was last read (tags read at least once)",
                      MetricType::Gauge);
    const auto &tags = view.config->tags;
    view.cache->With([&](const ValueCache &cache) {
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const TagValue v = cache.GetLocked(i, now);
            if (!v.have) continue;
            Gauge(age, {{"port", tags[i].port}, {"tag", tags[i].name}},
                  std::chrono::duration<double>(now - v.when).count());
        }
    });
}

// Function codes the server answers (1 to 6, 15, 16) always have a request sample, zero included.
// Any other code gets one only after a client sent it; for example, function 7 sent 3 times shows
// requests 3 and, from Answer's default case, exception code 1 three times.
void ModbusMetrics(Families &f, const ModbusServer &modbus) {
    const ModbusStats &s = modbus.Stats();
    auto &requests = f.Add("modbus_requests_total", "Modbus requests by function code", MetricType::Counter);
    auto &exceptions =
        f.Add("modbus_exceptions_total", "Modbus exception replies by function and exception code", MetricType::Counter);
    // The functions served are always there; any other once it was asked for.
    static const int kServed[] = {1, 2, 3, 4, 5, 6, 15, 16};
    for (int function = 0; function < 256; ++function) {
        const std::uint64_t n = s.requests[static_cast<std::size_t>(function)].load();
        const bool served = std::find(std::begin(kServed), std::end(kServed), function) != std::end(kServed);
        if (n == 0 && !served) continue;
        Counter(requests, {{"function", std::to_string(function)}}, static_cast<double>(n));
        // Only exception codes with a nonzero count get a sample.
        for (std::size_t code = 1; code < ModbusStats::kCodes; ++code) {
            const std::uint64_t e = s.exceptions[static_cast<std::size_t>(function)][code].load();
            if (e > 0)
                Counter(exceptions, {{"exception", std::to_string(code)}, {"function", std::to_string(function)}},
                        static_cast<double>(e));
        }
    }
    Gauge(f.Add("modbus_clients_connected", "Modbus clients connected now", MetricType::Gauge), {},
          static_cast<double>(s.connected.load()));
    // Both reasons are always emitted, so each appears as 0 before any refusal.
    auto &refused = f.Add("modbus_clients_refused_total", "Modbus connections closed at once, by reason",
                          MetricType::Counter);
    Counter(refused, {{"reason", "not_allowed"}}, static_cast<double>(s.refusedNotAllowed.load()));
    Counter(refused, {{"reason", "max_clients"}}, static_cast<double>(s.refusedFull.load()));
}

void MqttMetrics(Families &f, const MqttPublisher &mqtt) {
    Gauge(f.Add("mqtt_connected", "1 while the broker connection is up", MetricType::Gauge), {},
          mqtt.Connected() ? 1 : 0);
    Counter(f.Add("mqtt_connects_total", "Connections made to the broker", MetricType::Counter), {},
            static_cast<double>(mqtt.Connects()));
    Counter(f.Add("mqtt_connect_failures_total", "Connection attempts that failed or were refused",
                  MetricType::Counter),
            {}, static_cast<double>(mqtt.ConnectFailures()));
    Counter(f.Add("mqtt_messages_published_total", "Messages handed to the broker connection", MetricType::Counter),
            {}, static_cast<double>(mqtt.Published()));
    Gauge(f.Add("mqtt_messages_unacknowledged", "QoS 1 and 2 messages the broker has not acknowledged yet",
                MetricType::Gauge),
          {}, mqtt.Unacknowledged());
    auto &sets = f.Add("mqtt_sets_total",
                       "Writes asked for on <prefix>/<tag>/set, by result (rejected: refused before the driver)",
                       MetricType::Counter);
    // Indexed by MqttPublisher::SetOutcome, cast from the loop counter.
    const char *names[] = {"done", "refused", "failed", "rejected"};
    for (int o = 0; o < MqttPublisher::kSetOutcomes; ++o)
        Counter(sets, {{"result", names[o]}},
                static_cast<double>(mqtt.Sets(static_cast<MqttPublisher::SetOutcome>(o))));
}

}  // namespace

// Families come out in a fixed order. The Modbus and MQTT families are left out entirely when that
// server is not configured.
std::vector<MetricFamily> CollectMetrics(const MetricsView &view, SteadyClock::time_point now) {
    Families f;
    PortMetrics(f, view);
    TagMetrics(f, view, now);
    if (view.modbus) ModbusMetrics(f, *view.modbus);
    if (view.mqtt) MqttMetrics(f, *view.mqtt);
    return f.Take();
}

// Called on civetweb's threads: nothing may escape.
class MetricsServer::Collector : public prometheus::Collectable {
public:
    // Holds a reference to the server's view_, so it must not outlive the MetricsServer; Stop
    // takes care of that.
    explicit Collector(const MetricsView &view) : view_(view) {}
    std::vector<MetricFamily> Collect() const override {
        try {
            return CollectMetrics(view_, SteadyClock::now());
        } catch (...) {
            return {};
        }
    }

private:
    const MetricsView &view_;
};

// Only stores the configuration and view; nothing listens until Start.
MetricsServer::MetricsServer(const MetricsConfig &config, MetricsView view)
    : config_(config), view_(std::move(view)) {}

MetricsServer::~MetricsServer() { Stop(); }

void MetricsServer::Start() {
    const std::string &host = config_.listen.host;
    const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                              std::to_string(config_.listen.port);
    // Two threads, a request of at most 8 KiB, and a client that sends
    // nothing (or too slowly) is dropped after 5 s. Anything but GET
    // /metrics gets an error status from civetweb.
    const std::vector<std::string> options{"listening_ports",       where, "num_threads", "2",
                                           "request_timeout_ms",    "5000", "max_request_size", "8192",
                                           "enable_keep_alive",     "no"};
    try {
        exposer_ = std::make_unique<prometheus::Exposer>(options);
    } catch (const std::exception &e) {
        // Any exception from the exposer's construction becomes a cli::Failure with the failed
        // exit status and the listen address in its text.
        throw cli::Failure(cli::kExitFailed, "metrics: cannot listen on " + where + ": " + e.what());
    }
    const auto ports = exposer_->GetListeningPorts();
    // The port actually bound, as the exposer reports it. The configured port is used only when
    // the exposer reports none.
    port_ = ports.empty() ? config_.listen.port : static_cast<std::uint16_t>(ports.front());
    collector_ = std::make_shared<Collector>(view_);
    // The collector is registered only once the exposer is listening, so scrapes that come before
    // this point get no families.
    exposer_->RegisterCollectable(collector_);
}

void MetricsServer::Stop() {
    // The exposer's threads end before the collector (and what it reads) goes.
    exposer_.reset();
    // Both resets do nothing when already empty, so Stop may run twice, for example explicitly and
    // again from the destructor.
    collector_.reset();
}

}  // namespace dazaraz::gateway
