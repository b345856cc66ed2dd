// records.cpp - host records made by the fuzzer.
//
// The host owns one arena; the fuzzer fills it, and each call takes its
// parameter record from an offset in it, with every pointer inside a record
// (address texts, value cells) set to a place in the arena or to null. Two
// instances, each with work-area storage of its own, are cold-started first
// (the driver cannot guard storage it has never initialised) and then called
// with any function number, 0 to 20, in any order.
//
// Checked on every call: the result is 0, 1 or 2, and the arena is as it
// was except where the function may write: the parsed address of a parse
// record, the value of a read's value cell, the information block.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/driver_data.h"
#include "core/memory.h"
#include "dazaraz/host_records.h"
#include "driver_host.h"
#include "log_sink.h"
#include "virtual_line.h"

namespace {

constexpr std::size_t kArena = 512;

// Allocations the fuzzer lets fail: bit n of the mask fails the n-th.
std::uint32_t failMask = 0;
unsigned allocations = 0;
void *FallibleAllocate(std::size_t size) {
    const unsigned n = allocations++;
    if (n < 32 && (failMask >> n) & 1u) return nullptr;
    return std::malloc(size);
}

void Fail(const char *what, std::uint32_t function) {
    std::fprintf(stderr, "records fuzzer: %s (function %u)\n%s", what, function, logsink::Joined().c_str());
    std::abort();
}

// A place in the arena for an object of n bytes, aligned for pointers.
unsigned char *Place(FuzzedDataProvider &p, unsigned char *arena, std::size_t n) {
    const std::size_t slots = (kArena - n) / 8;
    return arena + 8 * p.ConsumeIntegralInRange<std::size_t>(0, slots);
}

// A NUL-terminated text somewhere in the arena (the arena ends with a NUL).
const char *Text(FuzzedDataProvider &p, unsigned char *arena) {
    if (p.ConsumeIntegralInRange<int>(0, 15) == 0) return nullptr;
    return reinterpret_cast<const char *>(arena + p.ConsumeIntegralInRange<std::size_t>(0, kArena - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider p(data, size);
    fuzzhost::PrivateDirectory();
    fuzzhost::FreshDriver();
    vline::Reset();
    for (const char *name : {"COM1", "COM2"}) {
        vline::Port &port = vline::AddPort(name);
        port.onWrite = [&port, &p](const std::uint8_t *, std::size_t) {
            port.Arrive(p.ConsumeRandomLengthString(24), p.ConsumeIntegralInRange<std::uint64_t>(0, 50));
        };
    }
    logsink::Clear();
    allocations = 0;
    failMask = p.ConsumeIntegralInRange<int>(0, 3) == 0 ? p.ConsumeIntegral<std::uint32_t>() : 0;
    AllocateBlock = FallibleAllocate;

    unsigned char *arena = static_cast<unsigned char *>(std::malloc(kArena));
    const std::vector<std::uint8_t> fill = p.ConsumeBytes<std::uint8_t>(p.ConsumeIntegralInRange<std::size_t>(0, kArena));
    std::memset(arena, 0, kArena);
    if (!fill.empty()) std::memcpy(arena, fill.data(), fill.size());
    arena[kArena - 1] = '\0';

    DriverData *work[2];
    for (int i = 0; i < 2; ++i) {
        work[i] = static_cast<DriverData *>(std::malloc(sizeof(DriverData)));
        std::memset(work[i], 0x5A, sizeof(DriverData));
        ColdStartParams start{};
        std::strcpy(start.PortName, i == 0 ? "COM1" : "COM2");
        start.OpenAtStart = p.ConsumeBool();
        start.ReadTimeout = p.ConsumeIntegral<std::uint32_t>();
        start.Line = LineParams{9600, 7, 0, 2};
        CallBlock block{work[i], KIV_COLD_START, static_cast<std::uint32_t>(i + 1), 0, &start};
        const std::uint32_t result = KivMain(&block);
        if (result != KIV_DONE && !(result == KIV_FAILED && failMask != 0)) Fail("cold start", KIV_COLD_START);
        // The time-out in units of 10 ms becomes milliseconds, saturated
        // rather than wrapped.
        if (result == KIV_DONE && work[i]->ComHandle != 0) {
            const vline::Port *port = vline::Find(work[i]->ComHandle);
            const std::uint64_t asked = std::uint64_t{start.ReadTimeout} * 10;
            if (port == nullptr || port->timeouts.ReadTotalTimeoutConstant != (asked > UINT32_MAX ? UINT32_MAX : asked))
                Fail("read time-out of the opened port", KIV_COLD_START);
        }
    }
    bool started[2] = {true, true};

    std::vector<unsigned char> before(kArena);
    const int calls = p.ConsumeIntegralInRange<int>(1, 12);
    for (int c = 0; c < calls && p.remaining_bytes() > 0; ++c) {
        const int which = p.ConsumeIntegralInRange<int>(0, 2);  // 2: no work area
        const std::uint32_t function = p.ConsumeIntegralInRange<std::uint32_t>(0, 20);
        CallBlock block{};
        block.Data = which < 2 ? work[which] : nullptr;
        block.Function = function;
        block.Instance = p.ConsumeIntegralInRange<std::uint32_t>(0, 3);

        // The parameter record for the function, made in the arena.
        std::size_t length = 0;
        std::size_t writable = 0, writableLength = 0;  // where the driver may write
        unsigned char *params = nullptr;
        const bool noParams = p.ConsumeIntegralInRange<int>(0, 15) == 0;
        switch (function) {
        case KIV_SINGLE_ADDRESS_PARSER: {
            length = sizeof(ParseRecord);
            params = Place(p, arena, length);
            ParseRecord r;
            std::memcpy(&r, params, sizeof r);
            r.AddressText = Text(p, arena);
            std::memcpy(params, &r, sizeof r);
            writable = static_cast<std::size_t>(params - arena) + offsetof(ParseRecord, TagAddress);
            writableLength = sizeof(TagAddress);
            break;
        }
        case KIV_SINGLE_READ:
        case KIV_SINGLE_WRITE:
        case KIV_BLOCK_READ:
        case KIV_BLOCK_WRITE: {
            length = sizeof(TagRecord);
            params = Place(p, arena, length);
            TagRecord r;
            std::memcpy(&r, params, sizeof r);
            r.AddressText = Text(p, arena);
            r.ValueCell = p.ConsumeIntegralInRange<int>(0, 15) == 0
                              ? nullptr
                              : reinterpret_cast<TagValue *>(Place(p, arena, sizeof(TagValue)));
            if (p.ConsumeBool()) r.Count = 1;
            std::memcpy(params, &r, sizeof r);
            if (function == KIV_SINGLE_READ && r.ValueCell != nullptr) {
                writable = static_cast<std::size_t>(reinterpret_cast<unsigned char *>(r.ValueCell) - arena) +
                           offsetof(TagValue, Value);
                writableLength = sizeof(std::uint16_t);
            }
            break;
        }
        case KIV_COLD_START:
        case KIV_CHANGE_KIV_PARAMS:
            length = function == KIV_COLD_START ? sizeof(ColdStartParams) : sizeof(ChangeParams);
            params = Place(p, arena, length);
            if (p.ConsumeBool()) std::memcpy(params, p.ConsumeBool() ? "COM1" : "COM2", 5);
            break;
        case KIV_GET_KIV_INFO:
            length = sizeof(InfoBlock);
            params = Place(p, arena, length);
            writable = static_cast<std::size_t>(params - arena);
            writableLength = length;
            break;
        default:
            params = Place(p, arena, 32);
            break;
        }
        block.Params = noParams ? nullptr : params;
        if (noParams) writableLength = 0;

        // An instance that has ended (or the whole driver after EndKiv) is
        // cold-started before its next use, as a host does.
        if (which < 2 && !started[which] && function != KIV_COLD_START) continue;
        if (which < 2 && function == KIV_COLD_START && block.Params != nullptr) started[which] = true;

        std::memcpy(before.data(), arena, kArena);
        const std::uint32_t result = KivMain(&block);
        if (result > KIV_FAILED) Fail("result outside 0, 1, 2", function);
        for (std::size_t i = 0; i < kArena; ++i) {
            if (arena[i] == before[i]) continue;
            if (i >= writable && i < writable + writableLength) continue;
            std::fprintf(stderr, "byte %zu of the arena changed\n", i);
            Fail("the driver wrote into a host record it does not own", function);
        }
        if (function == KIV_END_KIV && block.Data != nullptr) {
            // EndKiv ends the library. A host that goes on loads it again and
            // cold-starts every instance; the other instance ends first.
            started[which] = false;
            const int other = 1 - which;
            if (started[other]) {
                fuzzhost::FreshDriver();
                CallBlock end{work[other], KIV_END_KIV, 0, 0, nullptr};
                KivMain(&end);
                started[other] = false;
            }
            fuzzhost::FreshDriver();
        }
    }

    // Release what the instances hold.
    for (int i = 0; i < 2; ++i) {
        fuzzhost::FreshDriver();
        if (started[i]) {
            CallBlock end{work[i], KIV_END_KIV, 0, 0, nullptr};
            KivMain(&end);
        }
    }
    fuzzhost::FreshDriver();
    for (DriverData *w : work) std::free(w);
    std::free(arena);
    return 0;
}
