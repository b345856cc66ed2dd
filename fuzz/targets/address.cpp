// address.cpp - address texts through KivMain function 3.
//
// Input: one byte choosing the host's tag kind, then the text (its own heap
// block, so a read past the terminator shows). An accepted text must be six
// characters, give consistent words, parse to the same words again, and so
// must the same address written in canonical form and in lower case.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dazaraz/host_records.h"
#include "log_sink.h"

namespace {

void Require(bool condition, const char *what, const char *text) {
    if (condition) return;
    std::fprintf(stderr, "address fuzzer: %s for '%s'\n", what, text);
    std::abort();
}

uint32_t Parse(const char *text, uint32_t kind, TagAddress *out) {
    ParseRecord record{};
    std::memset(&record.TagAddress, 0xCD, sizeof record.TagAddress);
    record.AddressText = text;
    record.Kind = kind;
    CallBlock block{};
    block.Function = KIV_SINGLE_ADDRESS_PARSER;
    block.Params = &record;
    const uint32_t result = KivMain(&block);
    *out = record.TagAddress;
    return result;
}

bool Same(const TagAddress &a, const TagAddress &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    logsink::Clear();
    const uint32_t kind = data[0] % 9;  // the host's kinds and a few it does not have
    char *text = static_cast<char *>(std::malloc(size));
    std::memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';

    TagAddress words;
    const uint32_t result = Parse(text, kind, &words);
    Require(result == KIV_DONE || result == KIV_REFUSED, "result neither 0 nor 1", text);
    for (const logsink::Line &line : logsink::Lines())
        Require(line.text.rfind("ZIROD> ", 0) == 0, "log line without its prefix", text);
    if (result == KIV_REFUSED) Require(!logsink::Lines().empty(), "refused without a log line", text);

    if (result == KIV_DONE) {
        Require(std::strlen(text) == 6, "accepted text is not six characters", text);
        const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        const char area = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
        Require(words.Reserved == 0 && words.Bit == -1, "Reserved or Bit", text);
        Require((words.Type & 0xFF) == static_cast<unsigned char>(first), "first type letter", text);
        Require(((words.Type >> 8) & 0xFF) == static_cast<unsigned char>(area) && (words.Type >> 16) == 0,
                "area letter", text);
        Require(words.Width == (first == 'B' ? 1u : 16u), "width", text);
        Require(words.Address <= 0xFFFF, "address beyond four digits", text);

        TagAddress again;
        Require(Parse(text, kind, &again) == KIV_DONE && Same(words, again), "second parse differs", text);

        char canonical[8];
        std::snprintf(canonical, sizeof canonical, "%c%c%04X", first, area, static_cast<unsigned>(words.Address));
        Require(Parse(canonical, kind, &again) == KIV_DONE && Same(words, again), "canonical form differs", text);

        for (char *c = canonical; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        Require(Parse(canonical, kind, &again) == KIV_DONE && Same(words, again), "lower-case form differs", text);
    }
    std::free(text);
    return 0;
}
