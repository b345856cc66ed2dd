// The gateway's configuration: every mistake named by file, line and key
// before anything starts, tags the driver refuses, and --once.
#include "gateway_fixture.h"

namespace gwtest {
namespace {

// Runs the gateway program as a child process against a configuration written for each case, so
// every test sees the exit status, the error text and the standard output a user would see.
class Config : public GatewayTest {
protected:
    // Starts the program as "gateway <path> --quiet" followed by any extra arguments, in the test
    // directory, and waits at most 30 s for it to end.
    Result RunGateway(const std::string &config, const std::vector<std::string> &extra = {}) {
        // The cases compare errors against dir.File("gw.toml"), so they rely on WriteConfig
        // writing the text there.
        const std::string path = WriteConfig(config);
        std::vector<std::string> args{"gateway", path, "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        Child child(DAZARAZ_CLI_PROGRAM, args, dir.Path());
        return child.Wait(30000);
    }

    // Produces a five-line [[tag]] table (header, name, port, address, modbus), which the expected
    // line numbers below depend on.
    static std::string Tag(const std::string &name, const std::string &address, int modbus,
                           const std::string &port = "line1") {
        return "[[tag]]\nname = \"" + name + "\"\nport = \"" + port + "\"\naddress = \"" + address +
               "\"\nmodbus = " + std::to_string(modbus) + "\n";
    }
};

TEST_F(Config, MistakesNameTheFileLineAndKey) {
    const std::string ok = Tag("level", "WM0150", 0);
    const std::string modbus = "[modbus]\nlisten = \"127.0.0.1:1502\"\n";
    const std::string mqtt = "[mqtt]\nbroker = \"127.0.0.1:1883\"\nprefix = \"p\"\n";
    // A password file whose first line is empty while a later line is not, so the check reads only
    // the first line.
    const std::string emptyPassword = dir.File("empty.password");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any case runs.
    std::ofstream(emptyPassword) << "\nsecond line\n";
    struct Case {
        std::string text;
        // An expected text that starts with a space, as in " key 'tag'", matches a message that
        // carries no line number.
        std::string expected;  // after "<file>:"
    };
    // Line numbers count from the first line of the text.
    const Case cases[] = {
        {"[modbus]\nlisten = \"127.0.0.1\"\n" + PortTable() + ok, "2: key 'listen': '127.0.0.1' must be HOST:PORT"},
        {"[modbus]\nlisten = \"127.0.0.1:99999\"\n" + PortTable() + ok, "2: key 'listen'"},
        {"[modbus]\nlisten = \"127.0.0.1:1502\"\nlisen = 3\n" + PortTable() + ok,
         "3: key 'lisen': unknown key in [modbus]"},
        {"[mqtt]\nbroker = \"127.0.0.1:1883\"\n" + PortTable() + ok, "1: key 'prefix': missing in [mqtt]"},
        {"[mqtt]\nbroker = \"127.0.0.1:1883\"\nprefix = \"a/#\"\n" + PortTable() + ok, "3: key 'prefix'"},
        {"[mqtt]\nbroker = \"127.0.0.1:1883\"\nprefix = \"p\"\nqos = 3\n" + PortTable() + ok,
         "4: key 'qos': must be from 0 to 2"},
        {PortTable("instance = \"one\"") + ok, "8: key 'instance': must be a whole number"},
        {PortTable("speed = 3") + ok, "8: key 'speed': unknown key in [[port]]"},
        {PortTable() + PortTable() + ok, "10: key 'name': a second port named 'line1'"},
        {"[[port]]\nname = \"line1\"\nline = \"9600,9Z1\"\npath = \"/dev/null\"\n" + ok, "3: key 'line'"},
        {"[[port]]\nname = \"line1\"\n" + ok, "1: key 'path': missing in [[port]]"},
        {PortTable() + Tag("level", "WM0150", 0, "line2"), "11: key 'port': no [[port]] is named 'line2'"},
        {PortTable() + ok + Tag("level", "WM0152", 1), "15: key 'name': a second tag named 'level'"},
        {PortTable() + ok + Tag("other", "WY00A0", 0), "18: key 'modbus': holding register 0 is already tag 'level'"},
        {PortTable() + Tag("x", "QQ0150", 0), "12: key 'address': 'QQ0150' is not a bit"},
        {PortTable() + Tag("bad/name", "WM0150", 0), "10: key 'name': 'bad/name'"},
        {PortTable() + Tag("x", "WM0150", 70000), "13: key 'modbus': must be from 0 to 65535"},
        {"[modbus]\nlisten = \"127.0.0.1:0\"\nidle_timeout_ms = -1\n" + PortTable() + ok,
         "3: key 'idle_timeout_ms': must be from 0 to 86400000"},
        {PortTable("max_queued_writes = 0") + ok, "8: key 'max_queued_writes': must be from 1 to 10000"},
        {PortTable(), " key 'tag': no [[tag]] table"},
        {ok, " key 'port': no [[port]] table"},
        {"[[port]\nname = 1\n", "1: "},  // not TOML at all: toml++'s own words
        // Who may connect and write.
        {modbus + "allow = \"10.0.0.0/8\"\n" + PortTable() + ok, "3: key 'allow': must be an array of strings"},
        {modbus + "allow = [\"10.0.0.0/33\"]\n" + PortTable() + ok,
         "3: key 'allow': '10.0.0.0/33': the prefix length must be a number from 0 to 32"},
        {modbus + "allow = [\"10.1.2.0/16\"]\n" + PortTable() + ok,
         "3: key 'allow': '10.1.2.0/16' has bits set beyond its prefix length"},
        {modbus + "allow = [\"::1/128\",\n  \"plant-a\"]\n" + PortTable() + ok,
         "4: key 'allow': 'plant-a' is not an IPv4 or IPv6 address"},
        {modbus + "allow = []\n" + PortTable() + ok, "3: key 'allow': an empty list would refuse every client"},
        {modbus + "allow = [7]\n" + PortTable() + ok, "3: key 'allow': every entry must be a non-empty string"},
        {modbus + "read_only = \"yes\"\n" + PortTable() + ok, "3: key 'read_only': must be true or false"},
        {PortTable() + Tag("x", "WX0010", 0) + "writable = true\n",
         "14: key 'writable': 'WX0010' cannot be written: it is served as input register"},
        {PortTable() + Tag("x", "WM0150", 0) + "writable = 1\n", "14: key 'writable': must be true or false"},
        // Logging in to the broker and TLS.
        {mqtt + "password_file = \"/nonexistent/pw\"\nusername = \"u\"\n" + PortTable() + ok,
         "4: key 'password_file': '/nonexistent/pw': No such file or directory"},
        {mqtt + "password_file = \"" + emptyPassword + "\"\n" + PortTable() + ok, "4: key 'password_file': needs a username"},
        {mqtt + "username = \"u\"\npassword_file = \"" + emptyPassword + "\"\n" + PortTable() + ok,
         "5: key 'password_file': '" + emptyPassword + "': the first line (the password) is empty"},
        {mqtt + "username = \"\"\n" + PortTable() + ok, "4: key 'username': must not be empty"},
        {mqtt + "cafile = \"/nonexistent/ca.crt\"\n" + PortTable() + ok,
         "4: key 'cafile': '/nonexistent/ca.crt': No such file or directory"},
        {mqtt + "capath = \"/dev/null\"\n" + PortTable() + ok, "4: key 'capath': '/dev/null' is not a directory"},
        {mqtt + "cafile = \"/dev/null\"\ncertfile = \"/dev/null\"\n" + PortTable() + ok,
         "5: key 'certfile': certfile and keyfile go together"},
        {mqtt + "cafile = \"/dev/null\"\ntls_version = \"tlsv1.0\"\n" + PortTable() + ok,
         "5: key 'tls_version': 'tlsv1.0' must be \"tlsv1.2\" or \"tlsv1.3\""},
        {mqtt + "tls_version = \"tlsv1.3\"\n" + PortTable() + ok, "4: key 'tls_version': needs cafile or capath"},
        {mqtt + "password = \"s3cret\"\n" + PortTable() + ok, "4: key 'password': unknown key in [mqtt]"},
        // The metrics endpoint.
        {"[metrics]\nlisten = \"9108\"\n" + PortTable() + ok, "2: key 'listen': '9108' must be HOST:PORT"},
        {"[metrics]\nlisten = \"127.0.0.1:9108\"\npath = \"/x\"\n" + PortTable() + ok,
         "3: key 'path': unknown key in [metrics]"},
        {"[metrics]\n" + PortTable() + ok, "1: key 'listen': missing in [metrics]"},
    };
    for (const auto &c : cases) {
        const Result r = RunGateway(c.text, {"--once"});
        EXPECT_EQ(r.status, 64) << c.expected << "\n" << r.err;
        // Matching the whole prefix, file path included, checks that the message names the file as
        // well as the line.
        EXPECT_NE(r.err.find(dir.File("gw.toml") + ":" + c.expected), std::string::npos)
            << "expected: " << c.expected << "\ngot: " << r.err;
        EXPECT_EQ(r.out, "");
    }

    // An empty file reports no line, so only the status is checked.
    const Result missing = RunGateway("", {"--once"});  // an empty file: no ports
    EXPECT_EQ(missing.status, 64);
}

// A symbolic link to the simulator's device stands in for a second name of the same serial node.
// The check must resolve links rather than compare path text.
TEST_F(Config, TwoPortsLeadingToOneDeviceAreRefused) {
    // Another path to the simulator's device, as a by-id link is to its node.
    const std::string other = dir.File("serial-by-id-link");
    std::filesystem::create_symlink(sim->SlavePath(), other);
    const std::string second = "[[port]]\nname = \"line2\"\npath = \"" + other + "\"\n\n";
    const Result r = RunGateway(PortTable() + second + Tag("level", "WM0150", 0), {"--once"});
    EXPECT_EQ(r.status, 64) << r.err;
    EXPECT_NE(r.err.find(dir.File("gw.toml") + ":11: key 'path': '" + other + "' leads to the same device as port 'line1'"),
              std::string::npos)
        << r.err;
    // The duplicate is refused before anything is sent on the line.
    EXPECT_TRUE(sim->Requests().empty());
}

TEST_F(Config, ARoundLongerThanTheIntervalAndTimeOutsStillServesItsValues) {
    // Twelve tags whose fetches take 60 ms each: a round of about a second,
    // back to back, against 2 x 300 ms of time-outs. The values read at the
    // start of the round are still served at its end: the age a value may
    // have follows the round as measured.
    sim->InjectFault(dazaraz::sim::Fault::DelayReply(std::chrono::milliseconds(60)).Only(33).Persistent());
    // Twelve word addresses two apart starting at WM0150 get Modbus numbers 0 to 11. For example,
    // i = 5 gives 0x0150 + 10 = 0x015A, printed as "WM015A". The eight-byte buffer holds the six
    // characters and the terminator.
    std::string tags;
    for (int i = 0; i < 12; ++i) {
        char address[8];
        std::snprintf(address, sizeof address, "WM%04X", 0x0150 + 2 * i);
        tags += Tag("t" + std::to_string(i), address, i);
    }
    // interval_ms = 0 starts each round as soon as the last one ends. timeout_ms = 300 is far
    // shorter than the whole round of about 720 ms (12 × 60 ms).
    const Result r = RunGateway("[[port]]\nname = \"line1\"\npath = \"" + port +
                                    "\"\ntimeout_ms = 300\ninterval_ms = 0\n\n" + tags,
                                {"--once"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // No value may be reported stale even though the first one read is by then older than the
    // time-outs. "t0 " shows that the oldest one is printed at all.
    EXPECT_EQ(r.out.find("stale"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("t0 "), std::string::npos) << r.out;
}

// The address WM01500 has five digits, one more than the others. It passes the configuration's own
// check and is only caught by the driver's parser.
TEST_F(Config, ATagTheDriverRefusesStopsTheStartWithItsLineAndTheDriversWords) {
    // Accepted by the configuration's check of the letters, refused by the
    // driver's parser (function 3): too long, and out of the area's range.
    const Result r = RunGateway(PortTable() + Tag("level", "WM0150", 0) + Tag("bad", "WM01500", 1), {"--once"});
    // Status 1, not 64, keeps a driver refusal apart from a mistake in the configuration itself.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(dir.File("gw.toml") + ":17: key 'address': tag 'bad' address 'WM01500' refused by the driver: "
                                               "ZIROD> Parse()"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(sim->Requests().empty()) << "nothing may be sent before every tag is accepted";
}

TEST_F(Config, OncePrintsWhatWouldBeServed) {
    const Result r = RunGateway(PortTable() + kTags, {"--once"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = clitest::Lines(r.out);
    // One header line and ten rows. The loop below starts at 1 to skip the header.
    ASSERT_EQ(lines.size(), 11u) << r.out;
    // Groups: 1 tag name, 2 address, 3 kind of register or bit, 4 Modbus number, 5 value, 6
    // quality. The port column must be line1.
    const std::regex row(R"((\S+)\s+line1\s+(\S+)\s+(coil|discrete input|input register|holding register)\s+(\d+)\s+(\S+)\s+(\S+))");
    std::map<std::string, std::string> seen;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
        // Keys each row by tag name as "kind number = value quality", so the checks below do not
        // depend on the order of the rows.
        seen[m[1]] = std::string(m[3]) + " " + std::string(m[4]) + " = " + std::string(m[5]) + " " + std::string(m[6]);
    }
    // 4660 is 0x1234, the word the simulator holds for this register.
    EXPECT_EQ(seen["level"], "holding register 0 = 4660 good");
    EXPECT_EQ(seen["output"], "holding register 2 = 7 good");
    EXPECT_EQ(seen["counter"], "input register 4 = 3000 good");
    // 32769 is 0x8001, the input word with its top and bottom bits set.
    EXPECT_EQ(seen["inputs"], "input register 0 = 32769 good");
    EXPECT_EQ(seen["pump"], "coil 0 = 1 good");
    EXPECT_EQ(seen["valve"], "coil 1 = 0 good");
    EXPECT_EQ(seen["timer"], "discrete input 1 = 1 good");
    EXPECT_EQ(seen["door"], "discrete input 2 = 0 good");

    // With the controller away, --once says so and fails.
    sim->Stop();
    const Result away = RunGateway(PortTable() + kTags, {"--once"});
    EXPECT_EQ(away.status, 2) << away.out;
    EXPECT_NE(away.out.find("level"), std::string::npos);
    EXPECT_EQ(away.out.find(" good"), std::string::npos) << away.out;
}

}  // namespace
}  // namespace gwtest

namespace gwtest {
namespace {

// A symbolic link several directories deep stands in for the serial port, so the configured path
// is longer than the port's own.
TEST_F(Config, APortOfAnyPathIsServed) {
    // A path longer than the driver's port names reaches it all the same.
    const std::string deep = dir.File("a/long/directory/for/the/controller");
    std::filesystem::create_directories(std::filesystem::path(deep).parent_path());
    std::filesystem::create_symlink(port, deep);
    std::string config = PortTable() + kTags;
    // Only the first occurrence of the port path is replaced, which is the path key of the single
    // [[port]] table.
    config.replace(config.find(port), port.size(), deep);
    const Result r = RunGateway(config, {"--once"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("level"), std::string::npos);
    // The port must have been opened and read through the long path, so no tag may be reported
    // offline.
    EXPECT_EQ(r.out.find("offline"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace gwtest
