// parser_test.cpp - the tag address parser, called directly.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "address/parser.h"
#include "core/log.h"
#include "log_capture.h"

namespace {

// Drives SingleParse and Parse directly over a table of address texts and kinds, checking the
// return code, the single refusal line logged, and which of the five TagAddress words the call
// wrote. Each record starts filled with 0x5A bytes and has its five words set to Pattern, so a
// word that still holds Pattern afterwards proves the parser left it alone. Table gives, for each
// row, the expected message, built through Refusal, and a Words value saying which words must
// change and to what. PrefilledRecord prepares the record, and ExpectWord checks each word against
// its optional expectation. Separate tests cover a null text, null Params, DriverData left intact,
// a second parse on the same record, and Parse called without the kind test.
constexpr uint32_t Pattern = 0xA5A5A5A5u;

// Packs the first letter into bits 0-7 and the second into bits 8-15, e.g. TypeOf('B', 'X') = 0x42
// | (0x58 << 8) = 0x5842, the form the parser is expected to store in Type.
constexpr uint32_t TypeOf(char first, char second) {
    return static_cast<uint8_t>(first) | (static_cast<uint32_t>(static_cast<uint8_t>(second)) << 8);
}

// The five words of a TagAddress; nullopt: the word must still hold Pattern.
struct Words {
    // A set optional is the exact value the word must hold after the call; Bit is signed because a
    // parsed address carries -1 there.
    std::optional<uint32_t> Reserved, Type, Address;
    std::optional<int32_t> Bit;
    std::optional<uint32_t> Width;
};

// All five left unset, so every word must still hold Pattern: for refusals that come before the
// parser writes anything.
const Words Untouched{};

// Every word written, forming the address of the given letters.
Words Full(char first, char second, uint32_t address) {
    // Width is 1 when the first letter is 'B' and 16 otherwise, so Full('W', 'M', 0x150) expects
    // Width 16 and Full('B', 'X', 0) expects Width 1; Reserved 0 and Bit -1 in both.
    return Words{0u, TypeOf(first, second), address, -1, first == 'B' ? 1u : 16u};
}
// Refused by the scan: Reserved, Bit and Type only.
Words UpToType(uint32_t type) { return Words{0u, type, std::nullopt, -1, std::nullopt}; }
// Refused by the letter pair: Reserved, Bit, Type and Address.
Words UpToAddress(char first, char second, uint32_t address) {
    // Width stays unset here, so such a row also checks that a letter-pair refusal comes before
    // Width is written.
    return Words{0u, TypeOf(first, second), address, -1, std::nullopt};
}

// One call: text becomes AddressText, kind becomes Kind, result is the expected return (0
// accepted, 1 refused), and words gives the expected state of the five words.
struct Row {
    std::string text;
    uint32_t kind;
    uint16_t result;
    std::string message; // empty: nothing logged; otherwise one category-32 line
    Words words;
};

// Substitutes the row's text for the one %s in format; snprintf truncates to the 511 characters
// the buffer holds, well above the longest row text.
std::string Refusal(const char *format, const std::string &text) {
    char line[512];
    std::snprintf(line, sizeof line, format, text.c_str());
    return line;
}

// Text32 is "BX" plus 30 zeros, 32 characters, which still reaches the scan and fails on total
// length; Text33, at 33 characters, is past the 32 named in the too-long message and is refused
// before anything is written.
const std::string Zeros30(30, '0');
const std::string Text32 = "BX" + Zeros30;
const std::string Text33 = "BX" + Zeros30 + "0";

// The rows follow the order of the parser's checks as the Words column shows it: the 33-character
// limit and the character check write nothing, the scan writes Reserved, Bit and Type, the letter
// pair adds Address, and total length, area ranges and the kind test come after all five words are
// written.
std::vector<Row> Table() {
    const char *illegalType = "ZIROD> Parse() Illegal type in tag '%s'";
    const char *invalidLength = "ZIROD> Parse() Address name has invalid length ('%s')";
    const char *digital = "ZIROD> SingleParse() tag '%s' should be DIGITAL";
    const char *analog = "ZIROD> SingleParse() tag '%s' should be analog";
    // In the rows shown, kind 7 is refused for every letter pair, 'B' tags pass with kind 6 only,
    // and 'W' and 'T' tags pass with kinds 0, 1 and 2 but are refused with 3 and 6.
    return {
        // Accepted.
        {"BX0000", 6, 0, "", Full('B', 'X', 0x0000)},
        {"bx009f", 6, 0, "", Full('B', 'X', 0x009F)},
        {"WM0150", 1, 0, "", Full('W', 'M', 0x0150)},
        {"TC0400", 0, 0, "", Full('T', 'C', 0x0400)},
        {"BT03FF", 6, 0, "", Full('B', 'T', 0x03FF)},
        {"BY00A0", 6, 0, "", Full('B', 'Y', 0x00A0)},
        {"WY013F", 2, 0, "", Full('W', 'Y', 0x013F)},
        {"WM035F", 0, 0, "", Full('W', 'M', 0x035F)},
        {"TC057E", 1, 0, "", Full('T', 'C', 0x057E)},
        {"bT03a0", 6, 0, "", Full('B', 'T', 0x03A0)},
        // Kind tests of SingleParse: all five words form a valid address.
        {"BX0000", 7, 1, Refusal("ZIROD> SingleParse() no STRING tags allowed gate '%s'", "BX0000"),
         Full('B', 'X', 0x0000)},
        {"WM0150", 7, 1, Refusal("ZIROD> SingleParse() no STRING tags allowed gate '%s'", "WM0150"),
         Full('W', 'M', 0x0150)},
        {"BY00A0", 2, 1, Refusal(digital, "BY00A0"), Full('B', 'Y', 0x00A0)},
        {"bm0140", 0, 1, Refusal(digital, "bm0140"), Full('B', 'M', 0x0140)},
        {"WY013F", 6, 1, Refusal(analog, "WY013F"), Full('W', 'Y', 0x013F)},
        {"WY013F", 3, 1, Refusal(analog, "WY013F"), Full('W', 'Y', 0x013F)},
        {"TC0400", 6, 1, Refusal(analog, "TC0400"), Full('T', 'C', 0x0400)},
        // Area ranges (all five words written before the refusal).
        {"BX00A0", 6, 1, Refusal("ZIROD> Parse() external input addresss must be < 009FH in '%s'", "BX00A0"),
         Full('B', 'X', 0x00A0)},
        {"WY009F", 1, 1,
         Refusal("ZIROD> Parse() external output address must be < 00A0H and > 013FH in '%s'", "WY009F"),
         Full('W', 'Y', 0x009F)},
        {"BY0140", 6, 1,
         Refusal("ZIROD> Parse() external output address must be < 00A0H and > 013FH in '%s'", "BY0140"),
         Full('B', 'Y', 0x0140)},
        {"BM0360", 6, 1,
         Refusal("ZIROD> Parse() internal output address must be < 0140H and > 035FH in '%s'", "BM0360"),
         Full('B', 'M', 0x0360)},
        {"wm013f", 1, 1,
         Refusal("ZIROD> Parse() internal output address must be < 0140H and > 035FH in '%s'", "wm013f"),
         Full('W', 'M', 0x013F)},
        {"BT039F", 6, 1,
         Refusal("ZIROD> Parse() Bit timer/counter address must be < 03A0H and > 03FFH in '%s'", "BT039F"),
         Full('B', 'T', 0x039F)},
        {"BT0400", 6, 1,
         Refusal("ZIROD> Parse() Bit timer/counter address must be < 03A0H and > 03FFH in '%s'", "BT0400"),
         Full('B', 'T', 0x0400)},
        {"TC0401", 0, 1, Refusal("ZIROD> Parse() Word time/counter address must be even in '%s'", "TC0401"),
         Full('T', 'C', 0x0401)},
        {"TC0580", 0, 1,
         Refusal("ZIROD> Parse() Word time/counter address must be < 0400H and > 057EH in '%s'", "TC0580"),
         Full('T', 'C', 0x0580)},
        // Range before even: an odd address out of range gets the range message.
        {"TC03FF", 0, 1,
         Refusal("ZIROD> Parse() Word time/counter address must be < 0400H and > 057EH in '%s'", "TC03FF"),
         Full('T', 'C', 0x03FF)},
        // Letter pairs: Reserved, Bit, Type and Address written, Width not.
        {"WC0400", 0, 1, Refusal(illegalType, "WC0400"), UpToAddress('W', 'C', 0x0400)},
        {"WT03A0", 0, 1, Refusal(illegalType, "WT03A0"), UpToAddress('W', 'T', 0x03A0)},
        {"BC0400", 6, 1, Refusal(illegalType, "BC0400"), UpToAddress('B', 'C', 0x0400)},
        {"TM0150", 0, 1, Refusal(illegalType, "TM0150"), UpToAddress('T', 'M', 0x0150)},
        {"tx0000", 0, 1, Refusal(illegalType, "tx0000"), UpToAddress('T', 'X', 0x0000)},
        // Character check: nothing written.
        {"AX0000", 6, 1, Refusal("ZIROD> Parse() Illegal character 1 in '%s'", "AX0000"), Untouched},
        {"BA0000", 6, 1, Refusal("ZIROD> Parse() Illegal character 2 in '%s'", "BA0000"), Untouched},
        {"BX00G0", 6, 1, Refusal("ZIROD> Parse() Illegal character 5 in '%s'", "BX00G0"), Untouched},
        {"BX0000Z", 6, 1, Refusal("ZIROD> Parse() Illegal character 7 in '%s'", "BX0000Z"), Untouched},
        {"BX 000", 6, 1, Refusal("ZIROD> Parse() Illegal character 3 in '%s'", "BX 000"), Untouched},
        {"BX00\xE1" "0", 6, 1, Refusal("ZIROD> Parse() Illegal character 5 in '%s'", "BX00\xE1" "0"), Untouched},
        {"A", 6, 1, Refusal("ZIROD> Parse() Illegal character 1 in '%s'", "A"), Untouched},
        // Total length: all five written.
        {"BX00000", 6, 1, Refusal(invalidLength, "BX00000"), Full('B', 'X', 0x0000)},
        {"BX00000Z", 6, 1, Refusal(invalidLength, "BX00000Z"), Full('B', 'X', 0x0000)},
        {"BX1", 6, 1, Refusal(invalidLength, "BX1"), Full('B', 'X', 0x0001)},
        {"BX12", 6, 1, Refusal(invalidLength, "BX12"), Full('B', 'X', 0x0012)},
        {"WM01500", 1, 1, Refusal(invalidLength, "WM01500"), Full('W', 'M', 0x0150)},
        {Text32, 6, 1, Refusal(invalidLength, Text32), Full('B', 'X', 0x0000)},
        // Range before length.
        {"WY1", 1, 1,
         Refusal("ZIROD> Parse() external output address must be < 00A0H and > 013FH in '%s'", "WY1"),
         Full('W', 'Y', 0x0001)},
        // Scan: nothing to scan; Reserved, Bit and Type written.
        {"BX", 6, 1, Refusal("ZIROD> Parse() Illegal tag addr in '%s'", "BX"), UpToType(TypeOf('B', 'X'))},
        {"wm", 1, 1, Refusal("ZIROD> Parse() Illegal tag addr in '%s'", "wm"), UpToType(TypeOf('W', 'M'))},
        // Implementer's choice: fewer than two characters are refused at the
        // scan with the illegal tag addr message; Type holds what there is.
        {"B", 6, 1, Refusal("ZIROD> Parse() Illegal tag addr in '%s'", "B"), UpToType('B')},
        {"t", 0, 1, Refusal("ZIROD> Parse() Illegal tag addr in '%s'", "t"), UpToType('T')},
        {"", 6, 1, Refusal("ZIROD> Parse() Illegal tag addr in '%s'", ""), UpToType(0)},
        // Length limit: 33 characters, nothing written.
        {Text33, 6, 1,
         [] {
             // The too-long message also takes a %d for the limit, so it is formatted here instead
             // of through Refusal, which fills only one %s.
             char line[512];
             std::snprintf(line, sizeof line, "ZIROD> Parse() Tag address string '%s' too long ( > %d)",
                           Text33.c_str(), 32);
             return std::string(line);
         }(),
         Untouched},
        {Text33 + "ZZZZ", 6, 1,
         [] {
             char line[512];
             std::snprintf(line, sizeof line, "ZIROD> Parse() Tag address string '%s' too long ( > %d)",
                           (Text33 + "ZZZZ").c_str(), 32);
             return std::string(line);
         }(),
         Untouched},
    };
}

// The memset fills every field, including Unused4 and Unused12, with 0x5A bytes so the test can
// later see that the parser wrote none of them; the five words then get Pattern so a write of any
// value shows.
ParseRecord PrefilledRecord(const char *text, uint32_t kind) {
    ParseRecord record;
    std::memset(&record, 0x5A, sizeof record);
    record.AddressText = text;
    record.Kind = kind;
    record.TagAddress.Reserved = Pattern;
    record.TagAddress.Type = Pattern;
    record.TagAddress.Address = Pattern;
    record.TagAddress.Bit = static_cast<int32_t>(Pattern);
    record.TagAddress.Width = Pattern;
    return record;
}

// Pattern is cast to T so that Bit, which is int32_t, is compared with the same bit pattern the
// record was given.
template <typename T> void ExpectWord(const char *name, const std::optional<T> &expected, T actual) {
    SCOPED_TRACE(name);
    if (expected.has_value())
        EXPECT_EQ(*expected, actual);
    else
        EXPECT_EQ(static_cast<T>(Pattern), actual) << "a refusal wrote this word too early";
}

} // namespace

// Each row gets a fresh record, a fresh text buffer and a cleared log, so no row depends on what
// an earlier row left behind.
TEST(Parser, TableOfAddressTextsAndKinds) {
    for (const Row &row : Table()) {
        SCOPED_TRACE("text '" + row.text + "' kind " + std::to_string(row.kind));
        // The text in a heap block of exactly its size, so that a read past
        // its terminator shows under the address sanitizer.
        std::vector<char> text(row.text.begin(), row.text.end());
        // The terminator is pushed explicitly because the vector was built from the characters
        // alone; the parser reads up to it.
        text.push_back('\0');
        text.shrink_to_fit();
        ParseRecord record = PrefilledRecord(text.data(), row.kind);
        CallBlock block{};
        block.Data = nullptr; // parsing must not touch DriverData
        block.Function = KIV_SINGLE_ADDRESS_PARSER;
        block.Params = &record;

        // Only the lines logged by this single call are counted, so a refusal must produce exactly
        // one.
        ClearLog();
        EXPECT_EQ(row.result, SingleParse(&block));
        if (row.message.empty()) {
            EXPECT_TRUE(Logged().empty()) << LogText();
        } else {
            // ASSERT stops the row before Logged()[0] is read from an empty list.
            ASSERT_EQ(1u, Logged().size()) << LogText();
            EXPECT_EQ(LOG_REFUSED, Logged()[0].category);
            EXPECT_EQ(row.message, Logged()[0].text);
        }
        ExpectWord("Reserved", row.words.Reserved, record.TagAddress.Reserved);
        ExpectWord("Type", row.words.Type, record.TagAddress.Type);
        ExpectWord("Address", row.words.Address, record.TagAddress.Address);
        ExpectWord("Bit", row.words.Bit, record.TagAddress.Bit);
        ExpectWord("Width", row.words.Width, record.TagAddress.Width);
        // The text and the fields the parser only reads stay as they were.
        EXPECT_EQ(row.text, std::string(text.data()));
        EXPECT_EQ(text.data(), record.AddressText);
        EXPECT_EQ(row.kind, record.Kind);
        // These fields still hold the memset fill, which shows the parser wrote only the five
        // address words.
        EXPECT_EQ(0x5A5A5A5Au, record.Unused4);
        EXPECT_EQ(0x5A5A5A5Au, record.Unused12);
    }
}

// A null text is refused with an empty quoted name and no word written, unlike the "" row, which
// reaches the scan and writes Reserved, Bit and Type.
TEST(Parser, NullAddressTextIsRefusedWithoutWriting) {
    ParseRecord record = PrefilledRecord(nullptr, KIV_KIND_DIGITAL);
    CallBlock block{};
    block.Function = KIV_SINGLE_ADDRESS_PARSER;
    block.Params = &record;
    ClearLog();
    EXPECT_EQ(KIV_REFUSED, SingleParse(&block));
    ASSERT_EQ(1u, Logged().size()) << LogText();
    EXPECT_EQ((LogLine{LOG_REFUSED, "ZIROD> Parse() Illegal tag addr in ''"}), Logged()[0]);
    EXPECT_EQ(Pattern, record.TagAddress.Reserved);
    EXPECT_EQ(Pattern, record.TagAddress.Type);
    EXPECT_EQ(Pattern, record.TagAddress.Address);
    EXPECT_EQ(static_cast<int32_t>(Pattern), record.TagAddress.Bit);
    EXPECT_EQ(Pattern, record.TagAddress.Width);
}

// Without a record the parser still logs one refusal, naming an empty text, and returns the
// refused code.
TEST(Parser, NullParamsIsRefused) {
    CallBlock block{};
    block.Function = KIV_SINGLE_ADDRESS_PARSER;
    block.Params = nullptr;
    ClearLog();
    EXPECT_EQ(KIV_REFUSED, SingleParse(&block));
    ASSERT_EQ(1u, Logged().size()) << LogText();
    EXPECT_EQ((LogLine{LOG_REFUSED, "ZIROD> Parse() Illegal tag addr in ''"}), Logged()[0]);
}

// Data points at 128 bytes of 0xC3; after one accepted and one refused parse, every byte and the
// block's Data, Function and Instance must be as they were.
TEST(Parser, LeavesDriverDataUntouched) {
    alignas(8) std::array<uint8_t, 128> data;
    data.fill(0xC3);
    ParseRecord record = PrefilledRecord("WM0150", KIV_KIND_ANALOG_1);
    CallBlock block{};
    block.Data = reinterpret_cast<DriverData *>(data.data());
    block.Function = KIV_SINGLE_ADDRESS_PARSER;
    block.Instance = 3;
    block.Params = &record;
    ClearLog();
    EXPECT_EQ(KIV_DONE, SingleParse(&block));
    record.AddressText = "TC0401";
    EXPECT_EQ(KIV_REFUSED, SingleParse(&block));
    for (uint8_t b : data) ASSERT_EQ(0xC3, b);
    EXPECT_EQ(reinterpret_cast<DriverData *>(data.data()), block.Data);
    EXPECT_EQ(uint32_t{KIV_SINGLE_ADDRESS_PARSER}, block.Function);
    EXPECT_EQ(3u, block.Instance);
}

// The second call on the same record, with new text and kind, must replace Type, Address and Width
// from the first parse; Function is left at zero by CallBlock{}, and both calls still succeed.
TEST(Parser, RepeatedParseStartsAfresh) {
    ParseRecord record = PrefilledRecord("BX0010", KIV_KIND_DIGITAL);
    CallBlock block{};
    block.Params = &record;
    ClearLog();
    ASSERT_EQ(KIV_DONE, SingleParse(&block));
    record.AddressText = "WM0150";
    record.Kind = KIV_KIND_ANALOG_0;
    ASSERT_EQ(KIV_DONE, SingleParse(&block));
    EXPECT_EQ(TypeOf('W', 'M'), record.TagAddress.Type);
    EXPECT_EQ(0x0150u, record.TagAddress.Address);
    EXPECT_EQ(16u, record.TagAddress.Width);
    EXPECT_TRUE(Logged().empty()) << LogText();
}

// BX0000 with the string kind, which SingleParse refuses, passes Parse with no log line: the kind
// test belongs to SingleParse alone.
TEST(Parser, ParseAloneDoesNotTestTheKind) {
    ParseRecord record = PrefilledRecord("BX0000", KIV_KIND_STRING);
    CallBlock block{};
    block.Params = &record;
    ClearLog();
    EXPECT_EQ(KIV_DONE, Parse(&block));
    EXPECT_TRUE(Logged().empty()) << LogText();
    EXPECT_EQ(TypeOf('B', 'X'), record.TagAddress.Type);
}
