// replies.cpp - replies on the line through a scripted port.
//
// The fuzzer writes the controller's side: for every frame the driver sends
// it chooses the reply's bytes, how they are cut into pieces, and when each
// piece arrives (possibly after the read time-out). On a port opened by a
// cold start it runs a CPU start and a mix of reads of bit, word,
// bit-of-word and timer/counter tags with any Count, and word and bit writes
// with the read-modify-write mode on and off.
//
// Checked on every operation: the result is 0, 1 or 2; the tag record and
// the call block are as the host left them; the value cell changes only by
// a read that answered 0, and a write leaves it as it was; a read that
// answered 0 took its value from hexadecimal digits in the reply it accepted
// (still in the work area's receive buffer); a bit write in read-modify-write
// mode sends the other seven bits of the byte that reply carried; a write
// refused for its area puts no byte on the line; every frame the driver
// sends is a well-formed request (the simulator's decoder accepts it) no
// longer than the send buffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/driver_data.h"
#include "dazaraz/host_records.h"
#include "driver_host.h"
#include "log_sink.h"
#include "protocol.h"
#include "virtual_line.h"

namespace {

const char *const kTags[] = {"BX0010", "BY00A0", "BM0150", "BT03A0", "WX0010", "WY00A0",
                             "WM0150", "WM035F", "TC0400", "TC057E", "BM035F", "WY013F"};

FuzzedDataProvider *script = nullptr;
DriverData *work = nullptr;
std::string badFrame;
int lastCommand = -1;  // of the frame sent before

bool IsHex(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The value of n hexadecimal digits, or -1 when any is not one.
long HexValue(const std::uint8_t *chars, int n) {
    long value = 0;
    for (int i = 0; i < n; ++i) {
        if (!IsHex(chars[i])) return -1;
        value = value * 16 + (chars[i] <= '9' ? chars[i] - '0' : (chars[i] | 0x20) - 'a' + 10);
    }
    return value;
}

void Fail(const char *what, const char *tag) {
    std::fprintf(stderr, "replies fuzzer: %s (tag %s)\n%s", what, tag, logsink::Joined().c_str());
    std::abort();
}

// The controller's side: each frame the driver writes is checked, then
// answered as the script says.
void Answer(vline::Port &port, const std::uint8_t *bytes, std::size_t count) {
    const std::string frame(reinterpret_cast<const char *>(bytes), count);
    const dazaraz::sim::detail::Request request = dazaraz::sim::detail::Decode(frame);
    if (count > SEND_BUFFER_SIZE || !request.valid) badFrame = frame;
    // The first bit write request after the word read: the reply to that
    // read still stands in the receive buffer (a retry finds the reply of the
    // failed attempt there instead), and its high byte gives the seven bits
    // to keep.
    const bool firstAfterRead = lastCommand == 33;
    lastCommand = request.command;
    if (request.valid && request.command == 40 && work->UsageFlag && firstAfterRead) {
        const long high = HexValue(work->RecvBuffer + 7, 2);
        if (high < 0 || HexValue(work->RecvBuffer + 9, 2) < 0) badFrame = "bit write after a word read without hexadecimal data: " + frame;
        else if ((request.value & 0x7F) != (high & 0x7F)) badFrame = "bit write changes the other seven bits: " + frame;
    }
    const std::uint32_t timeout = port.timeouts.ReadTotalTimeoutConstant;
    const int pieces = script->ConsumeIntegralInRange<int>(0, 4);
    std::uint64_t when = 0;
    for (int i = 0; i < pieces && script->remaining_bytes() > 0; ++i) {
        const std::string piece = script->ConsumeRandomLengthString(40);
        // Most pieces come within the time-out; some come after it.
        when += script->ConsumeBool() ? script->ConsumeIntegralInRange<std::uint64_t>(0, timeout)
                                      : script->ConsumeIntegralInRange<std::uint64_t>(0, 4 * std::uint64_t{timeout} + 100);
        port.Arrive(piece, when);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider provider(data, size);
    script = &provider;
    badFrame.clear();
    lastCommand = -1;
    fuzzhost::PrivateDirectory();
    fuzzhost::FreshDriver();
    vline::Reset();
    vline::Port &port = vline::AddPort("COM1");
    port.onWrite = [&port](const std::uint8_t *b, std::size_t n) { Answer(port, b, n); };
    logsink::Clear();

    // The work area in its own heap block, so that the sanitizer sees any
    // access beyond it.
    work = static_cast<DriverData *>(std::malloc(sizeof(DriverData)));
    std::memset(work, 0xA5, sizeof(DriverData));
    ColdStartParams start{};
    std::strcpy(start.PortName, "COM1");
    start.OpenAtStart = 1;
    start.ReadTimeout = provider.ConsumeIntegralInRange<std::uint32_t>(1, 100);
    start.Line = LineParams{9600, 7, 0, 2};
    CallBlock block{};
    block.Data = work;
    block.Function = KIV_COLD_START;
    block.Instance = 1;
    block.Params = &start;
    if (KivMain(&block) != KIV_DONE || work->ComHandle == 0) Fail("cold start", "-");
    work->UsageFlag = provider.ConsumeBool();

    const int operations = provider.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < operations && provider.remaining_bytes() > 0; ++i) {
        const char *text = kTags[provider.ConsumeIntegralInRange<std::size_t>(0, std::size(kTags) - 1)];
        TagAddress words;
        if (!fuzzhost::ParseTag(text, text[0] == 'B' ? KIV_KIND_DIGITAL : KIV_KIND_ANALOG_0, &words)) Fail("parse", text);
        if (text[0] != 'B' && provider.ConsumeBool()) words.Bit = provider.ConsumeIntegralInRange<std::int32_t>(-1, 40);

        TagValue cell{};
        cell.Unused0 = provider.ConsumeIntegral<std::uint16_t>();
        cell.Value = provider.ConsumeIntegral<std::uint16_t>();
        TagRecord record{};
        record.AddressText = text;
        record.TagAddress = words;
        // Count: mostly 1, sometimes anything.
        record.Count = provider.ConsumeBool() ? 1 : provider.ConsumeIntegral<std::uint32_t>();
        record.ValueCell = &cell;
        if (provider.ConsumeBool()) work->UsageFlag = !work->UsageFlag;

        const bool write = provider.ConsumeBool();
        CallBlock call{};
        call.Data = work;
        call.Function = write ? KIV_SINGLE_WRITE : KIV_SINGLE_READ;
        call.Instance = 1;
        call.Params = &record;
        const CallBlock callBefore = call;
        const TagRecord recordBefore = record;
        const TagValue cellBefore = cell;
        const std::uint64_t writtenBefore = port.bytesWritten;

        const std::uint32_t result = KivMain(&call);
        if (result > KIV_FAILED) Fail("result outside 0, 1, 2", text);
        if (std::memcmp(&call, &callBefore, sizeof call) != 0) Fail("call block changed", text);
        if (std::memcmp(&record, &recordBefore, sizeof record) != 0) Fail("tag record changed", text);
        if (cell.Unused0 != cellBefore.Unused0) Fail("first half of the value cell changed", text);
        if (!badFrame.empty()) Fail(("malformed request " + badFrame).c_str(), text);
        if (write) {
            if (cell.Value != cellBefore.Value) Fail("write left another value in the cell", text);
            const bool writable = text[1] == 'Y' || text[1] == 'M';
            if (!writable && (result != KIV_REFUSED || port.bytesWritten != writtenBefore))
                Fail("write to an area that cannot be written reached the line", text);
        } else if (result != KIV_DONE && cell.Value != cellBefore.Value) {
            Fail("failed read changed the value cell", text);
        } else if (result == KIV_DONE) {
            const long data = HexValue(work->RecvBuffer + 7, text[0] == 'B' ? 2 : 4);
            if (data < 0) Fail("read answered 0 on data that is not hexadecimal", text);
            long want = data;
            if (text[0] == 'B') want = data >= 0x80 ? 1 : 0;
            else if (record.TagAddress.Bit != -1) want = (data >> (record.TagAddress.Bit % 32)) & 1;
            if (cell.Value != want) Fail("read answered 0 with a value its reply does not carry", text);
        }
        if (provider.ConsumeIntegralInRange<int>(0, 15) == 0) {
            CallBlock warm{};
            warm.Data = work;
            warm.Function = KIV_WARM_START;
            if (KivMain(&warm) != KIV_DONE) Fail("warm start", text);
        }
    }

    block.Function = KIV_END_KIV;
    block.Params = nullptr;
    KivMain(&block);
    fuzzhost::FreshDriver();
    std::free(work);
    work = nullptr;
    script = nullptr;
    return 0;
}
