// How an operator runs the gateway: --check opens nothing, systemd is told
// when it is ready, alive and stopping (a datagram socket as NOTIFY_SOCKET),
// and the metrics endpoint serves what promtool accepts and a real
// Prometheus scrapes, and shrugs off requests that are not GET /metrics.
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "gateway_fixture.h"

namespace gwtest {
namespace {

// A listening TCP socket on a free loopback port, held by the test.
class HeldPort {
public:
    // Leaving sin_port at zero makes the kernel choose a free loopback port, which getsockname
    // then reads back into `a`. The backlog of 4 lets connection attempts complete in the kernel
    // even though nothing ever accepts them.
    HeldPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        // The checks short-circuit in order, so bind, listen and getsockname only run on a valid
        // socket, and any failure throws before port_ is set.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &size) != 0)
            throw std::runtime_error("cannot hold a port");
        port_ = ntohs(a.sin_port);
    }
    // The constructor throws when the socket is invalid, so a constructed object always holds an
    // open descriptor to close here.
    ~HeldPort() { close(fd_); }
    int Port() const { return port_; }
    // Whether a connection is waiting to be accepted.
    bool Contacted() const {
        // A zero time-out makes this a check that returns at once. A listening socket polls
        // readable while a connection waits in its queue, and since none is ever accepted, the
        // answer stays true once anyone has connected.
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Sends `request` to 127.0.0.1:port as it is and answers everything that
// came back until the server closed (or the time-out).
std::string Http(int port, const std::string &request, int timeoutMs = 8000) {
    const int fd = ConnectLoopback(port);
    // A refused connection gives "", the same as a server that answered nothing, so callers only
    // need to check the text.
    if (fd < 0) return "";
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the request, hence the loop. MSG_NOSIGNAL makes a peer that
        // has already closed return an error here rather than raise SIGPIPE in the test process.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string in;
    // One deadline covers all reads, so the whole exchange is bounded by timeoutMs rather than
    // each read getting its own time-out.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // The remaining time is recomputed on each pass, and both a time-out and a poll error end
        // the read with whatever has come so far.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // Zero means the server closed the connection, which is the usual end because the requests
        // ask for Connection: close.
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return in;
}

// The body is everything after the first blank line, taken as it is with no chunked decoding. A
// response without a complete header block gives "".
std::string Body(const std::string &response) {
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// The value of the sample whose line starts with `series` ("name{labels}").
double Sample(const std::string &metrics, const std::string &series) {
    // rfind(…, 0) == 0 tests "starts with". Requiring a space after the series keeps "name" from
    // matching "name_total" or "name{…}". A missing series gives -1, which falls below every low
    // bound used later.
    for (const auto &line : clitest::Lines(metrics))
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    return -1;
}

class Operations : public GatewayTest {};

TEST_F(Operations, CheckReadsEverythingAndOpensNothing) {
    // Nothing ever serves these three ports, so any connection made by --check would remain
    // waiting and show up through Contacted.
    HeldPort modbus, broker, metrics;
    const std::string password = dir.File("gateway.password");
    std::ofstream(password) << "s3cret\n";
    // Mode 0644 makes the file readable by every user, which should produce the warning checked
    // below. password_file is the tenth line of the config, hence ":10:".
    chmod(password.c_str(), 0644);
    // The file holds no certificate, yet the check is expected to succeed, so --check must not
    // open it.
    std::ofstream(dir.File("ca.crt")) << "not looked into by --check\n";
    const std::string config = "[modbus]\nlisten = \"127.0.0.1:" + std::to_string(modbus.Port()) +
                               "\"\nallow = [\"127.0.0.0/8\"]\nread_only = true\n\n[mqtt]\nbroker = \"127.0.0.1:" +
                               std::to_string(broker.Port()) + "\"\nprefix = \"p\"\nusername = \"gw\"\npassword_file = \"" +
                               password + "\"\ncafile = \"" + dir.File("ca.crt") + "\"\n\n[metrics]\nlisten = \"127.0.0.1:" +
                               std::to_string(metrics.Port()) + "\"\n\n" + PortTable() + kTags;
    // The failing cases below call WriteConfig without keeping its result but expect `path` in
    // their messages, so they rely on it rewriting this same file.
    const std::string path = WriteConfig(config);
    // The options before or after the file.
    for (const auto &args : {std::vector<std::string>{"gateway", "--check", path},
                             std::vector<std::string>{"gateway", path, "--check", "--quiet"}}) {
        // This runs with a 30 s limit in the test directory, and both argument orders must give
        // identical output.
        const Result r = RunProgram(DAZARAZ_CLI_PROGRAM, args, 30000, dir.Path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, path + ": the configuration is good: 1 port, 10 tags, Modbus TCP on 127.0.0.1:" +
                             std::to_string(modbus.Port()) + ", MQTT to 127.0.0.1:" + std::to_string(broker.Port()) +
                             " with TLS, metrics on 127.0.0.1:" + std::to_string(metrics.Port()) + "\n");
        // A password file others may read is said, with where it is named.
        EXPECT_NE(r.err.find("warning: " + path + ":10: key 'password_file': '" + password +
                             "' is readable by every user (mode 0644)"),
                  std::string::npos)
            << r.err;
        // The password file's contents must never appear in diagnostics, not even inside the
        // warning that names the file.
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    }
    // This is checked only after both runs, so neither run may have connected.
    EXPECT_FALSE(broker.Contacted()) << "--check connected to the broker";
    EXPECT_TRUE(sim->Requests().empty()) << "--check sent something to the controller";

    // What would stop a start stops the check, with its line and key.
    struct Case {
        std::string config;
        int status;
        std::string expected;
    };
    const Case cases[] = {
        {PortTable() + kTags + "[[tag]]\nname = \"bad\"\nport = \"line1\"\naddress = \"WM01500\"\nmodbus = 9\n", 1,
         path + ":72: key 'address': tag 'bad' address 'WM01500' refused by the driver"},
        {PortTable() + kTags + "[[tag]]\nname = \"x\"\nport = \"line1\"\naddress = \"WX0011\"\nmodbus = 9\nwritable = true\n", 64,
         path + ":74: key 'writable': 'WX0011' cannot be written"},
    };
    for (const auto &c : cases) {
        WriteConfig(c.config);
        const Result r = RunProgram(DAZARAZ_CLI_PROGRAM, {"gateway", "--check", path}, 30000, dir.Path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << "expected: " << c.expected << "\ngot: " << r.err;
        // A refused configuration prints nothing on standard output; everything goes to standard
        // error.
        EXPECT_EQ(r.out, "");
    }
    // Even the failing checks must leave the controller untouched.
    EXPECT_TRUE(sim->Requests().empty());
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // snprintf keeps the path NUL-terminated inside the fixed sun_path buffer.
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~NotifySocket() {
        close(fd_);
        // Removing the socket file lets a later test bind the same path again.
        unlink(path_.c_str());
    }
    // The next message, or "" after the time-out.
    std::string Next(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        // An empty string means either the time-out or a failed receive; callers treat both the
        // same way.
        if (poll(&p, 1, timeoutMs) <= 0) return "";
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
    // Messages until one contains `part` (answered), or "" after the time-out.
    std::string Until(const std::string &part, int timeoutMs, std::vector<std::string> *seen = nullptr) {
        // A single deadline spans every message. Messages without `part` are dropped, but they are
        // still recorded in `seen`, which also receives the matching message itself.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // When little time is left, `left` may be 0, which makes poll return at once rather
            // than block.
            std::string m = Next(static_cast<int>(left));
            if (seen && !m.empty()) seen->push_back(m);
            if (m.find(part) != std::string::npos) return m;
        }
        return "";
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST_F(Operations, SystemdIsToldReadyAliveAndStopping) {
    NotifySocket notify(dir.File("notify"));
    const std::string path = WriteConfig(ModbusSection() + PortTable() + kTags);
    // env passes the two systemd variables to the gateway only. WATCHDOG_USEC=400000 asks for a
    // 0.4 s watchdog.
    gateway = std::make_unique<Child>("env",
                                      std::vector<std::string>{"NOTIFY_SOCKET=" + dir.File("notify"), "WATCHDOG_USEC=400000",
                                                               DAZARAZ_CLI_PROGRAM, "gateway", path, "--quiet"},
                                      dir.Path());
    std::vector<std::string> before;
    const std::string ready = notify.Until("READY=1", 20000, &before);
    ASSERT_NE(ready, "") << gateway->SoFar().err;
    // `before` also holds the READY message itself, so a size of 1 means no other message came
    // first.
    EXPECT_EQ(before.size(), 1u) << "something came before READY: " << testing::PrintToString(before);
    EXPECT_NE(ready.find("STATUS=serving 10 tags of 1 ports"), std::string::npos) << ready;
    // Ready means listening: the Modbus port takes a connection now.
    ASSERT_TRUE(gateway->WaitForError("Modbus TCP on 127.0.0.1:", 2000));
    std::smatch m;
    const std::string err = gateway->SoFar().err;
    // The listening port is taken from the gateway's own stderr line rather than from the
    // configuration.
    ASSERT_TRUE(std::regex_search(err, m, std::regex("Modbus TCP on 127\\.0\\.0\\.1:([0-9]+)")));
    const int fd = ConnectLoopback(std::stoi(m[1]));
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);

    // The watchdog (0.4 s) is fed at about half its interval.
    int pings = 0;
    // Feeding at half of 0.4 s gives about 6 pings in 1.2 s. The bounds of 3 to 8 allow for timing
    // jitter, and the loop may run up to 300 ms past `until` while waiting on Next.
    const auto until = Clock::now() + std::chrono::milliseconds(1200);
    while (Clock::now() < until) {
        const std::string message = notify.Next(300);
        if (message == "WATCHDOG=1") ++pings;
    }
    EXPECT_GE(pings, 3);
    EXPECT_LE(pings, 8);

    // SIGTERM must produce STOPPING=1 and then a clean exit with status 0 within 10 s.
    gateway->Signal(SIGTERM);
    EXPECT_NE(notify.Until("STOPPING=1", 10000), "");
    const Result r = gateway->Wait(10000);
    gateway.reset();
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Operations, MetricsServeThePrometheusTextFormat) {
    // A real broker is needed here for mqtt_connected and connects_total to reach 1.
    Broker broker(dir.Path());
    const int metricsPort = FreeLoopbackPort();
    StartGateway(ModbusSection() + "[mqtt]\nbroker = \"127.0.0.1:" + std::to_string(broker.Port()) +
                 "\"\nprefix = \"p\"\n\n[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metricsPort) + "\"\n\n" +
                 PortTable() + kTags);
    ASSERT_TRUE(gateway->WaitForError("metrics on http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics", 5000))
        << gateway->SoFar().err;
    // Some Modbus traffic: reads once served, a write, and an exception.
    ASSERT_EQ(ReadWhenServed({"-t", "4", "-c", "2"}).status, 0);
    // This single register write should be counted exactly once as function 6 and as one done port
    // write in the expected table below.
    ASSERT_EQ(Mbpoll(modbusPort, {"-t", "4", "-r", "1"}, {"600"}).status, 0);
    // Register 40 is expected to fail, and the table below expects it as exception 2 on function 3
    // (Modbus "illegal data address").
    EXPECT_NE(Mbpoll(modbusPort, {"-t", "4", "-r", "40"}).status, 0);

    std::string metrics;
    // Counters keep growing after start-up, so the endpoint is fetched again until all three
    // conditions hold, or fails after 10 s.
    ASSERT_TRUE(Eventually(
        [&] {
            metrics = Body(Http(metricsPort, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
            return Sample(metrics, "dazaraz_gateway_mqtt_connected") == 1 &&
                   Sample(metrics, "dazaraz_gateway_mqtt_messages_published_total") > 10 &&
                   Sample(metrics, "dazaraz_gateway_port_rounds_total{port=\"line1\"}") >= 2;
        },
        10000))
        << metrics;

    // promtool takes it as it is.
    std::ofstream(dir.File("metrics.txt")) << metrics;
    // promtool reads metrics.txt from standard input inside the test directory, because the shell
    // runs with that as its working directory.
    const Result check = RunProgram("sh", {"-c", "promtool check metrics < metrics.txt"}, 30000, dir.Path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    // low and high are inclusive bounds. Equal bounds demand an exact count, such as 0 failed
    // reads or 1 done write, and a missing series (-1) always fails.
    const struct {
        std::string series;
        double low, high;
    } expected[] = {
        {"dazaraz_gateway_port_online{port=\"line1\"}", 1, 1},
        {"dazaraz_gateway_port_rounds_total{port=\"line1\"}", 1, 1e6},
        {"dazaraz_gateway_port_round_seconds_count{port=\"line1\"}", 1, 1e6},
        {"dazaraz_gateway_port_reads_total{port=\"line1\",result=\"done\"}", 10, 1e6},
        {"dazaraz_gateway_port_reads_total{port=\"line1\",result=\"failed\"}", 0, 0},
        {"dazaraz_gateway_port_writes_total{port=\"line1\",result=\"done\"}", 1, 1},
        {"dazaraz_gateway_port_reopens_total{port=\"line1\"}", 0, 0},
        {"dazaraz_gateway_port_write_queue_length{port=\"line1\"}", 0, 0},
        {"dazaraz_gateway_tag_last_read_age_seconds{port=\"line1\",tag=\"level\"}", 0, 2},
        {"dazaraz_gateway_modbus_requests_total{function=\"3\"}", 2, 1e6},
        {"dazaraz_gateway_modbus_requests_total{function=\"6\"}", 1, 1},
        {"dazaraz_gateway_modbus_exceptions_total{exception=\"2\",function=\"3\"}", 1, 1},
        {"dazaraz_gateway_modbus_clients_refused_total{reason=\"not_allowed\"}", 0, 0},
        {"dazaraz_gateway_mqtt_connects_total", 1, 1},
        {"dazaraz_gateway_mqtt_sets_total{result=\"done\"}", 0, 0},
    };
    for (const auto &e : expected) {
        const double v = Sample(metrics, e.series);
        EXPECT_TRUE(v >= e.low && v <= e.high) << e.series << " = " << v << "\n" << metrics;
    }
    // Sample only matches plain series, so the histogram's TYPE line is checked separately.
    EXPECT_NE(metrics.find("# TYPE dazaraz_gateway_port_round_seconds histogram"), std::string::npos);
}

TEST_F(Operations, TheMetricsEndpointShrugsOffWhatIsNotGetMetrics) {
    const int metricsPort = FreeLoopbackPort();
    // Only the metrics endpoint is configured here, without Modbus or MQTT.
    StartGateway("[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metricsPort) + "\"\n\n" + PortTable() + kTags);
    ASSERT_TRUE(gateway->WaitForError("metrics on http://", 5000)) << gateway->SoFar().err;
    // 20000 bytes of header goes well past the 8 KiB (8192-byte) limit.
    const std::string longHeader = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n";
    // Whatever is not GET /metrics gets a 4xx status and the connection is
    // closed: a request that never ends after the 5 s time-out.
    const std::regex clientError(R"(^HTTP/[^ ]+ 4[0-9][0-9] )");
    const std::string requests[] = {
        "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /metrics/../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd",
        "DELETE /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "BREW /metrics HTCPCP/1.0\r\n\r\n",
        longHeader,                                                         // beyond 8 KiB
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS hello
        "GET /metrics HTTP/1.1\r\nHost: x\r\n",                               // never finished
        std::string(300, '\0'),
    };
    // Each request gets its own connection. The 8000 ms wait is longer than the server's 5 s
    // time-out, so the unfinished request still receives its answer.
    for (const auto &request : requests) {
        const std::string answer = Http(metricsPort, request, 8000);
        EXPECT_TRUE(std::regex_search(answer, clientError))
            << "request: " << testing::PrintToString(request.substr(0, 60)) << "\nanswer: " << answer.substr(0, 200);
        // A refused request must not leak any metrics text.
        EXPECT_EQ(answer.find("dazaraz_gateway_"), std::string::npos) << answer.substr(0, 200);
    }
    // Still serving.
    const std::string ok = Http(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ok.substr(0, 12), "HTTP/1.1 200") << ok.substr(0, 200);
    EXPECT_NE(ok.find("dazaraz_gateway_port_online{port=\"line1\"}"), std::string::npos);
}

TEST_F(Operations, PrometheusScrapesTheMetrics) {
    // Without a prometheus binary on PATH, the test is skipped rather than failed.
    if (std::system("command -v prometheus >/dev/null 2>&1") != 0) GTEST_SKIP() << "no prometheus here";
    const int metricsPort = FreeLoopbackPort(), prometheusPort = FreeLoopbackPort();
    StartGateway("[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metricsPort) + "\"\n\n" + PortTable() + kTags);
    // A 1 s scrape interval keeps the wait for the first sample short.
    std::ofstream(dir.File("prometheus.yml")) << "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: gateway\n"
                                                 "    static_configs:\n      - targets: ['127.0.0.1:"
                                              << metricsPort << "']\n";
    Child prometheus("prometheus", {"--config.file=" + dir.File("prometheus.yml"),
                                    "--storage.tsdb.path=" + dir.File("tsdb"),
                                    "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)});
    // The series, once scraped, through Prometheus's own query API.
    std::string answer;
    // This polls the query API for up to 30 s, since Prometheus needs time to start and to perform
    // a scrape.
    const bool scraped = Eventually(
        [&] {
            answer = Body(Http(prometheusPort,
                               "GET /api/v1/query?query=dazaraz_gateway_port_online HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Connection: close\r\n\r\n",
                               3000));
            // An instant query result carries [timestamp, "value"], so "1"] means port line1 was
            // reported online.
            return answer.find("\"port\":\"line1\"") != std::string::npos &&
                   answer.find("\"1\"]") != std::string::npos;
        },
        30000);
    EXPECT_TRUE(scraped) << answer << prometheus.SoFar().err.substr(0, 2000);
    // up is 1 when Prometheus's last scrape of the target succeeded.
    const std::string up = Body(Http(prometheusPort,
                                     "GET /api/v1/query?query=up HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(up.find("\"1\"]"), std::string::npos) << up;
    // Stopping explicitly here, before the test directory holding tsdb goes away.
    prometheus.Stop();
}

}  // namespace
}  // namespace gwtest
