// linetrace.h - reading the controller's serial line as a person would: the
// bytes each way split into frames, every frame named (CPU start, set-up,
// fetch and its data, writes, acknowledgement, NAK) and every fault of a reply
// spelled out, with time stamps, the gap before each request and the
// controller's reply time. Serves the trace relay, the monitor, the decoding
// of captures and the simulator's verbose output, so that all read the same.
#ifndef DAZARAZ_LINETRACE_H
#define DAZARAZ_LINETRACE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dazaraz::linetrace {

// Host to controller (requests) or controller to host (replies).
enum class Direction { ToController, FromController };

// Time stamps are microseconds since 1970-01-01 UTC; they are printed as
// local time of day with milliseconds.
std::int64_t NowMicros();

// Bytes for a person: printable characters as they are, STX, ETX, CR, LF, ACK,
// NAK by name in angle brackets, any other byte as <xHH>.
std::string Printable(std::string_view bytes);

// Low 8 bits of the byte sum, as the frames' checksum.
std::uint8_t Checksum(std::string_view bytes);

// Reads `text` as upper-case hexadecimal digits; false when any is not one
// (lower-case digits included), and `value` is then left alone.
bool ParseUpperHex(std::string_view text, unsigned *value);

// The tag that a set-up of these addresses reads: one address is a bit tag,
// two consecutive addresses a word tag; the area letter follows from where
// the address lies (X, Y, M, bit timer/counter T, word timer/counter C).
// "BY00A0", "WM0150", "TC0400"; an address outside every area gives
// "bit 0FFF" or "word 0FFF".
std::string TagName(const std::vector<std::uint16_t> &addresses);
std::string BitTagName(std::uint16_t address);
std::string WordTagName(std::uint16_t address);

// The fields of a request, between its command and its checksum.
struct RequestFields {
    std::vector<std::uint16_t> addresses;  // 32, 33: one or two
    std::uint16_t address = 0;             // 40, 41
    std::uint16_t value = 0;               // 40: data byte, 41: word
};

// Why the fields of a request cannot be read; each reader words it its own way.
enum class FieldsFault {
    None,
    CpuStartWithFields,   // 12 carries fields
    NotAddressList,       // 32, 33: not 000001 and one address or 000002 and two
    NotAddressAndByte,    // 40: not four digits of address and two of data
    NotAddressAndWord,    // 41: not four digits of address and four of word
    UnknownCommand,       // none of 12, 32, 33, 40, 41
};

// Reads the fields of a request of `command` (upper-case hexadecimal digits
// only); fills `out` and returns None when they are well formed.
FieldsFault ParseRequestFields(int command, std::string_view fields, RequestFields *out);

// What one request frame asks for.
struct Request {
    bool valid = false;
    std::string problem;                 // why it is not a valid request
    int command = -1;                    // 12, 32, 33, 40, 41; -1 when unreadable
    std::vector<std::uint16_t> addresses;  // 32, 33
    std::uint16_t address = 0;           // 40, 41
    std::uint16_t value = 0;             // 40: data byte, 41: word
};
Request DecodeRequest(std::string_view frame);

// Turns time-stamped bytes of both directions into trace lines, one per
// frame, handed to the sink without a trailing newline. Frames may arrive in
// any number of pieces. Not thread-safe: feed it from one thread.
class Decoder {
public:
    using Sink = std::function<void(const std::string &line)>;
    explicit Decoder(Sink sink);

    void Feed(Direction direction, std::int64_t micros, std::string_view bytes);
    // The request fed so far has left the port completely at `micros` (the
    // relay knows when the port has drained). The controller's reply time
    // and the gap before the next request count from here rather than from
    // when the request was handed to the port. Ignored while a request is
    // incomplete or a reply has begun.
    void Sent(std::int64_t micros);
    // Reports what is still incomplete (a frame without its CR, a request
    // without a reply) as of `micros`; for the end of a trace, or of a part
    // of it (the port went away). Frames fed afterwards are decoded afresh.
    void Finish(std::int64_t micros);

    // Adds a remark line ("line 19200,8N1 ...") in the same layout; the
    // text is shown as SafeRemark makes it.
    void Note(std::int64_t micros, const std::string &text);

private:
    struct Pending {
        std::string bytes;
        std::int64_t first = 0;  // time of the first byte
        std::int64_t last = 0;   // time of the last byte
    };
    struct Outstanding {
        bool active = false;
        std::string frame;
        Request request;
        std::int64_t end = 0;   // when its last byte passed
        bool answered = false;
    };

    void EndRequest(std::int64_t at);
    void EndReply(std::int64_t at);
    void EmitRequest(const Pending &frame);
    void EmitReply(const Pending &frame);
    void Emit(std::int64_t micros, Direction direction, std::string_view bytes, const std::string &meaning);

    Sink sink_;
    Pending toController_;
    Pending fromController_;
    Outstanding outstanding_;
    std::vector<std::uint16_t> setup_;  // addresses of the last set-up sent
    std::optional<std::int64_t> lastEnd_;  // last byte of the previous frame either way
};

// The raw capture: what passed each way, chunk by chunk, with its time, and
// what the trace itself remarked.
//
// A text file. The first line is "# dazaraz line capture 2" (or "... 1" for
// a file of an earlier version, which holds only byte records and sent
// marks); every other line is one record:
//   "MICROS DIR HEX"  bytes: MICROS the time stamp (decimal microseconds
//                     since 1970), DIR ">" for host to controller or "<" for
//                     controller to host, HEX the bytes as pairs of
//                     hexadecimal digits;
//   "MICROS >"        the bytes sent so far had left the port;
//   "MICROS -- TEXT"  a remark of the trace (the "--" lines), one line of
//                     text without control characters;
//   "MICROS end"      the trace ends here: what is incomplete is reported
//                     as of MICROS. The last record of a whole capture;
//                     one also marks where the port went away for a while.
// Lines starting with '#' are comments.
enum class RecordKind { Bytes, Note, End };

struct Chunk {
    Chunk() = default;
    // Bytes, or the sent mark (no bytes, host to controller).
    Chunk(std::int64_t at, Direction way, std::string what)
        : micros(at), direction(way), bytes(std::move(what)) {}
    static Chunk Note(std::int64_t at, std::string remark) {
        Chunk c;
        c.micros = at;
        c.kind = RecordKind::Note;
        c.text = std::move(remark);
        return c;
    }
    static Chunk End(std::int64_t at) {
        Chunk c;
        c.micros = at;
        c.kind = RecordKind::End;
        return c;
    }

    std::int64_t micros = 0;
    Direction direction = Direction::ToController;
    std::string bytes;  // empty (host to controller only): the "sent" mark
    RecordKind kind = RecordKind::Bytes;
    std::string text;  // a Note's text
};

inline constexpr std::string_view kCaptureHeader = "# dazaraz line capture 2";
inline constexpr std::string_view kCaptureHeaderVersion1 = "# dazaraz line capture 1";
// Bytes per chunk that a capture may hold; longer chunks are written split.
inline constexpr std::size_t kMaxChunk = 4096;
// Bytes of a remark's text that a capture may hold; longer ones are cut.
inline constexpr std::size_t kMaxRemark = 1024;

// A remark as it may go into a capture and onto a terminal: UTF-8 without
// control characters (C0, DEL and C1); anything else becomes '?', the text
// is cut to kMaxRemark bytes, and an empty one is "?".
std::string SafeRemark(std::string_view text);

void WriteChunk(std::ostream &out, const Chunk &chunk);

// Reads a capture record by record. A damaged line ends the reading with a
// message "line N: ..." in Error(); a file cut short in its last line is
// damaged too. Never holds more than one line in memory.
class CaptureReader {
public:
    explicit CaptureReader(std::istream &in) : in_(in) {}
    // The next record; false at the end of the file or at a damaged line.
    bool Next(Chunk &chunk);
    const std::string &Error() const { return error_; }

private:
    bool Fail(const std::string &why);
    std::istream &in_;
    std::size_t line_ = 0;
    bool header_ = false;
    std::string error_;
};

// Decodes a whole capture to the sink; answers the reader's error (empty when
// the file was whole). A capture without an end record (version 1, or one
// whose writer was killed) ends at its last record's time.
std::string DecodeCapture(std::istream &in, const Decoder::Sink &sink);

}  // namespace dazaraz::linetrace

#endif
