// modbus_server.cpp - Modbus TCP with libmodbus: a thread accepts connections
// and each client gets a thread and a modbus context of its own on the
// accepted socket, so that a client that waits for a write, sends garbage or
// vanishes mid-request holds up nobody else.
#include "modbus_server.h"

#include <fcntl.h>
#include <modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "failure.h"
#include "gateway_log.h"

namespace dazaraz::gateway {

namespace {

int TableIndex(Table table) { return static_cast<int>(table); }

struct MappingDeleter {
    void operator()(modbus_mapping_t *m) const { modbus_mapping_free(m); }
};
using Mapping = std::unique_ptr<modbus_mapping_t, MappingDeleter>;

// A mapping that holds exactly [address, address + count) of one table, so
// that libmodbus formats the reply (or stores a write's data) for us.
Mapping MappingFor(Table table, int address, int count) {
    const bool bits = table == Table::Coil, inputBits = table == Table::DiscreteInput;
    const bool registers = table == Table::HoldingRegister, inputRegisters = table == Table::InputRegister;
    return Mapping(modbus_mapping_new_start_address(
        bits ? address : 0, bits ? count : 0, inputBits ? address : 0, inputBits ? count : 0,
        registers ? address : 0, registers ? count : 0, inputRegisters ? address : 0, inputRegisters ? count : 0));
}

void Store(modbus_mapping_t *m, Table table, int offset, std::uint16_t value) {
    switch (table) {
    case Table::Coil: m->tab_bits[offset] = value ? 1 : 0; break;
    case Table::DiscreteInput: m->tab_input_bits[offset] = value ? 1 : 0; break;
    case Table::HoldingRegister: m->tab_registers[offset] = value; break;
    case Table::InputRegister: m->tab_input_registers[offset] = value; break;
    }
}

}  // namespace

ModbusServer::ModbusServer(const ModbusConfig &config, const std::vector<TagConfig> &tags, ValueCache &cache,
                           WriteFunction write)
    : config_(config), cache_(cache), write_(std::move(write)), access_(config.allow) {
    for (std::size_t i = 0; i < tags.size(); ++i) tables_[TableIndex(tags[i].table)][tags[i].modbus] = i;
    for (const auto &tag : tags) writable_.push_back(tag.writable);
}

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
        // Wakes every client thread out of its wait for a request.
        std::lock_guard<std::mutex> lock(clientsMutex_);
        for (auto &client : clients_)
            if (client.fd >= 0) shutdown(client.fd, SHUT_RDWR);
    }
    for (auto &client : clients_)
        if (client.thread.joinable()) client.thread.join();
    clients_.clear();
    for (int *fd : {&listenFd_, &wakeFd_[0], &wakeFd_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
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

void ModbusServer::Accept() {
    while (!stopping_.load()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        ReapFinished();
        if (fds[1].revents || stopping_.load()) break;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!Admit(peer, peerLength)) {
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        {
            std::lock_guard<std::mutex> lock(clientsMutex_);
            if (clients_.size() < config_.maxClients) {
                Client &client = clients_.emplace_back();
                client.fd = fd;
                stats_.connected.fetch_add(1);
                client.thread = std::thread([this, c = &client] { Serve(c); });
                continue;
            }
        }
        // Full: the connection is closed at once rather than left waiting
        // (outside the lock, which the client threads take when they end).
        stats_.refusedFull.fetch_add(1);
        LogCounted(Level::Warning, "modbus full",
                   "Modbus: refused a connection, " + std::to_string(config_.maxClients) + " clients already connected");
        close(fd);
    }
}

void ModbusServer::Serve(Client *client) {
    // The context only carries the socket: libmodbus reads requests from it
    // and formats the replies.
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", 502);
    if (ctx != nullptr) {
        modbus_set_socket(ctx, client->fd);
        // A request whose bytes stop coming for a second ends its connection.
        modbus_set_byte_timeout(ctx, 1, 0);
        std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stopping_.load()) {
            const int length = modbus_receive(ctx, request);
            if (length < 0) break;  // closed, garbage or timed out mid-request
            if (length == 0) continue;
            requests_.fetch_add(1, std::memory_order_relaxed);
            if (!Answer(ctx, request, length)) break;
        }
        modbus_set_socket(ctx, -1);
        modbus_free(ctx);
    }
    {
        std::lock_guard<std::mutex> lock(clientsMutex_);
        close(client->fd);
        client->fd = -1;
    }
    stats_.connected.fetch_sub(1);
    client->finished.store(true);
}

bool ModbusServer::Answer(void *context, const std::uint8_t *request, int length) {
    modbus_t *ctx = static_cast<modbus_t *>(context);
    const int offset = modbus_get_header_length(ctx);
    if (length < offset + 1) return false;
    const int function = request[offset];
    stats_.Request(function);
    auto word = [&](int at) { return (request[offset + at] << 8) | request[offset + at + 1]; };
    auto exception = [&](unsigned code) {
        stats_.Exception(function, code);
        return modbus_reply_exception(ctx, request, code) >= 0;
    };

    Table table = Table::Coil;
    bool write = false, multiple = false;
    int maxCount = 0;
    switch (function) {
    case 0x01: table = Table::Coil, maxCount = MODBUS_MAX_READ_BITS; break;
    case 0x02: table = Table::DiscreteInput, maxCount = MODBUS_MAX_READ_BITS; break;
    case 0x03: table = Table::HoldingRegister, maxCount = MODBUS_MAX_READ_REGISTERS; break;
    case 0x04: table = Table::InputRegister, maxCount = MODBUS_MAX_READ_REGISTERS; break;
    case 0x05: table = Table::Coil, write = true; break;
    case 0x06: table = Table::HoldingRegister, write = true; break;
    case 0x0F: table = Table::Coil, write = multiple = true, maxCount = MODBUS_MAX_WRITE_BITS; break;
    case 0x10: table = Table::HoldingRegister, write = multiple = true, maxCount = MODBUS_MAX_WRITE_REGISTERS; break;
    default: return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    // read_only: no write function is served at all.
    if (write && config_.readOnly) return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    if (length < offset + 5) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    const int address = word(1);
    const int count = write && !multiple ? 1 : word(3);
    if (count < 1 || (maxCount > 0 && count > maxCount)) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    if (address + count > 0x10000) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);

    // Every number of the range must be a tag of this table.
    const auto &map = tables_[TableIndex(table)];
    std::vector<std::size_t> tags(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto it = map.find(static_cast<std::uint16_t>(address + i));
        if (it == map.end()) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        tags[static_cast<std::size_t>(i)] = it->second;
    }

    if (write)
        if (const unsigned refusal = WriteRefusal(tags); refusal != 0) return exception(refusal);

    Mapping mapping = MappingFor(table, address, count);
    if (!mapping) return exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);

    if (!write) {
        bool fresh = true;
        const auto now = SteadyClock::now();
        cache_.With([&](const ValueCache &cache) {
            for (int i = 0; i < count && fresh; ++i) {
                const TagValue v = cache.GetLocked(tags[static_cast<std::size_t>(i)], now);
                fresh = v.quality == Quality::Good;
                Store(mapping.get(), table, i, v.value);
            }
        });
        if (!fresh) return exception(MODBUS_EXCEPTION_GATEWAY_TARGET);
        return modbus_reply(ctx, request, length, mapping.get()) >= 0;
    }

    // The values to write, in the request's order.
    std::vector<std::uint16_t> values(static_cast<std::size_t>(count));
    if (!multiple) {
        const int value = word(3);
        if (function == 0x05 && value != 0xFF00 && value != 0x0000)
            return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        values[0] = static_cast<std::uint16_t>(function == 0x05 ? (value ? 1 : 0) : value);
    } else {
        const int bytes = length >= offset + 6 ? request[offset + 5] : -1;
        const int needed = function == 0x0F ? (count + 7) / 8 : count * 2;
        if (bytes != needed || length < offset + 6 + needed) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        const std::uint8_t *data = request + offset + 6;
        for (int i = 0; i < count; ++i)
            values[static_cast<std::size_t>(i)] =
                function == 0x0F ? static_cast<std::uint16_t>((data[i / 8] >> (i % 8)) & 1)
                                 : static_cast<std::uint16_t>((data[2 * i] << 8) | data[2 * i + 1]);
    }
    // In order; the first that does not succeed ends the request (the ones
    // before it stay written).
    for (int i = 0; i < count; ++i) {
        const WriteResult result = write_(tags[static_cast<std::size_t>(i)], values[static_cast<std::size_t>(i)]);
        if (result.offline) return exception(MODBUS_EXCEPTION_GATEWAY_TARGET);
        if (!result.Ok()) return exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    }
    return modbus_reply(ctx, request, length, mapping.get()) >= 0;
}

}  // namespace dazaraz::gateway
