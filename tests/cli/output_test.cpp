// What read and poll print for scripts and people: CSV and JSON read back by
// parsers, values in every base, and tag names from a tag file.
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

#include "cli_fixture.h"

namespace clitest {
namespace {

using dazaraz::sim::Fault;

class Output : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        sim->SetByte(0x0010, 0x80);
        sim->SetWord(0x0150, 0xFFFE);
        sim->SetWord(0x0400, 3000);
        std::ofstream(dir.File("tank.tags")) << "# tank 1\n"
                                                "level   WM0150   # litres\n"
                                                "BX0010\n"
                                                "\"timer,1\" TC0400\n";
    }
};

// ISO 8601 with the date, milliseconds and the offset from UTC.
const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

// One CSV line into its fields, with quoted fields as RFC 4180 writes them.
std::vector<std::string> CsvFields(const std::string &line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

TEST_F(Output, ReadAsJsonLinesParsesBackWithEveryField) {
    sim->InjectFault(Fault::Nak().Only(32).Times(3));  // the first tag's set-up, three times: refused
    const Result r = RunOnPort({"read", "WM0160", "--tags", dir.File("tank.tags"), "--format", "json", "--display",
                                "signed"});
    EXPECT_EQ(r.status, 1) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    struct Expected {
        const char *tag, *name;
        int value;  // -99999: null
        const char *shown;
        unsigned result;
    } const expected[] = {
        {"WM0160", "", -99999, nullptr, 1},
        {"WM0150", "level", -2, "-2", 0},
        {"BX0010", "", 1, "1", 0},
        {"TC0400", "\"timer,1\"", 3000, "3000", 0},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i]);
        const auto &e = expected[i];
        EXPECT_TRUE(std::regex_match(j.at("time").get<std::string>(), kIsoTime)) << j.at("time");
        EXPECT_FALSE(j.contains("round"));
        EXPECT_EQ(j.at("tag"), e.tag);
        EXPECT_EQ(j.at("name"), e.name);
        EXPECT_EQ(j.at("result"), e.result);
        EXPECT_GT(j.at("latency_ms").get<double>(), 0.0);
        if (e.value == -99999) {
            EXPECT_TRUE(j.at("value").is_null());
            EXPECT_TRUE(j.at("shown").is_null());
            EXPECT_NE(j.at("error").get<std::string>().find("the controller refused the request (NAK)"),
                      std::string::npos);
        } else {
            EXPECT_EQ(j.at("value"), e.value) << lines[i];
            EXPECT_EQ(j.at("shown"), e.shown);
            EXPECT_TRUE(j.at("error").is_null());
        }
    }
}

TEST_F(Output, PollAsCsvParsesBackWithRoundsAndTheSummaryOnStandardError) {
    // A name with a comma and quotes goes into a quoted field.
    std::ofstream(dir.File("named.tags")) << "level WM0150\n\"high,switch\" BX0010\n";
    const Result p = RunOnPort({"poll", "--tags", dir.File("named.tags"), "--times", "2", "--interval", "10",
                                "--format", "csv", "--display", "hex"});
    ASSERT_EQ(p.status, 0) << p.err;
    const auto lines = Lines(p.out);
    ASSERT_EQ(lines.size(), 5u) << p.out;
    EXPECT_EQ(lines[0], "time,round,tag,name,value,result,latency_ms,error,shown");
    // value stays a number whatever --display says; shown is as --display writes it.
    const std::vector<std::vector<std::string>> rows = {
        {"1", "WM0150", "level", "65534"}, {"1", "BX0010", "\"high,switch\"", "1"},
        {"2", "WM0150", "level", "65534"}, {"2", "BX0010", "\"high,switch\"", "1"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto fields = CsvFields(lines[i + 1]);
        ASSERT_EQ(fields.size(), 9u) << lines[i + 1];
        EXPECT_TRUE(std::regex_match(fields[0], kIsoTime)) << fields[0];
        EXPECT_EQ(std::vector<std::string>(fields.begin() + 1, fields.begin() + 5), rows[i]) << lines[i + 1];
        EXPECT_EQ(fields[5], "0");
        EXPECT_GT(std::stod(fields[6]), 0.0);
        EXPECT_EQ(fields[7], "");
        EXPECT_EQ(fields[8], i % 2 == 0 ? "0xFFFE" : "1");
    }
    EXPECT_NE(p.err.find("summary: 2 rounds"), std::string::npos) << p.err;
    EXPECT_TRUE(std::regex_search(p.err, std::regex(R"(\nlevel\(WM0150\) +2 +0 )"))) << p.err;
}

TEST_F(Output, AFailedReadInCsvCarriesItsExplanation) {
    sim->InjectFault(Fault::WrongChecksum().Only(32).Times(3));
    const Result r = RunOnPort({"read", "WM0150", "--format", "csv"});
    EXPECT_EQ(r.status, 1);
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const auto fields = CsvFields(lines[1]);
    ASSERT_EQ(fields.size(), 8u) << lines[1];
    EXPECT_EQ(fields[3], "");
    EXPECT_EQ(fields[4], "1");
    EXPECT_EQ(fields[7], "") << "nothing to show";
    // "... checksum (driver answered 1: ZIROD> SendRecvLoop() CheckSum error (XX <> YY))"
    EXPECT_NE(fields[6].find("wrong checksum"), std::string::npos) << fields[6];
}

// The value column of CSV and JSON is a number in every base; only "shown"
// follows --display.
TEST_F(Output, TheValueFieldIsANumberInEveryBase) {
    struct Case {
        const char *display;
        const char *value, *shown;  // WM0150 = 0xFFFE
    } const cases[] = {
        {"dec", "65534", "65534"},
        {"hex", "65534", "0xFFFE"},
        {"signed", "-2", "-2"},
        {"bin", "65534", "0b1111111111111110"},
    };
    for (const auto &c : cases) {
        const Result csv = RunOnPort({"read", "WM0150", "--format", "csv", "--display", c.display});
        ASSERT_EQ(csv.status, 0) << csv.err;
        const auto fields = CsvFields(Lines(csv.out).at(1));
        EXPECT_EQ(fields.at(3), c.value) << c.display;
        EXPECT_EQ(fields.at(7), c.shown) << c.display;
        const Result json = RunOnPort({"read", "WM0150", "--format", "json", "--display", c.display});
        const auto j = nlohmann::json::parse(Lines(json.out).at(0));
        EXPECT_EQ(j.at("value").dump(), c.value) << c.display;
        EXPECT_EQ(j.at("shown"), c.shown) << c.display;
    }
}

// Runs appended to one file (>> in a shell) give one header; a file opened
// afresh, a pipe and --no-header as they say.
TEST_F(Output, TheCsvHeaderIsWrittenOnlyAtTheStartOfAnOutput) {
    const std::string file = dir.File("plant.csv");
    const std::string header = "time,round,tag,name,value,result,latency_ms,error,shown";
    const auto poll = [&](const std::string &redirect, const std::string &extra) {
        // (Under the emulator in a cross build.)
        const std::string command = testsupport::ShellCommandLine(DAZARAZ_CLI_PROGRAM, {}) +
                                    " poll WM0150 --times 1 --format csv --quiet --timeout 200 --port " + port + " " +
                                    extra + " " + redirect;
        return std::system(command.c_str());
    };
    const auto headers = [&] {
        std::ifstream in(file);
        std::size_t n = 0, records = 0;
        for (std::string line; std::getline(in, line);) (line == header ? n : records)++;
        return std::make_pair(n, records);
    };
    ASSERT_EQ(poll(">> " + file, ""), 0);  // a file that does not exist yet
    ASSERT_EQ(poll(">> " + file, ""), 0);
    ASSERT_EQ(poll(">> " + file, ""), 0);
    EXPECT_EQ(headers(), std::make_pair(std::size_t{1}, std::size_t{3}));
    ASSERT_EQ(poll("> " + file, ""), 0);  // emptied first: a new header
    EXPECT_EQ(headers(), std::make_pair(std::size_t{1}, std::size_t{1}));
    ASSERT_EQ(poll("> " + file, "--no-header"), 0);
    EXPECT_EQ(headers(), std::make_pair(std::size_t{0}, std::size_t{1}));
    // A pipe is never known to hold anything: the header comes.
    const Result piped = RunOnPort({"read", "WM0150", "--format", "csv"});
    EXPECT_EQ(Lines(piped.out).front(), "time,tag,name,value,result,latency_ms,error,shown");
    const Result bare = RunOnPort({"read", "WM0150", "--format", "csv", "--no-header"});
    ASSERT_EQ(Lines(bare.out).size(), 1u) << bare.out;
    EXPECT_EQ(CsvFields(Lines(bare.out)[0]).at(1), "WM0150");
}

// A tag file saved by an editor that starts UTF-8 with a byte-order mark.
TEST_F(Output, ATagFileWithAByteOrderMarkReadsAsWithout) {
    std::ofstream(dir.File("bom.tags")) << "\xEF\xBB\xBFWM0150\r\nlevel TC0400\r\n";
    const Result r = RunOnPort({"read", "--tags", dir.File("bom.tags")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "WM0150 65534 0xFFFE\nlevel(TC0400) 3000 0x0BB8\n");
    // UTF-16 is named for what it is, before the port is touched.
    std::ofstream(dir.File("wide.tags")) << std::string("\xFF\xFEW\0M\0" "0\0" "1\0" "5\0" "0\0\n\0", 16);
    const Result wide = RunOnPort({"read", "--tags", dir.File("wide.tags")});
    EXPECT_EQ(wide.status, 64);
    EXPECT_EQ(LastLine(wide.err), "dazaraz: " + dir.File("wide.tags") + " is in UTF-16; save it as UTF-8 (or plain ASCII)");
    // A mark anywhere else is no mark: that tag is refused, as any stray character.
    std::ofstream(dir.File("late.tags")) << "WM0150\n\xEF\xBB\xBFTC0400\n";
    const Result late = RunOnPort({"read", "--tags", dir.File("late.tags")});
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(late.out, "");
}

TEST_F(Output, ValuesShowInTheBaseAsked) {
    struct Case {
        const char *display;
        const char *expected;
    } const cases[] = {
        {"dec", "level(WM0150) 65534 0xFFFE\nBX0010 1\nTC0400 3000 0x0BB8\n"},
        {"hex", "level(WM0150) 0xFFFE\nBX0010 1\nTC0400 0x0BB8\n"},
        {"signed", "level(WM0150) -2\nBX0010 1\nTC0400 3000\n"},
        {"bin", "level(WM0150) 0b1111111111111110\nBX0010 1\nTC0400 0b0000101110111000\n"},
    };
    std::ofstream(dir.File("plain.tags")) << "level WM0150\nBX0010\nTC0400\n";
    for (const auto &c : cases) {
        const Result r = RunOnPort({"read", "--tags", dir.File("plain.tags"), "--display", c.display});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.expected) << c.display;
    }
}

}  // namespace
}  // namespace clitest
