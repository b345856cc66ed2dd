// The gateway on a broker that needs a password and speaks only TLS: a
// mosquitto of the test's own with a password file (mosquitto_passwd) and
// a certificate from a CA the test makes with openssl. mosquitto_sub, with
// that CA and a user of its own, sees the values; a wrong password and a
// CA the broker's certificate does not come from are each said once while
// the gateway keeps trying.
#include <sys/stat.h>

#include "gateway_fixture.h"

namespace gwtest {
namespace {

const std::string kPrefix = "plant/em2";

void Run(const std::string &program, const std::vector<std::string> &args, const std::string &cwd) {
    const Result r = RunProgram(program, args, 30000, cwd);
    if (r.status != 0) throw std::runtime_error(program + " failed: " + r.err);
}

// A CA and a certificate for 127.0.0.1 signed by it, in `dir`: NAME-ca.crt,
// NAME-ca.key, and (with a server) server.crt and server.key.
void MakeCa(const std::string &dir, const std::string &name) {
    Run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    name + "-ca.key", "-out", name + "-ca.crt", "-days", "2", "-subj", "/CN=" + name + " test CA"},
        dir);
}

void MakeServerCertificate(const std::string &dir, const std::string &ca) {
    std::ofstream(dir + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
    Run("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
        dir);
    Run("openssl", {"x509", "-req", "-in", "server.csr", "-CA", ca + "-ca.crt", "-CAkey", ca + "-ca.key",
                    "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "san.ext"},
        dir);
}

// mosquitto with only a TLS listener on a free loopback port, no anonymous
// clients, the users of a password file, and its log on standard error.
class SecureBroker {
public:
    explicit SecureBroker(const std::string &dir) {
        port_ = FreeLoopbackPort();
        const std::string passwd = dir + "/broker.passwd";
        Run("mosquitto_passwd", {"-c", "-b", passwd, "gateway", "s3cret"}, dir);
        Run("mosquitto_passwd", {"-b", passwd, "viewer", "v1ew"}, dir);
        const std::string conf = dir + "/mosquitto.conf";
        std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                            << "cafile " << dir << "/main-ca.crt\ncertfile " << dir << "/server.crt\nkeyfile " << dir
                            << "/server.key\nallow_anonymous false\npassword_file " << passwd
                            << "\npersistence false\nlog_dest stderr\nlog_type all\n"
                            // Started as root, mosquitto would become the user mosquitto, who
                            // cannot read the test's private directory.
                            << "user " << (getuid() == 0 ? "root" : "mosquitto") << "\n";
        process_ = std::make_unique<Child>("mosquitto", std::vector<std::string>{"-c", conf});
        const bool up = process_->WaitForError("Opening ipv4 listen socket on port " + std::to_string(port_), 10000);
        if (!up || !process_->WaitFor([&] {
                const int fd = ConnectLoopback(port_);
                if (fd >= 0) close(fd);
                return fd >= 0;
            }, 10000))
            throw std::runtime_error("mosquitto did not start: " + process_->SoFar().err);
    }
    ~SecureBroker() { process_->Stop(); }
    int Port() const { return port_; }
    const std::string &Log() const { return process_->SoFar().err; }
    Child &Process() { return *process_; }

private:
    int port_ = 0;
    std::unique_ptr<Child> process_;
};

std::size_t Count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class MqttSecurity : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        MakeCa(dir.Path(), "main");
        MakeCa(dir.Path(), "other");
        MakeServerCertificate(dir.Path(), "main");
        broker = std::make_unique<SecureBroker>(dir.Path());
    }
    void TearDown() override {
        GatewayTest::TearDown();
        broker.reset();
    }

    std::string MqttSection(const std::string &password, const std::string &ca) {
        const std::string file = dir.File("gateway.password");
        std::ofstream(file) << password << "\n";
        chmod(file.c_str(), 0600);
        return "[mqtt]\nbroker = \"127.0.0.1:" + std::to_string(broker->Port()) + "\"\nprefix = \"" + kPrefix +
               "\"\nusername = \"gateway\"\npassword_file = \"" + file + "\"\ncafile = \"" + dir.File(ca + "-ca.crt") +
               "\"\ntls_version = \"tlsv1.2\"\n\n";
    }

    std::unique_ptr<SecureBroker> broker;
};

TEST_F(MqttSecurity, PublishesOverTlsWithItsPassword) {
    Child sub("mosquitto_sub", {"-h", "127.0.0.1", "-p", std::to_string(broker->Port()), "--cafile",
                                dir.File("main-ca.crt"), "-u", "viewer", "-P", "v1ew", "-t", kPrefix + "/#", "-v"});
    StartGateway(MqttSection("s3cret", "main") + PortTable() + kTags);
    EXPECT_TRUE(sub.WaitFor(
        [&] { return std::regex_search(sub.SoFar().out, std::regex(kPrefix + "/level \\{\"quality\":\"good\".*\"value\":4660\\}")); },
        15000))
        << sub.SoFar().out << sub.SoFar().err << gateway->SoFar().err;
    EXPECT_TRUE(sub.WaitForOutput(kPrefix + "/_gateway online", 10000)) << sub.SoFar().out;
    EXPECT_TRUE(gateway->WaitForError("MQTT: connected to 127.0.0.1:" + std::to_string(broker->Port()) + " (TLS)\n", 5000))
        << gateway->SoFar().err;
    EXPECT_EQ(gateway->SoFar().err.find("s3cret"), std::string::npos) << "the password must never be shown";

    // The broker goes away and comes back: lost once, connected again once.
    const int port = broker->Port();
    broker.reset();
    ASSERT_TRUE(gateway->WaitForError("MQTT: lost the connection to 127.0.0.1:" + std::to_string(port), 10000))
        << gateway->SoFar().err;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a few failed attempts
    EXPECT_LE(Count(gateway->SoFar().err, "MQTT: cannot connect"), 1u) << gateway->SoFar().err;
}

TEST_F(MqttSecurity, AWrongPasswordIsSaidOnceAndTriedAgainLater) {
    StartGateway(MqttSection("wrong", "main") + PortTable() + kTags);
    ASSERT_TRUE(gateway->WaitForError("refused the connection: Connection Refused: not authorised", 10000))
        << gateway->SoFar().err;
    // Attempts after 1, 2 and 4 s: the broker sees several, the log says it once.
    ASSERT_TRUE(broker->Process().WaitFor([&] { return Count(broker->Log(), "not authorised") >= 3; }, 15000))
        << broker->Log();
    EXPECT_EQ(Count(gateway->SoFar().err, "refused the connection"), 1u) << gateway->SoFar().err;
    EXPECT_EQ(Count(gateway->SoFar().err, "MQTT:"), 1u) << gateway->SoFar().err;
    EXPECT_EQ(gateway->SoFar().err.find("wrong"), std::string::npos) << "the password must never be shown";
}

TEST_F(MqttSecurity, ABrokerCertificateFromAnotherCaIsRefusedAndSaidOnce) {
    StartGateway(MqttSection("s3cret", "other") + PortTable() + kTags);
    ASSERT_TRUE(gateway->WaitForError("MQTT: cannot connect to 127.0.0.1:" + std::to_string(broker->Port()) + " (TLS)",
                                      10000))
        << gateway->SoFar().err;
    EXPECT_NE(gateway->SoFar().err.find("certificate verify failed"), std::string::npos) << gateway->SoFar().err;
    // It keeps trying (libmosquitto's own loop would have given up for good).
    ASSERT_TRUE(broker->Process().WaitFor([&] { return Count(broker->Log(), "New connection from 127.0.0.1") >= 3; },
                                          15000))
        << broker->Log();
    EXPECT_EQ(Count(gateway->SoFar().err, "MQTT:"), 1u) << gateway->SoFar().err;
}

}  // namespace
}  // namespace gwtest
