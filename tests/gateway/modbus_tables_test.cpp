// The Modbus request handling on its own, without sockets or a controller:
// the framing of a byte stream by the MBAP header, the limits of each
// function, the order of the values a write makes, and the answers to a
// write that is refused, not tried or not taken.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cache.h"
#include "config.h"
#include "modbus_server.h"

namespace dazaraz::gateway {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame: MBAP header (transaction 0x1234, protocol 0, length, unit 1) and the PDU.
Bytes Frame(const Bytes &pdu, std::uint16_t transaction = 0x1234) {
    // The length field counts the unit byte and the PDU, hence pdu.size() + 1: a 5-byte PDU gives
    // length 6 and a 12-byte frame, and the transaction goes high byte first.
    Bytes frame{static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction), 0, 0,
                static_cast<std::uint8_t>((pdu.size() + 1) >> 8), static_cast<std::uint8_t>(pdu.size() + 1), 1};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

// Both words go high byte first, so address 259 becomes 0x01, 0x03 and count 10 becomes 0x00,
// 0x0A; any bits above 16 are cut off by the casts.
Bytes Pdu(int function, int address, int second) {
    return {static_cast<std::uint8_t>(function), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(second >> 8), static_cast<std::uint8_t>(second)};
}

// Names follow "t<table as int>_<number>", which the write tests match against (they expect "t0_7"
// for coil 7 and "t3_65535" for holding register 65535); only coils and holding registers may be
// written.
TagConfig Tag(Table table, std::uint16_t number) {
    TagConfig t;
    t.name = "t" + std::to_string(static_cast<int>(table)) + "_" + std::to_string(number);
    t.table = table;
    t.modbus = number;
    t.writable = table == Table::Coil || table == Table::HoldingRegister;
    return t;
}

// Tables of every kind: 2000 coils, 2000 discrete inputs, 126 holding
// registers at 0-125, input registers 0-124 and a holding register and an
// input register at the last number, 65535. Every tag holds value
// (number % 7 == 3) for bits and number + 1000 for words.
class Tables : public ::testing::Test {
protected:
    // The order of the pushes fixes each tag's index in the cache, so the last two indexes are
    // holding register 65535 and input register 65535, which the freshness test relies on.
    void SetUp() override {
        for (std::uint16_t n = 0; n < 2000; ++n) tags.push_back(Tag(Table::Coil, n));
        for (std::uint16_t n = 0; n < 2000; ++n) tags.push_back(Tag(Table::DiscreteInput, n));
        for (std::uint16_t n = 0; n < 126; ++n) tags.push_back(Tag(Table::HoldingRegister, n));
        for (std::uint16_t n = 0; n < 125; ++n) tags.push_back(Tag(Table::InputRegister, n));
        tags.push_back(Tag(Table::HoldingRegister, 65535));
        tags.push_back(Tag(Table::InputRegister, 65535));
        // Every tag is put in group 0, whose one age limit is 60 s; group 0 must be set online
        // before any value can be served.
        cache = std::make_unique<ValueCache>(std::vector<std::size_t>(tags.size(), 0),
                                             std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)});
        cache->SetOnline(0, true);
        const auto now = SteadyClock::now();
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const bool bit = tags[i].table == Table::Coil || tags[i].table == Table::DiscreteInput;
            // Bits hold 1 where number % 7 == 3 (coils 3, 10, 17 ...); words hold number + 1000
            // cut to 16 bits, so 65535 wraps to 999.
            cache->Put(i, static_cast<std::uint16_t>(bit ? tags[i].modbus % 7 == 3 : tags[i].modbus + 1000), now,
                       WallClock::now());
        }
        // The write callback records each write in order and answers a default WriteResult, taken
        // as success, except on the failAt-th write; with failAt 0 that never happens, since
        // writes already holds one entry when it is compared.
        tables = std::make_unique<ModbusTables>(
            tags, *cache,
            [this](std::size_t tag, std::uint16_t value) {
                writes.emplace_back(tags[tag].name, value);
                WriteResult r;
                if (writes.size() == failAt) r = failWith;
                return r;
            },
            false, stats);
    }

    // The reply's PDU, or "closed".
    Bytes Ask(const Bytes &frame) {
        // Answer returning 0 means no reply at all, which Ask passes on as an empty PDU; otherwise
        // the MBAP header must echo the request's transaction and unit.
        std::uint8_t reply[kMaxFrame];
        const std::size_t n = tables->Answer(frame.data(), frame.size(), reply);
        if (n == 0) return {};
        EXPECT_GE(n, kMbapSize + 2);
        EXPECT_EQ(reply[0], frame[0]);  // the transaction
        EXPECT_EQ(reply[1], frame[1]);
        EXPECT_EQ(reply[2], 0);         // the protocol
        EXPECT_EQ(reply[3], 0);
        // The length excludes the first six bytes (transaction, protocol, length) but includes the
        // unit byte.
        EXPECT_EQ(static_cast<std::size_t>((reply[4] << 8) | reply[5]), n - 6);  // the length fills the reply
        EXPECT_EQ(reply[6], frame[6]);  // the unit
        return Bytes(reply + kMbapSize, reply + n);
    }

    std::vector<TagConfig> tags;
    std::unique_ptr<ValueCache> cache;
    ModbusStats stats;
    std::unique_ptr<ModbusTables> tables;
    std::vector<std::pair<std::string, std::uint16_t>> writes;
    std::size_t failAt = 0;  // the write (1-based) that gets failWith
    WriteResult failWith;
};

TEST_F(Tables, ReadsUpToTheProtocolsLimitsAreServedAndBeyondThemRefused) {
    struct Case {
        const char *what;
        Bytes pdu;
        int exception;      // 0: a normal reply
        std::size_t bytes;  // the normal reply's byte count
    };
    // The limits are the protocol's, not the tags': 126 holding registers exist but reading 126 is
    // exception 3, while 2000 coils fill 2000 / 8 = 250 bytes; exception 2 is for numbers no tag
    // covers, such as 120-126 when the last is 125, or 65536 after 65535.
    const Case cases[] = {
        {"125 holding registers", Pdu(0x03, 0, 125), 0, 250},
        {"126 holding registers", Pdu(0x03, 0, 126), 0x03, 0},
        {"125 input registers", Pdu(0x04, 0, 125), 0, 250},
        {"2000 coils", Pdu(0x01, 0, 2000), 0, 250},
        {"2001 coils", Pdu(0x01, 0, 2001), 0x03, 0},
        {"2000 discrete inputs", Pdu(0x02, 0, 2000), 0, 250},
        {"no register", Pdu(0x03, 0, 0), 0x03, 0},
        {"holding register 65535", Pdu(0x03, 65535, 1), 0, 2},
        {"input register 65535", Pdu(0x04, 65535, 1), 0, 2},
        {"two registers from 65535", Pdu(0x03, 65535, 2), 0x02, 0},
        {"a range running past the last tag", Pdu(0x03, 120, 7), 0x02, 0},
        {"a number that is no tag", Pdu(0x04, 200, 1), 0x02, 0},
    };
    for (const auto &c : cases) {
        const Bytes reply = Ask(Frame(c.pdu));
        ASSERT_GE(reply.size(), 2u) << c.what;
        if (c.exception) {
            // An exception reply is the function with bit 7 set, then the exception code.
            EXPECT_EQ(reply, (Bytes{static_cast<std::uint8_t>(c.pdu[0] | 0x80), static_cast<std::uint8_t>(c.exception)}))
                << c.what;
            continue;
        }
        EXPECT_EQ(reply[0], c.pdu[0]) << c.what;
        EXPECT_EQ(reply[1], c.bytes) << c.what;
        EXPECT_EQ(reply.size(), 2 + c.bytes) << c.what;
    }
    // The values themselves, in the protocol's order: registers high byte
    // first, bits from the lowest bit of the first byte.
    const Bytes registers = Ask(Frame(Pdu(0x03, 65535, 1)));
    // (65535 + 1000) % 65536 is 999, that is 0x03E7, sent as 0x03, 0xE7.
    EXPECT_EQ(registers, (Bytes{0x03, 2, static_cast<std::uint8_t>((65535 + 1000) % 65536 >> 8),
                                static_cast<std::uint8_t>((65535 + 1000) % 65536)}));
    const Bytes bits = Ask(Frame(Pdu(0x01, 0, 2000)));
    for (int n = 0; n < 2000; ++n)
        ASSERT_EQ((bits[2 + n / 8] >> (n % 8)) & 1, n % 7 == 3 ? 1 : 0) << "coil " << n;
    EXPECT_TRUE(writes.empty());
}

TEST_F(Tables, WritesAreMadeInTheRequestsOrderWithItsValues) {
    // Function 15 on coils 0-9: the bits 1,0,1,1,0,0,0,0 | 0,1 (lowest bit first).
    Bytes pdu = Pdu(0x0F, 0, 10);
    // Byte count 2, then 0x0D (binary 00001101) sets coils 0, 2 and 3, and 0x02 sets coil 9; the
    // reply echoes function, start and count, the same five bytes Pdu builds.
    pdu.insert(pdu.end(), {2, 0x0D, 0x02});
    EXPECT_EQ(Ask(Frame(pdu)), Pdu(0x0F, 0, 10));
    const std::vector<std::pair<std::string, std::uint16_t>> coils = {
        {"t0_0", 1}, {"t0_1", 0}, {"t0_2", 1}, {"t0_3", 1}, {"t0_4", 0},
        {"t0_5", 0}, {"t0_6", 0}, {"t0_7", 0}, {"t0_8", 0}, {"t0_9", 1}};
    EXPECT_EQ(writes, coils);

    // Coils 0, 1 := 0, 1.
    writes.clear();
    pdu = Pdu(0x0F, 0, 2);
    // 0x02 has bit 0 clear and bit 1 set, so coil 0 gets 0 and coil 1 gets 1.
    pdu.insert(pdu.end(), {1, 0x02});
    EXPECT_EQ(Ask(Frame(pdu)), Pdu(0x0F, 0, 2));
    EXPECT_EQ(writes, (std::vector<std::pair<std::string, std::uint16_t>>{{"t0_0", 0}, {"t0_1", 1}}));

    // Function 16 on registers 3, 4.
    writes.clear();
    pdu = Pdu(0x10, 3, 2);
    // Byte count 4 for two registers, each high byte first: 0x1234, then 0xABCD.
    pdu.insert(pdu.end(), {4, 0x12, 0x34, 0xAB, 0xCD});
    EXPECT_EQ(Ask(Frame(pdu)), Pdu(0x10, 3, 2));
    EXPECT_EQ(writes, (std::vector<std::pair<std::string, std::uint16_t>>{{"t3_3", 0x1234}, {"t3_4", 0xABCD}}));

    // Function 5 and 6 echo their request.
    writes.clear();
    // 0xFF00 on a coil is written to the tag as 1; function 6 reaches the lone holding register at
    // 65535.
    EXPECT_EQ(Ask(Frame(Pdu(0x05, 7, 0xFF00))), Pdu(0x05, 7, 0xFF00));
    EXPECT_EQ(Ask(Frame(Pdu(0x06, 65535, 0xBEEF))), Pdu(0x06, 65535, 0xBEEF));
    EXPECT_EQ(writes, (std::vector<std::pair<std::string, std::uint16_t>>{{"t0_7", 1}, {"t3_65535", 0xBEEF}}));
}

TEST_F(Tables, AWriteThatIsNotMadeGetsTheExceptionThatSaysWhy) {
    struct Case {
        const char *what;
        WriteResult result;
        std::uint8_t exception;
    };
    // Result 1 and plain result 2 both map to 0x04; result 2 with offline maps to 0x0B and with
    // busy to 0x06.
    WriteResult refused, failed, offline, busy;
    refused.result = 1;
    failed.result = 2;
    offline.result = 2, offline.offline = true;
    busy.result = 2, busy.busy = true;
    const Case cases[] = {
        {"refused by the controller", refused, 0x04},
        {"no reply from the controller", failed, 0x04},
        {"not tried: offline, stopping, or not begun in time", offline, 0x0B},
        {"not tried: the queue is full", busy, 0x06},
    };
    for (const auto &c : cases) {
        // Three registers; the second write fails: the first stays, the third is not tried.
        writes.clear();
        // The second write fails; writes.size() == 2 shows the first was made and the third never
        // tried, and 0x90 is function 16 with bit 7 set.
        failAt = 2;
        failWith = c.result;
        Bytes pdu = Pdu(0x10, 10, 3);
        pdu.insert(pdu.end(), {6, 0, 1, 0, 2, 0, 3});
        EXPECT_EQ(Ask(Frame(pdu)), (Bytes{0x90, c.exception})) << c.what;
        EXPECT_EQ(writes.size(), 2u) << c.what;
    }
}

TEST_F(Tables, MalformedRequestsAreRefusedWithoutWritingAnything) {
    struct Case {
        const char *what;
        Bytes pdu;
        std::uint8_t exception;
    };
    // Counts are checked against byte counts: two registers need 4 bytes, not 2; 8 coils need 1
    // byte, not 2; and 124 registers exceed the 123 that function 16 allows.
    const Case cases[] = {
        {"function 8 (diagnostics)", {0x08, 0x00, 0x00, 0x12, 0x34}, 0x01},
        {"function 0x18 (read FIFO)", {0x18, 0x00, 0x00}, 0x01},
        {"function 0x2B (device identification)", {0x2B, 0x0E, 0x01, 0x00}, 0x01},
        {"a read without its count", {0x03, 0x00, 0x00}, 0x03},
        {"a read with a byte too many", {0x03, 0x00, 0x00, 0x00, 0x01, 0x00}, 0x03},
        {"a single write with a byte too many", {0x06, 0x00, 0x01, 0x00, 0x01, 0x00}, 0x03},
        {"a coil written with 0x1234", {0x05, 0x00, 0x00, 0x12, 0x34}, 0x03},
        {"function 16 with a byte count that does not fit its count", {0x10, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x01}, 0x03},
        {"function 16 with fewer bytes than its byte count", {0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00}, 0x03},
        {"function 16 with more bytes than its byte count", {0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01, 0x00}, 0x03},
        {"function 16 of 124 registers", {0x10, 0x00, 0x00, 0x00, 124, 248}, 0x03},
        {"function 15 with a byte count for 9 coils on 8", {0x0F, 0x00, 0x00, 0x00, 0x08, 0x02, 0xFF, 0x01}, 0x03},
        {"function 6 where no holding register is", Pdu(0x06, 200, 1), 0x02},
    };
    for (const auto &c : cases) {
        const Bytes &pdu = c.pdu;
        // Each malformed case must get its exception without a single write reaching the callback,
        // which the check after the loop confirms.
        EXPECT_EQ(Ask(Frame(pdu)), (Bytes{static_cast<std::uint8_t>(pdu[0] | 0x80), c.exception})) << c.what;
    }
    EXPECT_TRUE(writes.empty());

    // A function code of 0x80 or more is no request: no reply, the connection closes.
    for (const int function : {0x80, 0x83, 0x86, 0xFF})
        EXPECT_TRUE(Ask(Frame(Pdu(function, 0, 1))).empty()) << function;
    EXPECT_TRUE(writes.empty());
}

TEST_F(Tables, AValueThatIsNotFreshIsNotServed) {
    // Holding register 5 grows old: 60 s after its read, the whole range is refused.
    cache->Put(tags.size() - 2, 1, SteadyClock::now() - std::chrono::seconds(61), WallClock::now());
    EXPECT_EQ(Ask(Frame(Pdu(0x03, 65535, 1))), (Bytes{0x83, 0x0B}));
    EXPECT_EQ(Ask(Frame(Pdu(0x03, 0, 3)))[0], 0x03);  // the others still are
    // Taking group 0 offline makes every tag unservable, even fresh ones, for bits as well as
    // registers.
    cache->SetOnline(0, false);
    EXPECT_EQ(Ask(Frame(Pdu(0x03, 0, 3))), (Bytes{0x83, 0x0B}));
    EXPECT_EQ(Ask(Frame(Pdu(0x01, 0, 1))), (Bytes{0x81, 0x0B}));
}

// The stream, cut by headers: whatever pieces the bytes come in, the same
// requests come out; a header that is not Modbus TCP stops it.
TEST(RequestStream, CutsRequestsByTheirHeaderWhateverPiecesTheyComeIn) {
    Bytes stream;
    std::vector<Bytes> frames;
    // Unknown functions are still framed by their length alone, so the stream must cut them as
    // well as known ones.
    frames.push_back(Frame({0x18, 0x00, 0x00}, 1));  // a function the server does not know, 2 bytes of data
    frames.push_back(Frame(Pdu(0x03, 1, 1), 2));
    frames.push_back(Frame({0x2B, 0x0E, 0x01, 0x00}, 3));
    Bytes big = Pdu(0x10, 0, 123);
    big.push_back(246);
    // Pdu gives 5 bytes and the byte count one more, so 6 + 246 makes a 252-byte PDU and a
    // 259-byte frame, 123 registers being the most function 16 allows.
    big.resize(6 + 246, 0x55);
    frames.push_back(Frame(big, 4));
    frames.push_back(Frame(Pdu(0x06, 259, 1), 5));
    for (const auto &f : frames) stream.insert(stream.end(), f.begin(), f.end());

    // Pieces run from single bytes to 520, more than one whole frame, so both frames split across
    // reads and several frames in one read are covered.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{100},
                                    std::size_t{520}}) {
        RequestStream requests;
        std::vector<Bytes> seen;
        for (std::size_t at = 0; at < stream.size();) {
            std::size_t room = 0;
            // Space hands out room for at least one whole frame and Added commits the bytes
            // copied; after each piece Next is drained until it stops returning Complete, and it
            // must then say Incomplete, never Bad.
            std::uint8_t *space = requests.Space(&room);
            ASSERT_GE(room, kMaxFrame);
            const std::size_t n = std::min({piece, room, stream.size() - at});
            std::copy(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n), space);
            requests.Added(n);
            at += n;
            const std::uint8_t *frame = nullptr;
            std::size_t size = 0;
            std::string why;
            RequestStream::Status status;
            while ((status = requests.Next(&frame, &size, &why)) == RequestStream::Status::Complete)
                seen.emplace_back(frame, frame + size);
            ASSERT_EQ(status, RequestStream::Status::Incomplete) << why;
        }
        EXPECT_EQ(seen, frames) << "in pieces of " << piece;
        // Once all bytes are consumed no partial frame may remain.
        EXPECT_FALSE(requests.Begun());
    }
}

TEST(RequestStream, AHeaderThatIsNotModbusTcpIsBad) {
    struct Case {
        const char *what;
        Bytes bytes;
        RequestStream::Status expected;
    };
    // The protocol id is judged as soon as its four bytes are in; the length must lie between 2
    // and 254, so 0, 1, 255 and 0xFFFF are bad while 254 gives a complete 260-byte frame.
    const Case cases[] = {
        {"protocol id 0xFFFF", {0, 1, 0xFF, 0xFF, 0, 6, 1, 6, 0, 1, 0, 1}, RequestStream::Status::Bad},
        {"protocol id 1, before the length has come", {0, 1, 0, 1}, RequestStream::Status::Bad},
        {"length 0", {0, 1, 0, 0, 0, 0, 1, 6, 0, 1, 0, 1}, RequestStream::Status::Bad},
        {"length 1 (a unit id and nothing else)", {0, 1, 0, 0, 0, 1, 1}, RequestStream::Status::Bad},
        {"length 255", {0, 1, 0, 0, 0, 255, 1}, RequestStream::Status::Bad},
        {"length 0xFFFF", {0, 1, 0, 0, 0xFF, 0xFF, 1, 6, 0, 1, 0, 1}, RequestStream::Status::Bad},
        {"length 254, complete", [] {
             Bytes b{0, 1, 0, 0, 0, 254, 1, 0x03};
             b.resize(6 + 254, 0);
             return b;
         }(), RequestStream::Status::Complete},
        {"length 6 with 5 bytes after it", {0, 1, 0, 0, 0, 6, 1, 6, 0, 1, 0}, RequestStream::Status::Incomplete},
    };
    for (const auto &c : cases) {
        std::size_t size = 0;
        std::string why;
        // Check works on bytes alone, without a stream, and fills size with the whole frame's size
        // when complete and why with a reason when bad.
        EXPECT_EQ(RequestStream::Check(c.bytes.data(), c.bytes.size(), &size, &why), c.expected) << c.what;
        if (c.expected == RequestStream::Status::Bad) {
            EXPECT_FALSE(why.empty()) << c.what;
        }
        if (c.expected == RequestStream::Status::Complete) {
            EXPECT_EQ(size, c.bytes.size()) << c.what;
        }
    }
}

}  // namespace
}  // namespace dazaraz::gateway
