// Port paths of any length given to the driver, which takes 11 characters:
// the names it gets, the private link and its removal, and a poll that finds
// its adapter again behind the same long path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cli_harness.h"
#include "driver.h"
#include "driver_log.h"
#include "failure.h"
#include "line_session.h"
#include "port_path.h"
#include "settings.h"

namespace clitest {
namespace {

using namespace dazaraz::cli;
using namespace std::chrono_literals;

std::string LinkTarget(const std::string &link) {
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec).string();
}

// A directory deep enough that no path in it fits the driver.
std::string Deep(const TempDir &dir) {
    const std::string deep = dir.Path() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00";
    std::filesystem::create_directories(deep);
    return deep;
}

TEST(PortPath, NamesThatFitGoAsTheyAreAndDevicesLoseTheirDirectory) {
    struct Case {
        const char *given;
        const char *name;
    } const cases[] = {
        {"ttyS0", "ttyS0"},
        {"/tmp/em2", "/tmp/em2"},
        {"/dev/ttyS0", "/dev/ttyS0"},
        {"/dev/ttyUSB0", "ttyUSB0"},      // 12 characters: the device under /dev
        {"/dev/ttyUSB10", "ttyUSB10"},
        {"/dev/ttyACM_tank", "ttyACM_tank"},  // 11: the most that fits
    };
    for (const auto &c : cases) {
        DriverPortName name(c.given);
        EXPECT_EQ(name.Name(), c.name) << c.given;
        EXPECT_EQ(name.PrivateLink(), "") << c.given;
    }
    EXPECT_THROW(DriverPortName{""}, Failure);
    // One more character under /dev does not fit: a private link then.
    DriverPortName longer("/dev/ttyACM_tank1");
    EXPECT_NE(longer.PrivateLink(), "");
}

TEST(PortPath, ALongLinkIsResolvedToItsDeviceWhenThatFits) {
    TempDir dir;
    dazaraz::sim::Simulator sim;
    sim.Start();
    const std::string link = Deep(dir) + "-port0";
    ASSERT_EQ(symlink(sim.SlavePath().c_str(), link.c_str()), 0);
    DriverPortName name(link);
    EXPECT_EQ(name.Name(), sim.SlavePath());  // /dev/pts/N
    EXPECT_EQ(name.PrivateLink(), "");
}

TEST(PortPath, APathThatCannotBeShortenedGoesThroughAPrivateLinkThatIsRemoved) {
    TempDir dir;
    const std::string given = Deep(dir) + "-port0";  // does not exist (yet)
    std::string link, directory;
    {
        DriverPortName name(given);
        link = name.PrivateLink();
        ASSERT_FALSE(link.empty());
        EXPECT_EQ(name.Name(), link);
        EXPECT_LE(link.size(), kMaxPortName);
        EXPECT_EQ(LinkTarget(link), given);  // the user's path itself, followed at every open
        directory = std::filesystem::path(link).parent_path().string();
        struct stat st;
        ASSERT_EQ(lstat(directory.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, getuid());
        // Two at once get links of their own.
        DriverPortName second(given);
        EXPECT_NE(second.PrivateLink(), link);
    }
    EXPECT_FALSE(Exists(link));
    EXPECT_FALSE(Exists(directory));
}

class PortBack : public ::testing::Test {
protected:
    void SetUp() override {
        log.Quiet();
        driver = Driver::Load(DAZARAZ_DRIVER_LIBRARY, log);
        options.line.baud = 0;
        sim = std::make_unique<dazaraz::sim::Simulator>(options);
        sim->SetWord(0x0150, 0x1234);
    }

    std::unique_ptr<LineSession> Make(DriverPortName &name) {
        PortSettings settings;
        settings.port = name.Name();
        settings.userPath = name.UserPath();
        settings.timeoutMs = 50;
        auto session = std::make_unique<LineSession>(*driver, 1, settings, ParseTags(*driver, {{"WM0150", ""}}, -1));
        session->SetPortResolver([&name] { return name.Refresh(); });
        return session;
    }

    static bool RoundUntil(LineSession &session, bool online, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (session.Online() != online && std::chrono::steady_clock::now() < deadline) {
            session.Round();
            std::this_thread::sleep_for(20ms);
        }
        return session.Online() == online;
    }

    DriverLog log;
    std::unique_ptr<Driver> driver;
    dazaraz::sim::Options options;
    std::unique_ptr<dazaraz::sim::Simulator> sim;
    TempDir dir;
};

TEST_F(PortBack, AnAdapterBackUnderItsLongPathOnAnotherDeviceIsFound) {
    // As a by-id link does when an adapter comes back as another ttyUSB.
    const std::string byId = Deep(dir) + "-port0";
    sim->Start();
    ASSERT_EQ(symlink(sim->SlavePath().c_str(), byId.c_str()), 0);
    DriverPortName name(byId);
    const std::string first = name.Name();
    auto session = Make(name);
    session->Start();
    session->Round();
    ASSERT_TRUE(session->States()[0].haveValue);

    // The device the adapter comes back as: another pseudo-terminal, made
    // while the first still exists so that it has another number.
    dazaraz::sim::Simulator again(options);
    again.SetWord(0x0150, 0x4321);
    again.Start();
    ASSERT_NE(again.SlavePath(), first);

    // Unplugged: the link goes, the device goes.
    sim->Stop();
    std::filesystem::remove(byId);
    ASSERT_TRUE(RoundUntil(*session, false, 2s));

    // Plugged in again under the same long path.
    ASSERT_EQ(symlink(again.SlavePath().c_str(), byId.c_str()), 0);
    ASSERT_TRUE(RoundUntil(*session, true, 5s));
    EXPECT_EQ(session->Settings().port, again.SlavePath());
    EXPECT_EQ(session->States()[0].value, 0x4321);
    EXPECT_EQ(session->States()[0].lastResult, 0u);
}

TEST_F(PortBack, APathMissingAtFirstIsFollowedThroughThePrivateLink) {
    const std::string byId = Deep(dir) + "-port1";
    DriverPortName name(byId);
    ASSERT_FALSE(name.PrivateLink().empty());
    auto session = Make(name);
    session->Start();
    EXPECT_FALSE(session->OpenedAtStart());

    sim->Start();
    ASSERT_EQ(symlink(sim->SlavePath().c_str(), byId.c_str()), 0);
    ASSERT_TRUE(RoundUntil(*session, true, 5s));
    EXPECT_EQ(session->States()[0].value, 0x1234);
    EXPECT_EQ(session->Settings().port, name.PrivateLink());
}

}  // namespace
}  // namespace clitest
