// modbus_server.h - the tags as Modbus TCP tables, one thread per client
// connection, reads answered from the cache.
//
// The requests are framed here, by their MBAP header, not by their function
// code: a header must carry protocol id 0 and a length from 2 to 254 that
// the bytes after it fill exactly; anything else closes the connection
// before any of it is carried out, so that a stream can never slip into a
// request nobody sent.
#ifndef DAZARAZ_GATEWAY_MODBUS_SERVER_H
#define DAZARAZ_GATEWAY_MODBUS_SERVER_H

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access.h"
#include "cache.h"
#include "config.h"
#include "gateway_stats.h"

namespace dazaraz::gateway {

// Sizes of Modbus TCP: the MBAP header (transaction id, protocol id, length,
// unit id), the largest frame, and the largest length a header may give.
inline constexpr std::size_t kMbapSize = 7;
inline constexpr std::size_t kMaxFrame = 260;
inline constexpr std::size_t kMaxMbapLength = 254;

// The bytes of one connection as they come, cut into requests by their
// headers.
class RequestStream {
public:
    enum class Status { Incomplete, Complete, Bad };

    // Where the next bytes go, and how many fit (always at least one frame's
    // worth once the requests before have been taken).
    std::uint8_t *Space(std::size_t *room);
    void Added(std::size_t count);
    // The next whole request (valid until the next call of Space or Next);
    // Incomplete when more bytes are needed; Bad, with the reason, when the
    // header is not one of a Modbus TCP request.
    Status Next(const std::uint8_t **frame, std::size_t *size, std::string *why);
    // Part of a request has come.
    bool Begun() const { return end_ > start_; }

    // Checks the header at the start of `bytes`: Complete with the frame's
    // size, Incomplete, or Bad.
    static Status Check(const std::uint8_t *bytes, std::size_t size, std::size_t *frameSize, std::string *why);

private:
    std::uint8_t buffer_[2 * kMaxFrame];
    std::size_t start_ = 0, end_ = 0;
};

// The four tables and the answer to one request. Reads are answered from
// the cache without a lock; writes go through the write function, one value
// at a time, and are answered only when it has answered.
class ModbusTables {
public:
    // Makes a write and waits for its result.
    using WriteFunction = std::function<WriteResult(std::size_t tag, std::uint16_t value)>;

    // With `readOnly`, every write function is answered with exception 0x01;
    // a write of a tag that is not writable gets 0x02. Requests and
    // exceptions are counted in `stats`.
    ModbusTables(const std::vector<TagConfig> &tags, const ValueCache &cache, WriteFunction write, bool readOnly,
                 ModbusStats &stats);

    // Answers one whole frame (as RequestStream gives it) into `reply`, which
    // holds kMaxFrame bytes; answers the reply's size, or 0 when the
    // connection is to be closed (a function code of 0x80 or more, which no
    // request carries).
    std::size_t Answer(const std::uint8_t *frame, std::size_t size, std::uint8_t *reply);

private:
    // The tag of each number of a table, sorted by number.
    using Numbers = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
    // The tags of numbers [first, first + count) of a table; false when one of them is none.
    bool Range(const Numbers &table, int first, int count, std::uint32_t *tags) const;
    // The exception that refuses a write of these tags (one that is not
    // writable), or 0. read_only refuses every write function before this.
    unsigned WriteRefusal(const std::uint32_t *tags, int count) const;

    Numbers tables_[4];
    const ValueCache &cache_;
    WriteFunction write_;
    bool readOnly_;
    std::vector<bool> writable_;  // by tag
    ModbusStats &stats_;
};

class ModbusServer {
public:
    using WriteFunction = ModbusTables::WriteFunction;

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
    // Connections served now.
    std::size_t Connections();

private:
    struct Client {
        int fd = -1;
        std::string peer;  // "127.0.0.1:40000", for the messages
        std::thread thread;
        std::atomic<bool> finished{false};
        std::atomic<bool> taken{false};  // its slot went to a newer connection
        std::atomic<bool> busy{false};   // answering a request
        std::atomic<std::int64_t> lastActive{0};  // steady milliseconds of its last request (or connection)
    };

    void Accept();
    void Serve(Client *client);
    // With every slot in use: the idle client that has waited longest gives
    // its slot up; false when every client is in the middle of a request.
    bool TakeIdlestSlot();
    void ReapFinished();
    // Whether a client from `peer` may connect (the allow-list); a refusal
    // is counted and logged (once per address, then counted).
    bool Admit(const sockaddr_storage &peer, socklen_t length);

    ModbusConfig config_;
    ModbusStats stats_;  // before the tables, which count into it
    ModbusTables tables_;
    AccessList access_;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};  // written on Stop to wake the accepting thread
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::mutex clientsMutex_;
    std::list<Client> clients_;
    std::atomic<std::uint64_t> requests_{0};
};

}  // namespace dazaraz::gateway

#endif
