// virtual_line.h - a platform for the fuzz targets and the fault soak.
//
// Ports live in one process-wide world with a virtual millisecond clock: a
// sleep advances the clock, and a read that waits for bytes that never come
// advances it to the end of its time-out, so no call ever blocks. Each port
// hands every write to a peer (the fuzzer's script or the controller model),
// which answers by queueing bytes with the virtual time of their arrival.
#ifndef DAZARAZ_FUZZ_VIRTUAL_LINE_H
#define DAZARAZ_FUZZ_VIRTUAL_LINE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "serial/platform/platform.h"

namespace vline {

struct Port {
    bool isOpen = false;
    PlatLine line{};
    PlatTimeouts timeouts{};
    // Incoming bytes with their arrival time on the virtual clock.
    std::deque<std::pair<std::uint64_t, std::uint8_t>> rx;
    // Called with every write the driver makes (one frame per write).
    std::function<void(const std::uint8_t *, std::size_t)> onWrite;
    std::uint64_t bytesWritten = 0;

    // Queues bytes arriving `delay` ms after the current virtual time.
    void Arrive(const std::uint8_t *bytes, std::size_t count, std::uint64_t delay = 0);
    void Arrive(const std::string &bytes, std::uint64_t delay = 0) {
        Arrive(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), delay);
    }
};

struct World {
    std::uint64_t now = 1000;  // ms
    std::map<std::string, Port> ports;
    std::map<PortHandle, std::string> handles;
    PortHandle nextHandle = 0x40;
};

World &world();
// A fresh world: no ports, no handles, the clock at its start.
void Reset();
// Declares a port that the driver may open by this name.
Port &AddPort(const std::string &name);
// The open port of a handle, or null.
Port *Find(PortHandle handle);

}  // namespace vline

#endif
