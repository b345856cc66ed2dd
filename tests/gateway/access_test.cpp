// Who may use the Modbus server and what may be written: the allow-list
// (networks matched against the client's address), read_only, and tags that
// are not writable, end to end with raw clients bound to two loopback source
// addresses, mosquitto_pub for the same refusals over MQTT, and the
// simulator showing that nothing refused reached the controller.
#include <netinet/in.h>

#include "access.h"
#include "gateway_fixture.h"

namespace gwtest {
namespace {

using dazaraz::gateway::AccessList;
using dazaraz::gateway::Network;
using dazaraz::gateway::ParseNetwork;

sockaddr_storage V4(const char *text) {
    sockaddr_storage s{};
    auto *a = reinterpret_cast<sockaddr_in *>(&s);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a->sin_addr);
    return s;
}

sockaddr_storage V6(const char *text) {
    sockaddr_storage s{};
    auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a->sin6_addr);
    return s;
}

bool Allows(const std::vector<std::string> &networks, const sockaddr_storage &address) {
    std::vector<Network> list;
    for (const auto &text : networks) {
        Network n;
        std::string why;
        EXPECT_TRUE(ParseNetwork(text, &n, &why)) << text << ": " << why;
        list.push_back(n);
    }
    const socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return AccessList(list).Allows(reinterpret_cast<const sockaddr *>(&address), length);
}

TEST(AccessList, MatchesClientsAgainstTheNetworks) {
    struct Case {
        std::vector<std::string> allow;
        sockaddr_storage client;
        bool allowed;
    };
    const Case cases[] = {
        {{"10.1.0.0/16"}, V4("10.1.255.7"), true},
        {{"10.1.0.0/16"}, V4("10.2.0.1"), false},
        {{"10.1.0.0/16"}, V6("::ffff:10.1.2.3"), true},  // IPv4 client on an IPv6 socket
        {{"10.1.0.0/16"}, V6("::a01:203"), false},       // not the mapped form
        {{"192.168.4.7"}, V4("192.168.4.7"), true},      // one address, no prefix
        {{"192.168.4.7"}, V4("192.168.4.8"), false},
        {{"172.16.0.0/12"}, V4("172.31.255.255"), true},  // a prefix inside a byte
        {{"172.16.0.0/12"}, V4("172.32.0.0"), false},
        {{"0.0.0.0/0"}, V4("203.0.113.9"), true},
        {{"0.0.0.0/0"}, V6("2001:db8::1"), false},  // every IPv4 address, no IPv6 one
        {{"::1/128"}, V6("::1"), true},
        {{"::1/128"}, V4("127.0.0.1"), false},
        {{"fd00::/8"}, V6("fdab::9"), true},
        {{"fd00::/8"}, V6("fe80::1"), false},
        {{"10.0.0.0/8", "::1/128"}, V6("::1"), true},  // any of several
        {{"127.0.0.1/32"}, V4("127.0.0.2"), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Allows(c.allow, c.client), c.allowed)
            << testing::PrintToString(c.allow) << " " << dazaraz::gateway::AddressText(
                   reinterpret_cast<const sockaddr *>(&c.client), sizeof c.client);
    EXPECT_TRUE(AccessList().Allows(reinterpret_cast<const sockaddr *>(&cases[1].client), sizeof(sockaddr_in)))
        << "no allow-list: every client";
}

TEST(AccessList, RefusesWhatIsNotANetwork) {
    for (const char *text : {"", "10.1.0.0/", "10.1.0.0/33", "10.1.0.0/-1", "10.1.0.0/16x", "10.1.2.0/16", "::1/129",
                             "10.1.0", "example.org", "10.1.0.0/16/2", "fe80::1%eth0", "::1/ 8"}) {
        Network n;
        std::string why;
        EXPECT_FALSE(ParseNetwork(text, &n, &why)) << "'" << text << "' was taken";
        EXPECT_FALSE(why.empty()) << text;
    }
}

// A Modbus TCP client on a socket whose source address the test chooses.
class RawClient {
public:
    RawClient(const char *source, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            throw std::runtime_error(std::string("cannot connect from ") + source);
    }
    ~RawClient() { close(fd_); }

    // Sends one request (function and data after the unit id) and answers
    // the reply's function and data; empty when the connection was closed
    // or nothing came within the time-out.
    std::vector<std::uint8_t> Ask(std::vector<std::uint8_t> pdu, int timeoutMs = 3000) {
        const std::uint16_t length = static_cast<std::uint16_t>(pdu.size() + 1);
        std::vector<std::uint8_t> frame{0x00, ++id_, 0x00, 0x00, static_cast<std::uint8_t>(length >> 8),
                                        static_cast<std::uint8_t>(length & 0xff), 0x01};
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return {};
        std::vector<std::uint8_t> in;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (in.size() < 7 || in.size() < 6u + ((in[4] << 8) | in[5])) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return {};
            std::uint8_t buffer[300];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            in.insert(in.end(), buffer, buffer + n);
        }
        return std::vector<std::uint8_t>(in.begin() + 7, in.end());
    }

    // Whether the server closed the connection within the time-out.
    bool ClosedByServer(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        std::uint8_t byte;
        return recv(fd_, &byte, 1, 0) <= 0;
    }

private:
    int fd_ = -1;
    std::uint8_t id_ = 0;
};

std::vector<std::uint8_t> Request(std::uint8_t function, std::uint16_t a, std::uint16_t b) {
    return {function, static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b >> 8),
            static_cast<std::uint8_t>(b)};
}

std::size_t Count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class Access : public GatewayTest {
protected:
    // Reads holding register 0 from 127.0.0.1 until it is served.
    bool Served(RawClient &client) {
        return Eventually([&] { return client.Ask(Request(0x03, 0, 1)) == std::vector<std::uint8_t>{0x03, 2, 0x12, 0x34}; },
                          10000);
    }
};

TEST_F(Access, OnlyAllowedClientsAndWritableTagsAreServed) {
    Broker broker(dir.Path());
    const std::string prefix = "plant/em2";
    Subscriber results(broker.Port(), prefix + "/+/set/result");
    std::string tags = kTags;
    // setpoint (WM0152, holding register 1) and valve (BM0171, coil 1) may
    // not be written.
    for (const std::string after : {"address = \"WM0152\"\nmodbus = 1\n", "address = \"BM0171\"\nmodbus = 1\n"})
        tags.insert(tags.find(after) + after.size(), "writable = false\n");
    StartGateway("[modbus]\nlisten = \"127.0.0.1:0\"\nallow = [\"127.0.0.1/32\", \"::1/128\"]\n\n[mqtt]\nbroker = \"127.0.0.1:" +
                 std::to_string(broker.Port()) + "\"\nprefix = \"" + prefix + "\"\n\n" + PortTable() + tags);
    ASSERT_GT(modbusPort, 0);

    RawClient allowed("127.0.0.1", modbusPort);
    ASSERT_TRUE(Served(allowed)) << gateway->SoFar().err;

    // 127.0.0.2 is not allowed: closed at once, three times, said once.
    for (int i = 0; i < 3; ++i) {
        RawClient other("127.0.0.2", modbusPort);
        EXPECT_TRUE(other.ClosedByServer(3000)) << "connection " << i << " from 127.0.0.2 was not closed";
    }
    ASSERT_TRUE(gateway->WaitForError("refused a connection from 127.0.0.2: not in [modbus] allow", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Count(gateway->SoFar().err, "refused a connection from 127.0.0.2"), 1u) << gateway->SoFar().err;
    // The allowed client was not disturbed by them.
    EXPECT_EQ(allowed.Ask(Request(0x03, 0, 1)), (std::vector<std::uint8_t>{0x03, 2, 0x12, 0x34}));

    // Writes of a tag that is not writable: exception 0x02, nothing sent.
    struct Refused {
        std::vector<std::uint8_t> request;
        const char *what;
    };
    const Refused refused[] = {
        {Request(0x06, 1, 999), "write one register"},
        {{0x10, 0, 0, 0, 2, 4, 0, 1, 0, 2}, "write registers 0 and 1, 1 not writable"},
        {Request(0x05, 1, 0xFF00), "write one coil"},
        {{0x0F, 0, 0, 0, 2, 1, 0x03}, "write coils 0 and 1, 1 not writable"},
    };
    for (const auto &r : refused)
        EXPECT_EQ(allowed.Ask(r.request), (std::vector<std::uint8_t>{static_cast<std::uint8_t>(r.request[0] | 0x80), 0x02}))
            << r.what;
    EXPECT_EQ(sim->Word(0x0152), 500);
    EXPECT_EQ(sim->Word(0x0150), 0x1234) << "a refused multiple write wrote its first register";
    EXPECT_EQ(sim->Byte(0x0171), 0x00);
    EXPECT_EQ(sim->Byte(0x0170), 0x80);

    // The same tags over MQTT: ok:false, nothing sent.
    Result pub = RunProgram("mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-q", "1", "-t",
                                              prefix + "/setpoint/set", "-m", "999"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    EXPECT_NE(results.WaitFor(prefix + "/setpoint/set/result", {"\"ok\":false", "read-only"}, 10000), std::string::npos)
        << results.Output();
    EXPECT_EQ(sim->Word(0x0152), 500);

    // A writable tag is still written.
    EXPECT_EQ(allowed.Ask(Request(0x06, 0, 77), 10000), Request(0x06, 0, 77));
    EXPECT_EQ(sim->Word(0x0150), 77);

    // At stop, how often the refused address came again.
    const Result r = gateway->Stop();
    gateway.reset();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("refused a connection from 127.0.0.2: not in [modbus] allow (2 more times in "),
              std::string::npos)
        << r.err;
}

TEST_F(Access, ReadOnlyAnswersEveryWriteFunctionWithIllegalFunction) {
    StartGateway("[modbus]\nlisten = \"127.0.0.1:0\"\nread_only = true\n\n" + PortTable() + kTags);
    ASSERT_GT(modbusPort, 0);
    RawClient client("127.0.0.1", modbusPort);
    ASSERT_TRUE(Served(client)) << gateway->SoFar().err;
    // Every write function, to tags and to numbers that are none.
    const std::vector<std::vector<std::uint8_t>> writes = {
        Request(0x06, 0, 1), Request(0x06, 900, 1), Request(0x05, 0, 0x0000), {0x10, 0, 0, 0, 1, 2, 0, 9},
        {0x0F, 0, 0, 0, 1, 1, 0x00}};
    for (const auto &w : writes)
        EXPECT_EQ(client.Ask(w), (std::vector<std::uint8_t>{static_cast<std::uint8_t>(w[0] | 0x80), 0x01}))
            << "function " << int(w[0]) << " at " << ((w[1] << 8) | w[2]);
    EXPECT_EQ(sim->Word(0x0150), 0x1234);
    EXPECT_EQ(sim->Byte(0x0170), 0x80);
    // Reads are served as before (once the coils' first round is in).
    EXPECT_TRUE(Eventually([&] { return client.Ask(Request(0x01, 0, 2)) == std::vector<std::uint8_t>{0x01, 1, 0x01}; },
                           10000));
}

}  // namespace
}  // namespace gwtest
