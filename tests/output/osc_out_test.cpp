// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/osc_out.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "support/udp_receiver.h"

namespace tonavirk {
namespace {

using testing::UdpReceiver;

// Tests OscOut against local UDP receivers. Each send turns a channel id into an address and sends
// one float to every target, counting each datagram as sent or dropped. targetOf gives the
// OscTarget of a receiver's own address, and value() throws if that does not parse. openOrFail
// opens an OscOut and records open's error as a test failure. The cases are fan-out over IPv4,
// IPv6 and a host name, a target that refuses, a host that cannot be resolved, and a flood nobody
// reads.
OscTarget targetOf(const UdpReceiver& receiver) {
    return parseOscTarget(receiver.target()).value();
}

std::shared_ptr<OscOut> openOrFail(const std::vector<OscTarget>& targets, OscOut::Warn warn = {}) {
    auto opened = OscOut::open(targets, std::move(warn));
    if (!opened) ADD_FAILURE() << opened.error();
    return *opened;
}

TEST(OscOutTest, EachReadingGoesToEveryTargetAsOneFloat) {
    UdpReceiver v4;
    UdpReceiver v6(AF_INET6);
    // There are three targets: the two receivers, plus "localhost" at the IPv4 receiver's port.
    auto out = openOrFail({targetOf(v4), targetOf(v6), {"localhost", v4.port()}});
    out->send("mac.chipTemp", 45.25);
    out->send("mac.cpu", std::numeric_limits<double>::quiet_NaN());  // not sent
    out->send("mac.lid", -3.5);
    // The IPv4 receiver also hears the "localhost" target: every message twice.
    std::multiset<std::string> heard4, heard6;
    for (int i = 0; i < 4; ++i) {
        auto m = v4.receive();
        ASSERT_TRUE(m);
        ASSERT_EQ(m->types, "f");
        // std::to_string prints six decimals, so 45.25 reads "45.250000". The value is exact
        // because it fits a float.
        heard4.insert(m->address + "=" + std::to_string(m->values[0]));
    }
    for (int i = 0; i < 2; ++i) {
        auto m = v6.receive();
        ASSERT_TRUE(m);
        ASSERT_EQ(m->types, "f");
        heard6.insert(m->address + "=" + std::to_string(m->values[0]));
    }
    const std::multiset<std::string> once{"/tonavirk/mac/chipTemp=45.250000", "/tonavirk/mac/lid=-3.500000"};
    std::multiset<std::string> twice = once;
    twice.insert(once.begin(), once.end());
    EXPECT_EQ(heard4, twice);
    EXPECT_EQ(heard6, once);
    EXPECT_FALSE(v4.receive(200)) << "nothing for the value that is not a number";
    // Worked: two numeric readings times three targets give 6. The NaN reading counts as neither
    // sent nor dropped.
    EXPECT_EQ(out->sent(), 6u);
    EXPECT_EQ(out->dropped(), 0u);
}

TEST(OscOutTest, ARefusingTargetStopsNeitherTheOthersNorItself) {
    UdpReceiver gone;
    UdpReceiver listening;
    const auto goneTarget = targetOf(gone);
    // The port number is taken before the close, so sends go to a port where nothing listens.
    gone.close();
    std::mutex lock;
    std::vector<std::string> warnings;
    auto out = openOrFail({goneTarget, targetOf(listening)}, [&](const std::string& message) {
        std::lock_guard<std::mutex> guard(lock);
        warnings.push_back(message);
    });
    // Each send to the closed port draws a port-unreachable that the next send reports.
    for (int i = 0; i < 20; ++i) {
        out->send("mac.cpu", i);
        auto m = listening.receive();
        ASSERT_TRUE(m) << "message " << i;
        EXPECT_EQ(m->values, std::vector<double>{static_cast<double>(i)});
    }
    std::lock_guard<std::mutex> guard(lock);
    // The repeated refusals of one target draw a single warning, which names that target as
    // formatOscTarget writes it.
    ASSERT_EQ(warnings.size(), 1u) << "told once";
    EXPECT_NE(warnings[0].find(formatOscTarget(goneTarget)), std::string::npos) << warnings[0];
    // 20 readings go to 2 targets, and each datagram counts once, whether it went or was refused.
    EXPECT_EQ(out->sent() + out->dropped(), 40u);
}

TEST(OscOutTest, AnUnknownHostOpensNothing) {
    UdpReceiver listening;
    // open fails as a whole when one host cannot be resolved, and quotes that host. The .invalid
    // top-level name is reserved never to resolve.
    auto opened = OscOut::open({targetOf(listening), {"no-such-host.invalid", 9000}});
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("'no-such-host.invalid'"), std::string::npos) << opened.error();
    // Nothing reaches the good target, because no OscOut was made.
    EXPECT_FALSE(listening.receive(200));
}

TEST(OscOutTest, AFloodThatTheReceiverDoesNotReadIsDroppedNotWaitedFor) {
    // A small receive buffer nobody reads: most datagrams are lost on the way, and no
    // reader thread may wait for it (a blocking send would hang here).
    UdpReceiver stuck(AF_INET, 4096);
    // 4 threads × 50000 readings go to a 4096-byte buffer, so sends must fail fast or drop rather
    // than block.
    auto out = openOrFail({targetOf(stuck)});
    constexpr int threads = 4;
    constexpr int each = 50000;
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&out, t] {
            for (int i = 0; i < each; ++i) out->send("mac.accelX", t * each + i);
        });
    }
    for (auto& r : readers) r.join();
    // Every reading is counted exactly once, as sent or as dropped, even while the socket refuses.
    EXPECT_EQ(out->sent() + out->dropped(), static_cast<std::uint64_t>(threads * each));
    // What got through is whole messages.
    auto first = stuck.receive();
    ASSERT_TRUE(first);
    // The first datagram kept is decoded in full, with its address and one float type.
    EXPECT_EQ(first->address, "/tonavirk/mac/accelX");
    EXPECT_EQ(first->types, "f");
}

}  // namespace
}  // namespace tonavirk
