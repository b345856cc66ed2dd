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
    EXPECT_EQ(lines[0], "time,round,tag,name,value,result,latency_ms,error");
    const std::vector<std::vector<std::string>> rows = {
        {"1", "WM0150", "level", "0xFFFE"}, {"1", "BX0010", "\"high,switch\"", "1"},
        {"2", "WM0150", "level", "0xFFFE"}, {"2", "BX0010", "\"high,switch\"", "1"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto fields = CsvFields(lines[i + 1]);
        ASSERT_EQ(fields.size(), 8u) << lines[i + 1];
        EXPECT_TRUE(std::regex_match(fields[0], kIsoTime)) << fields[0];
        EXPECT_EQ(std::vector<std::string>(fields.begin() + 1, fields.begin() + 5), rows[i]) << lines[i + 1];
        EXPECT_EQ(fields[5], "0");
        EXPECT_GT(std::stod(fields[6]), 0.0);
        EXPECT_EQ(fields[7], "");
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
    ASSERT_EQ(fields.size(), 7u) << lines[1];
    EXPECT_EQ(fields[3], "");
    EXPECT_EQ(fields[4], "1");
    // "... checksum (driver answered 1: ZIROD> SendRecvLoop() CheckSum error (XX <> YY))"
    EXPECT_NE(fields[6].find("wrong checksum"), std::string::npos) << fields[6];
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
