// gateway_harness.h - the parts a gateway test starts: programs in pipes
// (the gateway, mbpoll, mosquitto, mosquitto_sub, mosquitto_pub), free ports
// on 127.0.0.1, and a simulated controller the gateway talks to.
#ifndef DAZARAZ_GATEWAY_HARNESS_H
#define DAZARAZ_GATEWAY_HARNESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/process_runner.h"
#include "cli_harness.h"  // Result, TempDir, Lines
#include "dazaraz/sim.h"

namespace gwtest {

using clitest::Result;
using clitest::TempDir;
using Clock = std::chrono::steady_clock;

// A program running with its output in pipes and standard input on /dev/null;
// a name without a slash is looked up in PATH.
class Child : public testsupport::Process {
public:
    Child(const std::string &program, const std::vector<std::string> &args, const std::string &cwd = "")
        : testsupport::Process(program, args, cwd) {}
};

inline Result RunProgram(const std::string &program, const std::vector<std::string> &args, int timeoutMs = 20000,
                         const std::string &cwd = "") {
    Child child(program, args, cwd);
    return child.Wait(timeoutMs);
}

// A TCP port on 127.0.0.1 that nothing listens on just now.
inline int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(a.sin_port);
}

// A connection to 127.0.0.1:port, or -1.
inline int ConnectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

using Bytes = std::vector<std::uint8_t>;

// A Modbus TCP frame: MBAP header (the transaction, protocol 0, the length,
// unit 1) and the PDU.
inline Bytes ModbusFrame(const Bytes &pdu, std::uint16_t transaction = 1) {
    Bytes frame{static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction), 0, 0,
                static_cast<std::uint8_t>((pdu.size() + 1) >> 8), static_cast<std::uint8_t>(pdu.size() + 1), 1};
    for (const std::uint8_t b : pdu) frame.push_back(b);
    return frame;
}

// A function's PDU with an address and a second word (a count or a value).
inline Bytes ModbusPdu(int function, int address, int second) {
    return {static_cast<std::uint8_t>(function), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(second >> 8),
            static_cast<std::uint8_t>(second)};
}

// A connection of raw bytes to a Modbus server on 127.0.0.1, for clients
// that no library would make: any bytes out, whole replies in.
class RawClient {
public:
    explicit RawClient(int port) : fd_(ConnectLoopback(port)) {}
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool Connected() const { return fd_ >= 0; }
    bool Send(const Bytes &bytes) {
        return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One reply frame (header and PDU), or empty when the connection closed
    // or nothing whole came within the time.
    Bytes Reply(int timeoutMs = 5000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            if (pending_.size() >= 6) {
                const std::size_t size = 6 + ((pending_[4] << 8) | pending_[5]);
                if (pending_.size() >= size) {
                    Bytes frame(pending_.begin(), pending_.begin() + static_cast<long>(size));
                    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(size));
                    return frame;
                }
            }
            if (!Fill(deadline)) return {};
        }
    }
    // Whether the server closes the connection within the time (what came
    // before the close is dropped).
    bool ClosedWithin(int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Fill(deadline)) {
        }
        return closed_;
    }
    // Whether anything came, or the close, within the time.
    bool Quiet(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, timeoutMs) == 0;
    }

private:
    // Reads what comes until the deadline; false at the close or the deadline.
    bool Fill(Clock::time_point deadline) {
        if (fd_ < 0 || closed_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        std::uint8_t buffer[512];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.insert(pending_.end(), buffer, buffer + n);
        return true;
    }
    int fd_;
    bool closed_ = false;
    Bytes pending_;
};

// A mosquitto broker of the test's own, on a free loopback port, without
// persistence: a restart forgets every retained message.
class Broker {
public:
    explicit Broker(const std::string &dir) : conf_(dir + "/mosquitto.conf") {
        port_ = FreeLoopbackPort();
        std::ofstream(conf_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
        Start();
    }
    ~Broker() { Stop(); }

    void Start() {
        process_ = std::make_unique<Child>("mosquitto", std::vector<std::string>{"-c", conf_});
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            const int fd = ConnectLoopback(port_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("mosquitto did not start: " + process_->SoFar().err);
    }
    void Stop() {
        if (process_) process_->Stop();
        process_.reset();
    }
    int Port() const { return port_; }

private:
    std::string conf_;
    int port_ = 0;
    std::unique_ptr<Child> process_;
};

// mosquitto_sub printing "topic payload" lines of everything under a filter.
class Subscriber {
public:
    Subscriber(int port, const std::string &filter)
        : child_("mosquitto_sub", {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", filter, "-v", "-q", "1"}) {}
    // Waits for a line "topic payload" whose payload contains every part,
    // from the line that starts at `from`; answers the position after it,
    // or npos on time-out.
    std::size_t WaitFor(const std::string &topic, const std::vector<std::string> &parts, int timeoutMs,
                        std::size_t from = 0) {
        std::size_t found = std::string::npos;
        child_.WaitFor(
            [&] {
                const std::string &out = child_.SoFar().out;
                const std::string head = topic + " ";
                for (std::size_t at = from;;) {
                    const std::size_t end = out.find('\n', at);
                    if (end == std::string::npos) return false;
                    const std::string_view line(out.data() + at, end - at);
                    bool all = line.substr(0, head.size()) == head;
                    for (const auto &part : parts) all = all && line.find(part, head.size()) != std::string::npos;
                    if (all) {
                        found = end + 1;
                        return true;
                    }
                    at = end + 1;
                }
            },
            timeoutMs);
        return found;
    }
    const std::string &Output() const { return child_.SoFar().out; }
    std::size_t Size() const { return child_.SoFar().out.size(); }
    // Takes in what has come, for up to timeoutMs.
    void Pump(int timeoutMs) {
        child_.WaitFor([] { return false; }, timeoutMs);
    }

private:
    Child child_;
};

// mbpoll once on 127.0.0.1:port with 0-based numbers; extra arguments
// choose the table (-t), start (-r, 0 when not given), count (-c) and
// values to write.
inline Result Mbpoll(int port, std::vector<std::string> args, std::vector<std::string> values = {}) {
    std::vector<std::string> full{"-m", "tcp", "-p", std::to_string(port), "-0", "-1", "-o", "3"};
    if (std::find(args.begin(), args.end(), "-r") == args.end()) full.insert(full.end(), {"-r", "0"});
    full.insert(full.end(), args.begin(), args.end());
    full.push_back("127.0.0.1");
    full.insert(full.end(), values.begin(), values.end());
    return RunProgram("mbpoll", full, 20000);
}

// The values mbpoll printed, "[N]: V" lines, in order.
inline std::vector<long> MbpollValues(const std::string &out) {
    std::vector<long> values;
    for (const auto &line : clitest::Lines(out)) {
        if (line.empty() || line[0] != '[') continue;
        const auto colon = line.find("]:");
        if (colon == std::string::npos) continue;
        values.push_back(std::stol(line.substr(colon + 2)));
    }
    return values;
}

}  // namespace gwtest

#endif
