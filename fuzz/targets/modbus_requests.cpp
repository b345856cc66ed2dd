// modbus_requests.cpp - the gateway's Modbus request handling from a raw
// byte stream, framing included, as one client connection hands it over.
//
// Input: a byte that chooses how the stream is cut into the pieces the
// socket delivers, a byte of write results, then the stream. The stream goes
// through RequestStream exactly as the server's connection loop feeds it;
// every whole request is answered by ModbusTables over a cache of known
// values and a write function that records what it is asked.
//
// What must hold: a header that is not Modbus TCP ends the connection and
// nothing after it is carried out; a write is made only for a well-formed
// write request, to the tags at its numbers, with its values, in its order,
// and stops at the first that does not succeed; every reply carries the
// request's transaction and unit, protocol 0 and its own length; a normal
// reply comes only for a read of good values (exactly the cache's) or a
// write made in full; any other answer is an exception with a documented
// code; a function code of 0x80 or more gets no reply at all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cache.h"
#include "config.h"
#include "modbus_server.h"

using namespace dazaraz::gateway;

namespace {

void Require(bool condition, const char *what) {
    if (condition) return;
    std::fprintf(stderr, "modbus fuzzer: %s\n", what);
    std::abort();
}

int Word(const std::uint8_t *at) { return (at[0] << 8) | at[1]; }

// The tags: a few of each table, with gaps and the last number.
struct Fixture {
    std::vector<TagConfig> tags;
    std::map<std::pair<int, int>, std::size_t> byNumber;  // (table, number) -> tag
    std::vector<std::uint16_t> values;
    std::unique_ptr<ValueCache> cache;

    Fixture() {
        const std::pair<Table, std::vector<int>> layout[] = {
            {Table::Coil, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 100, 65535}},
            {Table::DiscreteInput, {0, 1, 2, 3, 9, 65535}},
            {Table::HoldingRegister, {0, 1, 2, 3, 4, 5, 259, 1000, 1001, 65534, 65535}},
            {Table::InputRegister, {0, 1, 4, 65535}},
        };
        for (const auto &[table, numbers] : layout)
            for (const int n : numbers) {
                TagConfig t;
                t.table = table;
                t.modbus = static_cast<std::uint16_t>(n);
                t.name = "t" + std::to_string(tags.size());
                // Outputs are writable, but holding register 1001 is served only (writable = false).
                t.writable = (table == Table::Coil || table == Table::HoldingRegister) &&
                             !(table == Table::HoldingRegister && n == 1001);
                byNumber[{static_cast<int>(table), n}] = tags.size();
                tags.push_back(t);
            }
        // Two ports: port 1 (the input registers) is offline.
        std::vector<std::size_t> ports;
        for (const auto &t : tags) ports.push_back(t.table == Table::InputRegister ? 1 : 0);
        cache = std::make_unique<ValueCache>(ports, std::vector<std::chrono::milliseconds>{std::chrono::hours(1),
                                                                                          std::chrono::hours(1)});
        cache->SetOnline(0, true);
        const auto now = SteadyClock::now();
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const bool bit = tags[i].table == Table::Coil || tags[i].table == Table::DiscreteInput;
            values.push_back(static_cast<std::uint16_t>(bit ? i % 3 == 0 : 0x1000 + 37 * i));
            // The holding register 1000 was never read.
            if (!(tags[i].table == Table::HoldingRegister && tags[i].modbus == 1000))
                cache->Put(i, values[i], now, WallClock::now());
        }
    }

    long Tag(Table table, int number) const {
        const auto it = byNumber.find({static_cast<int>(table), number});
        return it == byNumber.end() ? -1 : static_cast<long>(it->second);
    }
};

Fixture &TheFixture() {
    static Fixture fixture;
    return fixture;
}

// What a request asks to write, as the protocol defines it: the tags and
// values in order; empty when it is no well-formed write of existing,
// writable tags.
std::vector<std::pair<std::size_t, std::uint16_t>> ExpectedWrites(const Fixture &f, const std::uint8_t *pdu,
                                                                  std::size_t size) {
    std::vector<std::pair<std::size_t, std::uint16_t>> writes;
    if (size < 5) return writes;
    const int function = pdu[0], address = Word(pdu + 1), second = Word(pdu + 3);
    if (function == 0x05 || function == 0x06) {
        if (size != 5) return writes;
        if (function == 0x05 && second != 0xFF00 && second != 0) return writes;
        const long tag = f.Tag(function == 0x05 ? Table::Coil : Table::HoldingRegister, address);
        if (tag >= 0 && f.tags[static_cast<std::size_t>(tag)].writable)
            writes.emplace_back(static_cast<std::size_t>(tag),
                                static_cast<std::uint16_t>(function == 0x05 ? second != 0 : second));
        return writes;
    }
    if (function != 0x0F && function != 0x10) return writes;
    const bool bits = function == 0x0F;
    const int count = second;
    if (size < 6 || count < 1 || count > (bits ? 1968 : 123)) return writes;
    const std::size_t bytes = pdu[5];
    if (bytes != (bits ? static_cast<std::size_t>(count + 7) / 8 : static_cast<std::size_t>(count) * 2) ||
        size != 6 + bytes || address + count > 0x10000)
        return writes;
    for (int i = 0; i < count; ++i) {
        const long tag = f.Tag(bits ? Table::Coil : Table::HoldingRegister, address + i);
        if (tag < 0 || !f.tags[static_cast<std::size_t>(tag)].writable) return {};
        const std::uint16_t value = bits ? static_cast<std::uint16_t>((pdu[6 + i / 8] >> (i % 8)) & 1)
                                         : static_cast<std::uint16_t>(Word(pdu + 6 + 2 * i));
        writes.emplace_back(static_cast<std::size_t>(tag), value);
    }
    return writes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    Fixture &f = TheFixture();
    const unsigned cut = data[0];
    const std::uint8_t results = data[1];
    const std::uint8_t *stream = data + 2;
    const std::size_t length = size - 2;

    // The write function: each call's result from the results byte, in turn.
    std::vector<std::pair<std::size_t, std::uint16_t>> made;
    unsigned call = 0;
    ModbusStats stats;
    ModbusTables tables(f.tags, *f.cache, [&](std::size_t tag, std::uint16_t value) {
        made.emplace_back(tag, value);
        WriteResult r;
        switch ((results >> (2 * (call++ % 4))) & 3) {
        case 0: break;
        case 1: r.result = 1; break;
        case 2: r.result = 2, r.offline = true; break;
        case 3: r.result = 2, r.busy = (call % 2) != 0; break;
        }
        return r;
    }, false, stats);

    RequestStream requests;
    std::size_t at = 0;
    bool closed = false;
    unsigned piece = 0;
    while (at < length && !closed) {
        // Pieces of 1 to 16 bytes, or all that fits, as the cut byte says.
        std::size_t room = 0;
        std::uint8_t *space = requests.Space(&room);
        Require(room >= kMaxFrame, "less room than a frame after the requests were taken");
        const unsigned shape = (cut >> (piece++ % 8)) & 1;
        std::size_t n = shape ? std::min(room, length - at) : std::min<std::size_t>(1 + (cut + piece) % 16, length - at);
        n = std::min(n, room);
        std::memcpy(space, stream + at, n);
        requests.Added(n);
        at += n;
        for (;;) {
            const std::uint8_t *frame = nullptr;
            std::size_t frameSize = 0;
            std::string why;
            const RequestStream::Status status = requests.Next(&frame, &frameSize, &why);
            if (status == RequestStream::Status::Incomplete) break;
            if (status == RequestStream::Status::Bad) {
                Require(!why.empty(), "a bad header without a reason");
                closed = true;
                break;
            }
            // A whole frame: its header is Modbus TCP and its length fills it.
            Require(frameSize >= kMbapSize + 1 && frameSize <= kMaxFrame, "a frame of impossible size");
            Require(Word(frame + 2) == 0, "a frame with a protocol id other than 0");
            Require(static_cast<std::size_t>(Word(frame + 4)) == frameSize - 6, "a frame its length does not fill");
            const std::uint8_t *pdu = frame + kMbapSize;
            const std::size_t pduSize = frameSize - kMbapSize;
            const auto expected = ExpectedWrites(f, pdu, pduSize);
            made.clear();
            call = 0;
            std::uint8_t reply[kMaxFrame];
            const std::size_t replySize = tables.Answer(frame, frameSize, reply);
            if (pdu[0] >= 0x80) {
                Require(replySize == 0 && made.empty(), "a function code of 0x80 or more was answered");
                closed = true;
                break;
            }
            Require(replySize >= kMbapSize + 2 && replySize <= kMaxFrame, "a reply of impossible size");
            Require(std::memcmp(reply, frame, 2) == 0 && reply[6] == frame[6], "a reply to another transaction or unit");
            Require(Word(reply + 2) == 0 && static_cast<std::size_t>(Word(reply + 4)) == replySize - 6,
                    "a reply header with a wrong protocol or length");
            // Writes: a prefix of what the request asks, up to the first that failed.
            Require(made.size() <= expected.size(), "more writes than the request asks for");
            for (std::size_t i = 0; i < made.size(); ++i)
                Require(made[i] == expected[i], "a write of another tag or value, or out of order");
            const std::uint8_t function = reply[kMbapSize];
            if (function == pdu[0]) {
                // A normal reply.
                if (!expected.empty()) {
                    Require(made.size() == expected.size(), "a write answered done before all its values were made");
                } else {
                    Require(made.empty(), "a write made for a request that is no well-formed write");
                    Require(pdu[0] >= 1 && pdu[0] <= 4, "a normal reply to a request that is neither read nor write");
                    // The values are the cache's, every one of them good.
                    const bool bits = pdu[0] <= 2;
                    const Table table = pdu[0] == 1   ? Table::Coil
                                        : pdu[0] == 2 ? Table::DiscreteInput
                                        : pdu[0] == 3 ? Table::HoldingRegister
                                                      : Table::InputRegister;
                    const int address = Word(pdu + 1), count = Word(pdu + 3);
                    Require(pduSize == 5 && count >= 1 && count <= (bits ? 2000 : 125), "a read out of limits served");
                    const std::size_t bytes = bits ? static_cast<std::size_t>(count + 7) / 8 : 2u * count;
                    Require(reply[kMbapSize + 1] == bytes && replySize == kMbapSize + 2 + bytes, "a read reply of wrong size");
                    for (int i = 0; i < count; ++i) {
                        const long tag = f.Tag(table, address + i);
                        Require(tag >= 0, "a read of a number that is no tag served");
                        std::uint16_t value = 0;
                        Require(f.cache->Peek(static_cast<std::size_t>(tag), SteadyClock::now(), &value) == Quality::Good,
                                "a value served that is not good");
                        const std::uint8_t *out = reply + kMbapSize + 2;
                        const std::uint16_t served = bits ? static_cast<std::uint16_t>((out[i / 8] >> (i % 8)) & 1)
                                                          : static_cast<std::uint16_t>(Word(out + 2 * i));
                        Require(served == (bits ? (value ? 1 : 0) : value), "a value served that the cache does not hold");
                    }
                }
            } else {
                Require(function == (pdu[0] | 0x80) && replySize == kMbapSize + 2, "a reply neither normal nor an exception");
                const int code = reply[kMbapSize + 1];
                Require(code == 1 || code == 2 || code == 3 || code == 4 || code == 6 || code == 0x0B,
                        "an exception code the server does not document");
                // A well-formed write is refused only by the result of a write it made.
                if (!expected.empty())
                    Require(!made.empty() && (code == 4 || code == 6 || code == 0x0B),
                            "a well-formed write refused without a write failing");
            }
        }
    }
    return 0;
}
