// modbus_server.h - the tags as Modbus TCP tables (libmodbus), one thread per
// client connection, reads answered from the cache.
#ifndef DAZARAZ_GATEWAY_MODBUS_SERVER_H
#define DAZARAZ_GATEWAY_MODBUS_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "access.h"
#include "cache.h"
#include "config.h"
#include "gateway_stats.h"

namespace dazaraz::gateway {

class ModbusServer {
public:
    // Makes a write and waits for its result, at most `wait` long.
    using WriteFunction = std::function<WriteResult(std::size_t tag, std::uint16_t value)>;

    ModbusServer(const ModbusConfig &config, const std::vector<TagConfig> &tags, ValueCache &cache,
                 WriteFunction write);
    ~ModbusServer();  // stops
    ModbusServer(const ModbusServer &) = delete;
    ModbusServer &operator=(const ModbusServer &) = delete;

    // Listens; throws a cli::Failure when the address cannot be had.
    void Start();
    // The port listened on (the chosen one when the configuration said 0).
    std::uint16_t Port() const { return port_; }
    // Closes the listening socket and every connection, and joins the threads.
    void Stop();

    std::uint64_t Requests() const { return requests_.load(); }
    const ModbusStats &Stats() const { return stats_; }

private:
    struct Client {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void Accept();
    void Serve(Client *client);
    // Answers one request; false when the connection should end.
    bool Answer(void *ctx, const std::uint8_t *request, int length);
    void ReapFinished();
    // Whether a client from `peer` may connect (the allow-list); a refusal
    // is counted and logged (once per address, then counted).
    bool Admit(const sockaddr_storage &peer, socklen_t length);
    // The exception that refuses a write of these tags (one that is not
    // writable), or 0. read_only refuses every write function before this.
    unsigned WriteRefusal(const std::vector<std::size_t> &tags) const;

    ModbusConfig config_;
    ValueCache &cache_;
    WriteFunction write_;
    // Tag index by number, one map per table.
    std::unordered_map<std::uint16_t, std::size_t> tables_[4];
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};  // written on Stop to wake the accepting thread
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::mutex clientsMutex_;
    std::list<Client> clients_;
    std::atomic<std::uint64_t> requests_{0};
    AccessList access_;
    std::vector<bool> writable_;  // by tag
    ModbusStats stats_;
};

}  // namespace dazaraz::gateway

#endif
