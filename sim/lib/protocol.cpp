// protocol.cpp - request checking and decoding, reply formatting.
#include "protocol.h"

#include <cstdio>

#include "linetrace.h"

namespace dazaraz::sim::detail {

namespace {

// Any byte outside printable ASCII becomes '?', so the echo built from a frame holds only
// printable characters.
char Visible(char c) { return (c >= 0x20 && c < 0x7F) ? c : '?'; }

// Takes the request by value so that the echo and command already read stay in the refused result;
// only the validity and the reason change.
Request Refuse(Request r, std::string problem) {
    r.valid = false;
    r.problem = std::move(problem);
    return r;
}

}  // namespace

// Sums in an unsigned int and keeps the low 8 bits; for example the bytes "00" give 0x30 + 0x30 =
// 0x60.
std::uint8_t Checksum(std::string_view bytes) {
    unsigned sum = 0;
    for (char c : bytes) sum += static_cast<unsigned char>(c);
    return static_cast<std::uint8_t>(sum & 0xFF);
}

std::string Hex2(unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

std::string Hex4(unsigned value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
    return text;
}

Request Decode(std::string_view frame) {
    Request r;
    // The echo is filled from the four bytes after STX (station and command) before any check, so
    // even a refused frame echoes what it carried. The command is set only when both of its
    // characters are decimal digits.
    r.echo = "0000";
    for (std::size_t i = 1; i < 5 && i < frame.size(); ++i) r.echo[i - 1] = Visible(frame[i]);
    if (frame.size() >= 5 && frame[3] >= '0' && frame[3] <= '9' && frame[4] >= '0' && frame[4] <= '9')
        r.command = (frame[3] - '0') * 10 + (frame[4] - '0');

    if (frame.empty() || frame.front() != kStx) return Refuse(r, "frame does not begin with STX");
    if (frame.back() != kCr) return Refuse(r, "frame does not end with CR");
    if (frame.size() < 8) return Refuse(r, "frame too short");
    if (frame.substr(1, 2) != "00") return Refuse(r, "station is not 00");

    // The last three bytes are two checksum digits and CR. The size check above keeps sumAt at 5
    // or more; an 8-byte frame gives sumAt 5, its checksum covering bytes 1 to 4 and its fields
    // empty.
    const std::size_t sumAt = frame.size() - 3;
    unsigned received = 0;
    if (!linetrace::ParseUpperHex(frame.substr(sumAt, 2), &received))
        return Refuse(r, "checksum is not two upper-case hexadecimal digits");
    const unsigned expected = Checksum(frame.substr(1, sumAt - 1));
    if (received != expected) return Refuse(r, "checksum " + Hex2(received) + ", expected " + Hex2(expected));

    using linetrace::FieldsFault;
    linetrace::RequestFields f;
    switch (linetrace::ParseRequestFields(r.command, frame.substr(5, sumAt - 5), &f)) {
    case FieldsFault::None: break;
    case FieldsFault::CpuStartWithFields: return Refuse(r, "CPU start carries no fields");
    case FieldsFault::NotAddressList: return Refuse(r, "fields must be 000001 and one address or 000002 and two");
    case FieldsFault::NotAddressAndByte: return Refuse(r, "fields must be an address and a data byte");
    case FieldsFault::NotAddressAndWord: return Refuse(r, "fields must be an address and a word");
    // The echo's last two characters are the command digits as received.
    case FieldsFault::UnknownCommand: return Refuse(r, "unknown command " + r.echo.substr(2, 2));
    }
    r.addresses = std::move(f.addresses);
    r.address = f.address;
    r.value = f.value;
    r.valid = true;
    return r;
}

// Expects a valid request. 33 sends two hex digits per address of the last set-up, in set-up
// order. 41 stores the word high byte first, and the uint16_t cast wraps address 0xFFFF + 1 to 0.
std::string Apply(const Request &request, bool &cpuStarted, std::vector<std::uint16_t> &setup,
                  std::array<std::uint8_t, 0x10000> &memory) {
    std::string data;
    switch (request.command) {
    case 12:
        cpuStarted = true;
        break;
    case 32:
        setup = request.addresses;
        break;
    case 33:
        for (std::uint16_t a : setup) data += Hex2(memory[a]);
        break;
    case 40:
        memory[request.address] = static_cast<std::uint8_t>(request.value);
        break;
    case 41:
        memory[request.address] = static_cast<std::uint8_t>(request.value >> 8);
        memory[static_cast<std::uint16_t>(request.address + 1)] = static_cast<std::uint8_t>(request.value);
        break;
    }
    return data;
}

std::string MakeReply(char lead, std::string_view echo, std::string_view data) {
    std::string reply;
    // 10 is the lead, station, four echo characters, two checksum digits and CR.
    reply.reserve(10 + data.size());
    reply += lead;
    reply += "00";
    reply += echo;
    reply += data;
    reply += Hex2(Checksum(std::string_view(reply).substr(1)));
    reply += kCr;
    return reply;
}

// An STX always starts a frame afresh, dropping any partial one; bytes before the first STX are
// ignored. A partial frame longer than kMaxFrame is dropped until the next STX.
void FrameAssembler::Feed(std::string_view bytes, std::vector<std::string> &frames) {
    for (char c : bytes) {
        if (c == kStx) {
            partial_.assign(1, c);
        } else if (!partial_.empty()) {
            partial_ += c;
            if (c == kCr) {
                frames.push_back(std::move(partial_));
                partial_.clear();
            } else if (partial_.size() > kMaxFrame) {
                partial_.clear();
            }
        }
    }
}

}  // namespace dazaraz::sim::detail
