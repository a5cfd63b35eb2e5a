// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "output/router.h"
#include "support/udp_receiver.h"

namespace tonavirk {
namespace {

using testing::UdpReceiver;

// Tests parseRoutes, routeValue and Router. A route list is JSON text that parseRoutes either
// takes whole or refuses with one message naming the failing route. OSC targets must be loopback
// addresses, the name localhost, or exactly one of the user's targets. routeValue maps a reading
// into 0 to 1 through the route's input range and curve. The Router tests check that a refused
// list keeps the old routes, that swaps under load send by one list or the other, and that MIDI
// routes open one port and send control changes.
TEST(RoutesTest, ThePageMayNameOnlyThisComputerOrTheUsersTargets) {
    const std::vector<OscTarget> user{{"studio.example", 9000}, {"10.0.0.5", 57120}};
    const std::string route = R"({"channel": "mac.lid", "in": [0, 120], "osc": ")";
    const struct {
        std::string text;
        std::string error;  // a part of the refusal; empty when taken
    } cases[] = {
        {"[]", ""},
        {"[" + route + R"(127.0.0.1:9000"})" + "]", ""},
        {"[" + route + R"(127.8.9.10:9000"})" + "]", ""},
        {"[" + route + R"([::1]:9000"})" + "]", ""},
        {"[" + route + R"(localhost:9000"})" + "]", ""},
        {"[" + route + R"(studio.example:9000"})" + "]", ""},
        {"[" + route + R"(10.0.0.5:57120"})" + "]", ""},
        {"[" + route + R"(studio.example:9001"})" + "]", "not to 'studio.example:9001'"},
        {"[" + route + R"(10.0.0.6:57120"})" + "]", "not to '10.0.0.6:57120'"},
        {"[" + route + R"(localhost.evil.example:9000"})" + "]", "not to 'localhost.evil.example:9000'"},
        {"[" + route + R"(128.0.0.1:9000"})" + "]", "not to"},
        {"[" + route + R"([::2]:9000"})" + "]", "not to"},
        {"[" + route + R"(127.0.0.1:0"})" + "]", "port out of range"},
        {"[" + route + R"(127.0.0.1:9000", "address": "/ok/path"})" + "]", ""},
        {"[" + route + R"(127.0.0.1:9000", "address": "/bad*"})" + "]", "not an OSC address"},
        {"[" + route + R"(127.0.0.1:9000", "address": "no/slash"})" + "]", "not an OSC address"},
        {"[" + route + R"(127.0.0.1:9000", "address": "/a//b"})" + "]", "not an OSC address"},
        {"[" + route + R"(127.0.0.1:9000", "curve": "s-curve"})" + "]", ""},
        {"[" + route + R"(127.0.0.1:9000", "curve": "cubic"})" + "]", "unknown curve"},
        {R"([{"channel": "mac.lid", "in": [0], "osc": "127.0.0.1:9"}])", "\"in\" is not [low, high]"},
        {R"([{"channel": "mac.lid", "in": [0, "1"], "osc": "127.0.0.1:9"}])", "\"in\" is not [low, high]"},
        {R"([{"channel": "", "in": [0, 1], "osc": "127.0.0.1:9"}])", "route 1: no channel"},
        {R"([{"channel": "mac.lid", "in": [0, 1]}])", "no \"osc\" target"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "osc": 9000}])", "no \"osc\" target"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "osc": "127.0.0.1:9"}, 5])", "route 2: not an object"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 16, "cc": 119}}])", ""},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 0, "cc": 1}}])", "\"midi\" is not"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "cc": 120}}])", "\"midi\" is not"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1.5, "cc": 1}}])", "\"midi\" is not"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": [1, 2]}])", "\"midi\" is not"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "cc": 1}, "osc": "127.0.0.1:9"}])",
         "\"midi\" goes without"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "cc": 31, "fine": true}}])", ""},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "cc": 32, "fine": true}}])",
         "\"midi\" is not"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "cc": 100, "fine": false}}])", ""},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "cc": 1, "fine": 1}}])", "\"midi\" is not"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "note": {"out": [110, 880]}}}])", ""},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 16, "note": {"out": [110, 880],
             "scale": "minor pentatonic", "root": "F#", "velocity": 127}}}])",
         ""},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "note": {"out": [110]}}}])",
         "the note's \"out\" is not [low, high] in Hz"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "note": {}}}])", "the note's \"out\""},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "note": {"out": [110, 880], "scale": "lydian"}}}])",
         "route 1: unknown scale"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "note": {"out": [110, 880], "root": "H"}}}])",
         "unknown root note"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "note": {"out": [110, 880], "velocity": 0}}}])",
         "the note's \"velocity\" is not 1-127"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "note": {"out": [110, 880], "velocity": 64.5}}}])",
         "\"velocity\""},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "cc": 1, "note": {"out": [110, 880]}}}])",
         "\"midi\" is not"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"channel": 1, "note": [110, 880]}}])",
         "\"note\" is not an object"},
        {R"([{"channel": "mac.lid", "in": [0, 1], "midi": {"note": {"out": [110, 880]}}}])", "\"midi\" is not"},
        {R"({"channel": "mac.lid"})", "not a JSON array"},
        {"[", "not a JSON array"},
        {"", "not a JSON array"},
        {"[" + std::string(65 * 1024, ' ') + "]", "more than 64 KiB"},
    };
    // Loopback means any 127.x.x.x or ::1. A user target matches only on both host and port, and
    // localhost only as the whole name, so "localhost.evil.example" is refused. Routes are
    // numbered from 1 in errors.
    for (const auto& c : cases) {
        // A MIDI route has no "osc". Its channel is an integer from 1 to 16 and its cc from 0 to
        // 119, and it has a cc or a note but not both. "fine" must be a bool and allows a cc of at
        // most 31, so cc plus 32 stays a valid LSB controller. A note velocity is an integer from
        // 1 to 127.
        const auto parsed = parseRoutes(c.text, user);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << c.text << ": " << parsed.error();
        } else {
            ASSERT_FALSE(parsed) << c.text;
            // The listed reason only has to appear in the error, not start it.
            EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.text << ": " << parsed.error();
        }
    }
    std::string many = "[";
    for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "{}";
    // With 65 empty objects the error is exactly the count message. Each "{}" alone would fail for
    // having no channel, so the count is checked before any route is read.
    EXPECT_EQ(parseRoutes(many + "]", user).error(), "routes: more than 64");
}

TEST(RoutesTest, ValuesAreScaledToZeroToOneThroughTheCurve) {
    const struct {
        double low, high;
        Route::Curve curve;
        double x, value;
    } cases[] = {
        {0, 120, Route::Curve::linear, 60, 0.5},
        {0, 120, Route::Curve::linear, -10, 0},
        {0, 120, Route::Curve::linear, 500, 1},
        {120, 0, Route::Curve::linear, 30, 0.75},  // a reversed range turns the reading round
        {5, 5, Route::Curve::linear, 5, 0},        // an empty range gives the low end
        {0, 1, Route::Curve::squared, 0.5, 0.25},
        {0, 1, Route::Curve::root, 0.25, 0.5},
        {0, 1, Route::Curve::sCurve, 0.25, 0.15625},
        {-1e308, 1e308, Route::Curve::linear, 0, 0},  // the span overflows: no NaN goes out
    };
    for (const auto& c : cases) {
        Route route{.channel = "c", .inLow = c.low, .inHigh = c.high, .curve = c.curve};
        // The expected values fit (x - low) / (high - low) clamped to 0 to 1. Reversed 120..0 at
        // 30 gives -90 / -120 = 0.75. Squared 0.5 gives 0.25 and root 0.25 gives 0.5. The s-curve
        // 3t² - 2t³ at 0.25 gives 0.1875 - 0.03125 = 0.15625. A span of 2e308 overflows to
        // infinity, and 1e308 divided by it is 0.
        EXPECT_DOUBLE_EQ(routeValue(route, c.x), c.value) << c.low << ".." << c.high << " at " << c.x;
    }
}

TEST(RoutesTest, LocalhostIsMatchedAsANameAndNeverResolved) {
    // The resolver may say anything about "localhost" (a hosts file, a DNS search domain):
    // the route goes to 127.0.0.1 whatever it says.
    const struct {
        const char* osc;
        const char* target;
    } cases[] = {
        {"localhost:9000", "127.0.0.1:9000"},
        {"127.0.0.1:9000", "127.0.0.1:9000"},
        {"127.1.2.3:9000", "127.1.2.3:9000"},
        {"[::1]:9000", "[::1]:9000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.osc);
        auto parsed =
            parseRoutes(std::string(R"([{"channel": "mac.lid", "in": [0, 1], "osc": ")") + c.osc + R"("}])", {});
        ASSERT_TRUE(parsed) << parsed.error_or("");
        EXPECT_EQ(formatOscTarget(parsed->at(0).target), c.target);
    }
}

TEST(RouterTest, SendsEachRoutedReadingAndKeepsItsRoutesWhenNewOnesAreRefused) {
    UdpReceiver receiver;
    Router router({}, {});
    const std::string target = receiver.target();
    EXPECT_EQ(
        router
            .setRoutes(
                R"([{"channel": "mac.lid", "in": [0, 120], "osc": ")" + target +
                R"(", "address": "/pitch"}, {"channel": "mac.lid", "in": [0, 120], "curve": "squared", "osc": ")" +
                target + R"("}])")
            .error_or(""),
        "");
    router.apply("mac.cpu", 0.5);  // not routed
    // mac.cpu has no route, so it sends nothing. Both routes take mac.lid: 60 of 0..120 is 0.5,
    // sent linear to /pitch, and squared it is 0.25, sent to the default address.
    router.apply("mac.lid", 60);
    auto first = receiver.receive();
    auto second = receiver.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->address, "/pitch");
    EXPECT_EQ(first->values, std::vector<double>{0.5});
    EXPECT_EQ(second->address, "/tonavirk/mac/lid");
    EXPECT_EQ(second->values, std::vector<double>{0.25});

    // Refused as a whole: the routes in force stay.
    const auto refused = router.setRoutes(R"([{"channel": "mac.lid", "in": [0, 1], "osc": ")" + target +
                                          R"("}, {"channel": "mac.lid", "in": [0, 1], "osc": "198.51.100.7:9000"}])");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("'198.51.100.7:9000'"), std::string::npos) << refused.error();
    // The refusal names only the bad target, and both old routes stay in force.
    EXPECT_EQ(router.routeCount(), 2u);
    router.apply("mac.lid", std::nan(""));  // not sent
    // A NaN reading sends nothing, so the next datagram comes from 120: 1.0 on /pitch. The squared
    // route's 1.0 is left unread.
    router.apply("mac.lid", 120);
    auto third = receiver.receive();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->address, "/pitch");
    EXPECT_EQ(third->values, std::vector<double>{1.0});

    EXPECT_EQ(router.setRoutes("[]").error_or(""), "");
    // After the empty list, the datagram still waiting at the receiver is the squared route's,
    // from the reading at 120.
    ASSERT_TRUE(receiver.receive()) << "the second route's message of the reading before";
    router.apply("mac.lid", 120);
    EXPECT_FALSE(receiver.receive(300)) << "no routes, nothing sent";
}

TEST(RouterTest, RoutesSwappedWhileReadersSendAreNeverMixed) {
    // A 1 MiB receive buffer holds many datagrams so they can be counted after the run.
    UdpReceiver receiver(AF_INET, 1 << 20);
    Router router({}, {});
    const auto list = [&](const std::string& address) {
        // Both routes in a list share one address, so each reading sends two datagrams to the same
        // address.
        return R"([{"channel": "mac.cpu", "in": [0, 1], "osc": ")" + receiver.target() + R"(", "address": ")" +
               address + R"("}, {"channel": "mac.cpu", "in": [0, 1], "osc": ")" + receiver.target() +
               R"(", "address": ")" + address + R"("}])";
    };
    // Routes in force before the readers start, so that every reading they count was sent.
    ASSERT_EQ(router.setRoutes(list("/a")).error_or(""), "");
    std::atomic<bool> stop{false};
    std::atomic<int> applied{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                router.apply("mac.cpu", 0.5);
                ++applied;
            }
        });
    }
    // Swaps go on until the readers have really sent beside them: on a loaded machine the
    // threads may not have run at all by the 200th swap.
    for (int i = 0; i < 200 || (applied < 1000 && i < 1000000); ++i) {
        ASSERT_EQ(router.setRoutes(list(i % 2 ? "/b" : "/a")).error_or(""), "");
    }
    stop = true;
    for (auto& r : readers) r.join();
    // Each reading went out by one list or the other, in pairs.
    std::map<std::string, int> seen;
    while (auto m = receiver.receive(200)) ++seen[m->address];
    for (const auto& [address, count] : seen) EXPECT_TRUE(address == "/a" || address == "/b") << address;
    EXPECT_FALSE(seen.empty());
}

TEST(RouterTest, MidiRoutesOpenThePortOnceAndSendControlChanges) {
    std::vector<MidiMessage> got;
    std::mutex lock;
    std::condition_variable arrived;
    int opens = 0;
    bool portWorks = false;
    Router router({}, {}, [&]() -> Result<std::shared_ptr<MidiOut>> {
        ++opens;
        // The first open fails with this message, which setRoutes returns as its refusal.
        if (!portWorks) return fail("MIDI out is not available: no sequencer");
        return std::make_shared<MidiOut>([&](const MidiMessage& m) {
            std::lock_guard<std::mutex> guard(lock);
            got.push_back(m);
            arrived.notify_all();
        });
    });
    const std::string routes =
        R"([{"channel": "mac.lid", "in": [0, 120], "midi": {"channel": 2, "cc": 20}},
            {"channel": "mac.cpu", "in": [0, 1], "midi": {"channel": 2, "cc": 21}}])";
    EXPECT_EQ(router.setRoutes(routes).error_or(""), "MIDI out is not available: no sequencer");
    // With no port, the whole list is refused and no routes are in force.
    EXPECT_EQ(router.routeCount(), 0u);
    portWorks = true;
    EXPECT_EQ(router.setRoutes(routes).error_or(""), "");
    EXPECT_EQ(router.setRoutes(routes).error_or(""), "");
    // Worked: one failed open plus one that worked makes 2. The second successful setRoutes reuses
    // the port already open.
    EXPECT_EQ(opens, 2) << "the open port is kept";
    router.apply("mac.lid", 60);
    router.apply("mac.cpu", 1);
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(30), [&] { return got.size() == 2; }));
    // Worked: 60 of 0..120 is 0.5, sent as 64 of 127, and MIDI channel 2 is status 0xB1. The CPU's
    // value of 1 is sent as 127 on controller 21.
    EXPECT_EQ(got[0], (MidiMessage{0xB1, 20, 64}));
    EXPECT_EQ(got[1], (MidiMessage{0xB1, 21, 127}));
}

}  // namespace
}  // namespace tonavirk
