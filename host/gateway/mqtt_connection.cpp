// mqtt_connection.cpp - logging in to the broker, TLS, and the connection
// kept by a thread of ours. libmosquitto's own loop gives up for good on a
// TLS failure and says nothing of a connection that cannot be made; this
// loop tries again after every failure, with a growing pause, and tells the
// log once what went wrong.
#include "mqtt_connection.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"

namespace dazaraz::gateway {

namespace {

// libmosquitto's texts end with a full stop; the lines go on after them.
std::string Clause(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

bool ReadPasswordFile(const std::string &path, std::string *password, std::string *warning, std::string *why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = "'" + path + "': " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = "'" + path + "' is not a file";
        return false;
    }
    if (st.st_mode & S_IROTH) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *warning = "'" + path + "' is readable by every user (mode " + mode + "); chmod o-r it";
    }
    // The first line only; a password is short, so a bounded read will do.
    std::string text;
    char buffer[512];
    while (text.size() < 4096 && text.find('\n') == std::string::npos) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) {
        *why = "'" + path + "': the first line (the password) is empty";
        return false;
    }
    *password = std::move(text);
    return true;
}

void BrokerEvents::Connected(Clock::time_point now) {
    ++connects_;
    std::string line = (everUp_ ? "MQTT: connected again to " : "MQTT: connected to ") + broker_;
    if (everUp_) {
        char after[32];
        std::snprintf(after, sizeof after, "%.1f", std::chrono::duration<double>(now - downSince_).count());
        line += std::string(" after ") + after + " s";
    }
    if (triesDown_ > 0)
        line += (everUp_ ? ", " : " after ") + std::to_string(triesDown_) + " failed attempt" +
                (triesDown_ == 1 ? "" : "s");
    write_(Level::Notice, line);
    up_ = everUp_ = true;
    lastReason_.clear();
    triesDown_ = 0;
}

void BrokerEvents::Failure(Level level, const std::string &line, const std::string &reason, Clock::time_point now) {
    ++failures_;
    if (!everUp_ && triesDown_ == 0) downSince_ = now;
    ++triesDown_;
    if (reason == lastReason_) return;  // counted: said already
    lastReason_ = reason;
    write_(level, line + "; trying again with a growing pause (up to 30 s), and saying so again only if the "
                         "reason changes");
}

void BrokerEvents::Refused(const std::string &reason, Clock::time_point now) {
    Failure(Level::Error, "MQTT: the broker " + broker_ + " refused the connection: " + Clause(reason),
            "refused: " + reason, now);
}

void BrokerEvents::Failed(const std::string &reason, Clock::time_point now) {
    Failure(Level::Error, "MQTT: cannot connect to " + broker_ + ": " + Clause(reason), reason, now);
}

void BrokerEvents::Lost(const std::string &reason, Clock::time_point now) {
    up_ = false;
    downSince_ = now;
    triesDown_ = 0;
    lastReason_.clear();
    write_(Level::Warning, "MQTT: lost the connection to " + broker_ + ": " + Clause(reason) + "; connecting again");
}

namespace {

std::string BrokerText(const MqttConfig &config) {
    const bool v6 = config.broker.host.find(':') != std::string::npos;
    return (v6 ? "[" + config.broker.host + "]" : config.broker.host) + ":" + std::to_string(config.broker.port) +
           (config.Tls() ? " (TLS)" : "");
}

// An encrypted key would make OpenSSL ask on the terminal; a service has
// none, so the key is refused instead.
int NoKeyPassword(char *, int, int, void *) { return 0; }

}  // namespace

BrokerConnection::BrokerConnection(const MqttConfig &config, mosquitto *client)
    : config_(config), client_(client),
      events_(BrokerText(config), [](Level level, const std::string &text) { Log(level, text); }) {}

BrokerConnection::~BrokerConnection() { Stop(); }

void BrokerConnection::Secure() {
    auto fail = [this](const std::string &what, int rc) {
        std::string text = "MQTT: " + what + ": " + mosquitto_strerror(rc);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lastLogError_.empty()) text += " (" + lastLogError_ + ")";
        throw cli::Failure(cli::kExitFailed, text);
    };
    if (!config_.username.empty()) {
        const int rc = mosquitto_username_pw_set(client_, config_.username.c_str(),
                                                 config_.password.empty() ? nullptr : config_.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) fail("cannot use the user name", rc);
    }
    if (!config_.Tls()) return;
    auto orNull = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
    int rc = mosquitto_tls_set(client_, orNull(config_.cafile), orNull(config_.capath), orNull(config_.certfile),
                               orNull(config_.keyfile), &NoKeyPassword);
    if (rc != MOSQ_ERR_SUCCESS) fail("cannot set up TLS with cafile/capath/certfile/keyfile", rc);
    // The broker's certificate is always checked (1: SSL_VERIFY_PEER).
    rc = mosquitto_tls_opts_set(client_, 1, orNull(config_.tlsVersion), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) fail("cannot use tls_version '" + config_.tlsVersion + "'", rc);
}

void BrokerConnection::Start() {
    // Other threads publish while this one runs the loop.
    mosquitto_threaded_set(client_, true);
    thread_ = std::thread([this] { Run(); });
}

void BrokerConnection::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Both run inside libmosquitto's calls: nothing may escape them.
void BrokerConnection::OnConnack(int rc) noexcept {
    try {
        if (rc == 0) {
            connected_.store(true);
            connects_.fetch_add(1);
            events_.Connected(BrokerEvents::Clock::now());
        } else {
            connackRc_ = rc;
            failures_.fetch_add(1);
            events_.Refused(mosquitto_connack_string(rc), BrokerEvents::Clock::now());
        }
    } catch (...) {
    }
}

void BrokerConnection::OnLog(int level, const char *text) noexcept {
    if (level != MOSQ_LOG_ERR || text == nullptr) return;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lastLogError_.size() > 400) return;
        if (!lastLogError_.empty()) lastLogError_ += "; ";
        lastLogError_ += text;
    } catch (...) {
    }
}

std::string BrokerConnection::Reason(int rc, int savedErrno) {
    std::string reason;
    if (rc == MOSQ_ERR_ERRNO && savedErrno != 0) {
        reason = std::strerror(savedErrno);
    } else if (rc == MOSQ_ERR_KEEPALIVE) {
        // libmosquitto gave up on a broker silent for a keep-alive period;
        // its own text for that is "Unknown error".
        reason = "no answer within " + std::to_string(config_.keepaliveS) + " s";
    } else {
        reason = mosquitto_strerror(rc);
        if (reason.rfind("Unknown error", 0) == 0) reason = "libmosquitto error " + std::to_string(rc);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lastLogError_.empty()) reason += " (" + lastLogError_ + ")";
    return reason;
}

bool BrokerConnection::Pause(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, pause, [this] { return stopping_; });
}

void BrokerConnection::Run() {
    auto pause = kFirstPause;
    auto stopping = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    };
    while (!stopping()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastLogError_.clear();
        }
        connackRc_ = -1;
        errno = 0;
        // The socket is connected without blocking, so neither a stop nor
        // anything else waits on a broker whose address drops every packet
        // (the kernel would take two minutes to give up). A broker silent
        // for a keep-alive period, before or after the login, ends the
        // loop with MOSQ_ERR_KEEPALIVE.
        int rc = mosquitto_connect_async(client_, config_.broker.host.c_str(), config_.broker.port,
                                         static_cast<int>(config_.keepaliveS));
        int savedErrno = errno;
        // The loop keeps the connection until it fails or, when stopping,
        // until the goodbye is sent (a second at most).
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
        while (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop(client_, 100, 1);
            savedErrno = errno;
            if (deadline == std::chrono::steady_clock::time_point::max() && stopping())
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            if (std::chrono::steady_clock::now() > deadline) break;
        }
        if (stopping()) break;
        if (connected_.exchange(false)) {
            events_.Lost(Reason(rc, savedErrno), BrokerEvents::Clock::now());
            pause = kFirstPause;
        } else if (connackRc_ <= 0) {
            failures_.fetch_add(1);
            events_.Failed(Reason(rc, savedErrno), BrokerEvents::Clock::now());
        }
        if (!Pause(pause)) break;
        // Failures in a row wait longer; a connection made starts again at 1 s.
        pause = events_.Up() ? kFirstPause : std::min(pause * 2, kLongestPause);
    }
    connected_.store(false);
}

}  // namespace dazaraz::gateway
