// capture.cpp - the raw capture file: writing records, reading them back
// from a file that may be cut short or made up.
#include <charconv>

#include "linetrace.h"
#include "shown_character.h"

namespace dazaraz::linetrace {

namespace {

// Time stamps beyond the year 2200 are refused: nobody recorded them, and
// keeping them small lets the decoder subtract any two without overflow.
constexpr std::int64_t kMaxMicros = 7258118400LL * 1000000LL;

// The longest line a capture holds: the time stamp, two separators, the
// direction and the bytes of one chunk in hexadecimal (a remark is shorter).
constexpr std::size_t kMaxLine = 24 + 2 * kMaxChunk;
static_assert(kMaxRemark + 24 < kMaxLine);

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string SafeRemark(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t n = ShownCharacter(text);
        const std::size_t take = n == 0 ? 1 : n;
        if (out.size() + (n == 0 ? 1 : n) > kMaxRemark) break;
        if (n == 0)
            out += '?';
        else
            out.append(text.substr(0, n));
        text.remove_prefix(take);
    }
    return out.empty() ? "?" : out;  // a remark record always has text
}

void WriteChunk(std::ostream &out, const Chunk &chunk) {
    static const char digits[] = "0123456789ABCDEF";
    if (chunk.kind == RecordKind::Note) {
        out << chunk.micros << " -- " << SafeRemark(chunk.text) << '\n';
        out.flush();
        return;
    }
    if (chunk.kind == RecordKind::End) {
        out << chunk.micros << " end\n";
        out.flush();
        return;
    }
    std::string_view bytes = chunk.bytes;
    if (bytes.empty() && chunk.direction == Direction::ToController) {
        out << chunk.micros << " >\n";
        out.flush();
        return;
    }
    do {
        const std::string_view piece = bytes.substr(0, kMaxChunk);
        bytes.remove_prefix(piece.size());
        std::string line = std::to_string(chunk.micros);
        line += chunk.direction == Direction::ToController ? " > " : " < ";
        for (char c : piece) {
            const auto b = static_cast<unsigned char>(c);
            line += digits[b >> 4];
            line += digits[b & 15];
        }
        line += '\n';
        out << line;
    } while (!bytes.empty());
    out.flush();
}

bool CaptureReader::Fail(const std::string &why) {
    error_ = "line " + std::to_string(line_) + ": " + why;
    return false;
}

bool CaptureReader::Next(Chunk &chunk) {
    if (!error_.empty()) return false;
    std::string line;
    for (;;) {
        // One line, refused once it is longer than any chunk's.
        line.clear();
        bool ended = false;
        int c;
        while ((c = in_.get()) != std::char_traits<char>::eof()) {
            if (c == '\n') {
                ended = true;
                break;
            }
            if (line.size() >= kMaxLine) {
                ++line_;
                return Fail("longer than " + std::to_string(kMaxLine) + " characters");
            }
            line += static_cast<char>(c);
        }
        if (!ended && line.empty()) {
            if (!header_) {
                ++line_;
                return Fail("empty file, not a capture");
            }
            return false;  // the end
        }
        ++line_;
        if (!ended) return Fail("cut short (no end of line)");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!header_) {
            if (line != kCaptureHeader && line != kCaptureHeaderVersion1)
                return Fail("not a capture: the first line must be \"" + std::string(kCaptureHeader) + "\" (or \"" +
                            std::string(kCaptureHeaderVersion1) + "\")");
            header_ = true;
            continue;
        }
        if (line.empty() || line.front() == '#') continue;
        break;
    }

    // MICROS DIR HEX
    const char *p = line.data();
    const char *end = p + line.size();
    std::int64_t micros = 0;
    const auto [afterTime, ec] = std::from_chars(p, end, micros);
    if (ec != std::errc() || afterTime == p || *p == '-' || micros > kMaxMicros)
        return Fail("time stamp is not a number of microseconds");
    p = afterTime;
    chunk = Chunk{};
    chunk.micros = micros;
    const std::string_view rest(p, static_cast<std::size_t>(end - p));
    if (rest == " >") return true;  // the sent mark: no bytes
    if (rest == " end") {
        chunk.kind = RecordKind::End;
        return true;
    }
    if (rest.substr(0, 4) == " -- ") {
        // A remark goes to a terminal as it is: it must hold nothing that a
        // terminal would take for a command.
        const std::string_view text = rest.substr(4);
        if (text.empty()) return Fail("remark without text");
        if (text.size() > kMaxRemark) return Fail("remark longer than " + std::to_string(kMaxRemark) + " bytes");
        if (SafeRemark(text) != text) return Fail("remark holds a control character or is not UTF-8");
        chunk.kind = RecordKind::Note;
        chunk.text = std::string(text);
        return true;
    }
    if (end - p < 3 || p[0] != ' ' || (p[1] != '>' && p[1] != '<') || p[2] != ' ')
        return Fail("expected ' > ', ' < ', ' -- ' or ' end' after the time stamp");
    const Direction direction = p[1] == '>' ? Direction::ToController : Direction::FromController;
    p += 3;
    const std::size_t digits = static_cast<std::size_t>(end - p);
    if (digits == 0 || digits % 2 != 0) return Fail("bytes must be pairs of hexadecimal digits");
    std::string bytes;
    bytes.reserve(digits / 2);
    for (; p < end; p += 2) {
        const int hi = HexDigit(p[0]), lo = HexDigit(p[1]);
        if (hi < 0 || lo < 0) return Fail("bytes must be pairs of hexadecimal digits");
        bytes += static_cast<char>(hi << 4 | lo);
    }
    chunk.direction = direction;
    chunk.bytes = std::move(bytes);
    return true;
}

std::string DecodeCapture(std::istream &in, const Decoder::Sink &sink) {
    Decoder decoder(sink);
    CaptureReader reader(in);
    Chunk chunk;
    std::int64_t last = 0;
    while (reader.Next(chunk)) {
        switch (chunk.kind) {
        case RecordKind::Note: decoder.Note(chunk.micros, chunk.text); break;
        case RecordKind::End: decoder.Finish(chunk.micros); break;
        case RecordKind::Bytes:
            if (chunk.bytes.empty())
                decoder.Sent(chunk.micros);
            else
                decoder.Feed(chunk.direction, chunk.micros, chunk.bytes);
            break;
        }
        last = chunk.micros;
    }
    // After an end record this finds nothing left; without one (an earlier
    // version, a writer that was killed) the last record's time is the end.
    decoder.Finish(last);
    return reader.Error();
}

}  // namespace dazaraz::linetrace
