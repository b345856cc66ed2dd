// controller.h - the controller of the fault soak: the simulator's request
// handling (frame assembly, decoding, reply formatting) over a 64 Ki byte
// memory, answering on a virtual-line port in the same process, with faults
// on the replies drawn from a seeded generator.
#ifndef DAZARAZ_SOAK_CONTROLLER_H
#define DAZARAZ_SOAK_CONTROLLER_H

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol.h"
#include "virtual_line.h"

namespace soak {

enum class Fault {
    None,
    Nak,            // refusal; the request has no effect
    Silence,        // no reply (the request takes effect)
    WrongChecksum,  // checksum one too high
    Truncated,      // only the first bytes of the reply
    Corrupted,      // one byte of the reply changed
    Split,          // reply in pieces with pauses shorter than the time-out
    Delayed,        // reply late, but within the time-out
    Extra,          // bytes after the reply
    Noise,          // bytes before the reply
    NotHex,         // a fetch reply whose data characters are not hexadecimal
    Kinds
};

const char *FaultName(Fault fault);

// What an attempt's reply makes of the exchange, as far as the fault decides
// it: may the attempt be accepted (0), refused (1), or incomplete (2).
struct Outcomes {
    bool accepted = false, refused = false, incomplete = false;
};

// One request as the controller received it, and what it did with it.
struct Received {
    std::string raw;
    int command = -1;
    bool valid = false;
    std::string problem;
    Fault fault = Fault::None;
    bool applied = false;        // the request changed the controller's state
    std::uint16_t address = 0;   // 40, 41
    std::uint16_t value = 0;     // 40, 41
    Outcomes outcomes;
};

class Controller {
public:
    Controller(std::uint64_t seed, unsigned faultPercent);

    // Answers every frame written to the port.
    void Attach(vline::Port &port);

    std::array<std::uint8_t, 0x10000> memory{};
    std::uint16_t Word(std::uint16_t address) const {
        return static_cast<std::uint16_t>(memory[address] << 8 | memory[static_cast<std::uint16_t>(address + 1)]);
    }

    // Requests since the last TakeLog.
    std::vector<Received> TakeLog();
    std::uint64_t faults[static_cast<int>(Fault::Kinds)] = {};

private:
    void Handle(const std::string &frame, vline::Port &port);
    Fault Draw(int command);
    std::string Spoil(Fault fault, std::string reply, Received &record);
    void Deliver(Fault fault, const std::string &reply, vline::Port &port);

    std::mt19937_64 rng_;
    unsigned faultPercent_;
    dazaraz::sim::detail::FrameAssembler assembler_;
    bool cpuStarted_ = false;
    std::vector<std::uint16_t> setup_;
    std::vector<Received> log_;
};

}  // namespace soak

#endif
