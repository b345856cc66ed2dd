// sim_requests.cpp - the simulator's handling of what arrives on the line,
// and of the texts its users give (line settings, memory files).
//
// Input: a selector byte, then bytes. Line bytes go through the frame
// assembler; every frame is decoded, and a frame the decoder calls valid
// must be exactly the request built again from its decoded fields, and its
// reply must carry a checksum that the decoder's own rule confirms.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "dazaraz/sim.h"
#include "protocol.h"

namespace d = dazaraz::sim::detail;

namespace {

void Require(bool condition, const char *what, const std::string &frame) {
    if (condition) return;
    std::fprintf(stderr, "sim fuzzer: %s in %s\n", what, dazaraz::sim::Printable(frame).c_str());
    std::abort();
}

std::string Frame(const std::string &body) {
    return std::string(1, d::kStx) + body + d::Hex2(d::Checksum(body)) + std::string(1, d::kCr);
}

std::string Rebuild(const d::Request &r) {
    std::string body = "00" + d::Hex2(static_cast<unsigned>(r.command / 10 * 16 + r.command % 10));
    switch (r.command) {
    case 32:
    case 33:
        body += r.addresses.size() == 1 ? "000001" : "000002";
        for (std::uint16_t a : r.addresses) body += d::Hex4(a);
        break;
    case 40: body += d::Hex4(r.address) + d::Hex2(r.value); break;
    case 41: body += d::Hex4(r.address) + d::Hex4(r.value); break;
    default: break;
    }
    return Frame(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: {
        d::FrameAssembler assembler;
        std::vector<std::string> frames;
        // Fed in two pieces, as reads from a line come.
        const std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
        assembler.Feed(std::string_view(bytes).substr(0, cut), frames);
        assembler.Feed(std::string_view(bytes).substr(cut), frames);
        for (const std::string &frame : frames) {
            Require(frame.size() >= 2 && frame.front() == d::kStx && frame.back() == d::kCr, "frame not STX..CR", frame);
            Require(frame.size() <= d::FrameAssembler::kMaxFrame + 1, "frame beyond the limit", frame);
            const d::Request r = d::Decode(frame);
            Require(r.echo.size() == 4, "echo not four characters", frame);
            if (!r.valid) {
                Require(!r.problem.empty(), "refusal without a reason", frame);
                continue;
            }
            Require(Rebuild(r) == frame, "valid frame differs from its fields built again", frame);
            const std::string reply = d::MakeReply(d::kStx, r.echo, std::string(2 * r.addresses.size(), '0'));
            const std::string sum = reply.substr(reply.size() - 3, 2);
            Require(sum == d::Hex2(d::Checksum(std::string_view(reply).substr(1, reply.size() - 4))), "reply checksum", frame);
        }
        break;
    }
    case 1: {
        dazaraz::sim::LineSpeed speed;
        std::string why;
        if (dazaraz::sim::ParseLine(bytes, &speed, &why)) {
            Require(speed.bitsPerChar >= 7 && speed.bitsPerChar <= 12, "bits per character", bytes);
            speed.CharTime();
        } else {
            Require(!why.empty(), "refused line without a reason", bytes);
        }
        break;
    }
    case 2: {
        static dazaraz::sim::Simulator sim;  // never started: memory only
        std::istringstream in(bytes);
        std::string why;
        if (!dazaraz::sim::LoadMemory(in, sim, &why)) Require(why.rfind("line ", 0) == 0, "error without its line", bytes);
        break;
    }
    }
    return 0;
}
