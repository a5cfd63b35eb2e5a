// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/dbus_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/bus_peer.h"
#include "support/private_bus.h"
#include "support/tick_log.h"

namespace tonavirk {
namespace {

using namespace std::chrono_literals;
using testing::BusPeer;
using testing::PrivateBus;

// The name the peer claims in SetUp. It is the default destination of testCall and the sender
// filter in the signal tests.
constexpr const char* kName = "org.tonavirk.TestPeer";

// What handlers saw, in order, from the service thread; the test waits on it.
class Events {
public:
    // Notifies after the lock is released; handlers call this from the service thread.
    void add(std::string event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    // Matches the event anywhere in the list, not only the latest one; false after
    // TickLog::kPatience without it.
    bool waitFor(const std::string& event) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::TickLog::kPatience, [&] {
            for (const auto& e : events_)
                if (e == event) return true;
            return false;
        });
    }
    // Returns a copy taken under the lock, so callers can inspect it while handlers keep adding.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// By default, a call to kName at the peer's path, with an empty reply type. The failure cases each
// change one argument.
DBusMethodCall testCall(const char* method, const char* replyType = "", Variant parameters = nullptr,
                        const char* destination = kName, const char* path = BusPeer::kPath) {
    return DBusMethodCall{.destination = destination,
                          .path = path,
                          .interface = BusPeer::kInterface,
                          .method = method,
                          .parameters = std::move(parameters),
                          .replyType = replyType};
}

class DBusServiceTest : public ::testing::Test {
protected:
    // The peer claims its name before the service is made, so the name is owned before the service
    // connects.
    void SetUp() override {
        if (!PrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        bus = std::make_unique<PrivateBus>();
        ASSERT_FALSE(bus->address().empty());
        peer = std::make_unique<BusPeer>(bus->address());
        ASSERT_TRUE(peer->connected());
        ASSERT_TRUE(peer->requestName(kName));
        service = DBusService::createForAddress(bus->address());
    }
    // Released in reverse order of creation, the service first, so it never outlives its bus.
    void TearDown() override {
        service.reset();
        peer.reset();
        bus.reset();
    }

    // A call that answers once the service is connected (it connects in the background).
    Variant firstAnswer(const DBusMethodCall& call) {
        // The service connects in the background, so early calls can fail. This retries 1 s calls
        // until one answers or TickLog::kPatience passes.
        auto until = std::chrono::steady_clock::now() + testing::TickLog::kPatience;
        while (std::chrono::steady_clock::now() < until) {
            if (auto reply = service->call(call, 1s)) return reply;
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<BusPeer> peer;
    std::shared_ptr<DBusService> service;
};

TEST_F(DBusServiceTest, CallsGetTheReplyOrNothing) {
    auto answer = firstAnswer(testCall("Answer", "(t)"));
    ASSERT_TRUE(answer);
    guint64 value = 0;
    g_variant_get(answer.get(), "(t)", &value);
    // Answer replies with the number 42, typed "(t)".
    EXPECT_EQ(value, 42u);
    EXPECT_TRUE(service->connected());

    auto echo = service->call(testCall("Echo", "(s)", takeVariant(g_variant_new("(s)", "hello"))), 5s);
    ASSERT_TRUE(echo);
    const gchar* text = nullptr;
    g_variant_get(echo.get(), "(&s)", &text);
    EXPECT_STREQ(text, "hello");

    const struct {
        const char* name;
        DBusMethodCall call;
    } failures[] = {
        {"reply of another type", testCall("Answer", "(s)")},
        {"unknown method", testCall("Nothing")},
        {"nobody owns the destination", testCall("Answer", "", nullptr, "org.tonavirk.Nobody")},
        {"no object at the path", testCall("Answer", "", nullptr, kName, "/elsewhere")},
        {"malformed path", testCall("Answer", "", nullptr, kName, "not/a/path")},
        {"malformed destination", testCall("Answer", "", nullptr, "..")},
        {"malformed method", testCall("1Answer")},
        {"malformed reply type", testCall("Answer", "(t")},
        {"arguments that are not a tuple", testCall("Echo", "", takeVariant(g_variant_new_string("x")))},
    };
    // Each case must give an empty result, not a reply.
    for (const auto& f : failures) EXPECT_FALSE(service->call(f.call, 5s)) << f.name;
    // A zero time-out fails even for a method that does answer.
    EXPECT_FALSE(service->call(testCall("Answer"), 0ms)) << "no time at all";
}

TEST_F(DBusServiceTest, CallToAPeerThatNeverAnswersEndsWithItsTimeOut) {
    ASSERT_TRUE(firstAnswer(testCall("Answer")));
    // Returning at all is the point: without the time-out this blocks until the peer goes.
    EXPECT_FALSE(service->call(testCall("Never"), 300ms));
    EXPECT_FALSE(service->call(testCall("Never"), 300ms));
    // The service is still usable, and an async call to it reports its failure too.
    EXPECT_TRUE(service->call(testCall("Answer"), 5s));
    Events events;
    auto owner = std::make_shared<int>(0);
    // The owner lives until the end of the test, so the handler runs, with a null reply, once the
    // 300 ms are up.
    service->callAsync(testCall("Never"), 300ms, owner, [&](Variant reply) { events.add(reply ? "reply" : "none"); });
    EXPECT_TRUE(events.waitFor("none"));
}

// The error a peer answered with is named; a reply, or a failure no peer answered, names none.
TEST_F(DBusServiceTest, AsyncCallsNameThePeersError) {
    ASSERT_TRUE(firstAnswer(testCall("Answer")));
    const struct {
        DBusMethodCall call;
        std::chrono::milliseconds timeout;
        std::string event;
    } cases[] = {
        {testCall("Answer", "(t)"), 5s, "reply ''"},
        {testCall("Nothing"), 5s, "none 'org.freedesktop.DBus.Error.UnknownMethod'"},
        {testCall("Answer", "", nullptr, "org.tonavirk.Nobody"), 5s,
         "none 'org.freedesktop.DBus.Error.NameHasNoOwner'"},
        {testCall("Never"), 300ms, "none ''"},
    };
    auto owner = std::make_shared<int>(0);
    for (const auto& c : cases) {
        // A fresh Events for each case, so waitFor sees only that case's event.
        Events events;
        service->callAsyncWithError(c.call, c.timeout, owner, [&](Variant reply, const std::string& error) {
            events.add(std::string(reply ? "reply" : "none") + " '" + error + "'");
        });
        EXPECT_TRUE(events.waitFor(c.event)) << c.call.method << ": " << (events.all().empty() ? "" : events.all()[0]);
    }
}

TEST_F(DBusServiceTest, AsyncRepliesGoOnlyToOwnersThatLive) {
    ASSERT_TRUE(firstAnswer(testCall("Answer")));
    Events events;
    std::weak_ptr<int> goneBefore;
    {
        auto token = std::make_shared<int>(0);
        goneBefore = token;
    }
    // The owner has expired before the call is made, so its handler must never run.
    service->callAsync(testCall("Answer", "(t)"), 5s, goneBefore, [&](Variant) { events.add("gone before"); });
    // Gone while the call waits: the peer never answers, so the owner is gone before the time-out.
    auto goneDuring = std::make_shared<int>(0);
    service->callAsync(testCall("Never"), 1s, goneDuring, [&](Variant) { events.add("gone during"); });
    // Dropped while "Never" is still pending, so the time-out finds no owner and the handler is
    // skipped.
    goneDuring.reset();

    auto alive = std::make_shared<int>(0);
    service->callAsync(testCall("Answer", "(t)"), 5s, alive, [&](Variant reply) {
        guint64 value = 0;
        if (reply) g_variant_get(reply.get(), "(t)", &value);
        events.add("answer " + std::to_string(value));
    });
    // Made after the one whose owner went, with the same time-out: it ends after it.
    service->callAsync(testCall("Never"), 1s, alive, [&](Variant reply) { events.add(reply ? "reply" : "none"); });
    ASSERT_TRUE(events.waitFor("none"));
    ASSERT_TRUE(events.waitFor("answer 42"));
    auto seen = events.all();
    // Sorted because the answer and the time-out may arrive in either order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"answer 42", "none"}));
}

TEST_F(DBusServiceTest, SignalsReachLiveSubscriptionsOnlyAndOnlyFromTheNamesOwner) {
    Events events;
    auto owner = std::make_shared<int>(0);
    auto fromName = [&](const char* tag) {
        return service->subscribe({.sender = kName, .interface = BusPeer::kInterface, .member = "Changed"}, owner,
                                  [&events, tag](const DBusSignal& s) {
                                      const gchar* text = nullptr;
                                      g_variant_get(s.parameters, "(&s)", &text);
                                      events.add(std::string(tag) + " " + text);
                                  });
    };
    auto kept = fromName("kept");
    auto ended = fromName("ended");
    // A subscription with no sender filter whose owner token dies on return; it must never fire.
    auto ownerless = [&] {
        auto token = std::make_shared<int>(0);
        auto sub = service->subscribe({.interface = BusPeer::kInterface}, token,
                                      [&](const DBusSignal&) { events.add("ownerless"); });
        return sub;  // its owner is gone when this returns
    }();
    ASSERT_TRUE(kept && ended && ownerless);
    // Subscriptions are made on the service thread after the connection: emit until both hear.
    auto until = std::chrono::steady_clock::now() + testing::TickLog::kPatience;
    while (std::chrono::steady_clock::now() < until) {
        peer->emit("Changed", "0");
        auto seen = events.all();
        if (std::count(seen.begin(), seen.end(), "kept 0") && std::count(seen.begin(), seen.end(), "ended 0")) break;
        std::this_thread::sleep_for(20ms);
    }
    // Dropping the subscription must stop delivery, so "ended 1" never appears.
    ended.reset();

    // Another client sends the same signal: not from the name's owner, so not taken.
    BusPeer impostor(bus->address());
    // Same interface and member, but from a connection that does not own kName.
    impostor.emit("Changed", "spoofed");
    peer->emit("Changed", "1");
    ASSERT_TRUE(events.waitFor("kept 1"));
    auto seen = events.all();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "kept spoofed"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "ended 1"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "ownerless"), 0);
}

TEST_F(DBusServiceTest, NameWatchReportsOwnersComingAndGoing) {
    Events events;
    auto owner = std::make_shared<int>(0);
    const std::string name = "org.tonavirk.Later";
    auto watch = service->watchName(name, owner, [&](bool present) { events.add(present ? "here" : "gone"); });
    ASSERT_TRUE(watch);
    // A watch reports the current state first: no one owns the name yet, so "gone" comes before
    // any change.
    ASSERT_TRUE(events.waitFor("gone"));
    ASSERT_TRUE(peer->requestName(name));
    ASSERT_TRUE(events.waitFor("here"));
    ASSERT_TRUE(peer->releaseName(name));
    auto until = std::chrono::steady_clock::now() + testing::TickLog::kPatience;
    while (events.all().size() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(events.all(), (std::vector<std::string>{"gone", "here", "gone"}));

    // An invalid name and a malformed path both give no subscription.
    EXPECT_FALSE(service->watchName("not a name", owner, [](bool) {}));
    EXPECT_FALSE(service->subscribe({.path = "bad"}, owner, [](const DBusSignal&) {}));
}

TEST_F(DBusServiceTest, ABusThatGoesAwayEndsCallsAndTellsWatchers) {
    Events events;
    auto owner = std::make_shared<int>(0);
    auto watch = service->watchName(kName, owner, [&](bool present) { events.add(present ? "here" : "gone"); });
    auto signals = service->subscribe({.sender = kName}, owner, [&](const DBusSignal&) { events.add("signal"); });
    ASSERT_TRUE(events.waitFor("here"));
    ASSERT_TRUE(firstAnswer(testCall("Answer")));

    // Stopping the daemon drops the connection, and the watch reports the name gone.
    bus->stop();
    ASSERT_TRUE(events.waitFor("gone"));
    auto until = std::chrono::steady_clock::now() + testing::TickLog::kPatience;
    while (service->connected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(service->connected());
    EXPECT_FALSE(service->call(testCall("Answer"), 300ms));
    // Subscriptions and the service end cleanly without their bus.
    signals.reset();
    watch.reset();
}

TEST(DBusServiceWithoutBusTest, NoAddressMeansNoConnectionAndQuickFailures) {
    for (const char* address : {"", "unix:path=/nonexistent/tonavirk-bus", "nonsense"}) {
        auto service = DBusService::createForAddress(address);
        EXPECT_FALSE(service->call(testCall("Answer"), 2s)) << address;
        EXPECT_FALSE(service->connected()) << address;
        Events events;
        auto owner = std::make_shared<int>(0);
        auto watch = service->watchName(kName, owner, [&](bool present) { events.add(present ? "here" : "gone"); });
        // Only the non-empty addresses are required to report the name gone.
        if (*address) {
            EXPECT_TRUE(events.waitFor("gone")) << address;
        }
    }
}

TEST_F(DBusServiceTest, AServiceReleasedInsideItsOwnHandlerEndsCleanly) {
    Events events;
    // The holder's copy is the service's other reference.
    auto holder = std::make_shared<std::shared_ptr<DBusService>>(service);
    auto owner = std::make_shared<int>(0);
    std::unique_ptr<DBusSubscription> watch;
    watch = service->watchName(kName, owner, [&, holder](bool present) {
        if (!present) return;
        // The service is released from inside its own handler.
        holder->reset();  // the last reference goes on the service thread
        events.add("released");
    });
    // From here on, the holder's copy is the last reference, so the service ends on its own
    // thread.
    service.reset();
    ASSERT_TRUE(events.waitFor("released"));
    // The watch outlives the service and is released after it.
    watch.reset();
}

}  // namespace
}  // namespace tonavirk
