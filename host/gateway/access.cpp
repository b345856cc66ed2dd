// access.cpp - the Modbus clients' allow-list.
#include "access.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace dazaraz::gateway {

namespace {

using Bytes = std::array<std::uint8_t, 16>;

// Stores IPv4 as ::ffff:a.b.c.d, so IPv4 and IPv6 networks and clients compare as the same 16
// bytes.
Bytes Mapped(const in_addr &v4) {
    Bytes b{};
    b[10] = 0xff;
    b[11] = 0xff;
    std::memcpy(b.data() + 12, &v4, 4);
    return b;
}

// Compares the first prefix/8 bytes whole, then the top prefix%8 bits of the next byte: prefix 116
// (an IPv4 /20) gives 14 whole bytes and mask 0xf0. A prefix of 128 returns before indexing past
// the array.
bool Matches(const Network &network, const Bytes &address) {
    const unsigned whole = network.prefix / 8, rest = network.prefix % 8;
    if (std::memcmp(network.bytes.data(), address.data(), whole) != 0) return false;
    if (rest == 0) return true;
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (network.bytes[whole] & mask) == (address[whole] & mask);
}

// The address's 16 bytes, IPv4 as mapped; false for another family.
bool BytesOf(const sockaddr *address, socklen_t length, Bytes *bytes) {
    if (address == nullptr) return false;
    // The length checks keep a short address buffer from being read past its end.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        *bytes = Mapped(reinterpret_cast<const sockaddr_in *>(address)->sin_addr);
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(bytes->data(), &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, 16);
        return true;
    }
    return false;
}

}  // namespace

bool ParseNetwork(const std::string &text, Network *network, std::string *why) {
    const auto slash = text.find('/');
    const std::string host = text.substr(0, slash);
    Network n;
    n.text = text;
    unsigned width = 0;
    in_addr v4{};
    in6_addr v6{};
    // A dotted IPv4 text counts 32 prefix bits; any text with ':' is tried only as IPv6.
    if (host.find(':') == std::string::npos && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        n.bytes = Mapped(v4);
        width = 32;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        std::memcpy(n.bytes.data(), &v6, 16);
        width = 128;
    } else {
        *why = "'" + text + "' is not an IPv4 or IPv6 address or network (e.g. 10.1.0.0/16, ::1/128)";
        return false;
    }
    unsigned prefix = width;
    if (slash != std::string::npos) {
        const char *first = text.data() + slash + 1, *last = text.data() + text.size();
        const auto [end, ec] = std::from_chars(first, last, prefix);
        if (first == last || ec != std::errc() || end != last || prefix > width) {
            *why = "'" + text + "': the prefix length must be a number from 0 to " + std::to_string(width);
            return false;
        }
    }
    n.prefix = prefix + (128 - width);
    // Bits beyond the prefix must be clear.
    for (unsigned bit = n.prefix; bit < 128; ++bit) {
        if (n.bytes[bit / 8] & (0x80 >> (bit % 8))) {
            *why = "'" + text + "' has bits set beyond its prefix length";
            return false;
        }
    }
    *network = std::move(n);
    return true;
}

bool AccessList::Allows(const sockaddr *address, socklen_t length) const {
    // An empty list lets every client in; otherwise an address of another family is refused.
    if (networks_.empty()) return true;
    Bytes bytes{};
    if (!BytesOf(address, length, &bytes)) return false;
    for (const Network &n : networks_)
        if (Matches(n, bytes)) return true;
    return false;
}

std::string AddressText(const sockaddr *address, socklen_t length) {
    Bytes bytes{};
    if (!BytesOf(address, length, &bytes)) return "an unknown address";
    static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char text[INET6_ADDRSTRLEN] = "";
    // IPv4-mapped addresses, including an IPv6 client's ::ffff: form, are shown in dotted IPv4
    // text.
    if (std::memcmp(bytes.data(), prefix, 12) == 0)
        inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    else
        inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

}  // namespace dazaraz::gateway
