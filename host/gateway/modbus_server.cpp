// modbus_server.cpp - Modbus TCP: a thread accepts connections and each
// client gets a thread of its own, so that a client that waits for a write,
// sends garbage or vanishes mid-request holds up nobody else.
//
// Requests are cut from the stream by their MBAP header and answered here;
// the framing of a library that splits requests by their function code
// would let one malformed request shift the stream into a write nobody sent.
#include "modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "gateway_log.h"

namespace dazaraz::gateway {

namespace {

// Exception codes.
constexpr std::uint8_t kIllegalFunction = 0x01;
constexpr std::uint8_t kIllegalAddress = 0x02;
constexpr std::uint8_t kIllegalValue = 0x03;
constexpr std::uint8_t kServerFailure = 0x04;
constexpr std::uint8_t kServerBusy = 0x06;
constexpr std::uint8_t kTargetFailed = 0x0B;

// The most a request may ask for, by the protocol.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;

// A request whose bytes stop coming for this long ends its connection.
constexpr int kByteTimeoutMs = 1000;
// A client that does not take its replies for this long is let go.
constexpr int kSendTimeoutMs = 10000;
// The niceness of the client threads (the port threads keep the process's):
// enough that a flood of clients does not hold back the port threads'
// wake-ups, not so much that other programs on the machine starve the clients.
constexpr int kClientNice = 10;

int TableIndex(Table table) { return static_cast<int>(table); }

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

int Word(const std::uint8_t *at) { return (at[0] << 8) | at[1]; }

void PutWord(std::uint8_t *at, int value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

std::string Hex(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// "127.0.0.1:40000" or "[::1]:40000".
std::string PeerText(int fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0) return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&peer);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    const auto *a = reinterpret_cast<const sockaddr_in *>(&peer);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

void SetTimeout(int fd, int option, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool SendAll(int fd, const std::uint8_t *bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- RequestStream

RequestStream::Status RequestStream::Check(const std::uint8_t *bytes, std::size_t size, std::size_t *frameSize,
                                           std::string *why) {
    // Transaction id (2), protocol id (2), length (2), unit id (1), PDU: the
    // length counts the unit id and the PDU.
    if (size >= 4 && Word(bytes + 2) != 0) {
        *why = "protocol id " + std::to_string(Word(bytes + 2)) + " in a header (Modbus TCP has 0)";
        return Status::Bad;
    }
    if (size < 6) return Status::Incomplete;
    const std::size_t length = static_cast<std::size_t>(Word(bytes + 4));
    if (length < 2 || length > kMaxMbapLength) {
        *why = "a header with length " + std::to_string(length) + " (2 to " + std::to_string(kMaxMbapLength) + ")";
        return Status::Bad;
    }
    if (size < 6 + length) return Status::Incomplete;
    *frameSize = 6 + length;
    return Status::Complete;
}

std::uint8_t *RequestStream::Space(std::size_t *room) {
    // What is left of a request moves to the front, so that a whole frame
    // always fits after it.
    if (start_ > 0) {
        std::memmove(buffer_, buffer_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    *room = sizeof buffer_ - end_;
    return buffer_ + end_;
}

void RequestStream::Added(std::size_t count) { end_ = std::min(end_ + count, sizeof buffer_); }

RequestStream::Status RequestStream::Next(const std::uint8_t **frame, std::size_t *size, std::string *why) {
    std::size_t frameSize = 0;
    const Status status = Check(buffer_ + start_, end_ - start_, &frameSize, why);
    if (status != Status::Complete) return status;
    *frame = buffer_ + start_;
    *size = frameSize;
    start_ += frameSize;
    if (start_ == end_) start_ = end_ = 0;
    return status;
}

// ---------------------------------------------------------------- ModbusTables

ModbusTables::ModbusTables(const std::vector<TagConfig> &tags, const ValueCache &cache, WriteFunction write,
                           bool readOnly, ModbusStats &stats)
    : cache_(cache), write_(std::move(write)), readOnly_(readOnly), stats_(stats) {
    for (std::size_t i = 0; i < tags.size(); ++i) {
        tables_[TableIndex(tags[i].table)].emplace_back(tags[i].modbus, static_cast<std::uint32_t>(i));
        writable_.push_back(tags[i].writable);
    }
    for (auto &table : tables_) std::sort(table.begin(), table.end());
}

bool ModbusTables::Range(const Numbers &table, int first, int count, std::uint32_t *tags) const {
    auto it = std::lower_bound(table.begin(), table.end(), std::make_pair(static_cast<std::uint16_t>(first), 0u));
    for (int i = 0; i < count; ++i, ++it) {
        if (it == table.end() || it->first != first + i) return false;
        tags[i] = it->second;
    }
    return true;
}

std::size_t ModbusTables::Answer(const std::uint8_t *frame, std::size_t size, std::uint8_t *reply) {
    if (size < kMbapSize + 1) return 0;  // RequestStream never gives one: a length of at least 2
    const std::uint8_t *pdu = frame + kMbapSize;
    const std::size_t pduSize = size - kMbapSize;
    const int function = pdu[0];
    stats_.Request(function);
    // A function code of 0x80 or more marks an exception reply: no client sends one.
    if (function >= 0x80) return 0;

    // The reply's header: the request's transaction and unit, its own length.
    std::memcpy(reply, frame, kMbapSize);
    reply[2] = reply[3] = 0;
    std::uint8_t *out = reply + kMbapSize;
    auto finish = [&](std::size_t pduLength) {
        PutWord(reply + 4, static_cast<int>(pduLength + 1));
        return kMbapSize + pduLength;
    };
    auto exception = [&](std::uint8_t code) {
        stats_.Exception(function, code);
        out[0] = static_cast<std::uint8_t>(function | 0x80);
        out[1] = code;
        return finish(2);
    };

    const Numbers *table = nullptr;
    bool write = false, multiple = false, bits = false;
    int maxCount = 1;
    switch (function) {
    case 0x01: table = &tables_[TableIndex(Table::Coil)], bits = true, maxCount = kMaxReadBits; break;
    case 0x02: table = &tables_[TableIndex(Table::DiscreteInput)], bits = true, maxCount = kMaxReadBits; break;
    case 0x03: table = &tables_[TableIndex(Table::HoldingRegister)], maxCount = kMaxReadRegisters; break;
    case 0x04: table = &tables_[TableIndex(Table::InputRegister)], maxCount = kMaxReadRegisters; break;
    case 0x05: table = &tables_[TableIndex(Table::Coil)], bits = write = true; break;
    case 0x06: table = &tables_[TableIndex(Table::HoldingRegister)], write = true; break;
    case 0x0F: table = &tables_[TableIndex(Table::Coil)], bits = write = multiple = true, maxCount = kMaxWriteBits; break;
    case 0x10:
        table = &tables_[TableIndex(Table::HoldingRegister)], write = multiple = true, maxCount = kMaxWriteRegisters;
        break;
    default: return exception(kIllegalFunction);
    }
    // read_only: no write function is served at all.
    if (write && readOnly_) return exception(kIllegalFunction);

    // Every function served has an address and a second word (a count or a
    // value); the several-value writes add a byte count and exactly that
    // many bytes. A PDU of another size is not a request of its function.
    if (pduSize < 5) return exception(kIllegalValue);
    const int address = Word(pdu + 1);
    int count = 1;
    std::uint16_t values[kMaxWriteBits];
    if (!write) {
        if (pduSize != 5) return exception(kIllegalValue);
        count = Word(pdu + 3);
        if (count < 1 || count > maxCount) return exception(kIllegalValue);
    } else if (!multiple) {
        if (pduSize != 5) return exception(kIllegalValue);
        const int value = Word(pdu + 3);
        if (bits && value != 0xFF00 && value != 0x0000) return exception(kIllegalValue);
        values[0] = static_cast<std::uint16_t>(bits ? (value ? 1 : 0) : value);
    } else {
        count = Word(pdu + 3);
        if (pduSize < 6 || count < 1 || count > maxCount) return exception(kIllegalValue);
        const std::size_t bytes = pdu[5];
        const std::size_t needed = bits ? static_cast<std::size_t>(count + 7) / 8 : static_cast<std::size_t>(count) * 2;
        if (bytes != needed || pduSize != 6 + bytes) return exception(kIllegalValue);
        const std::uint8_t *data = pdu + 6;
        // Coils are packed from the lowest bit of the first byte up.
        for (int i = 0; i < count; ++i)
            values[i] = bits ? static_cast<std::uint16_t>((data[i / 8] >> (i % 8)) & 1)
                             : static_cast<std::uint16_t>(Word(data + 2 * i));
    }
    if (address + count > 0x10000) return exception(kIllegalAddress);

    // Every number of the range must be a tag of this table.
    std::uint32_t tags[kMaxReadBits];
    if (!Range(*table, address, count, tags)) return exception(kIllegalAddress);
    if (write)
        if (const unsigned refusal = WriteRefusal(tags, count); refusal != 0)
            return exception(static_cast<std::uint8_t>(refusal));

    if (!write) {
        const auto now = SteadyClock::now();
        out[0] = static_cast<std::uint8_t>(function);
        if (bits) {
            const int bytes = (count + 7) / 8;
            out[1] = static_cast<std::uint8_t>(bytes);
            std::memset(out + 2, 0, static_cast<std::size_t>(bytes));
            for (int i = 0; i < count; ++i) {
                std::uint16_t value = 0;
                if (cache_.Peek(tags[i], now, &value) != Quality::Good) return exception(kTargetFailed);
                if (value) out[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
            }
            return finish(2 + static_cast<std::size_t>(bytes));
        }
        out[1] = static_cast<std::uint8_t>(2 * count);
        for (int i = 0; i < count; ++i) {
            std::uint16_t value = 0;
            if (cache_.Peek(tags[i], now, &value) != Quality::Good) return exception(kTargetFailed);
            PutWord(out + 2 + 2 * i, value);
        }
        return finish(2 + 2 * static_cast<std::size_t>(count));
    }

    // In order; the first that does not succeed ends the request (the ones
    // before it stay written).
    for (int i = 0; i < count; ++i) {
        const WriteResult result = write_(tags[i], values[i]);
        if (result.busy) return exception(kServerBusy);
        if (result.offline) return exception(kTargetFailed);
        if (!result.Ok()) return exception(kServerFailure);
    }
    // Done: a single write echoes its request; a several-value write gives
    // its address and count.
    std::memcpy(out, pdu, 5);
    if (multiple) PutWord(out + 3, count);
    return finish(5);
}

// ---------------------------------------------------------------- ModbusServer

ModbusServer::ModbusServer(const ModbusConfig &config, const std::vector<TagConfig> &tags, ValueCache &cache,
                           WriteFunction write)
    : config_(config), tables_(tags, cache, std::move(write), config.readOnly, stats_), access_(config.allow) {}

ModbusServer::~ModbusServer() { Stop(); }

void ModbusServer::Start() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(config_.listen.port);
    const std::string where = config_.listen.host + ":" + service;
    if (const int rc = getaddrinfo(config_.listen.host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw cli::Failure(cli::kExitFailed, "Modbus: cannot listen on " + where + ": " + gai_strerror(rc));
    std::string why = "no address";
    for (addrinfo *a = found; a != nullptr && listenFd_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 16) == 0) {
            listenFd_ = fd;
        } else {
            why = std::strerror(errno);
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (listenFd_ < 0) throw cli::Failure(cli::kExitFailed, "Modbus: cannot listen on " + where + ": " + why);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&bound), &size);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    if (pipe2(wakeFd_, O_CLOEXEC) != 0) throw cli::Failure(cli::kExitFailed, "Modbus: pipe failed");
    acceptor_ = std::thread([this] { Accept(); });
}

void ModbusServer::Stop() {
    if (stopping_.exchange(true)) return;
    if (wakeFd_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(wakeFd_[1], &byte, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    {
        // Wakes every client thread out of its wait for a request. Only the
        // reading side is shut: a client answered just now (a write that a
        // stopping port answered) still gets its reply.
        std::lock_guard<std::mutex> lock(clientsMutex_);
        for (auto &client : clients_)
            if (client.fd >= 0) shutdown(client.fd, SHUT_RD);
    }
    for (auto &client : clients_)
        if (client.thread.joinable()) client.thread.join();
    clients_.clear();
    for (int *fd : {&listenFd_, &wakeFd_[0], &wakeFd_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

std::size_t ModbusServer::Connections() {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    std::size_t n = 0;
    for (const auto &client : clients_) n += !client.finished.load() && !client.taken.load();
    return n;
}

void ModbusServer::ReapFinished() {
    std::list<Client> done;
    {
        std::lock_guard<std::mutex> lock(clientsMutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            auto next = std::next(it);
            if (it->finished.load()) done.splice(done.end(), clients_, it);
            it = next;
        }
    }
    for (auto &client : done) client.thread.join();
}

bool ModbusServer::TakeIdlestSlot() {
    std::lock_guard<std::mutex> lock(clientsMutex_);
    Client *idlest = nullptr;
    for (auto &client : clients_) {
        if (client.finished.load() || client.taken.load() || client.busy.load() || client.fd < 0) continue;
        if (!idlest || client.lastActive.load() < idlest->lastActive.load()) idlest = &client;
    }
    if (!idlest) return false;
    idlest->taken.store(true);
    // Its thread wakes from its wait for a request and ends (a request that
    // came in meanwhile still gets its reply); the descriptor is closed
    // there, under this lock, so it cannot have been reused.
    shutdown(idlest->fd, SHUT_RD);
    stats_.slotsTaken.fetch_add(1, std::memory_order_relaxed);
    char idle[32];
    std::snprintf(idle, sizeof idle, "%.1f", static_cast<double>(NowMs() - idlest->lastActive.load()) / 1000.0);
    LogCounted(Level::Notice, "modbus slot taken",
               "Modbus: every slot in use; closed " + idlest->peer + ", idle for " + idle + " s, for a new connection");
    return true;
}

void ModbusServer::Accept() {
    while (!stopping_.load()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        ReapFinished();
        if (fds[1].revents || stopping_.load()) break;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_storage peerAddress{};
        socklen_t peerLength = sizeof peerAddress;
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr *>(&peerAddress), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!Admit(peerAddress, peerLength)) {
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A peer that vanished without a word is noticed by the kernel.
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        const int idle = 60, interval = 10, probes = 3;
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        SetTimeout(fd, SO_SNDTIMEO, kSendTimeoutMs);
        std::string peer = PeerText(fd);
        if (Connections() >= config_.maxClients && !TakeIdlestSlot()) {
            // Every client is in the middle of a request: the new connection
            // is closed at once rather than left waiting.
            stats_.refusedFull.fetch_add(1, std::memory_order_relaxed);
            LogCounted(Level::Warning, "modbus full",
                       "Modbus: refused " + peer + ", " + std::to_string(config_.maxClients) +
                           " clients already connected and busy");
            close(fd);
            continue;
        }
        std::lock_guard<std::mutex> lock(clientsMutex_);
        Client &client = clients_.emplace_back();
        client.fd = fd;
        client.peer = std::move(peer);
        client.lastActive.store(NowMs());
        stats_.connected.fetch_add(1);
        client.thread = std::thread([this, c = &client] { Serve(c); });
    }
}

void ModbusServer::Serve(Client *client) {
    // Clients wait for the processor behind the port threads: however hard
    // they ask, the threads that read the controllers keep their pace.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kClientNice);
    const int fd = client->fd;
    RequestStream stream;
    std::uint8_t reply[kMaxFrame];
    // The wait for a request is bounded by the idle time-out; once a request
    // has begun, by the byte time-out.
    const int idleMs = static_cast<int>(config_.idleTimeoutMs);
    int timeoutMs = -1;
    std::string closing;  // why the gateway ends the connection, for the log
    while (!stopping_.load()) {
        const std::uint8_t *frame = nullptr;
        std::size_t size = 0;
        std::string why;
        const RequestStream::Status status = stream.Next(&frame, &size, &why);
        if (status == RequestStream::Status::Complete) {
            client->lastActive.store(NowMs(), std::memory_order_relaxed);
            client->busy.store(true);
            requests_.fetch_add(1, std::memory_order_relaxed);
            const std::size_t n = tables_.Answer(frame, size, reply);
            client->busy.store(false);
            if (n == 0) {
                stats_.closedBadFrame.fetch_add(1, std::memory_order_relaxed);
                closing = "function code " + Hex(frame[kMbapSize]) + " is no request";
                break;
            }
            if (!SendAll(fd, reply, n)) break;
            continue;
        }
        if (status == RequestStream::Status::Bad) {
            stats_.closedBadFrame.fetch_add(1, std::memory_order_relaxed);
            closing = why;
            break;
        }
        const int wanted = stream.Begun() ? kByteTimeoutMs : idleMs;
        if (wanted != timeoutMs) {
            SetTimeout(fd, SO_RCVTIMEO, wanted);  // 0: no time-out
            timeoutMs = wanted;
        }
        std::size_t room = 0;
        std::uint8_t *space = stream.Space(&room);
        const ssize_t n = recv(fd, space, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stream.Begun()) {
                closing = "a request stopped coming in";
            } else {
                stats_.closedIdle.fetch_add(1, std::memory_order_relaxed);
                LogCounted(Level::Info, "modbus idle",
                           "Modbus: closed " + client->peer + ", idle for " + std::to_string(idleMs) + " ms");
            }
            break;
        }
        if (n <= 0) break;  // the client closed, or its slot was taken
        stream.Added(static_cast<std::size_t>(n));
    }
    if (!closing.empty() && !stopping_.load()) {
        // Once per address at once, then counted: a client that keeps
        // sending garbage does not fill the log.
        const std::string host = client->peer.substr(0, client->peer.rfind(':'));
        LogCounted(Level::Warning, "modbus closed " + host, "Modbus: closed " + client->peer + ": " + closing);
    }
    {
        std::lock_guard<std::mutex> lock(clientsMutex_);
        close(client->fd);
        client->fd = -1;
    }
    stats_.connected.fetch_sub(1);
    client->finished.store(true);
}

}  // namespace dazaraz::gateway
