// simulator.cpp - the controller: memory, request handling, faults, pacing.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "dazaraz/sim.h"
#include "protocol.h"
#include "pty.h"
#include "pty_link.h"

namespace dazaraz::sim {

using Clock = std::chrono::steady_clock;

// Answer cuts the reply to at most keep bytes after any extra bytes were appended, so a keep
// larger than the whole reply leaves it unchanged; when several Truncate faults hit one request,
// the smallest keep decides.
Fault Fault::Truncate(std::size_t keep) {
    Fault f = Of(FaultKind::Truncate);
    f.size = keep;
    return f;
}

// Answer appends these bytes after the CR, and after the NoStx and NoCr markings; several
// ExtraBytes faults hit by one request append in the order they were injected.
Fault Fault::Extra(std::string bytes) {
    Fault f = Of(FaultKind::ExtraBytes);
    f.extra = std::move(bytes);
    return f;
}

// Send adds pause once for every piece bytes already sent: byte i waits pause * (i / piece) more.
// With piece 4 and pause 50 ms, bytes 0 to 3 wait nothing extra, bytes 4 to 7 wait 50 ms and byte
// 8 waits 100 ms. When several Bursts faults hit, the last one in hits is used, because Answer
// assigns these values rather than adding them.
Fault Fault::Bursts(std::size_t piece, std::chrono::milliseconds pause) {
    Fault f = Of(FaultKind::Bursts);
    f.size = piece;
    f.delay = pause;
    return f;
}

// Adds to Timing::before, so several DelayReply faults hit by one request add up.
Fault Fault::DelayReply(std::chrono::milliseconds delay) {
    Fault f = Of(FaultKind::DelayReply);
    f.delay = delay;
    return f;
}

// Adds to Timing::between, which Send multiplies by the byte's index: byte i is late by i times
// the delay.
Fault Fault::DelayBytes(std::chrono::milliseconds delay) {
    Fault f = Of(FaultKind::DelayBytes);
    f.delay = delay;
    return f;
}

namespace {

// How a reply goes out, from the timing faults.
struct Timing {
    std::chrono::milliseconds before{0};  // before the first byte
    std::chrono::milliseconds between{0}; // added between bytes
    // Send divides by piece only when it is above 0, so 0 turns burst pauses off.
    std::size_t piece = 0;                // bytes per burst, 0: no bursts
    std::chrono::milliseconds pause{0};   // between bursts
};

}  // namespace

// There are two locks. lifecycle serialises Start and Stop. mu guards the state below it, which
// the request thread and the public accessors share. cv wakes WaitForRequests when the log grows
// and wakes WaitUntil when stopping is set.
struct Simulator::Impl {
    explicit Impl(Options o) : options(std::move(o)) {}

    const Options options;

    // Start and Stop, one at a time; the thread and the pty belong to them.
    std::mutex lifecycle;
    detail::Pty pty;
    // Stop writes one byte to wake[1]. Run and Write poll wake[0] beside the master, so any poll
    // they are blocked in returns at once.
    int wake[2] = {-1, -1};
    std::thread thread;

    // Everything below is shared with the thread.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool running = false;
    bool stopping = false;
    std::string slavePath;
    std::string linkPath;
    // Holds one byte for each 16-bit address. Word accesses cast address + 1 to uint16_t, so they
    // wrap from FFFF to 0000.
    std::array<std::uint8_t, 0x10000> memory{};
    bool cpuStarted = false;
    // Decoding and Apply fill this from a 32 request. Answer refuses a 33 request while it is
    // empty, and ResetCpu clears it.
    std::vector<std::uint16_t> setup;  // addresses of the last set-up, empty: none
    // Checked in the order they were injected. A command of 0 matches every request. A positive
    // times counts down with each matching request and removes the fault at zero; a times of 0 or
    // below is never used up.
    std::vector<Fault> faults;
    std::vector<RequestRecord> log;

    void Run();
    void Handle(const std::string &frame, Clock::time_point arrival);
    std::string Answer(const detail::Request &request, RequestRecord &record, Timing &timing);
    std::string LineMismatch() const;
    Clock::time_point Send(const std::string &reply, const Timing &timing);
    bool WaitUntil(Clock::time_point when);
    bool Write(std::string_view bytes);
    void MakeLink(const std::string &target);
    void RemoveLink();
};

// The assembler lives across reads, so a frame split over two reads is joined. Every frame that
// completes in one read gets the same arrival time.
void Simulator::Impl::Run() {
    detail::FrameAssembler assembler;
    std::vector<std::string> frames;
    char buffer[512];
    for (;;) {
        pollfd fds[2] = {{pty.Master(), POLLIN, 0}, {wake[0], POLLIN, 0}};
        // Any poll error other than an interrupted call ends the thread without a report.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is checked first, so a Stop ends the loop even while bytes are waiting on
        // the master. Any revents counts, including a hang-up or an error.
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(pty.Master(), buffer, sizeof buffer);
            if (n > 0) {
                const auto arrival = Clock::now();
                frames.clear();
                assembler.Feed(std::string_view(buffer, static_cast<std::size_t>(n)), frames);
                for (const std::string &frame : frames) Handle(frame, arrival);
                continue;
            }
            // EAGAIN means the non-blocking master had nothing to read. A read of 0 or any other
            // error falls through to the short pause below.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        }
        // Hang-up or error on the master (not expected while the slave is held
        // open): wait a little rather than spin.
        pollfd stop{wake[0], POLLIN, 0};
        if (poll(&stop, 1, 10) > 0) return;
    }
}

// Decides the reply under the lock: state checks, the request's effect, and
// the faults that change the reply's content. Fills in timing for Send.
std::string Simulator::Impl::Answer(const detail::Request &request, RequestRecord &record, Timing &timing) {
    // A fault is counted as used even when the request is then refused. Answer runs only when the
    // line check passed, so requests heard as noise leave the counters alone.
    std::vector<Fault> hits;
    for (auto it = faults.begin(); it != faults.end();) {
        if (it->command == 0 || it->command == request.command) {
            hits.push_back(*it);
            if (it->times > 0 && --it->times == 0) {
                it = faults.erase(it);
                continue;
            }
        }
        ++it;
    }
    auto has = [&](FaultKind kind) {
        return std::any_of(hits.begin(), hits.end(), [kind](const Fault &f) { return f.kind == kind; });
    };

    // Only the first problem is kept, checked in this order: the decoder's own problem, then a
    // missing CPU start (command 12 is exempt), then a fetch with no stored set-up. A 33 request
    // is refused while setup is empty even if it carries addresses of its own.
    record.valid = request.valid;
    record.problem = request.problem;
    if (record.valid && options.requireCpuStart && !cpuStarted && request.command != 12) {
        record.valid = false;
        record.problem = "CPU not started";
    }
    if (record.valid && request.command == 33 && setup.empty()) {
        record.valid = false;
        record.problem = "fetch without set-up";
    }

    // A Nak or PaddedNak fault refuses even a valid request. Apply is then not called, so the CPU
    // flag, the set-up and memory stay as they were.
    const bool refused = !record.valid || has(FaultKind::Nak) || has(FaultKind::PaddedNak);
    const std::string echo = has(FaultKind::WrongEcho) ? std::string("9999") : request.echo;
    std::string reply;
    if (refused) {
        std::string padding;
        // Padding is added only for a 33 request: two '0' characters per value, counted from the
        // request's own addresses, or from the stored set-up when it has none. A set-up of two
        // addresses gives "0000".
        if (has(FaultKind::PaddedNak) && request.command == 33) {
            const std::size_t values = request.addresses.empty() ? setup.size() : request.addresses.size();
            padding.assign(2 * values, '0');
        }
        reply = detail::MakeReply(detail::kNak, echo, padding);
    } else {
        reply = detail::MakeReply(detail::kStx, echo, detail::Apply(request, cpuStarted, setup, memory));
    }

    // The checksum stands just before the CR of the frame as built.
    const std::size_t sumAt = reply.size() - 3;
    // Runs before the extra bytes and truncation, so sumAt still points at the two checksum digits
    // that MakeReply writes before the CR. A checksum of "3A" becomes "3B".
    if (has(FaultKind::WrongChecksum)) {
        const unsigned sum = static_cast<unsigned>(std::stoul(reply.substr(sumAt, 2), nullptr, 16));
        reply.replace(sumAt, 2, detail::Hex2(sum + 1));
    }
    // Only the hex letters A to F change; digits stay as they are.
    if (has(FaultKind::LowerCaseChecksum))
        for (std::size_t i = sumAt; i < sumAt + 2; ++i)
            reply[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(reply[i])));
    // Replaces the lead byte, STX or NAK, with '?'. NoCr below replaces the final CR in the same
    // way.
    if (has(FaultKind::NoStx)) reply.front() = '?';
    if (has(FaultKind::NoCr)) reply.back() = '?';
    for (const Fault &f : hits)
        if (f.kind == FaultKind::ExtraBytes) reply += f.extra;
    // Truncation runs after the extra bytes, so it can cut into them as well as into the frame
    // itself.
    for (const Fault &f : hits) {
        switch (f.kind) {
        case FaultKind::Truncate: reply.resize(std::min(reply.size(), f.size)); break;
        case FaultKind::DelayReply: timing.before += f.delay; break;
        case FaultKind::DelayBytes: timing.between += f.delay; break;
        case FaultKind::Bursts:
            timing.piece = f.size;
            timing.pause = f.delay;
            break;
        default: break;
        }
    }
    // Checked last, so it overrides every other fault. Send writes nothing for an empty reply.
    if (has(FaultKind::Silence)) reply.clear();
    return reply;
}

// Decoding and the line check run outside mu, and only Answer runs under it. Send runs without mu
// held, because WaitUntil takes mu itself and the accessors must not be held up for the whole
// reply.
void Simulator::Impl::Handle(const std::string &frame, Clock::time_point arrival) {
    const detail::Request request = detail::Decode(frame);
    RequestRecord record;
    record.arrival = arrival;
    record.raw = frame;
    record.command = request.command;
    Timing timing;
    const std::string mismatch = options.checkLine ? LineMismatch() : std::string();
    if (!mismatch.empty()) {
        // Heard as noise: no effect, no reply, no fault used up.
        record.problem = mismatch;
    } else {
        std::lock_guard lock(mu);
        record.reply = Answer(request, record, timing);
    }
    // Send returns its start time when nothing was written, so the line below sets the start of an
    // empty reply to its end time.
    record.replyStart = Send(record.reply, timing);
    record.replied = Clock::now();
    if (record.reply.empty()) record.replyStart = record.replied;
    {
        std::lock_guard lock(mu);
        log.push_back(record);
    }
    cv.notify_all();
    // Runs on the request thread with mu released, after the record is in the log and waiters have
    // been notified.
    if (options.observer) options.observer(record);
}

// Byte i leaves when it would have arrived over the line: after i + 1
// character times, plus the delays of the timing faults.
// Answers when the first byte went out.
Clock::time_point Simulator::Impl::Send(const std::string &reply, const Timing &timing) {
    // At 9600 baud and 10 bits per character, charTime is 1041666 ns: byte 0 is due about 1.04 ms
    // after start and byte 2 about 3.12 ms after it. With a baud of 0, charTime is zero and every
    // byte is due at start + before.
    const auto start = Clock::now();
    Clock::time_point first = start;
    const auto charTime = options.line.CharTime();
    auto due = [&](std::size_t i) {
        auto t = start + timing.before + charTime * (i + 1) + timing.between * i;
        if (timing.piece > 0) t += timing.pause * (i / timing.piece);
        return t;
    };
    std::size_t i = 0;
    // After each wait, every byte whose time has already come goes out in one write. A late
    // wake-up therefore sends the backlog at once instead of falling further behind.
    while (i < reply.size()) {
        // Stop or a failed write ends the reply part-way. first remains start when no byte went
        // out.
        if (!WaitUntil(due(i))) return first;
        const auto now = Clock::now();
        if (i == 0) first = now;
        std::size_t j = i + 1;
        while (j < reply.size() && due(j) <= now) ++j;
        if (!Write(std::string_view(reply).substr(i, j - i))) return first;
        i = j;
    }
    return first;
}

// Empty when the pty's settings match the line the simulator was started
// with, else what differs.
std::string Simulator::Impl::LineMismatch() const {
    const LineSpeed &want = options.line;
    // An unpaced line (baud 0) turns the check off. When the slave's settings cannot be read, the
    // request is accepted as well.
    if (want.baud == 0) return {};
    detail::SlaveLine seen;
    if (!detail::ReadSlaveLine(pty.Slave(), &seen)) return {};
    if (seen.baud == want.baud && seen.stopBits == want.stopBits) return {};
    return "line mismatch: the request came at " + std::to_string(seen.baud) + " baud, " +
           std::to_string(seen.stopBits) + " stop bit" + (seen.stopBits == 1 ? "" : "s") +
           "; the simulator runs at " + want.Text();
}

// Sleeps until `when`; false when the simulator is being stopped.
// The clock is checked again after every wake-up: a timed wait may end a
// little early, and the pacing must never be faster than the line.
bool Simulator::Impl::WaitUntil(Clock::time_point when) {
    // Stop sets stopping under mu and then notifies cv, so a sleeping wait ends promptly and
    // returns false.
    std::unique_lock lock(mu);
    while (!stopping) {
        if (Clock::now() >= when) return true;
        cv.wait_until(lock, when);
    }
    return false;
}

// Repeats the write until every byte is taken. A full queue, an interrupted call or a zero-byte
// write waits up to 100 ms for room. Any other error, or a byte on the wake pipe, returns false.
bool Simulator::Impl::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(pty.Master(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        // The slave's input queue is full: wait for room or for Stop.
        pollfd fds[2] = {{pty.Master(), POLLOUT, 0}, {wake[0], POLLIN, 0}};
        // The 100 ms limit makes the loop try the write again even when POLLOUT is never reported.
        if (poll(fds, 2, 100) > 0 && fds[1].revents != 0) return false;
    }
    return true;
}

void Simulator::Impl::MakeLink(const std::string &target) { linetrace::MakePtyLink(options.link, target); }

// Removes the link unless someone else has put theirs there meanwhile.
void Simulator::Impl::RemoveLink() {
    // Called from Stop before the pty is closed, while SlavePath still names the slave.
    if (!options.link.empty()) linetrace::RemovePtyLink(options.link, pty.SlavePath());
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stop joins the thread before Impl is destroyed. This matters because the thread's lambda holds
// Impl by reference.
Simulator::~Simulator() { Stop(); }

// Does nothing while the thread is running. Opens the pty, then the wake pipe, then the link. When
// a later step throws, the earlier ones are undone and the exception is passed on.
void Simulator::Start() {
    Impl &d = *impl_;
    std::lock_guard lifecycle(d.lifecycle);
    if (d.thread.joinable()) return;
    d.pty.Open();
    try {
        if (pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        if (!d.options.link.empty()) d.MakeLink(d.pty.SlavePath());
    } catch (...) {
        for (int &fd : d.wake)
            if (fd >= 0) close(fd), fd = -1;
        d.pty.Close();
        throw;
    }
    {
        std::lock_guard lock(d.mu);
        // Cleared so that Start after a Stop gets a working thread again.
        d.stopping = false;
        d.running = true;
        d.slavePath = d.pty.SlavePath();
        d.linkPath = d.options.link;
    }
    d.thread = std::thread([&d] { d.Run(); });
}

// Sets stopping and notifies cv, which ends WaitUntil, and writes to the pipe, which ends poll in
// Run and Write. The descriptors are closed only after join, because the thread polls them.
// Memory, faults, the log and the CPU state survive Stop.
void Simulator::Stop() {
    Impl &d = *impl_;
    std::lock_guard lifecycle(d.lifecycle);
    if (!d.thread.joinable()) return;
    {
        std::lock_guard lock(d.mu);
        d.stopping = true;
    }
    d.cv.notify_all();
    const char wake = 1;
    // The pipe is non-blocking, and a single byte is enough to wake every poll on it.
    [[maybe_unused]] ssize_t n = write(d.wake[1], &wake, 1);
    d.thread.join();
    d.RemoveLink();
    d.pty.Close();
    for (int &fd : d.wake) close(fd), fd = -1;
    std::lock_guard lock(d.mu);
    d.running = false;
    d.slavePath.clear();
    d.linkPath.clear();
}

bool Simulator::Running() const {
    std::lock_guard lock(impl_->mu);
    return impl_->running;
}

std::string Simulator::SlavePath() const {
    std::lock_guard lock(impl_->mu);
    return impl_->slavePath;
}

std::string Simulator::LinkPath() const {
    std::lock_guard lock(impl_->mu);
    return impl_->linkPath;
}

// Usable before Start; main loads the memory file this way so the first request already sees it.
void Simulator::SetByte(std::uint16_t address, std::uint8_t value) {
    std::lock_guard lock(impl_->mu);
    impl_->memory[address] = value;
}

std::uint8_t Simulator::Byte(std::uint16_t address) const {
    std::lock_guard lock(impl_->mu);
    return impl_->memory[address];
}

// Stores the high byte first. SetWord(0xFFFF, 0x1234) puts 12 at FFFF and 34 at 0000.
void Simulator::SetWord(std::uint16_t address, std::uint16_t value) {
    std::lock_guard lock(impl_->mu);
    impl_->memory[address] = static_cast<std::uint8_t>(value >> 8);
    impl_->memory[static_cast<std::uint16_t>(address + 1)] = static_cast<std::uint8_t>(value);
}

std::uint16_t Simulator::Word(std::uint16_t address) const {
    std::lock_guard lock(impl_->mu);
    return static_cast<std::uint16_t>(impl_->memory[address] << 8 |
                                      impl_->memory[static_cast<std::uint16_t>(address + 1)]);
}

void Simulator::InjectFault(const Fault &fault) {
    std::lock_guard lock(impl_->mu);
    impl_->faults.push_back(fault);
}

void Simulator::ClearFaults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

// Counts faults that are not yet used up; faults with a times of 0 or below stay counted.
std::size_t Simulator::ActiveFaults() const {
    std::lock_guard lock(impl_->mu);
    return impl_->faults.size();
}

bool Simulator::CpuStarted() const {
    std::lock_guard lock(impl_->mu);
    return impl_->cpuStarted;
}

// Also clears the set-up, so a 33 request is refused until a new 32 arrives.
void Simulator::ResetCpu() {
    std::lock_guard lock(impl_->mu);
    impl_->cpuStarted = false;
    impl_->setup.clear();
}

std::vector<RequestRecord> Simulator::Requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

void Simulator::ClearRequests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

// Compares the total size of the log, not the requests since the call, so ClearRequests first to
// wait for new ones. Returns false when the timeout passes first.
bool Simulator::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

}  // namespace dazaraz::sim
