// access.h - which Modbus clients may connect: networks in CIDR notation
// ("10.1.0.0/16", "::1/128", or a single address), matched against the
// address a connection comes from.
#ifndef DAZARAZ_GATEWAY_ACCESS_H
#define DAZARAZ_GATEWAY_ACCESS_H

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dazaraz::gateway {

// One network: an IPv4 network is kept as its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so that a client that reaches an IPv6 socket with an
// IPv4 address matches the IPv4 networks.
struct Network {
    std::array<std::uint8_t, 16> bytes{};
    unsigned prefix = 128;  // of the 128 bits
    std::string text;       // as written, for messages
};

// "10.1.0.0/16", "192.168.4.7", "fd00::/8", "::1/128". False with the
// reason when it is none of these, or when bits beyond the prefix are set
// ("10.1.2.0/16" is most likely a mistake for 10.1.0.0/16).
bool ParseNetwork(const std::string &text, Network *network, std::string *why);

// An empty list allows every client.
class AccessList {
public:
    AccessList() = default;
    explicit AccessList(std::vector<Network> networks) : networks_(std::move(networks)) {}

    bool AllowsAll() const { return networks_.empty(); }
    bool Allows(const sockaddr *address, socklen_t length) const;

private:
    std::vector<Network> networks_;
};

// The address of a connection as text, "127.0.0.2" or "::1" (an
// IPv4-mapped IPv6 address as its IPv4 form).
std::string AddressText(const sockaddr *address, socklen_t length);

}  // namespace dazaraz::gateway

#endif
