// gateway.cpp - the gateway: one thread per port polling its
// controller through a LineSession, a cache of the values, and the Modbus
// server and MQTT publisher that serve them.
#include "gateway.h"

#include <dlfcn.h>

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

// "127.0.0.1:1502", "[::1]:1502".
std::string HostPortText(const std::string &host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// One port: its session, run on a thread of its own, and its queue of writes.
//
// The thread reads the port's tags in rounds and makes the queued writes
// between them, at most one write before each read, so that a burst of
// writes slows the reads down at most by half and never stops them. While
// the round's interval has time left, it makes the writes one after another.
class PortWorker {
public:
    PortWorker(cli::Driver &driver, const PortConfig &config, std::size_t index, std::vector<std::size_t> tagIds,
               std::vector<cli::Tag> tags, ValueCache &cache)
        : config_(config), index_(index), tagIds_(std::move(tagIds)), cache_(cache), queue_(config.maxQueuedWrites),
          portName_(PortName(config)),
          session_(driver, config.instance, Settings(config, portName_->Name()), std::move(tags), Events()) {
        // A path that leads elsewhere after an adapter came back is followed;
        // one that leads nowhere is offline.
        session_.SetPortResolver([this] {
            stats_.reopens.fetch_add(1, std::memory_order_relaxed);
            return portName_->Refresh();
        });
        UpdateMaxAge();
    }

    ~PortWorker() {
        queue_.Stop();
        Join();
    }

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
                        Answer(request, NotTried("port " + config_.name + " could not be started"));
                }
                for (auto &request : queue_.TakeAll()) Answer(request, NotTried(kStopping));
            }
        });
    }

    // From now on every write is refused at once ("the gateway is stopping").
    void StopQueue() { queue_.Stop(); }

    // Waits for the thread: it ends the driver call in progress (a write in
    // progress is answered as the controller answered it) and refuses what
    // is still queued. Call StopQueue and set the stop flag first.
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

    // Starts the session and polls one round, on the calling thread.
    void Once() {
        session_.Start();
        session_.Round();
        cache_.SetOnline(index_, session_.Online());
        UpdateMaxAge();
    }

    // Queues a write of the tag with index `local` in this port's list.
    void Submit(std::size_t local, WriteRequest request) {
        request.tag = local;
        if (!cache_.Online(index_)) {
            Answer(request, NotTried("port " + config_.name + ": the controller is offline"));
            return;
        }
        queue_.Push(std::move(request), config_.name);
    }

private:
    static constexpr const char *kStopping = "the gateway is stopping: not written";

    // A write that was never begun: its answer says so ("...: not written"),
    // so that a client knows the controller did not take it.
    static WriteResult NotTried(const std::string &why) {
        WriteResult result;
        result.result = KIV_FAILED;
        result.message = why.size() >= 13 && why.compare(why.size() - 13, 13, ": not written") == 0 ? why
                                                                                                  : why + ": not written";
        result.offline = true;
        return result;
    }

    static void Answer(WriteRequest &request, const WriteResult &result) {
        if (!request.done) return;
        try {
            request.done(result);
        } catch (const std::exception &e) {
            Log(Level::Error, std::string("answering a write: ") + e.what());
        }
    }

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
        settings.userPath = config.path;
        return settings;
    }

    // The age after which this port's values are not served: as configured,
    // or three of its rounds as they are measured (the round in progress
    // counts once it has lasted longer than the last one) and two time-outs.
    void UpdateMaxAge() {
        if (config_.maxAgeMs > 0) {
            cache_.SetMaxAge(index_, std::chrono::milliseconds(config_.maxAgeMs));
            return;
        }
        auto round = std::chrono::duration_cast<std::chrono::milliseconds>(session_.LastRoundTime());
        if (const auto started = session_.RoundStarted(); started != SteadyClock::time_point{})
            round = std::max(round, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started));
        cache_.SetMaxAge(index_, DefaultMaxAge(config_, round));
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
            UpdateMaxAge();
            if (outcome.result != KIV_DONE) return;
            cache_.Put(tagIds_[tag], session_.Tags()[tag].cell.Value, SteadyClock::now(), WallClock::now());
        };
        return events;
    }

    void Run(const std::atomic<bool> &stop) {
        auto stopped = [&] { return stop.load(); };
        auto serve = [this] { ServeOne(); };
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
            UpdateMaxAge();
            // Rounds start on a fixed schedule; one that overran starts the
            // next at once. Writes are made while waiting.
            next += interval;
            if (next < SteadyClock::now()) next = SteadyClock::now();
            while (!stop.load() && SteadyClock::now() < next) {
                if (!ServeOne()) queue_.Wait(std::min(next, SteadyClock::now() + std::chrono::milliseconds(200)));
            }
        }
        // The queue was stopped before the stop flag was set: nothing new
        // comes in, and what waits is refused, never made.
        for (auto &request : queue_.TakeAll()) Answer(request, NotTried(kStopping));
        cache_.SetOnline(index_, false);
    }

    // Makes the oldest queued write, if any; false when none was waiting.
    bool ServeOne() {
        while (auto request = queue_.TakeOne()) {
            // Its asker gave up waiting and was told so: never made.
            if (request->ticket && !request->ticket->Begin()) continue;
            Make(*request);
            return true;
        }
        return false;
    }

    void Make(WriteRequest &request) {
        if (!session_.Online()) {
            Answer(request, NotTried("port " + config_.name + ": the controller is offline"));
            return;
        }
        const Outcome outcome = session_.Write(request.tag, request.value);
        stats_.writes[PortStats::ResultIndex(outcome.result)].fetch_add(1, std::memory_order_relaxed);
        if (outcome.result == KIV_DONE) {
            // The controller has the value now: serve it at once.
            const bool bit = session_.Tags()[request.tag].ReadsBit();
            cache_.Put(tagIds_[request.tag], bit ? (request.value ? 1 : 0) : request.value, SteadyClock::now(),
                       WallClock::now());
            Answer(request, WriteResult{});
        } else {
            WriteResult result;
            result.result = outcome.result;
            result.message = cli::DescribeFailure(session_.Tags()[request.tag].text, "write", outcome);
            Answer(request, result);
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
    Gateway(const GatewayConfig &config, cli::Driver &driver) : config_(config), driverPath_(driver.Info().path) {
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
        stopped_ = true;
        EndDriver();
        return status;
    }

    void Start() {
        if (config_.modbus) {
            modbus_ = std::make_unique<ModbusServer>(*config_.modbus, config_.tags, *cache_,
                                                     [this](std::size_t tag, std::uint16_t value) {
                                                         return WriteAndWait(tag, value);
                                                     });
            modbus_->Start();
            Log(Level::Info, "Modbus TCP on " + HostPortText(config_.modbus->listen.host, modbus_->Port()));
        }
        if (config_.mqtt) {
            mqtt_ = std::make_unique<MqttPublisher>(
                *config_.mqtt, config_, *cache_,
                [this](std::size_t tag, std::uint16_t value, std::function<void(const WriteResult &)> done) {
                    Submit(tag, value, std::move(done), nullptr);
                });
            mqtt_->Start();
            Log(Level::Info, "MQTT to " + HostPortText(config_.mqtt->broker.host, config_.mqtt->broker.port) +
                                 " under " + config_.mqtt->prefix);
        }
        for (auto &port : ports_) {
            port->Launch(stop_);
            Log(Level::Info, "port " + port->Config().name + " on " + port->Config().path + ", every " +
                                 std::to_string(port->Config().intervalMs) + " ms");
        }
        if (config_.metrics) StartMetrics();
    }

    // Every port first: no write is taken any more, each port thread ends
    // the call in progress (a write in progress is answered as the
    // controller answered it) and refuses what is still queued. Then each
    // port is closed and the driver ended once, last; then the servers.
    void Stop() {
        if (stopped_.exchange(true)) return;
        if (metrics_) metrics_->Stop();
        for (auto &port : ports_) port->StopQueue();
        stop_.store(true);
        for (auto &port : ports_) port->Join();
        EndDriver();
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
        Log(Level::Info, "metrics on http://" + HostPortText(config_.metrics->listen.host, metrics_->Port()) + "/metrics");
    }

    // Function 11 ends the driver for every instance of the process, after
    // which the others' calls answer 0 and do nothing: every port but one is
    // closed (function 12), and the driver is ended through the last.
    void EndDriver() {
        for (std::size_t p = 0; p + 1 < ports_.size(); ++p) ports_[p]->Session().Close();
        if (!ports_.empty()) ports_.back()->Session().End();
        // The instances that were only closed keep their buffers in the
        // driver until the process ends (no call frees them once the driver
        // has ended): the library stays mapped with them, never unloaded.
        if (ports_.size() > 1 && !driverPath_.empty()) dlopen(driverPath_.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }

    void Submit(std::size_t tag, std::uint16_t value, std::function<void(const WriteResult &)> done,
                std::shared_ptr<WriteTicket> ticket) {
        WriteRequest request;
        request.value = value;
        request.done = std::move(done);
        request.ticket = std::move(ticket);
        ports_[config_.tags[tag].portIndex]->Submit(local_[tag], std::move(request));
    }

    // A Modbus write waits for the driver's answer, but not forever: a port
    // busy with reads that time out gets two of its time-outs and a margin.
    // A write not begun by then is given up and never made; one that has
    // begun is waited for, since the controller may be taking it.
    WriteResult WriteAndWait(std::size_t tag, std::uint16_t value) {
        struct Waiter {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
            WriteResult result;
        };
        auto waiter = std::make_shared<Waiter>();
        auto ticket = std::make_shared<WriteTicket>();
        Submit(tag, value,
               [waiter](const WriteResult &result) {
                   {
                       std::lock_guard<std::mutex> lock(waiter->mutex);
                       waiter->result = result;
                       waiter->done = true;
                   }
                   waiter->cv.notify_all();
               },
               ticket);
        const auto &port = config_.ports[config_.tags[tag].portIndex];
        const auto limit = std::chrono::milliseconds(2 * std::int64_t{port.timeoutMs} + 2000);
        std::unique_lock<std::mutex> lock(waiter->mutex);
        if (!waiter->cv.wait_for(lock, limit, [&] { return waiter->done; }) && ticket->Abandon()) {
            WriteResult result;
            result.result = KIV_FAILED;
            result.offline = true;
            result.message = "no answer from port " + port.name + " in time: not written";
            return result;
        }
        waiter->cv.wait(lock, [&] { return waiter->done; });
        return waiter->result;
    }

    GatewayConfig config_;
    std::string driverPath_;
    std::unique_ptr<ValueCache> cache_;
    std::vector<std::size_t> local_;  // each tag's index within its port's session
    std::vector<std::unique_ptr<PortWorker>> ports_;
    std::unique_ptr<ModbusServer> modbus_;
    std::unique_ptr<MqttPublisher> mqtt_;
    std::unique_ptr<MetricsServer> metrics_;  // declared last: stopped before what it reads goes
    std::atomic<bool> stop_{false};
    std::atomic<bool> stopped_{false};
};

// --check: the file was read and every tag taken by the driver.
int ReportChecked(const GatewayConfig &config) {
    std::string what = std::to_string(config.ports.size()) + " port" + (config.ports.size() == 1 ? "" : "s") + ", " +
                       std::to_string(config.tags.size()) + " tag" + (config.tags.size() == 1 ? "" : "s");
    if (config.modbus) what += ", Modbus TCP on " + HostPortText(config.modbus->listen.host, config.modbus->listen.port);
    if (config.mqtt)
        what += ", MQTT to " + HostPortText(config.mqtt->broker.host, config.mqtt->broker.port) +
                (config.mqtt->Tls() ? " with TLS" : "");
    if (config.metrics) what += ", metrics on " + HostPortText(config.metrics->listen.host, config.metrics->listen.port);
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
