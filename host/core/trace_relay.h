// trace_relay.h - a decoded trace of the serial line: a pseudo-terminal between
// the driver and the real port that relays every byte both ways and shows
// every frame with its time, direction, bytes and meaning.
#ifndef DAZARAZ_CLI_TRACE_RELAY_H
#define DAZARAZ_CLI_TRACE_RELAY_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "dazaraz/host_records.h"  // LineParams

namespace dazaraz::cli {

// Receives one decoded trace line at a time (no trailing newline). Called
// from the relay's own thread.
using TraceSink = std::function<void(const std::string &line)>;

// A pseudo-terminal between the driver and the real port: the driver opens
// DriverPort(); every byte is relayed both ways and every frame is decoded
// to `sink` with its time stamp, direction, bytes and meaning.
//
// On the real port the relay raises RTS before it passes a request on and
// lowers it once the request's last byte has left the port (tcdrain), as a
// half-duplex line converter needs. A port without an RTS line (a
// pseudo-terminal, some adapters) is relayed all the same.
class TraceRelay {
public:
    // What the relay does when the real port goes away (a USB adapter
    // unplugged): end (the driver then sees no reply, and its host makes a
    // new relay when it reopens), or keep the pseudo-terminal open for the
    // host program and open the real port again as soon as it is back,
    // marking the gap in the trace and the capture.
    enum class WhenPortGoes { End, Wait };

    // Opens the real port `devicePath` (an absolute or relative path),
    // locks it for this process, applies `line` to it, creates the
    // pseudo-terminal and starts relaying. When capturePath is not empty,
    // also writes the raw capture there, with the relay's remarks and an end
    // record.
    // Throws Failure (status 2, see failure.h) when the port cannot be
    // opened or set up, or the capture cannot be written.
    TraceRelay(const std::string &devicePath, const LineParams &line, TraceSink sink,
               const std::string &capturePath = "", WhenPortGoes whenGone = WhenPortGoes::End);
    ~TraceRelay();  // stops the relay thread and closes both sides
    TraceRelay(const TraceRelay &) = delete;
    TraceRelay &operator=(const TraceRelay &) = delete;

    // The path the driver is given as its port (the pseudo-terminal's
    // slave, e.g. /dev/pts/7). May exceed 11 characters: the caller
    // shortens it the same way it shortens any user path.
    const std::string &DriverPort() const;

    // Stops relaying: what is still incomplete (a frame without its CR, a
    // request not answered) is reported to the sink, and no line follows.
    // The destructor does this too.
    void Stop();

    // True once the relay has ended by itself: the real port has gone (a
    // USB adapter unplugged, the simulator stopped; with WhenPortGoes::End
    // only) or failed. The driver's requests then go unanswered.
    bool Ended() const;

    // Times the real port refused to raise or lower RTS (it has no such
    // line); the relay goes on without.
    std::size_t RtsFailures() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dazaraz::cli

#endif
