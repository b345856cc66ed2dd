// decoder.cpp - frames of the line with their meaning and timing.
#include <time.h>

#include <chrono>
#include <cstdio>

#include "linetrace.h"

namespace dazaraz::linetrace {

namespace {

// Control bytes compared against raw line bytes: STX opens a request or reply, CR closes any
// frame, and NAK opens a refusal.
constexpr char kStx = 0x02;
constexpr char kCr = 0x0D;
constexpr char kNak = 0x15;

// A frame that grows beyond this without its CR is shown as it is and
// dropped: no request is that long, and a reply of 128 bytes is the most a
// host may ask for.
constexpr std::size_t kMaxFrame = 256;

// Printed bytes are padded to this width so that the meanings line up.
constexpr std::size_t kBytesColumn = 30;

// Only upper-case digits count, so fetch data such as "1a" fails ParseUpperHex and is reported as
// not hexadecimal.
bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Valid only after IsUpperHex has passed: '0'-'9' give 0-9 and 'A'-'F' give 10-15, with no
// lower-case branch.
unsigned HexDigit(char c) { return c <= '9' ? unsigned(c - '0') : unsigned(c - 'A' + 10); }

// Upper-case and zero-padded to the given width, so Hex(0x150, 4) gives "0150" and Hex(0xC3, 2)
// gives "C3".
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// One decimal place, so 14800 microseconds print as "14.8 ms".
std::string Millis(std::int64_t micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(micros) / 1000.0);
    return text;
}

// "gap 14.8 ms". Time stamps that go backwards (a capture put together by
// hand or from pieces, a clock set back) give no negative time:
// "gap unknown, the time stamps go back by 3.0 ms".
std::string Span(const char *label, std::int64_t micros) {
    if (micros >= 0) return label + Millis(micros);
    return std::string(label) + "unknown, the time stamps go back by " + Millis(-micros);
}

// "no reply to the fetch WM0150 within 1000.0 ms"
std::string NoReply(const std::string &what, std::int64_t micros) {
    if (micros >= 0) return "no reply to the " + what + " within " + Millis(micros);
    return "no reply to the " + what + "; the time stamps go back by " + Millis(-micros);
}

// Local time of day with milliseconds: "14:03:07.125".
std::string TimeOfDay(std::int64_t micros) {
    // The count is split into whole seconds and the millisecond part; 1000125000 microseconds give
    // seconds 1000 and millis 125.
    const time_t seconds = static_cast<time_t>(micros / 1000000);
    const int millis = static_cast<int>((micros % 1000000) / 1000);
    tm local{};
    char text[32];
    // A negative stamp, or one localtime_r cannot convert, prints the raw microsecond count
    // right-aligned in 12 columns, so the line still opens with a time field.
    if (micros < 0 || localtime_r(&seconds, &local) == nullptr) {
        std::snprintf(text, sizeof text, "%12lld", static_cast<long long>(micros));
        return text;
    }
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, millis);
    return text;
}

std::string WordValue(unsigned word) { return std::to_string(word) + " (0x" + Hex(word, 4) + ")"; }

std::string BitValue(unsigned byte) { return std::string(byte >= 0x80 ? "1" : "0") + " (byte " + Hex(byte, 2) + ")"; }

// What a request is, in a few words: "fetch WM0150".
std::string Name(const Request &r) {
    // An invalid request switches on -1 and is named just "request", even when its command digits
    // were readable.
    switch (r.valid ? r.command : -1) {
    case 12: return "CPU start";
    case 32: return "set-up " + TagName(r.addresses);
    case 33: return "fetch " + TagName(r.addresses);
    case 40: return "bit write " + BitTagName(r.address);
    case 41: return "word write " + WordTagName(r.address);
    default: return "request";
    }
}

// Takes the request by value, so the command number already read from the frame stays in the
// refusal.
Request Refuse(Request r, std::string problem) {
    r.valid = false;
    r.problem = std::move(problem);
    return r;
}

}  // namespace

std::int64_t NowMicros() {
    using namespace std::chrono;
    // Wall-clock time since the epoch, not a steady clock, so TimeOfDay can turn the stamps into
    // local time of day.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Control bytes get names and other unprintable bytes become <xHH>. '<' itself is written as
// <x3C>, so a literal "<STX>" in the data cannot pass for a real STX.
std::string Printable(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
        case 0x02: out += "<STX>"; break;
        case 0x03: out += "<ETX>"; break;
        case 0x06: out += "<ACK>"; break;
        case 0x0A: out += "<LF>"; break;
        case 0x0D: out += "<CR>"; break;
        case 0x15: out += "<NAK>"; break;
        default:
            if (b >= 0x20 && b < 0x7F && b != '<')
                out += c;
            else
                out += "<x" + Hex(b, 2) + ">";
        }
    }
    return out;
}

// Empty text yields 0 and true. On any non-upper-hex character it answers false and leaves *value
// alone. Callers pass at most four digits, so v stays within 16 bits.
bool ParseUpperHex(std::string_view text, unsigned *value) {
    unsigned v = 0;
    for (char c : text) {
        if (!IsUpperHex(c)) return false;
        v = v * 16 + HexDigit(c);
    }
    *value = v;
    return true;
}

// Low 8 bits of the plain byte sum: "0012" gives 0x30+0x30+0x31+0x32 = 0xC3.
std::uint8_t Checksum(std::string_view bytes) {
    unsigned sum = 0;
    for (char c : bytes) sum += static_cast<unsigned char>(c);
    return static_cast<std::uint8_t>(sum & 0xFF);
}

std::string BitTagName(std::uint16_t a) {
    // Addresses 0x360-0x39F and above 0x3FF fall in no area and print as "bit HHHH"; for example,
    // 0x150 prints as "BM0150".
    const char *area = a <= 0x9F                   ? "X"
                       : a >= 0xA0 && a <= 0x13F   ? "Y"
                       : a >= 0x140 && a <= 0x35F  ? "M"
                       : a >= 0x3A0 && a <= 0x3FF  ? "T"
                                                   : nullptr;
    return area ? "B" + std::string(area) + Hex(a, 4) : "bit " + Hex(a, 4);
}

// Same X, Y and M ranges as bits, but the fourth area is TC at 0x400-0x57E rather than T; anything
// else prints as "word HHHH".
std::string WordTagName(std::uint16_t a) {
    if (a <= 0x9F) return "WX" + Hex(a, 4);
    if (a >= 0xA0 && a <= 0x13F) return "WY" + Hex(a, 4);
    if (a >= 0x140 && a <= 0x35F) return "WM" + Hex(a, 4);
    if (a >= 0x400 && a <= 0x57E) return "TC" + Hex(a, 4);
    return "word " + Hex(a, 4);
}

// One address is shown as a bit and two consecutive ones as the word at the first. The 16-bit cast
// makes 0xFFFF followed by 0x0000 count as consecutive. Any other list is spelled out address by
// address.
std::string TagName(const std::vector<std::uint16_t> &addresses) {
    if (addresses.size() == 1) return BitTagName(addresses[0]);
    if (addresses.size() == 2 && addresses[1] == static_cast<std::uint16_t>(addresses[0] + 1))
        return WordTagName(addresses[0]);
    std::string text = "addresses";
    for (std::uint16_t a : addresses) text += " " + Hex(a, 4);
    return text;
}

// The fields are the text between the command digits and the checksum. Set-up and fetch take 10
// characters ("000001" plus one address) or 14 ("000002" plus two). Bit write takes 6 and word
// write 8. On failure *out is left unchanged.
FieldsFault ParseRequestFields(int command, std::string_view fields, RequestFields *out) {
    unsigned a = 0, b = 0;
    switch (command) {
    case 12:
        return fields.empty() ? FieldsFault::None : FieldsFault::CpuStartWithFields;
    case 32:
    case 33:
        if (fields.size() == 10 && fields.substr(0, 6) == "000001" && ParseUpperHex(fields.substr(6, 4), &a)) {
            out->addresses = {static_cast<std::uint16_t>(a)};
        } else if (fields.size() == 14 && fields.substr(0, 6) == "000002" && ParseUpperHex(fields.substr(6, 4), &a) &&
                   ParseUpperHex(fields.substr(10, 4), &b)) {
            out->addresses = {static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)};
        } else {
            return FieldsFault::NotAddressList;
        }
        return FieldsFault::None;
    case 40:
    case 41: {
        // 40 carries a data byte after the address, 41 a word.
        const std::size_t valueDigits = command == 40 ? 2 : 4;
        if (fields.size() != 4 + valueDigits || !ParseUpperHex(fields.substr(0, 4), &a) ||
            !ParseUpperHex(fields.substr(4, valueDigits), &b))
            return command == 40 ? FieldsFault::NotAddressAndByte : FieldsFault::NotAddressAndWord;
        out->address = static_cast<std::uint16_t>(a);
        out->value = static_cast<std::uint16_t>(b);
        return FieldsFault::None;
    }
    default:
        return FieldsFault::UnknownCommand;
    }
}

// The command digits are read before any check, so even a refused frame records its command when
// characters 3 and 4 are digits.
Request DecodeRequest(std::string_view frame) {
    Request r;
    if (frame.size() >= 5 && frame[3] >= '0' && frame[3] <= '9' && frame[4] >= '0' && frame[4] <= '9')
        r.command = (frame[3] - '0') * 10 + (frame[4] - '0');
    if (frame.empty() || frame.front() != kStx) return Refuse(r, "does not begin with STX");
    if (frame.back() != kCr) return Refuse(r, "does not end with CR");
    // Eight bytes is the least a frame can hold: STX, two station digits, two command digits, two
    // checksum digits and CR.
    if (frame.size() < 8) return Refuse(r, "too short (" + std::to_string(frame.size()) + " bytes)");
    if (frame.substr(1, 2) != "00") return Refuse(r, "station " + Printable(frame.substr(1, 2)) + ", not 00");

    // The checksum covers the station through the last field. For the CPU start STX "0012" "C3" CR
    // (8 bytes), sumAt is 5 and the sum runs over "0012".
    const std::size_t sumAt = frame.size() - 3;
    const std::string expected = Hex(Checksum(frame.substr(1, sumAt - 1)), 2);
    if (frame.substr(sumAt, 2) != expected)
        return Refuse(r, "checksum " + Printable(frame.substr(sumAt, 2)) + ", expected " + expected);

    RequestFields f;
    // The fields start after STX, the station and the command (offset 5) and end at the checksum,
    // so a CPU start passes an empty view.
    switch (ParseRequestFields(r.command, frame.substr(5, sumAt - 5), &f)) {
    case FieldsFault::None: break;
    case FieldsFault::CpuStartWithFields: return Refuse(r, "CPU start with fields");
    case FieldsFault::NotAddressList: return Refuse(r, "fields are not 000001 and one address or 000002 and two");
    case FieldsFault::NotAddressAndByte: return Refuse(r, "fields are not an address and a data byte");
    case FieldsFault::NotAddressAndWord: return Refuse(r, "fields are not an address and a word");
    case FieldsFault::UnknownCommand: return Refuse(r, "unknown command " + Printable(frame.substr(3, 2)));
    }
    r.addresses = std::move(f.addresses);
    r.address = f.address;
    r.value = f.value;
    r.valid = true;
    return r;
}

Decoder::Decoder(Sink sink) : sink_(std::move(sink)) {}

// Bytes are padded to 30 columns so meanings line up; longer frames push the meaning right. Empty
// bytes show as "(nothing)", which is how missing replies are printed.
void Decoder::Emit(std::int64_t micros, Direction direction, std::string_view bytes, const std::string &meaning) {
    std::string line = TimeOfDay(micros);
    line += direction == Direction::ToController ? " -> " : " <- ";
    std::string shown = bytes.empty() ? std::string("(nothing)") : Printable(bytes);
    if (shown.size() < kBytesColumn) shown.resize(kBytesColumn, ' ');
    line += shown;
    line += "  ";
    line += meaning;
    sink_(line);
}

void Decoder::Note(std::int64_t micros, const std::string &text) {
    // The text is passed through SafeRemark again, so a remark fed in directly, not from a
    // CaptureReader, is still cut to length and stripped of control characters.
    sink_(TimeOfDay(micros) + " -- " + SafeRemark(text));
}

// The request side closes a frame on CR, on reaching 256 bytes, or when an STX arrives inside an
// unfinished one. The first byte of a new request also closes any pending reply. The reply side
// ignores STX and closes only on CR or size.
void Decoder::Feed(Direction direction, std::int64_t micros, std::string_view bytes) {
    for (char c : bytes) {
        if (direction == Direction::ToController) {
            if (toController_.bytes.empty()) {
                // A request begins: whatever came back before it is complete.
                EndReply(micros);
                toController_.first = micros;
            } else if (c == kStx) {
                // A new frame inside an unfinished one: show the broken piece.
                EndRequest(micros);
                toController_.first = micros;
            }
            toController_.bytes += c;
            toController_.last = micros;
            if (c == kCr || toController_.bytes.size() >= kMaxFrame) EndRequest(micros);
        } else {
            if (fromController_.bytes.empty()) fromController_.first = micros;
            fromController_.bytes += c;
            fromController_.last = micros;
            if (c == kCr || fromController_.bytes.size() >= kMaxFrame) EndReply(micros);
        }
    }
}

void Decoder::Sent(std::int64_t micros) {
    // The sent mark counts only between frames while a request still awaits its reply. It moves
    // that request's end, and the gap base, to the moment the request was fully handed out, so
    // reply times are measured from there.
    if (!toController_.bytes.empty() || !fromController_.bytes.empty()) return;
    if (!outstanding_.active || outstanding_.answered) return;
    outstanding_.end = micros;
    lastEnd_ = micros;
}

void Decoder::Finish(std::int64_t micros) {
    // Both partial frames are flushed first, so a request cut off at the end is shown before any
    // "no reply" line. A second call finds nothing pending and the request already marked
    // answered.
    EndRequest(micros);
    EndReply(micros);
    if (outstanding_.active && !outstanding_.answered) {
        Emit(micros, Direction::FromController, {}, NoReply(Name(outstanding_.request), micros - outstanding_.end));
        outstanding_.answered = true;
    }
}

void Decoder::EndRequest(std::int64_t at) {
    if (toController_.bytes.empty()) return;
    // The previous request went unanswered until now.
    if (outstanding_.active && !outstanding_.answered) {
        Emit(toController_.first, Direction::FromController, {},
             NoReply(Name(outstanding_.request), toController_.first - outstanding_.end));
        outstanding_.answered = true;
    }
    (void)at;
    EmitRequest(toController_);
    toController_ = Pending{};
}

void Decoder::EndReply(std::int64_t at) {
    (void)at;
    // Only bytes already gathered are shown; an empty call does nothing, so Feed and Finish may
    // call it freely.
    if (fromController_.bytes.empty()) return;
    EmitReply(fromController_);
    fromController_ = Pending{};
}

void Decoder::EmitRequest(const Pending &frame) {
    // A set-up stores its addresses in setup_, so a later fetch can be checked against the last
    // set-up seen.
    const Request r = DecodeRequest(frame.bytes);
    std::string meaning;
    if (!r.valid) {
        meaning = "not a valid request: " + r.problem;
    } else {
        switch (r.command) {
        case 12: meaning = "CPU start"; break;
        case 32:
            meaning = "set-up " + TagName(r.addresses);
            setup_ = r.addresses;
            break;
        case 33:
            meaning = "fetch " + TagName(r.addresses);
            if (r.addresses != setup_)
                meaning += setup_.empty() ? " (no set-up before it)" : " (differs from the set-up " + TagName(setup_) + ")";
            break;
        case 40: meaning = "bit write " + BitTagName(r.address) + " = " + BitValue(r.value); break;
        case 41: meaning = "word write " + WordTagName(r.address) + " = " + WordValue(r.value); break;
        }
    }
    // lastEnd_ is empty until the first frame has been shown, so the first frame has no gap.
    if (lastEnd_) meaning += "; " + Span("gap ", frame.first - *lastEnd_);
    Emit(frame.first, Direction::ToController, frame.bytes, meaning);
    lastEnd_ = frame.last;
    // A piece without its CR was cut off or is noise: no controller answers
    // it, so no reply is awaited.
    if (frame.bytes.back() == kCr)
        outstanding_ = Outstanding{true, frame.bytes, r, frame.last, false};
    else
        outstanding_ = Outstanding{};
}

void Decoder::EmitReply(const Pending &frame) {
    const std::string &f = frame.bytes;
    std::string meaning;
    // A reply is judged against the outstanding request. With none it is stray, and after an
    // answer any further bytes are extra.
    if (!outstanding_.active) {
        meaning = "reply without a request";
    } else if (outstanding_.answered) {
        meaning = "more bytes after the reply to the " + Name(outstanding_.request);
    } else {
        const Request &r = outstanding_.request;
        const std::string &q = outstanding_.frame;
        std::vector<std::string> problems;
        // A NAK skips the length check because a refusal may be 10 bytes or padded to a fetch
        // reply's length; its other problems are still listed.
        const bool nak = f.front() == kNak;
        if (!nak && f.front() != kStx) problems.push_back("begins with " + Printable(f.substr(0, 1)) + ", not STX or NAK");
        const bool cr = f.back() == kCr;
        if (!cr) problems.push_back("no CR at the end");
        std::size_t dataLength = 0;
        // An acknowledgement is 10 bytes and a fetch adds two digits per address. A fetch of a
        // word (two addresses) expects 14 bytes.
        if (r.valid && r.command == 33) dataLength = 2 * r.addresses.size();
        const std::size_t expected = 10 + dataLength;
        if (!nak && f.size() != expected)
            problems.push_back("length " + std::to_string(f.size()) + ", expected " + std::to_string(expected));
        // Reply bytes 3-6 (the echoed station and command after the reply's own "00") must equal
        // request bytes 1-4.
        if (f.size() >= 7 && q.size() >= 5 && f.compare(3, 4, q, 1, 4) != 0)
            problems.push_back("echo " + Printable(f.substr(3, 4)) + ", expected " + Printable(q.substr(1, 4)));
        if (cr && f.size() >= 4) {
            const std::size_t sumAt = f.size() - 3;
            // The size of at least 4 keeps sumAt at 1 or more, so the summed range never starts
            // past the checksum.
            const std::string want = Hex(Checksum(std::string_view(f).substr(1, sumAt - 1)), 2);
            const std::string seen = f.substr(sumAt, 2);
            if (seen != want) {
                // A checksum that matches once upper-cased is reported as lower case rather than
                // as a wrong value.
                std::string upper = seen;
                for (char &c : upper)
                    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
                if (upper == want)
                    problems.push_back("checksum " + Printable(seen) + " in lower case");
                else
                    problems.push_back("checksum " + Printable(seen) + ", expected " + want);
            }
        }
        const std::string what = Name(r);
        if (nak) {
            meaning = "NAK: the controller refused the " + what;
            for (const std::string &p : problems) meaning += "; " + p;
        } else if (!problems.empty()) {
            meaning = "WRONG reply to the " + what + ":";
            for (std::size_t i = 0; i < problems.size(); ++i) meaning += (i ? "; " : " ") + problems[i];
        } else if (r.valid && r.command == 33) {
            // The data follows STX and six echo digits. For two addresses the first byte is high:
            // data "01A2" becomes 0x01A2, shown as 418 (0x01A2).
            const std::string_view data = std::string_view(f).substr(7, dataLength);
            std::vector<unsigned> bytes;
            for (std::size_t i = 0; i + 2 <= data.size(); i += 2) {
                unsigned b = 0;
                if (!ParseUpperHex(data.substr(i, 2), &b)) break;
                bytes.push_back(b);
            }
            if (bytes.size() != r.addresses.size()) {
                meaning = "WRONG reply to the " + what + ": data " + Printable(data) + " is not hexadecimal";
            } else if (r.addresses.size() == 1) {
                meaning = "data " + BitTagName(r.addresses[0]) + " = " + BitValue(bytes[0]);
            } else {
                meaning = "data " + TagName(r.addresses) + " = " + WordValue(bytes[0] << 8 | bytes[1]);
            }
        } else {
            meaning = "acknowledged";
        }
        // Reply time is measured from the request's end, or from its sent mark when Sent moved
        // that end.
        meaning += "; " + Span("reply after ", frame.first - outstanding_.end);
        outstanding_.answered = true;
    }
    Emit(frame.first, Direction::FromController, f, meaning);
    lastEnd_ = frame.last;
}

}  // namespace dazaraz::linetrace
