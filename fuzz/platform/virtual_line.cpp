// virtual_line.cpp - the platform calls over the virtual world.
#include "virtual_line.h"

#include <algorithm>
#include <cstring>

namespace vline {

// A function-local static, so the whole process shares one world, built on first use; every port,
// handle and the clock live in it.
World &world() {
    static World w;
    return w;
}

// Assigning a fresh World empties both maps and puts the clock back to 1000 ms, so any Port
// reference taken before no longer names a declared port.
void Reset() { world() = World{}; }

// operator[] finds or creates the port, and it is then overwritten with a fresh Port, so declaring
// a name twice drops its queue, its onWrite peer and its open flag. New ports read with a 1000 ms
// total time-out: a read that finds nothing advances the clock by 1000.
Port &AddPort(const std::string &name) {
    Port &p = world().ports[name];
    p = Port{};
    p.line.BaudRate = 9600;
    p.line.ByteSize = 8;
    p.timeouts = PlatTimeouts{0, 0, 1000, 0, 0};
    return p;
}

// Handles map to names, and the port is found again by name; a closed handle has been erased, so
// it gives null.
Port *Find(PortHandle handle) {
    auto it = world().handles.find(handle);
    return it == world().handles.end() ? nullptr : &world().ports.at(it->second);
}

void Port::Arrive(const std::uint8_t *bytes, std::size_t count, std::uint64_t delay) {
    // Bytes keep their order on a line: none arrives before the last queued.
    std::uint64_t at = world().now + delay;
    // Every byte of one call shares one arrival time, never earlier than the last queued byte.
    // Example: now 1000, delay 10, last byte queued at 1050: at becomes 1050, not 1010.
    if (!rx.empty()) at = std::max(at, rx.back().first);
    for (std::size_t i = 0; i < count; ++i) rx.emplace_back(at, bytes[i]);
}

}  // namespace vline

using vline::world;

// Opening fails for an undeclared name and for a port already open, and it drops bytes left from
// before. Handles count up from 0x40 and are not reused until Reset.
bool PlatOpen(const char *name, PortHandle *handle) {
    // The name is the driver's: read it as the C string the driver promises.
    auto it = world().ports.find(std::string(name));
    if (it == world().ports.end() || it->second.isOpen) return false;
    it->second.isOpen = true;
    it->second.rx.clear();
    const PortHandle h = world().nextHandle++;
    world().handles[h] = it->first;
    *handle = h;
    return true;
}

// The queue is kept on close; the next PlatOpen clears it.
bool PlatClose(PortHandle handle) {
    vline::Port *p = vline::Find(handle);
    if (p == nullptr) return false;
    p->isOpen = false;
    world().handles.erase(handle);
    return true;
}

bool PlatGetLine(PortHandle handle, PlatLine *line) {
    vline::Port *p = vline::Find(handle);
    if (p == nullptr) return false;
    *line = p->line;
    return true;
}

bool PlatSetLine(PortHandle handle, const PlatLine *line) {
    vline::Port *p = vline::Find(handle);
    if (p == nullptr) return false;
    p->line = *line;
    return true;
}

bool PlatGetTimeouts(PortHandle handle, PlatTimeouts *timeouts) {
    vline::Port *p = vline::Find(handle);
    if (p == nullptr) return false;
    *timeouts = p->timeouts;
    return true;
}

bool PlatSetTimeouts(PortHandle handle, const PlatTimeouts *timeouts) {
    vline::Port *p = vline::Find(handle);
    if (p == nullptr) return false;
    p->timeouts = *timeouts;
    return true;
}

// The queue sizes are ignored; only the handle is checked.
bool PlatSetupQueues(PortHandle handle, uint32_t, uint32_t) { return vline::Find(handle) != nullptr; }

// Only bytes whose arrival time has come count. Example: now 1000, bytes at 990 and 1005: waiting
// is 1.
bool PlatClearError(PortHandle handle, uint32_t *waiting) {
    vline::Port *p = vline::Find(handle);
    if (p == nullptr) return false;
    uint32_t n = 0;
    for (const auto &e : p->rx)
        if (e.first <= world().now) n++;
    if (waiting) *waiting = n;
    return true;
}

// Only ReadTotalTimeoutConstant shapes the wait. Example: now 1000, time-out 20, bytes at 1005 and
// 1030 and count 2: the first byte moves the clock to 1005, the second lies past the deadline
// 1020, so one byte is returned, the clock ends at 1020 and the later byte stays queued.
bool PlatRead(PortHandle handle, void *buffer, uint32_t count, uint32_t *received) {
    vline::Port *p = vline::Find(handle);
    *received = 0;
    if (p == nullptr) return false;
    const std::uint64_t deadline = world().now + p->timeouts.ReadTotalTimeoutConstant;
    std::uint8_t *out = static_cast<std::uint8_t *>(buffer);
    uint32_t got = 0;
    while (got < count && !p->rx.empty() && p->rx.front().first <= deadline) {
        world().now = std::max(world().now, p->rx.front().first);
        out[got++] = p->rx.front().second;
        p->rx.pop_front();
    }
    if (got < count) world().now = std::max(world().now, deadline);
    *received = got;
    return true;
}

// Each write is taken whole, and the peer's onWrite runs before the call returns, so its reply is
// queued before the driver's next read.
bool PlatWrite(PortHandle handle, const void *buffer, uint32_t count, uint32_t *written) {
    vline::Port *p = vline::Find(handle);
    if (p == nullptr) return false;
    p->bytesWritten += count;
    *written = count;
    if (p->onWrite) p->onWrite(static_cast<const std::uint8_t *>(buffer), count);
    return true;
}

// Only the two RTS functions report success; any other function, or an unknown handle, gives 0.
int PlatEscape(PortHandle handle, int function) {
    if (vline::Find(handle) == nullptr) return 0;
    return (function == PLAT_SETRTS || function == PLAT_CLRRTS) ? 1 : 0;
}

// Nothing blocks: a sleep only moves the virtual clock, which PlatMillis reports.
void PlatSleep(uint32_t milliseconds) { world().now += milliseconds; }

uint64_t PlatMillis() { return world().now; }
