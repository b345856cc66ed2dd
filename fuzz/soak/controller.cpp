// controller.cpp - the soak's controller and its faults.
#include "controller.h"

#include <algorithm>

namespace soak {

namespace detail = dazaraz::sim::detail;

const char *FaultName(Fault fault) {
    switch (fault) {
    case Fault::None: return "none";
    case Fault::Nak: return "NAK";
    case Fault::Silence: return "silence";
    case Fault::WrongChecksum: return "wrong checksum";
    case Fault::Truncated: return "truncated";
    case Fault::Corrupted: return "corrupted";
    case Fault::Split: return "split";
    case Fault::Delayed: return "delayed";
    case Fault::Extra: return "extra bytes";
    case Fault::Noise: return "noise before";
    case Fault::NotHex: return "data not hexadecimal";
    case Fault::Kinds: break;
    }
    return "?";
}

Controller::Controller(std::uint64_t seed, unsigned faultPercent) : rng_(seed), faultPercent_(faultPercent) {
    for (auto &b : memory) b = static_cast<std::uint8_t>(rng_());
}

void Controller::Attach(vline::Port &port) {
    assembler_.Clear();
    port.onWrite = [this, &port](const std::uint8_t *bytes, std::size_t count) {
        std::vector<std::string> frames;
        assembler_.Feed(std::string_view(reinterpret_cast<const char *>(bytes), count), frames);
        for (const std::string &frame : frames) Handle(frame, port);
    };
}

std::vector<Received> Controller::TakeLog() {
    std::vector<Received> out;
    out.swap(log_);
    return out;
}

Fault Controller::Draw(int command) {
    if (rng_() % 100 >= faultPercent_) return Fault::None;
    // Data that is not hexadecimal only exists in a fetch reply.
    const int kinds = command == 33 ? static_cast<int>(Fault::Kinds) : static_cast<int>(Fault::NotHex);
    return static_cast<Fault>(1 + rng_() % static_cast<unsigned>(kinds - 1));
}

void Controller::Handle(const std::string &frame, vline::Port &port) {
    const detail::Request request = detail::Decode(frame);
    Received record;
    record.raw = frame;
    record.command = request.command;
    record.valid = request.valid;
    record.problem = request.problem;
    if (record.valid && request.command == 33 && setup_.empty()) {
        record.valid = false;
        record.problem = "fetch without set-up";
    }
    record.address = request.address;
    record.value = request.value;
    record.fault = record.valid ? Draw(request.command) : Fault::Nak;
    faults[static_cast<int>(record.fault)]++;

    std::string data;
    if (record.fault != Fault::Nak) {
        record.applied = true;
        data = detail::Apply(request, cpuStarted_, setup_, memory);
    }
    // A refused fetch is padded to the length of the data it refuses, so
    // that it arrives whole and is read as the refusal it is.
    if (record.fault == Fault::Nak && request.command == 33) data.assign(2 * std::max<std::size_t>(setup_.size(), 1), '0');
    const char lead = record.fault == Fault::Nak ? detail::kNak : detail::kStx;
    std::string reply = detail::MakeReply(lead, request.echo, data);
    reply = Spoil(record.fault, std::move(reply), record);
    Deliver(record.fault, reply, port);
    log_.push_back(std::move(record));
}

// Changes the reply's content for the fault and says what the driver may
// make of it.
std::string Controller::Spoil(Fault fault, std::string reply, Received &record) {
    Outcomes &o = record.outcomes;
    const std::size_t sumAt = reply.size() - 3;
    switch (fault) {
    case Fault::None:
    case Fault::Split:
    case Fault::Delayed:
    case Fault::Extra:
        o.accepted = true;
        break;
    case Fault::Nak:
        o.refused = true;
        break;
    case Fault::Silence:
        o.incomplete = true;
        return {};
    case Fault::WrongChecksum: {
        const unsigned sum = static_cast<unsigned>(std::stoul(reply.substr(sumAt, 2), nullptr, 16));
        reply.replace(sumAt, 2, detail::Hex2(sum + 1));
        o.refused = true;
        break;
    }
    case Fault::Truncated:
        reply.resize(1 + rng_() % (reply.size() - 1));
        o.incomplete = true;
        break;
    case Fault::Corrupted: {
        // One changed byte either spoils the checksum or touches a byte the
        // checksum does not cover (STX, CR, the checksum's own digits): the
        // reply is refused or accepted with its data intact.
        const std::size_t at = rng_() % reply.size();
        reply[at] = static_cast<char>(reply[at] ^ static_cast<char>(1 + rng_() % 255));
        o.accepted = true;
        o.refused = true;
        break;
    }
    case Fault::Noise: {
        // Printable bytes that are no digit, STX, NAK, CR or NUL: the reply
        // read by its length then neither starts with STX nor ends with CR
        // nor echoes the request, so it is refused.
        static const char kNoise[] = "NOISE*#?!~zq";
        std::string noise;
        const std::size_t n = 1 + rng_() % 6;
        for (std::size_t i = 0; i < n; ++i) noise += kNoise[rng_() % (sizeof kNoise - 1)];
        reply = noise + reply;
        o.refused = true;
        break;
    }
    case Fault::NotHex: {
        static const char *const kTwo[] = {"ZZ", "-1", " 1", "+1", "1Z", "G0", "x1", "  ", "1 "};
        static const char *const kFour[] = {"ZZZZ", " -1 ", "0x1F", "+123", "12G4", "1 23", "  12", "-FFF", "12 Z", "7FF "};
        const std::size_t dataLength = reply.size() - 10;
        std::string bad;
        if (dataLength == 2) bad = kTwo[rng_() % std::size(kTwo)];
        else if (dataLength == 4) bad = kFour[rng_() % std::size(kFour)];
        else bad.assign(dataLength, 'Z');
        // Framed correctly: the checksum covers the bad data.
        reply = detail::MakeReply(detail::kStx, reply.substr(3, 4), bad);
        o.accepted = true;
        break;
    }
    case Fault::Kinds:
        break;
    }
    return reply;
}

// Queues the reply on the port, shaped by the timing faults. Every byte of a
// reply arrives within the read time-out of the read that waits for it.
void Controller::Deliver(Fault fault, const std::string &reply, vline::Port &port) {
    if (reply.empty()) return;
    const std::uint64_t timeout = std::max<std::uint32_t>(port.timeouts.ReadTotalTimeoutConstant, 2);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(reply.data());
    switch (fault) {
    case Fault::Delayed:
        port.Arrive(bytes, reply.size(), 1 + rng_() % timeout);
        return;
    case Fault::Split: {
        std::size_t at = 0;
        std::uint64_t when = 0;
        while (at < reply.size()) {
            const std::size_t piece = std::min<std::size_t>(1 + rng_() % 5, reply.size() - at);
            port.Arrive(bytes + at, piece, when);
            at += piece;
            when += 1 + rng_() % (timeout / 2);
        }
        return;
    }
    case Fault::Extra: {
        std::string extra;
        const std::size_t n = 1 + rng_() % 8;
        for (std::size_t i = 0; i < n; ++i) extra += static_cast<char>(rng_());
        port.Arrive(reply + extra);
        return;
    }
    default:
        port.Arrive(bytes, reply.size());
        return;
    }
}

}  // namespace soak
