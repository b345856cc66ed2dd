// gateway.cpp - the gateway: one thread per port polling its
// controller through a LineSession, a cache of the values, and the Modbus
// server and MQTT publisher that serve them.
#include "gateway.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "common_options.h"
#include "failure.h"
#include "line_session.h"
#include "port_path.h"
#include "settings.h"
#include "stop_signals.h"
#include "cache.h"
#include "config.h"
#include "gateway_log.h"
#include "gateway_stats.h"
#include "metrics_server.h"
#include "modbus_server.h"
#include "mqtt_publisher.h"
#include "notify.h"

namespace dazaraz::gateway {

namespace {

using cli::Outcome;

// Every tag parsed by the driver (function 3), in the configuration's order.
// A refusal names the file, the line of the address and the driver's words.
std::vector<cli::Tag> ParseConfiguredTags(cli::Driver &driver, const GatewayConfig &config) {
    std::vector<cli::Tag> tags;
    for (const TagConfig &t : config.tags) {
        cli::Tag tag;
        tag.text = t.address;
        driver.Log().Mark();
        const std::uint32_t result = driver.Parse(t.address, cli::KindForText(t.address), &tag.address);
        if (result != KIV_DONE) {
            std::string why;
            for (const auto &line : driver.Log().Captured()) why = line.text;
            throw cli::Failure(cli::kExitRefused, config.file + ":" + std::to_string(t.addressWhere.line) +
                                                      ": key 'address': tag '" + t.name + "' address '" + t.address +
                                                      "' refused by the driver" + (why.empty() ? "" : ": " + why));
        }
        tags.push_back(std::move(tag));
    }
    return tags;
}

// One port: its session, run on a thread of its own, and its queue of writes.
class PortWorker {
public:
    PortWorker(cli::Driver &driver, const PortConfig &config, std::size_t index, std::vector<std::size_t> tagIds,
               std::vector<cli::Tag> tags, ValueCache &cache)
        : config_(config), index_(index), tagIds_(std::move(tagIds)), cache_(cache), portName_(PortName(config)),
          session_(driver, config.instance, Settings(config, portName_->Name()), std::move(tags), Events()) {
        // A path that leads elsewhere after an adapter came back is followed.
        session_.SetPortResolver([this] {
            stats_.reopens.fetch_add(1, std::memory_order_relaxed);
            return portName_->Refresh();
        });
    }

    ~PortWorker() { Join(); }

    const PortConfig &Config() const { return config_; }
    cli::LineSession &Session() { return session_; }
    const PortStats &Stats() const { return stats_; }
    std::size_t QueueLength() const { return queue_.Size(); }

    void Launch(const std::atomic<bool> &stop) {
        thread_ = std::thread([this, &stop] {
            try {
                Run(stop);
            } catch (const std::exception &e) {
                // The cold start itself failed: this port stays offline and
                // the others go on.
                Log(Level::Error, "port " + config_.name + ": " + e.what());
                cache_.SetOnline(index_, false);
                while (!stop.load()) {
                    queue_.Wait(SteadyClock::now() + std::chrono::milliseconds(200));
                    for (auto &request : queue_.TakeAll())
                        request.done(WriteResult{KIV_FAILED, "port " + config_.name + " could not be started", true});
                }
            }
        });
    }

    void Join() {
        queue_.Stop();
        if (thread_.joinable()) thread_.join();
    }

    // Starts the session and polls one round, on the calling thread.
    void Once() {
        session_.Start();
        session_.Round();
        cache_.SetOnline(index_, session_.Online());
    }

    // Queues a write of the tag with index `local` in this port's list.
    void Submit(std::size_t local, WriteRequest request) {
        request.tag = local;
        if (!cache_.Online(index_)) {
            request.done(WriteResult{KIV_FAILED, "port " + config_.name + ": the controller is offline", true});
            return;
        }
        queue_.Push(std::move(request));
    }

private:
    // The driver takes short port names: any path reaches it (shortened or
    // through a private link). A path it cannot take names the file and line.
    static std::unique_ptr<cli::DriverPortName> PortName(const PortConfig &config) {
        try {
            return std::make_unique<cli::DriverPortName>(config.path);
        } catch (const cli::Failure &f) {
            throw cli::Failure(f.Status(), config.pathWhere.file + ":" + std::to_string(config.pathWhere.line) +
                                               ": key 'path': port '" + config.name + "': " + f.what());
        }
    }

    static cli::PortSettings Settings(const PortConfig &config, const std::string &driverName) {
        cli::PortSettings settings;
        settings.port = driverName;
        settings.line = config.line;
        settings.timeoutMs = config.timeoutMs;
        return settings;
    }

    cli::SessionEvents Events() {
        cli::SessionEvents events;
        events.lost = [this](const std::string &why) {
            Log(Level::Warning, "port " + config_.name + " lost: " + why);
            cache_.SetOnline(index_, false);
        };
        events.back = [this](double seconds) {
            char after[32];
            std::snprintf(after, sizeof after, "%.1f", seconds);
            Log(Level::Notice, "port " + config_.name + " back after " + after + " s");
            cache_.SetOnline(index_, true);
        };
        events.read = [this](std::size_t tag, const Outcome &outcome) {
            stats_.reads[PortStats::ResultIndex(outcome.result)].fetch_add(1, std::memory_order_relaxed);
            if (outcome.result != KIV_DONE) return;
            cache_.Put(tagIds_[tag], session_.Tags()[tag].cell.Value, SteadyClock::now(), WallClock::now());
        };
        return events;
    }

    void Run(const std::atomic<bool> &stop) {
        auto stopped = [&] { return stop.load(); };
        auto serve = [this] { ServeWrites(); };
        session_.Start();
        if (!session_.OpenedAtStart())
            Log(Level::Warning, "port " + config_.name + ": " +
                                    cli::PortNotOpenedText(session_.Settings(), session_.StartOutcome()) +
                                    "; trying again");
        cache_.SetOnline(index_, session_.Online());
        const auto interval = std::chrono::milliseconds(config_.intervalMs);
        auto next = SteadyClock::now();
        while (!stop.load()) {
            const auto roundStart = SteadyClock::now();
            session_.Round(stopped, serve);
            stats_.rounds.fetch_add(1, std::memory_order_relaxed);
            stats_.roundTime.Observe(std::chrono::duration<double>(SteadyClock::now() - roundStart).count());
            cache_.SetOnline(index_, session_.Online());
            ServeWrites();
            // Rounds start on a fixed schedule; one that overran starts the
            // next at once. Writes are served while waiting.
            next += interval;
            if (next < SteadyClock::now()) next = SteadyClock::now();
            while (!stop.load() && SteadyClock::now() < next) {
                queue_.Wait(std::min(next, SteadyClock::now() + std::chrono::milliseconds(200)));
                ServeWrites();
            }
        }
        for (auto &request : queue_.TakeAll())
            if (request.done) request.done(WriteResult{KIV_FAILED, "the gateway is stopping", true});
        session_.End();
        cache_.SetOnline(index_, false);
    }

    void ServeWrites() {
        for (auto &request : queue_.TakeAll()) {
            if (request.abandoned && request.abandoned->load()) continue;
            if (!session_.Online()) {
                request.done(WriteResult{KIV_FAILED, "port " + config_.name + ": the controller is offline", true});
                continue;
            }
            const Outcome outcome = session_.Write(request.tag, request.value);
            stats_.writes[PortStats::ResultIndex(outcome.result)].fetch_add(1, std::memory_order_relaxed);
            if (outcome.result == KIV_DONE) {
                // The controller has the value now: serve it at once.
                const bool bit = session_.Tags()[request.tag].ReadsBit();
                cache_.Put(tagIds_[request.tag], bit ? (request.value ? 1 : 0) : request.value, SteadyClock::now(),
                           WallClock::now());
                request.done(WriteResult{});
            } else {
                request.done(
                    WriteResult{outcome.result, cli::DescribeFailure(session_.Tags()[request.tag].text, "write", outcome)});
            }
        }
    }

    PortConfig config_;
    std::size_t index_;
    std::vector<std::size_t> tagIds_;  // the configuration's index of each of the session's tags
    ValueCache &cache_;
    WriteQueue queue_;
    std::unique_ptr<cli::DriverPortName> portName_;
    cli::LineSession session_;
    std::thread thread_;
    PortStats stats_;
};

class Gateway {
public:
    Gateway(const GatewayConfig &config, cli::Driver &driver) : config_(config) {
        std::vector<std::size_t> portOfTag;
        for (const auto &t : config.tags) portOfTag.push_back(t.portIndex);
        std::vector<std::chrono::milliseconds> maxAge;
        for (const auto &p : config.ports) maxAge.emplace_back(p.maxAgeMs);
        cache_ = std::make_unique<ValueCache>(portOfTag, maxAge);

        auto parsed = ParseConfiguredTags(driver, config);
        local_.resize(config.tags.size());
        for (std::size_t p = 0; p < config.ports.size(); ++p) {
            std::vector<std::size_t> ids;
            std::vector<cli::Tag> tags;
            for (std::size_t i = 0; i < config.tags.size(); ++i) {
                if (config.tags[i].portIndex != p) continue;
                local_[i] = ids.size();
                ids.push_back(i);
                tags.push_back(parsed[i]);
            }
            ports_.push_back(std::make_unique<PortWorker>(driver, config.ports[p], p, ids, tags, *cache_));
        }
    }

    ~Gateway() { Stop(); }

    int Once() {
        for (auto &port : ports_) {
            port->Once();
            cli::LineSession &session = port->Session();
            if (!session.OpenedAtStart())
                Log(Level::Error, "port " + port->Config().name + ": " +
                                      cli::PortNotOpenedText(session.Settings(), session.StartOutcome()));
            else if (!session.Online())
                Log(Level::Warning, "port " + port->Config().name + " lost: " + session.LostBecause());
        }
        const auto now = SteadyClock::now();
        std::printf("%-16s %-10s %-8s %-16s %6s %6s  %s\n", "TAG", "PORT", "ADDRESS", "TABLE", "NUMBER", "VALUE",
                    "QUALITY");
        int status = cli::kExitOk;
        for (std::size_t i = 0; i < config_.tags.size(); ++i) {
            const TagConfig &t = config_.tags[i];
            const TagValue v = cache_->Get(i, now);
            std::printf("%-16s %-10s %-8s %-16s %6u %6s  %s\n", t.name.c_str(), t.port.c_str(), t.address.c_str(),
                        TableName(t.table), static_cast<unsigned>(t.modbus),
                        v.have ? std::to_string(v.value).c_str() : "-", QualityName(v.quality));
            if (v.quality != Quality::Good) {
                status = cli::kExitFailed;
                const auto &state = ports_[t.portIndex]->Session().States()[local_[i]];
                if (state.attempted && state.lastResult != KIV_DONE)
                    Log(Level::Warning, t.name + ": " + cli::DescribeFailure(t.address, "read", state.lastOutcome));
            }
        }
        std::fflush(stdout);
        for (auto &port : ports_) port->Session().End();
        return status;
    }

    void Start() {
        if (config_.modbus) {
            modbus_ = std::make_unique<ModbusServer>(*config_.modbus, config_.tags, *cache_,
                                                     [this](std::size_t tag, std::uint16_t value) {
                                                         return WriteAndWait(tag, value);
                                                     });
            modbus_->Start();
            Log(Level::Info, "Modbus TCP on " + config_.modbus->listen.host + ":" + std::to_string(modbus_->Port()));
        }
        if (config_.mqtt) {
            mqtt_ = std::make_unique<MqttPublisher>(
                *config_.mqtt, config_, *cache_,
                [this](std::size_t tag, std::uint16_t value, std::function<void(const WriteResult &)> done) {
                    Submit(tag, value, std::move(done), nullptr);
                });
            mqtt_->Start();
            Log(Level::Info, "MQTT to " + config_.mqtt->broker.host + ":" + std::to_string(config_.mqtt->broker.port) +
                                 " under " + config_.mqtt->prefix);
        }
        for (auto &port : ports_) {
            port->Launch(stop_);
            Log(Level::Info, "port " + port->Config().name + " on " + port->Config().path + ", every " +
                                 std::to_string(port->Config().intervalMs) + " ms");
        }
        if (config_.metrics) StartMetrics();
    }

    // Ports first (their pending writes are answered), then the servers.
    void Stop() {
        if (stop_.exchange(true)) return;
        if (metrics_) metrics_->Stop();
        for (auto &port : ports_) port->Join();
        if (modbus_) modbus_->Stop();
        if (mqtt_) mqtt_->Stop();
    }

private:
    void StartMetrics() {
        MetricsView view;
        view.config = &config_;
        view.cache = cache_.get();
        for (auto &port : ports_) {
            view.ports.push_back(&port->Stats());
            view.queues.push_back([p = port.get()] { return p->QueueLength(); });
        }
        view.modbus = modbus_.get();
        view.mqtt = mqtt_.get();
        metrics_ = std::make_unique<MetricsServer>(*config_.metrics, std::move(view));
        metrics_->Start();
        Log(Level::Info, "metrics on http://" + config_.metrics->listen.host + ":" + std::to_string(metrics_->Port()) +
                             "/metrics");
    }

    void Submit(std::size_t tag, std::uint16_t value, std::function<void(const WriteResult &)> done,
                std::shared_ptr<std::atomic<bool>> abandoned) {
        WriteRequest request;
        request.value = value;
        request.done = std::move(done);
        request.abandoned = std::move(abandoned);
        ports_[config_.tags[tag].portIndex]->Submit(local_[tag], std::move(request));
    }

    // A Modbus write waits for the driver's answer, but not forever: a port
    // busy with reads that time out gets two of its time-outs and a margin.
    WriteResult WriteAndWait(std::size_t tag, std::uint16_t value) {
        struct Waiter {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
            WriteResult result;
        };
        auto waiter = std::make_shared<Waiter>();
        auto abandoned = std::make_shared<std::atomic<bool>>(false);
        Submit(tag, value,
               [waiter](const WriteResult &result) {
                   {
                       std::lock_guard<std::mutex> lock(waiter->mutex);
                       waiter->result = result;
                       waiter->done = true;
                   }
                   waiter->cv.notify_all();
               },
               abandoned);
        const auto &port = config_.ports[config_.tags[tag].portIndex];
        const auto limit = std::chrono::milliseconds(2 * port.timeoutMs + 2000);
        std::unique_lock<std::mutex> lock(waiter->mutex);
        if (!waiter->cv.wait_for(lock, limit, [&] { return waiter->done; })) {
            abandoned->store(true);
            return WriteResult{KIV_FAILED, "no answer from port " + port.name + " in time", true};
        }
        return waiter->result;
    }

    GatewayConfig config_;
    std::unique_ptr<ValueCache> cache_;
    std::vector<std::size_t> local_;  // each tag's index within its port's session
    std::vector<std::unique_ptr<PortWorker>> ports_;
    std::unique_ptr<ModbusServer> modbus_;
    std::unique_ptr<MqttPublisher> mqtt_;
    std::unique_ptr<MetricsServer> metrics_;  // declared last: stopped before what it reads goes
    std::atomic<bool> stop_{false};
};

// --check: the file was read and every tag taken by the driver.
int ReportChecked(const GatewayConfig &config) {
    std::string what = std::to_string(config.ports.size()) + " port" + (config.ports.size() == 1 ? "" : "s") + ", " +
                       std::to_string(config.tags.size()) + " tag" + (config.tags.size() == 1 ? "" : "s");
    if (config.modbus) what += ", Modbus TCP on " + config.modbus->listen.host + ":" + std::to_string(config.modbus->listen.port);
    if (config.mqtt)
        what += ", MQTT to " + config.mqtt->broker.host + ":" + std::to_string(config.mqtt->broker.port) +
                (config.mqtt->Tls() ? " with TLS" : "");
    if (config.metrics)
        what += ", metrics on " + config.metrics->listen.host + ":" + std::to_string(config.metrics->listen.port);
    std::printf("%s: the configuration is good: %s\n", config.file.c_str(), what.c_str());
    std::fflush(stdout);
    return cli::kExitOk;
}

}  // namespace

int RunGateway(const GatewayOptions &options) {
    GatewayConfig config;
    try {
        config = LoadConfig(options.configFile);
    } catch (const ConfigError &e) {
        throw cli::UsageError(e.what());
    }
    for (const auto &warning : config.warnings) Log(Level::Warning, warning);
    cli::Host host(options.common);
    Gateway gateway(config, *host.driver);
    if (options.check) return ReportChecked(config);
    if (options.once) return gateway.Once();
    cli::StopSignals signals;
    ServiceNotifier notifier;
    gateway.Start();
    notifier.Ready("serving " + std::to_string(config.tags.size()) + " tags of " + std::to_string(config.ports.size()) +
                   " ports");
    while (!signals.Requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        notifier.Tick(ServiceNotifier::Clock::now());
        FlushCounted();
    }
    notifier.Stopping();
    Log(Level::Info, "stopping");
    gateway.Stop();
    FlushCounted(true);
    return cli::kExitOk;
}

}  // namespace dazaraz::gateway
