// trace_relay_linux.cpp - the relay between the driver's pseudo-terminal and
// the real port, on a thread of its own.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "failure.h"
#include "linetrace.h"
#include "posix_line.h"
#include "trace_relay.h"

namespace dazaraz::cli {

namespace lt = linetrace;

namespace {

std::string Errno() { return std::strerror(errno); }

// Writes all of bytes to a non-blocking descriptor, waiting for room; false
// when the descriptor fails or `stop` is readable meanwhile.
bool WriteAll(int fd, std::string_view bytes, int stop) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, 1000) > 0 && fds[1].revents != 0) return false;
    }
    return true;
}

// Writes what fits into a non-blocking descriptor without waiting; answers
// the number of bytes that did not fit, or -1 when the descriptor failed.
long WriteWhatFits(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return static_cast<long>(bytes.size());
        } else {
            return -1;
        }
    }
    return 0;
}

}  // namespace

struct TraceRelay::Impl {
    std::string devicePath;
    TraceSink sink;
    WhenPortGoes whenGone = WhenPortGoes::End;
    int real = -1;    // the real port; -1 while it is away
    int master = -1;  // our side of the pty
    int slave = -1;   // held open so that the pty stays up while the driver has it closed
    int wake[2] = {-1, -1};
    std::string driverPort;
    std::ofstream capture;
    std::thread thread;
    std::mutex stopping;
    bool stopped = false;
    std::atomic<std::size_t> rtsFailures{0};
    std::atomic<bool> ended{false};
    bool rtsHigh = false;
    LineParams line{};
    std::string shownMismatch;  // the last line mismatch reported

    void CheckHostLine(lt::Decoder &decoder);

    // Time stamps that never run backwards: the wall clock at the start plus
    // the steady clock since.
    const std::int64_t originMicros = lt::NowMicros();
    const std::chrono::steady_clock::time_point originSteady = std::chrono::steady_clock::now();
    std::int64_t Now() const {
        using namespace std::chrono;
        return originMicros + duration_cast<microseconds>(steady_clock::now() - originSteady).count();
    }

    void Open(const LineParams &line, const std::string &capturePath);
    // Opens, locks and sets up the real port; answers why not (empty:
    // opened). *absent: the path names no device now.
    std::string OpenReal(bool *absent = nullptr);
    void CloseReal();
    void Close();
    void Run();
    // While the real port is away: false when the relay is to stop.
    bool WaitForPort(lt::Decoder &decoder);
    void Rts(bool high);
    void Record(lt::Direction direction, std::int64_t micros, std::string_view bytes, lt::Decoder &decoder);
    // A remark, on the trace and in the capture.
    void Note(std::int64_t micros, const std::string &text, lt::Decoder &decoder);
    // The trace ends (for now) at micros: what is incomplete is reported.
    void End(std::int64_t micros, lt::Decoder &decoder);
};

std::string TraceRelay::Impl::OpenReal(bool *absent) {
    const int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (absent) *absent = fd < 0 && (errno == ENOENT || errno == ENODEV || errno == ENXIO);
    if (fd < 0) return "cannot open the port " + devicePath + ": " + Errno();
    std::string why;
    if (!isatty(fd)) {
        why = devicePath + " is not a serial port";
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        why = "the port " + devicePath + " is in use by another program";
    } else {
        DzLine settings{};
        settings.baud = line.BaudRate;
        settings.byteSize = static_cast<std::uint8_t>(line.ByteSize & 0xFF);
        settings.parity = static_cast<std::uint8_t>(line.Parity);
        settings.twoStopBits = line.StopBits == 2 ? 1 : 0;
        if (DzSetLine(fd, &settings) != 0) why = "the port " + devicePath + " does not take the line settings: " + Errno();
    }
    if (!why.empty()) {
        close(fd);
        return why;
    }
    tcflush(fd, TCIOFLUSH);
    real = fd;
    Rts(false);
    return "";
}

void TraceRelay::Impl::CloseReal() {
    if (real >= 0) close(real);
    real = -1;
    rtsHigh = false;
}

void TraceRelay::Impl::Open(const LineParams &lineParams, const std::string &capturePath) {
    line = lineParams;
    if (const std::string why = OpenReal(); !why.empty()) throw Failure(kExitFailed, why);

    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw Failure(kExitFailed, "cannot make a pseudo-terminal: " + Errno());
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) throw Failure(kExitFailed, "cannot name the pseudo-terminal");
    driverPort = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw Failure(kExitFailed, "cannot open the pseudo-terminal " + driverPort + ": " + Errno());
    for (int fd : {slave, master}) {
        termios t{};
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            t.c_cflag |= CREAD | CLOCAL;
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    const int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
        throw Failure(kExitFailed, "cannot set up the pseudo-terminal: " + Errno());
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw Failure(kExitFailed, "pipe: " + Errno());

    if (!capturePath.empty()) {
        capture.open(capturePath, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!capture) throw Failure(kExitFailed, "cannot write the capture " + capturePath + ": " + Errno());
        capture << lt::kCaptureHeader << '\n' << "# port " << lt::SafeRemark(devicePath) << '\n';
        capture.flush();
    }
}

void TraceRelay::Impl::Close() {
    CloseReal();
    for (int *fd : {&master, &slave, &wake[0], &wake[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Raises or lowers RTS on the real port. A port without modem lines refuses;
// that is counted, not reported on every frame.
void TraceRelay::Impl::Rts(bool high) {
    int bit = TIOCM_RTS;
    if (ioctl(real, high ? TIOCMBIS : TIOCMBIC, &bit) != 0) ++rtsFailures;
    rtsHigh = high;
}

void TraceRelay::Impl::Record(lt::Direction direction, std::int64_t micros, std::string_view bytes,
                              lt::Decoder &decoder) {
    if (capture.is_open()) lt::WriteChunk(capture, lt::Chunk{micros, direction, std::string(bytes)});
    if (bytes.empty())
        decoder.Sent(micros);
    else
        decoder.Feed(direction, micros, bytes);
}

void TraceRelay::Impl::Note(std::int64_t micros, const std::string &text, lt::Decoder &decoder) {
    if (capture.is_open()) lt::WriteChunk(capture, lt::Chunk::Note(micros, text));
    decoder.Note(micros, text);
}

void TraceRelay::Impl::End(std::int64_t micros, lt::Decoder &decoder) {
    if (capture.is_open()) lt::WriteChunk(capture, lt::Chunk::End(micros));
    decoder.Finish(micros);
}

// The host program sets its line on the pty; the pty keeps the speed and the
// stop bits (not data bits and parity). When they differ from the real
// port's, the host expects another line than the one relayed: say so once
// per change.
void TraceRelay::Impl::CheckHostLine(lt::Decoder &decoder) {
    DzLine seen{};
    if (DzGetLine(slave, &seen) != 0) return;
    const bool twoStop = line.StopBits == 2;
    std::string mismatch;
    if (seen.baud != line.BaudRate || (seen.twoStopBits != 0) != twoStop)
        mismatch = "the host program set " + std::to_string(seen.baud) + " baud, " + (seen.twoStopBits ? "2" : "1") +
                   " stop bit(s) on its port; the real port runs at " + std::to_string(line.BaudRate) + " baud, " +
                   (twoStop ? "2" : "1") + " stop bit(s)";
    if (mismatch != shownMismatch && !mismatch.empty()) Note(Now(), mismatch, decoder);
    shownMismatch = mismatch;
}

bool TraceRelay::Impl::WaitForPort(lt::Decoder &decoder) {
    using namespace std::chrono;
    constexpr auto kLook = milliseconds(250);
    const auto gone = steady_clock::now();
    auto nextLook = gone + kLook;
    std::size_t dropped = 0;
    std::string shownWhy;  // the last reason, other than absence, that the port could not be had
    char buffer[512];
    for (;;) {
        const auto left = duration_cast<milliseconds>(nextLook - steady_clock::now()).count();
        pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, left > 0 ? static_cast<int>(left) : 0) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
        if (fds[0].revents & POLLIN) {
            // What the host sends meanwhile reaches no controller; kept, it
            // would reach it late, a write long after it was meant.
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) dropped += static_cast<std::size_t>(n);
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            pollfd stop{wake[0], POLLIN, 0};
            if (poll(&stop, 1, 20) > 0) break;
        }
        if (steady_clock::now() < nextLook) continue;
        nextLook = steady_clock::now() + kLook;
        bool absent = false;
        const std::string why = OpenReal(&absent);
        if (why.empty()) {
            char away[32];
            std::snprintf(away, sizeof away, "%.1f s", duration<double>(steady_clock::now() - gone).count());
            std::string text = "the port " + devicePath + " is back after " + away + "; relaying again";
            if (dropped > 0)
                text += " (" + std::to_string(dropped) + " bytes the host program sent meanwhile were dropped)";
            Note(Now(), text, decoder);
            return true;
        }
        // Absent is what is expected; anything else is said once.
        if (absent || why == shownWhy) continue;
        shownWhy = why;
        Note(Now(), why + "; trying again", decoder);
    }
    return false;
}

void TraceRelay::Impl::Run() {
    lt::Decoder decoder(sink);
    char buffer[512];
    for (;;) {
        pollfd fds[3] = {{master, POLLIN, 0}, {real, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) break;

        if (fds[0].revents & POLLIN) {
            // The driver sends: RTS up, pass the bytes on, and once nothing
            // more is waiting, let them leave the port and RTS down.
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                const std::string_view bytes(buffer, static_cast<std::size_t>(n));
                CheckHostLine(decoder);
                if (!rtsHigh) Rts(true);
                const std::int64_t at = Now();
                if (!WriteAll(real, bytes, wake[0])) {
                    // The port refused the bytes: it has gone, or we are stopping.
                    pollfd stop{wake[0], POLLIN, 0};
                    if (poll(&stop, 1, 0) > 0) break;
                    fds[1].revents |= POLLERR;
                } else {
                    Record(lt::Direction::ToController, at, bytes, decoder);
                    pollfd more{master, POLLIN, 0};
                    if (poll(&more, 1, 0) <= 0) {
                        tcdrain(real);
                        Rts(false);
                        // The request has left the port: the reply time counts from here.
                        Record(lt::Direction::ToController, Now(), {}, decoder);
                    }
                }
            }
        }
        bool gone = (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        if (!gone && (fds[1].revents & POLLIN)) {
            const ssize_t n = read(real, buffer, sizeof buffer);
            if (n > 0) {
                const std::string_view bytes(buffer, static_cast<std::size_t>(n));
                const std::int64_t at = Now();
                Record(lt::Direction::FromController, at, bytes, decoder);
                // The driver may have closed the port: the pty then keeps the
                // bytes until it reads again, as a serial port would, and
                // drops what does not fit rather than hold up the relay.
                const long dropped = WriteWhatFits(master, bytes);
                if (dropped < 0) break;
                if (dropped > 0)
                    Note(Now(),
                         "the host program is not reading: " + std::to_string(dropped) +
                             " bytes from the controller dropped",
                         decoder);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // (A read of 0 is no end: a port set to return at once
                // answers 0 when there is nothing to read.)
                gone = true;
            }
        }
        if (gone) {
            if (whenGone == WhenPortGoes::End) {
                Note(Now(), "the port " + devicePath + " has gone (unplugged?); relay ended", decoder);
                break;
            }
            // What was under way ends here; the gap is marked, and the
            // host program keeps its side open meanwhile.
            const std::int64_t at = Now();
            End(at, decoder);
            Note(at, "the port " + devicePath + " has gone (unplugged?); waiting for it to come back", decoder);
            CloseReal();
            if (!WaitForPort(decoder)) break;
            continue;
        }
        // Our own held slave keeps the master from hanging up; should it
        // happen anyway, wait rather than spin.
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            pollfd stop{wake[0], POLLIN, 0};
            if (poll(&stop, 1, 20) > 0) break;
        }
    }
    End(Now(), decoder);
    if (rtsHigh && real >= 0) Rts(false);
    ended = true;
}

TraceRelay::TraceRelay(const std::string &devicePath, const LineParams &line, TraceSink sink,
                       const std::string &capturePath, WhenPortGoes whenGone)
    : impl_(std::make_unique<Impl>()) {
    impl_->devicePath = devicePath;
    impl_->whenGone = whenGone;
    impl_->sink = sink ? std::move(sink) : [](const std::string &) {};
    try {
        impl_->Open(line, capturePath);
    } catch (...) {
        impl_->Close();
        throw;
    }
    impl_->thread = std::thread([d = impl_.get()] { d->Run(); });
}

TraceRelay::~TraceRelay() {
    Stop();
    impl_->Close();
}

void TraceRelay::Stop() {
    std::lock_guard lock(impl_->stopping);
    if (impl_->stopped) return;
    impl_->stopped = true;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(impl_->wake[1], &byte, 1);
    if (impl_->thread.joinable()) impl_->thread.join();
}

const std::string &TraceRelay::DriverPort() const { return impl_->driverPort; }

bool TraceRelay::Ended() const { return impl_->ended.load(); }

std::size_t TraceRelay::RtsFailures() const { return impl_->rtsFailures.load(); }

}  // namespace dazaraz::cli
