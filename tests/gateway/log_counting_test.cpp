// Lines that repeat are counted, not repeated: the counting of the
// gateway's own lines, and what is said about the broker connection, on a
// clock the test moves.
#include <gtest/gtest.h>

#include "gateway_log.h"
#include "mqtt_connection.h"

namespace {

using dazaraz::gateway::BrokerEvents;
using dazaraz::gateway::Level;
using dazaraz::gateway::RepeatCounter;
using namespace std::chrono_literals;

struct Written {
    std::vector<std::string> lines;
    auto Writer() {
        return [this](Level level, const std::string &text) {
            lines.push_back(std::to_string(static_cast<int>(level)) + " " + text);
        };
    }
};

TEST(RepeatCounter, WritesTheFirstCountsTheRestAndSaysHowMany) {
    Written out;
    RepeatCounter counter(600s, 3, out.Writer());
    const auto t0 = RepeatCounter::Clock::time_point{} + 1000s;
    counter.Line(Level::Warning, "a", "refused 10.0.0.1", t0);
    counter.Line(Level::Warning, "a", "refused 10.0.0.1", t0 + 1s);
    counter.Line(Level::Warning, "a", "refused 10.0.0.1", t0 + 2s);
    counter.Line(Level::Warning, "b", "refused 10.0.0.2", t0 + 3s);  // another key: written
    counter.Flush(t0 + 599s, false);                                  // no window is over yet
    EXPECT_EQ(out.lines, (std::vector<std::string>{"4 refused 10.0.0.1", "4 refused 10.0.0.2"}));

    // a's window is over: its count; b's is not.
    counter.Flush(t0 + 600s, false);
    ASSERT_EQ(out.lines.size(), 3u);
    EXPECT_EQ(out.lines[2], "4 refused 10.0.0.1 (2 more times in 600 s)");
    // After the summary the next line of a is written at once again.
    counter.Line(Level::Warning, "a", "refused 10.0.0.1", t0 + 601s);
    ASSERT_EQ(out.lines.size(), 4u);
    EXPECT_EQ(out.lines[3], "4 refused 10.0.0.1");

    // A line after the window, with no flush between, first says how many
    // came in the window, then is written itself.
    counter.Line(Level::Warning, "b", "refused 10.0.0.2", t0 + 100s + 600s);
    counter.Line(Level::Warning, "b", "refused 10.0.0.2", t0 + 3s + 700s);
    ASSERT_EQ(out.lines.size(), 5u);
    EXPECT_EQ(out.lines[4], "4 refused 10.0.0.2");  // b had no repeats in its first window

    // At stop every count is said, whatever its window; one with no repeat says nothing.
    counter.Line(Level::Notice, "a", "refused 10.0.0.1", t0 + 800s);
    counter.Flush(t0 + 801s, true);
    ASSERT_EQ(out.lines.size(), 7u) << testing::PrintToString(out.lines);
    EXPECT_EQ(out.lines[5], "5 refused 10.0.0.1 (1 more time in 200 s)");
    EXPECT_EQ(out.lines[6], "4 refused 10.0.0.2 (1 more time in 101 s)");
}

TEST(RepeatCounter, ManyKeysAtOnceAreCountedTogether) {
    Written out;
    RepeatCounter counter(600s, 2, out.Writer());
    const auto t0 = RepeatCounter::Clock::time_point{} + 1000s;
    for (int i = 1; i <= 50; ++i)
        counter.Line(Level::Warning, "client " + std::to_string(i), "refused 10.0.0." + std::to_string(i), t0);
    // Two keys, then one line for the rest.
    EXPECT_EQ(out.lines, (std::vector<std::string>{"4 refused 10.0.0.1", "4 refused 10.0.0.2",
                                                   "4 other lines like: refused 10.0.0.3"}));
    counter.Flush(t0 + 1s, true);
    ASSERT_EQ(out.lines.size(), 4u);
    EXPECT_EQ(out.lines[3], "4 other lines like: refused 10.0.0.3 (47 more times in 1 s)");
}

TEST(BrokerEvents, EachFailureIsSaidOnceUntilTheConnectionIsMade) {
    Written out;
    BrokerEvents events("127.0.0.1:8883 (TLS)", out.Writer());
    const auto t0 = BrokerEvents::Clock::time_point{} + 1000s;
    events.Failed("Connection refused", t0);
    events.Failed("Connection refused", t0 + 1s);
    events.Failed("Connection refused", t0 + 3s);
    events.Failed("A TLS error occurred. (OpenSSL Error[0]: certificate verify failed)", t0 + 7s);
    events.Refused("Connection Refused: not authorised.", t0 + 15s);
    events.Refused("Connection Refused: not authorised.", t0 + 45s);
    events.Connected(t0 + 75s);
    ASSERT_EQ(out.lines.size(), 4u) << testing::PrintToString(out.lines);
    EXPECT_EQ(out.lines[0].rfind("3 MQTT: cannot connect to 127.0.0.1:8883 (TLS): Connection refused; trying again", 0), 0u)
        << out.lines[0];
    EXPECT_NE(out.lines[1].find("certificate verify failed"), std::string::npos) << out.lines[1];
    EXPECT_EQ(out.lines[2].rfind("3 MQTT: the broker 127.0.0.1:8883 (TLS) refused the connection: Connection Refused: "
                                 "not authorised; trying again",
                                 0),
              0u)
        << out.lines[2];
    EXPECT_EQ(out.lines[3], "5 MQTT: connected to 127.0.0.1:8883 (TLS) after 6 failed attempts");
    EXPECT_EQ(events.Failures(), 6u);

    // Lost, the same failure as before the first connection (said again:
    // it is a new outage), then back.
    events.Lost("The connection was lost.", t0 + 100s);
    events.Failed("Connection refused", t0 + 101s);
    events.Failed("Connection refused", t0 + 103s);
    events.Connected(t0 + 107500ms);
    ASSERT_EQ(out.lines.size(), 7u) << testing::PrintToString(out.lines);
    EXPECT_EQ(out.lines[4], "4 MQTT: lost the connection to 127.0.0.1:8883 (TLS): The connection was lost; connecting again");
    EXPECT_EQ(out.lines[5].rfind("3 MQTT: cannot connect to 127.0.0.1:8883 (TLS): Connection refused", 0), 0u);
    EXPECT_EQ(out.lines[6], "5 MQTT: connected again to 127.0.0.1:8883 (TLS) after 7.5 s, 2 failed attempts");
    EXPECT_EQ(events.Connects(), 2u);
}

}  // namespace
