// soak.cpp - the deterministic fault soak.
//
// The driver's core runs against the soak's controller on a virtual line and
// clock. A seeded mix of reads, word and bit writes (read-modify-write on
// and off), warm starts, closes, reopens, cold starts and parameter changes
// meets seeded faults on the replies. After every operation the result, the
// host's records, the controller's memory, the requests that reached the
// line and the log lines are checked against what the faults allow.
//
//   dazaraz-soak [--ops N] [--seed S] [--faults PERCENT] [--verbose]
//
// Prints its figures; exits 1 on the first violations (up to 20 are shown)
// naming the seed that reproduces them, 64 on a bad command line.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "controller.h"
#include "core/driver_data.h"
#include "dazaraz/host_records.h"
#include "driver_host.h"
#include "entry/kiv_main.h"
#include "log_sink.h"
#include "virtual_line.h"

namespace {

using soak::Fault;
using soak::Received;

// Defaults when no option is given: 100000 operations, seed 1, and a fault on 30 of every 100
// replies.
struct Options {
    std::uint64_t ops = 100000;
    std::uint64_t seed = 1;
    unsigned faultPercent = 30;
    bool verbose = false;
};

// Numbers use base 0, so 0x1F and 017 are accepted, and any trailing character rejects them. An
// unknown option, a missing or bad number, or --faults above 100 falls through to false, and main
// then exits 64.
bool ParseOptions(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](std::uint64_t *out) {
            if (i + 1 >= argc) return false;
            char *end = nullptr;
            *out = std::strtoull(argv[++i], &end, 0);
            return end != nullptr && *end == '\0';
        };
        std::uint64_t n = 0;
        if (arg == "--ops" && number(&n)) o->ops = n;
        else if (arg == "--seed" && number(&n)) o->seed = n;
        else if (arg == "--faults" && number(&n) && n <= 100) o->faultPercent = static_cast<unsigned>(n);
        else if (arg == "--verbose") o->verbose = true;
        else return false;
    }
    return true;
}

// Kinds only counts the operations; OpName has one name for each operation before it.
enum class Op { Read, WriteWord, WriteBit, WarmStart, Close, Reopen, ColdStart, Change, ToggleNewUse, Kinds };
const char *OpName(Op op) {
    static const char *const names[] = {"read",  "word write", "bit write", "warm start", "close",
                                        "reopen", "cold start", "change",    "NEWUSE switch"};
    return names[static_cast<int>(op)];
}

// A tag as the host keeps it: its text and the words the driver parsed.
struct Tag {
    // Two letters, four hex digits and the terminating NUL take seven of the eight bytes.
    char text[8];
    TagAddress address;
};

class Soak {
public:
    // The soak's generator and the controller's draw from one seed but on different streams, so
    // --seed alone reproduces a run.
    explicit Soak(const Options &o) : options_(o), rng_(o.seed ^ 0x5DEECE66DULL), controller_(o.seed, o.faultPercent) {}

    int Run();

private:
    void ColdStart(bool openPort);
    void Operation(std::uint64_t index);
    void ReadOrWrite(Op op, std::uint64_t index);
    void Check(Op op, const Tag &tag, const TagRecord &before, const TagValue &cellBefore, unsigned result,
               std::uint8_t byteBefore, std::uint8_t nextBefore, std::uint64_t index);
    Tag RandomTag(Op op);
    void Violation(std::uint64_t index, const std::string &what);
    std::uint32_t Call(std::uint32_t function, void *params);

    Options options_;
    std::mt19937_64 rng_;
    soak::Controller controller_;
    // The driver's work area lives inside the soak; Run fills it with 0xA5 before the first cold
    // start.
    alignas(8) unsigned char storage_[sizeof(DriverData)];
    DriverData *data_ = reinterpret_cast<DriverData *>(storage_);

    // What the host knows of the driver's state.
    bool portOpen_ = false;
    // The port has a name once a cold start opened it or a parameter change set it; Reopen's
    // expected result depends on this.
    bool portNamed_ = false;
    // False whenever the driver must send exchange 12 again before its next read or write.
    bool cpuStarted_ = false;
    bool newUse_ = false;
    std::uint32_t timeoutUnits_ = 20;

    // Every violation is counted, and the per-result tallies are printed in key order at the end.
    std::uint64_t violations_ = 0;
    std::map<std::string, std::uint64_t> results_;
    std::uint64_t requests_ = 0, retries_ = 0;
};

// Each call builds a fresh CallBlock for instance 1 over the same work area.
std::uint32_t Soak::Call(std::uint32_t function, void *params) {
    CallBlock block{};
    block.Data = data_;
    block.Function = function;
    block.Instance = 1;
    block.Params = params;
    return KivMain(&block);
}

// Only the first 20 are printed unless --verbose is set, which also prints the operation's
// collected log lines.
void Soak::Violation(std::uint64_t index, const std::string &what) {
    violations_++;
    if (violations_ <= 20 || options_.verbose)
        std::printf("VIOLATION at operation %" PRIu64 " (seed %" PRIu64 "): %s\n", index, options_.seed, what.c_str());
    if (options_.verbose) std::printf("%s", logsink::Joined().c_str());  // the operation's log lines
}

// Each cold start flips the read-modify-write mode and sometimes adds a gap of 0 to 29 (one in
// four) or debug output (one in eight). It then expects the CPU to need starting again; the port
// counts as named only when it was opened.
void Soak::ColdStart(bool openPort) {
    // The initialisation file decides the read-modify-write mode and the gap.
    newUse_ = rng_() % 2 == 0;
    std::string text = std::string("NEWUSE = ") + (newUse_ ? "ON" : "OFF") + "\n";
    if (rng_() % 4 == 0) text += "IFG = " + std::to_string(rng_() % 30) + "\n";
    if (rng_() % 8 == 0) text += "DEBUG = ON\n";
    fuzzhost::WriteInitFile("ZIROD.INT", text);

    ColdStartParams params{};
    std::strcpy(params.PortName, "COM1");
    params.OpenAtStart = openPort ? 1 : 0;
    timeoutUnits_ = 5 + static_cast<std::uint32_t>(rng_() % 40);
    params.ReadTimeout = timeoutUnits_;
    params.Line = LineParams{9600, 7, 0, 2};
    const std::uint32_t result = Call(KIV_COLD_START, &params);
    results_["cold start " + std::to_string(result)]++;
    // Index 0 marks a violation outside any numbered operation.
    if (result != KIV_DONE) Violation(0, "cold start answered " + std::to_string(result));
    portOpen_ = openPort;
    portNamed_ = openPort;
    cpuStarted_ = false;
}

// Writes go 8 times in 10 to the writable Y or M areas (BY, BM for bit writes; WY, WM for word
// writes), otherwise to an X or T area. Reads choose any of the eight areas.
Tag Soak::RandomTag(Op op) {
    struct Area {
        const char *letters;
        unsigned low, high, step;
    };
    static const Area kAreas[] = {
        {"BX", 0x0000, 0x009F, 1}, {"BY", 0x00A0, 0x013F, 1}, {"BM", 0x0140, 0x035F, 1}, {"BT", 0x03A0, 0x03FF, 1},
        {"WX", 0x0000, 0x009F, 1}, {"WY", 0x00A0, 0x013F, 1}, {"WM", 0x0140, 0x035F, 1}, {"TC", 0x0400, 0x057E, 2},
    };
    // Writes go mostly to the writable areas, reads anywhere.
    std::size_t pick;
    const unsigned roll = static_cast<unsigned>(rng_() % 10);
    if (op == Op::WriteWord) pick = roll < 8 ? 5 + rng_() % 2 : (rng_() % 2 ? 4 : 7);
    else if (op == Op::WriteBit) pick = roll < 8 ? 1 + rng_() % 2 : (rng_() % 2 ? 0 : 3);
    else pick = rng_() % std::size(kAreas);
    const Area &area = kAreas[pick];
    // Addresses are whole steps from the area's low end. Example for TC: (0x57E − 0x400) / 2 + 1 =
    // 192 choices, the even addresses 0x400 to 0x57E.
    const unsigned address = area.low + static_cast<unsigned>(rng_() % ((area.high - area.low) / area.step + 1)) * area.step;
    Tag tag{};
    std::snprintf(tag.text, sizeof tag.text, "%s%04X", area.letters, address);
    const std::uint32_t kind = area.letters[0] == 'B' ? KIV_KIND_DIGITAL : KIV_KIND_ANALOG_0;
    if (!fuzzhost::ParseTag(tag.text, kind, &tag.address)) Violation(0, std::string("parser refused ") + tag.text);
    // Bit-of-word tags: the host sets Bit.
    if (area.letters[0] != 'B' && op == Op::Read && rng_() % 3 == 0) tag.address.Bit = static_cast<std::int32_t>(rng_() % 32);
    return tag;
}

void Soak::Operation(std::uint64_t index) {
    // Out of 1000: reads 500, word writes 200, bit writes 200, warm starts 30, closes 10, reopens
    // 30, cold starts 10, parameter changes 10, mode switches 10.
    const unsigned roll = static_cast<unsigned>(rng_() % 1000);
    Op op;
    if (roll < 500) op = Op::Read;
    else if (roll < 700) op = Op::WriteWord;
    else if (roll < 900) op = Op::WriteBit;
    else if (roll < 930) op = Op::WarmStart;
    else if (roll < 940) op = Op::Close;
    else if (roll < 970) op = Op::Reopen;
    else if (roll < 980) op = Op::ColdStart;
    else if (roll < 990) op = Op::Change;
    else op = Op::ToggleNewUse;

    // Cleared so the checks count only this operation's log lines.
    logsink::Clear();
    std::uint32_t result = 0;
    switch (op) {
    case Op::Read:
    case Op::WriteWord:
    case Op::WriteBit:
        // Reads and writes tally their own results in Check.
        ReadOrWrite(op, index);
        return;
    case Op::WarmStart:
        result = Call(KIV_WARM_START, nullptr);
        cpuStarted_ = false;
        if (result != KIV_DONE) Violation(index, "warm start answered " + std::to_string(result));
        break;
    case Op::Close:
        result = Call(KIV_CLOSE_COM, nullptr);
        if (result != KIV_DONE) Violation(index, "close answered " + std::to_string(result));
        portOpen_ = false;
        break;
    case Op::Reopen: {
        result = Call(KIV_RE_OPEN_COM, nullptr);
        // The port opens again when it has a name and is not held open.
        const std::uint32_t expected = portNamed_ && !portOpen_ ? KIV_DONE : KIV_FAILED;
        if (result != expected)
            Violation(index, "reopen answered " + std::to_string(result) + ", expected " + std::to_string(expected));
        if (result == KIV_DONE) portOpen_ = true;
        break;
    }
    case Op::ColdStart:
        // Three cold starts in four open the port.
        ColdStart(rng_() % 4 != 0);
        break;
    case Op::Change: {
        ChangeParams params{};
        std::strcpy(params.PortName, "COM1");
        if (rng_() % 2) {
            timeoutUnits_ = 5 + static_cast<std::uint32_t>(rng_() % 40);
            params.ReadTimeout = timeoutUnits_;
        }
        // The rate is 19200 or 0, each half the time.
        params.Line = LineParams{static_cast<std::uint16_t>(rng_() % 2 ? 19200 : 0), 7, 0, 2};
        result = Call(KIV_CHANGE_KIV_PARAMS, &params);
        if (result != KIV_DONE) Violation(index, "parameter change answered " + std::to_string(result));
        // A successful change leaves the port open, and from then on it has a name.
        portOpen_ = result == KIV_DONE;
        portNamed_ = true;
        break;
    }
    case Op::ToggleNewUse:
        // The work area's flag, as the driver reads it on every bit write.
        newUse_ = !newUse_;
        // The mode changes without a call, so the next bit write is expected to follow the new
        // flag.
        data_->UsageFlag = newUse_ ? 1 : 0;
        break;
    case Op::Kinds:
        break;
    }
    results_[std::string(OpName(op)) + " " + std::to_string(result)]++;
    // None of these operations may put a request on the line.
    if (!controller_.TakeLog().empty()) Violation(index, std::string(OpName(op)) + " sent requests");
}

void Soak::ReadOrWrite(Op op, std::uint64_t index) {
    const Tag tag = RandomTag(op);
    TagValue cell{};
    // Both halves of the cell start random, so a changed half is detected.
    cell.Unused0 = static_cast<std::uint16_t>(rng_());
    cell.Value = static_cast<std::uint16_t>(rng_());
    // Half the bit writes use 0 or 1; the rest keep a random 16-bit value, and any nonzero value
    // means set.
    if (op == Op::WriteBit && rng_() % 2) cell.Value = rng_() % 2;
    TagRecord record{};
    record.AddressText = tag.text;
    record.TagAddress = tag.address;
    record.Count = 1;
    record.ValueCell = &cell;
    const TagRecord before = record;
    const TagValue cellBefore = cell;
    // The 16-bit casts make a + 1 wrap to 0 at 0xFFFF.
    const std::uint16_t a = static_cast<std::uint16_t>(tag.address.Address);
    const std::uint8_t byteBefore = controller_.memory[a];
    const std::uint8_t nextBefore = controller_.memory[static_cast<std::uint16_t>(a + 1)];

    const std::uint32_t result = Call(op == Op::Read ? KIV_SINGLE_READ : KIV_SINGLE_WRITE, &record);
    // The driver must leave the host's tag record as it was, its ValueCell pointer included.
    if (std::memcmp(&record, &before, sizeof record) != 0) Violation(index, std::string("tag record changed: ") + tag.text);
    Check(op, tag, before, cellBefore, result, byteBefore, nextBefore, index);
}

// The record passed in is the copy taken before the call, but its ValueCell points to the same
// cell, so cell holds the value after the call.
void Soak::Check(Op op, const Tag &tag, const TagRecord &record, const TagValue &cellBefore, unsigned result,
                 std::uint8_t byteBefore, std::uint8_t nextBefore, std::uint64_t index) {
    const TagValue &cell = *record.ValueCell;
    const std::vector<Received> got = controller_.TakeLog();
    requests_ += got.size();
    const std::string name = std::string(OpName(op)) + " " + tag.text;
    auto fail = [&](const std::string &what) {
        std::string trail;
        for (const Received &r : got) trail += " [" + std::to_string(r.command) + " " + soak::FaultName(r.fault) + "]";
        Violation(index, name + ": " + what + "; result " + std::to_string(result) + ";" + trail);
    };
    results_[std::string(OpName(op)) + " " + std::to_string(result)]++;
    if (result > 2) fail("result outside 0, 1, 2");

    const char first = tag.text[0], area = tag.text[1];
    const bool writable = area == 'Y' || area == 'M';
    const bool isWrite = op != Op::Read;
    const std::uint16_t a = static_cast<std::uint16_t>(tag.address.Address);

    // The exchanges the operation must run, in order.
    std::vector<int> plan;
    // The expected exchanges in order. Example: a bit write with the mode on and the CPU not
    // started needs 12, 32, 33, 40. A closed port, or a write to an X or T area, needs none.
    if (portOpen_ && (!isWrite || writable)) {
        if (!cpuStarted_) plan.push_back(12);
        if (op == Op::Read) plan.insert(plan.end(), {32, 33});
        else if (first == 'W') plan.push_back(41);
        else if (newUse_) plan.insert(plan.end(), {32, 33, 40});
        else plan.push_back(40);
    }

    // Requests on the line, grouped into exchanges (a retry repeats its command).
    struct Exchange {
        int command;
        std::vector<const Received *> attempts;
    };
    std::vector<Exchange> exchanges;
    for (const Received &r : got) {
        if (!r.valid) fail("malformed request on the line: " + r.problem);
        if ((r.command == 40 || r.command == 41) && (!isWrite || !writable || r.address != a))
            fail("write request outside the tag's Y or M address");
        // Consecutive requests with one command form one exchange. Example: 12, 33, 33, 40 gives
        // three exchanges, the second with two attempts.
        if (exchanges.empty() || exchanges.back().command != r.command) exchanges.push_back({r.command, {}});
        exchanges.back().attempts.push_back(&r);
    }
    if (exchanges.size() > plan.size()) fail("more exchanges than the operation needs");

    std::set<unsigned> allowed;  // results the faults allow
    std::size_t retryLines = 0, nakFaults = 0, silentFaults = 0, corrupted = 0;
    bool dataRefused = false;
    // Each attempt before the last must have drawn a fault that allows refusal or incompleteness;
    // the last may fall short of three only if its reply could be accepted.
    for (std::size_t i = 0; i < exchanges.size() && i < plan.size(); ++i) {
        const Exchange &e = exchanges[i];
        if (e.command != plan[i]) fail("exchange " + std::to_string(e.command) + " where " + std::to_string(plan[i]) + " was due");
        if (e.attempts.size() > 3) fail("more than three attempts");
        retryLines += e.attempts.size() - 1;
        for (std::size_t k = 0; k < e.attempts.size(); ++k) {
            const Received &r = *e.attempts[k];
            nakFaults += r.fault == Fault::Nak;
            silentFaults += r.fault == Fault::Silence || r.fault == Fault::Truncated;
            corrupted += r.fault == Fault::Corrupted;
            const bool last = k + 1 == e.attempts.size();
            if (!last && !r.outcomes.refused && !r.outcomes.incomplete) fail("retry after a reply that had to be accepted");
            if (last && e.attempts.size() < 3 && !r.outcomes.accepted) fail("gave up before three attempts");
        }
        const Received &final = *e.attempts.back();
        const bool lastExchange = i + 1 == exchanges.size();
        const bool badData = e.command == 33 && final.fault == Fault::NotHex;
        // Only the last exchange may end in failure or in fetch data that is not hexadecimal.
        if (!lastExchange && (!final.outcomes.accepted || badData)) fail("went on after a failed exchange");
        // The allowed results follow from the last reply: accepted with every planned exchange
        // gives 0, accepted but not hexadecimal gives 1, refused gives 1, incomplete gives 2. A
        // corrupted reply allows both 0 and 1.
        if (lastExchange) {
            const bool complete = exchanges.size() == plan.size();
            if (final.outcomes.accepted) {
                if (badData) allowed.insert(1);
                else if (complete) allowed.insert(0);
                else if (!final.outcomes.refused && !final.outcomes.incomplete) fail("stopped after an accepted exchange");
            }
            if (final.outcomes.refused) allowed.insert(1);
            if (final.outcomes.incomplete) allowed.insert(2);
            dataRefused = badData;
        }
    }
    if (exchanges.empty()) {
        if (!plan.empty()) fail("nothing sent");
        // With nothing sent, only 1 is allowed.
        allowed.insert(1);  // closed port, or an area that cannot be written
    }
    if (!allowed.count(result)) fail("result not allowed by the faults injected");

    // What the operation left.
    if (!exchanges.empty() && exchanges.front().command == 12) cpuStarted_ = exchanges.size() > 1 || result == 0;
    retries_ += retryLines;

    // Log lines agree with the faults.
    if (logsink::Count("Retry") != retryLines)
        fail("retry lines " + std::to_string(logsink::Count("Retry")) + ", attempts say " + std::to_string(retryLines));
    const std::size_t naks = logsink::Count("NAK received");
    // A corrupted byte may also be read as a NAK, so each corrupted reply allows at most one NAK
    // line beyond those sent.
    if (naks < nakFaults || naks > nakFaults + corrupted) fail("NAK lines disagree with the NAKs sent");
    if (logsink::Count("Read reply error") != silentFaults) fail("read-error lines disagree with silences and truncations");
    const std::string resultLine = op == Op::Read ? "SingleRead(), rc=" : "SingleWrite() , rc=";
    const std::string expectedLine = resultLine + std::to_string(result) + " for tag '" + tag.text + "'";
    // A failure must log exactly one line with the result and the tag, and a success must log
    // none.
    if (result != 0 && logsink::Count(expectedLine) != 1) fail("no result line \"" + expectedLine + "\"");
    if (result == 0 && logsink::Count(resultLine) != 0) fail("result line for a success");
    if (dataRefused && result != 0 && logsink::Count(std::string("StoreData() ")) == 0)
        fail("data that is not hexadecimal refused without a StoreData line");

    // Values.
    if (cell.Unused0 != cellBefore.Unused0) fail("value cell's first half changed");
    if (op == Op::Read) {
        if (result == 0) {
            std::uint16_t want;
            // A bit tag reads as bit 7 of its byte. Example: memory 0x9C gives 1.
            if (first == 'B') want = controller_.memory[a] >= 0x80 ? 1 : 0;
            else {
                want = controller_.Word(a);
                if (tag.address.Bit != -1) want = static_cast<std::uint16_t>((want >> (tag.address.Bit % 32)) & 1u);
            }
            if (cell.Value != want) fail("read answered 0 with " + std::to_string(cell.Value) + ", memory holds " + std::to_string(want));
        } else if (cell.Value != cellBefore.Value) {
            fail("failed read changed the value cell");
        }
        return;
    }
    if (cell.Value != cellBefore.Value) fail("write left a different value in the cell");
    bool anyApplied = false;
    for (const Received &r : got) anyApplied |= (r.command == 40 || r.command == 41) && r.applied;
    // If no write request took effect, both bytes at the address must be as they were.
    if (!anyApplied) {
        if (controller_.memory[a] != byteBefore || controller_.memory[static_cast<std::uint16_t>(a + 1)] != nextBefore)
            fail("memory changed without a write reaching it");
    }
    if (first == 'W') {
        if (result == 0 && controller_.Word(a) != cellBefore.Value) fail("acknowledged word write not in memory");
        return;
    }
    // A nonzero value sets bit 7. With the mode on only bit 7 may change; with it off the whole
    // byte becomes 0x80 or 0x00. Example: byte 0x35 and value 5 give 0xB5 with the mode on and
    // 0x80 with it off.
    const std::uint8_t bit = cellBefore.Value != 0 ? 0x80 : 0x00;
    if (newUse_) {
        if ((controller_.memory[a] & 0x7F) != (byteBefore & 0x7F)) fail("bit write changed the other seven bits");
        if (result == 0 && (controller_.memory[a] & 0x80) != bit) fail("acknowledged bit write not in memory");
    } else if (result == 0 && controller_.memory[a] != bit) {
        fail("acknowledged bit write not in memory");
    }
}

// The run sets up a private directory and driver state and one virtual port, COM1, answered by the
// controller, then does a cold start that opens the port. Without --verbose it stops once 20
// violations are counted.
int Soak::Run() {
    fuzzhost::PrivateDirectory();
    fuzzhost::FreshDriver();
    vline::Reset();
    controller_.Attach(vline::AddPort("COM1"));
    std::memset(storage_, 0xA5, sizeof storage_);

    const auto start = std::chrono::steady_clock::now();
    ColdStart(true);
    for (std::uint64_t i = 1; i <= options_.ops; ++i) {
        Operation(i);
        if (violations_ > 0 && !options_.verbose && violations_ >= 20) break;
    }
    Call(KIV_END_KIV, nullptr);
    fuzzhost::FreshDriver();
    fuzzhost::RemoveInitFiles();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("fault soak: seed %" PRIu64 ", %" PRIu64 " operations in %.1f s (%.0f per second), %" PRIu64
                " virtual seconds on the line\n",
                options_.seed, options_.ops, seconds, static_cast<double>(options_.ops) / (seconds > 0 ? seconds : 1),
                vline::world().now / 1000);
    std::printf("requests on the line: %" PRIu64 ", retries: %" PRIu64 "\n", requests_, retries_);
    std::printf("faults injected:");
    std::uint64_t injected = 0;
    // Starts at 1 so the None count is left out.
    for (int k = 1; k < static_cast<int>(Fault::Kinds); ++k) {
        std::printf(" %s %" PRIu64 ";", soak::FaultName(static_cast<Fault>(k)), controller_.faults[k]);
        injected += controller_.faults[k];
    }
    std::printf(" total %" PRIu64 "\n", injected);
    std::printf("results:");
    for (const auto &[what, n] : results_) std::printf(" %s: %" PRIu64 ";", what.c_str(), n);
    std::printf("\nviolations: %" PRIu64 "\n", violations_);
    if (violations_ > 0) {
        std::printf("reproduce with: dazaraz-soak --seed %" PRIu64 " --ops %" PRIu64 " --faults %u\n", options_.seed,
                    options_.ops, options_.faultPercent);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: dazaraz-soak [--ops N] [--seed S] [--faults PERCENT] [--verbose]\n");
        return 64;
    }
    Soak soak(options);
    return soak.Run();
}
