// mqtt_connection.h - the connection to the MQTT broker: logging in (user
// name and password), TLS, and a network thread of our own that connects,
// keeps the connection and makes it again with a growing pause, and says
// once in the log what happened: connected, refused (with the broker's
// reason), a TLS failure (with OpenSSL's), lost, and connected again.
#ifndef DAZARAZ_GATEWAY_MQTT_CONNECTION_H
#define DAZARAZ_GATEWAY_MQTT_CONNECTION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "gateway_log.h"

struct mosquitto;

namespace dazaraz::gateway {

// The password: the first line of the file, without its line end. False
// with the reason when the file cannot be read or that line is empty; a
// file that others may read is a warning.
bool ReadPasswordFile(const std::string &path, std::string *password, std::string *warning, std::string *why);

// What is logged about the broker, as a state: a failure is logged when its
// reason differs from the last one logged, and counted otherwise, until the
// connection is made. Lines go through `write`.
class BrokerEvents {
public:
    using Clock = std::chrono::steady_clock;
    using Writer = std::function<void(Level, const std::string &)>;

    BrokerEvents(std::string broker, Writer write) : broker_(std::move(broker)), write_(std::move(write)) {}

    void Connected(Clock::time_point now);
    // The broker answered the login with a refusal (its reason).
    void Refused(const std::string &reason, Clock::time_point now);
    // A connection could not be made, or an attempt ended before the login
    // was answered (TLS, a closed port, a name that does not resolve).
    void Failed(const std::string &reason, Clock::time_point now);
    // A connection that was up went down.
    void Lost(const std::string &reason, Clock::time_point now);

    bool Up() const { return up_; }
    std::uint64_t Connects() const { return connects_; }
    std::uint64_t Failures() const { return failures_; }

private:
    void Failure(Level level, const std::string &line, const std::string &reason, Clock::time_point now);

    std::string broker_;
    Writer write_;
    bool up_ = false;
    bool everUp_ = false;
    Clock::time_point downSince_{};
    std::string lastReason_;       // of the failure last logged; empty: none since the last connect
    std::uint64_t triesDown_ = 0;  // failed attempts since the connection went down (or since the start)
    std::uint64_t connects_ = 0, failures_ = 0;
};

class BrokerConnection {
public:
    BrokerConnection(const MqttConfig &config, mosquitto *client);
    ~BrokerConnection();  // stops
    BrokerConnection(const BrokerConnection &) = delete;
    BrokerConnection &operator=(const BrokerConnection &) = delete;

    // The user name, password and TLS on the client; throws a cli::Failure
    // when libmosquitto takes none of them (an unreadable certificate).
    void Secure();
    // Starts the network thread: connects, and connects again whenever
    // the connection fails or is lost, with a pause from 1 s doubling up to
    // 30 s (back to 1 s once a connection is made).
    void Start();
    // After mosquitto_disconnect: sends what is queued (the goodbye), at
    // most a second, and joins the thread.
    void Stop();

    // From the client's callbacks.
    void OnConnack(int rc) noexcept;
    void OnLog(int level, const char *text) noexcept;

    bool Connected() const { return connected_.load(); }
    std::uint64_t Connects() const { return connects_.load(); }
    std::uint64_t Failures() const { return failures_.load(); }

    static constexpr std::chrono::milliseconds kFirstPause{1000};
    static constexpr std::chrono::milliseconds kLongestPause{30000};

private:
    void Run();
    // The reason of a failed call: libmosquitto's words, errno's, and the
    // last error libmosquitto logged (OpenSSL's for TLS).
    std::string Reason(int rc, int savedErrno);
    bool Pause(std::chrono::milliseconds pause);  // false when stopping

    MqttConfig config_;
    mosquitto *client_;
    BrokerEvents events_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::string lastLogError_;   // under mutex_
    int connackRc_ = -1;         // set by OnConnack on the network thread
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> connects_{0}, failures_{0};
};

}  // namespace dazaraz::gateway

#endif
