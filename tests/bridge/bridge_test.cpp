// SPDX-License-Identifier: GPL-3.0-or-later
#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "bridge/fakes.h"
#include "support/manual_main_queue.h"
#include "support/recording_script_target.h"

namespace tonavirk {
namespace {

using nlohmann::json;
using testing::FakeMotion;
using testing::FakeReader;
using testing::ManualMainQueue;
using testing::RecordingScriptTarget;

// Fixture: one bridge over three fake readers given in the order lid, empty, cpu, plus a fake
// motion client and a recording web view. Tests drive it through post() and move time forward by
// hand on the manual main queue.
class BridgeTest : public ::testing::Test {
protected:
    // Some tests call SetUp again inside a loop to get a fresh bridge, queue and view for each
    // case, so it must reassign every member and assume nothing left over.
    void SetUp() override {
        queue = std::make_shared<ManualMainQueue>();
        cpu = std::make_shared<FakeReader>(std::vector<ChannelInfo>{ChannelInfo{"mac.thermal", "thermal", "Heat"},
                                                                    ChannelInfo{"mac.cpu", "cpu.load", "CPU"}});
        empty = std::make_shared<FakeReader>(std::vector<ChannelInfo>{});
        lid = std::make_shared<FakeReader>(std::vector<ChannelInfo>{ChannelInfo{"mac.lid", "lid.angle", "Lid"}});
        // The fake is handed over by move, so tests can reach it only through the raw pointer kept
        // below.
        auto m = std::make_shared<FakeMotion>();
        motion = m.get();
        // Readers go in as lid, empty, cpu, and describe reports channels in this order; the empty
        // reader adds none.
        bridge = Bridge::create(queue, {lid, empty, cpu}, std::move(m));
        view = std::make_shared<RecordingScriptTarget>();
        bridge->setWebView(view);
    }

    // Stands in for a message from the page's script. The body arrives already parsed, so odd JSON
    // shapes can be fed in directly.
    void post(const json& body) { bridge->scriptMessageReceived(body); }

    std::shared_ptr<ManualMainQueue> queue;
    std::shared_ptr<FakeReader> cpu, empty, lid;
    FakeMotion* motion = nullptr;
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<RecordingScriptTarget> view;
};

// Describe is answered at once. It lists the channels of every reader in reader order and says
// whether the motion client is available.
TEST_F(BridgeTest, DescribeListsReaderChannelsInOrderAndMotionAvailability) {
    post({{"type", "describe"}});
    ASSERT_EQ(view->scripts.size(), 1u);
    auto p = view->payloads().at(0);
    EXPECT_EQ(p["type"], "describe");
    EXPECT_EQ(p["motion"], true);
    ASSERT_EQ(p["channels"].size(), 3u);
    EXPECT_EQ(p["channels"][0]["id"], "mac.lid");
    EXPECT_EQ(p["channels"][1]["id"], "mac.thermal");
    EXPECT_EQ(p["channels"][2]["id"], "mac.cpu");
    EXPECT_EQ(cpu->starts, 0);  // describing starts nothing

    // Without this tick the second describe would be held for the next tick, and payloads().at(1)
    // would not exist yet.
    queue->fireTimers();
    // The second answer reports false, so availability is read again for each describe rather than
    // fixed at create.
    motion->isAvailable = false;
    post({{"type", "describe"}});
    EXPECT_EQ(view->payloads().at(1)["motion"], false);
}

// A page sending describes in a loop gets one answer a tick: the first at once, then
// one at the next tick for all that came after it, each the same as the first.
TEST_F(BridgeTest, DescribesWithinOneTickShareOneAnswer) {
    // Keeps only describe answers, because motion and readings payloads are mixed in later in this
    // test.
    auto answers = [&] {
        std::vector<json> found;
        for (const auto& p : view->payloads()) {
            if (p["type"] == "describe") found.push_back(p);
        }
        return found;
    };
    // The first describe is answered at once; the other 999 fold into one held answer.
    for (int i = 0; i < 1000; ++i) post({{"type", "describe"}});
    EXPECT_EQ(answers().size(), 1u);
    queue->fireTimers();
    ASSERT_EQ(answers().size(), 2u);
    // Nothing changed between the two answers, so the held one equals the first.
    EXPECT_EQ(answers()[1], answers()[0]);

    // The tick after that answer only lifts the hold; then the timer rests, and a
    // describe after the quiet spell is answered at once.
    queue->fireTimers();
    EXPECT_EQ(answers().size(), 2u);
    // Returns 0 because nothing asked for a tick, so the timer stays quiet.
    EXPECT_EQ(queue->fireTimers(), 0);
    post({{"type", "describe"}});
    EXPECT_EQ(answers().size(), 3u);

    // An answer held to the tick goes before the readings of that tick, and a page
    // told motion is on is told again with each answer.
    post({{"type", "start"}});
    // Motion on, then an "on" status run through the main queue, so the bridge counts the page as
    // told that motion is on.
    post({{"type", "motion"}, {"on", true}});
    motion->status("on", std::nullopt);
    queue->runPosted();
    // Cleared so the indexes below count only what the next tick sends.
    view->scripts.clear();
    post({{"type", "describe"}});
    cpu->emit("mac.cpu", 0.5);
    // This one tick sends, in order, the held describe, the motion repeat that goes with each
    // answer, and then the pending cpu reading.
    queue->fireTimers();
    const auto p = view->payloads();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0]["type"], "describe");
    EXPECT_EQ(p[1]["type"], "motion");
    EXPECT_EQ(p[2]["type"], "readings");
}

// The delivery script is a single guarded call to the page's receive function, with compact JSON.
TEST_F(BridgeTest, DeliveryScriptIsExactAndCompact) {
    post({{"type", "describe"}});
    const std::string& s = view->scripts.at(0);
    // rfind from position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(s.rfind("window.tonavirkNative && window.tonavirkNative.receive({", 0), 0u);
    EXPECT_EQ(s.back(), ')');
    EXPECT_EQ(s.find('\n'), std::string::npos);
    // No ": " means the JSON is dumped without pretty-printing separators.
    EXPECT_EQ(s.find(": "), std::string::npos);
}

// A message is acted on only when it is an object whose "type" is a string that matches exactly,
// with case and spaces counted. Every other body here yields no script, no start, no stop and no
// timer.
TEST_F(BridgeTest, MalformedOrUnknownMessagesAreIgnored) {
    const json bodies[] = {
        json::array({"describe"}),
        json("describe"),
        json(42),
        json::object(),
        json{{"kind", "start"}},
        json{{"type", 1}},
        json{{"type", "Describe"}},
        json{{"type", "START"}},
        json{{"type", "describe "}},
        json{{"type", nullptr}},
        json(nullptr),
    };
    for (const auto& body : bodies) post(body);
    EXPECT_TRUE(view->scripts.empty());
    EXPECT_EQ(cpu->starts, 0);
    EXPECT_EQ(motion->starts + motion->stops, 0);
    EXPECT_TRUE(queue->timers().empty());
}

TEST_F(BridgeTest, DescribeWithoutWebViewSendsNothing) {
    // A separate bridge with no web view set: its describe reaches no view, and the fixture's view
    // must stay empty as well.
    auto other = Bridge::create(queue, {cpu}, std::make_shared<FakeMotion>());
    other->scriptMessageReceived({{"type", "describe"}});
    EXPECT_TRUE(view->scripts.empty());

    // A web view that has gone away counts as absent.
    auto gone = std::make_shared<RecordingScriptTarget>();
    other->setWebView(gone);
    // This drops the test's only shared owner of the view, so the describe below must treat the
    // view as absent and not call into it.
    gone.reset();
    other->scriptMessageReceived({{"type", "describe"}});  // must not crash
}

// A second start changes nothing. The reader with no channels is never started, and only one timer
// is made, with interval 0.05.
TEST_F(BridgeTest, StartStartsReadersWithChannelsOnceAndMakesOneTimer) {
    post({{"type", "start"}});
    post({{"type", "start"}});
    EXPECT_TRUE(bridge->running());
    EXPECT_EQ(cpu->starts, 1);
    EXPECT_EQ(lid->starts, 1);
    EXPECT_EQ(empty->starts, 0);
    ASSERT_EQ(queue->timers().size(), 1u);
    EXPECT_DOUBLE_EQ(queue->timers()[0].interval, 0.05);
}

// Stop with nothing running touches no reader.
TEST_F(BridgeTest, StopBeforeStartDoesNothing) {
    post({{"type", "stop"}});
    EXPECT_EQ(cpu->stops + lid->stops + empty->stops, 0);
    EXPECT_FALSE(bridge->running());
}

// Stop reaches every reader, including the channel-less one that start skipped, but leaves motion
// alone. A restart starts the readers again but makes no second timer.
TEST_F(BridgeTest, StopStopsEveryReaderAndRestartStartsAgain) {
    post({{"type", "start"}});
    post({{"type", "stop"}});
    EXPECT_EQ(cpu->stops, 1);
    EXPECT_EQ(lid->stops, 1);
    EXPECT_EQ(empty->stops, 1);   // stopped although never started
    EXPECT_EQ(motion->stops, 0);  // stop leaves motion alone
    EXPECT_FALSE(bridge->running());

    post({{"type", "start"}});
    EXPECT_EQ(cpu->starts, 2);
    EXPECT_EQ(lid->starts, 2);
    EXPECT_EQ(empty->starts, 0);
    EXPECT_EQ(queue->timers().size(), 1u);
}

// Several readings on one channel leave only the latest. "r" is an array of [id, value] pairs; its
// order isn't asserted here, so the pairs are collected into a map.
TEST_F(BridgeTest, ReadingsAreCoalescedToTheLatestValuePerChannel) {
    post({{"type", "start"}});
    cpu->emit("mac.cpu", 0.1);
    cpu->emit("mac.cpu", 0.25);
    lid->emit("mac.lid", 112);
    queue->fireTimers();
    ASSERT_EQ(view->payloads().size(), 1u);
    auto p = view->payloads()[0];
    EXPECT_EQ(p["type"], "readings");
    json r = p["r"];
    ASSERT_EQ(r.size(), 2u);
    std::map<std::string, double> got;
    for (const auto& pair : r) {
        ASSERT_EQ(pair.size(), 2u);
        got[pair[0].get<std::string>()] = pair[1].get<double>();
    }
    EXPECT_EQ(got, (std::map<std::string, double>{{"mac.cpu", 0.25}, {"mac.lid", 112}}));

    // Nothing pending: a tick sends nothing.
    queue->fireTimers();
    EXPECT_EQ(view->scripts.size(), 1u);
}

// The timer fires only when asked. Start alone asks nothing; the first pending reading asks; a
// delivery clears the request; a dropped NaN asks nothing.
TEST_F(BridgeTest, AsksForATickOnlyWhileReadingsArePending) {
    post({{"type", "start"}});
    EXPECT_FALSE(queue->asked());
    EXPECT_EQ(queue->fireTimers(), 0);

    cpu->emit("mac.cpu", 0.1);
    lid->emit("mac.lid", 90);
    EXPECT_TRUE(queue->asked());
    // Two readings asked for one tick, and that tick carries both in a single payload.
    EXPECT_EQ(queue->fireTimers(), 1);
    EXPECT_EQ(view->payloads().size(), 1u);

    // Delivered: nothing asks for the next tick.
    EXPECT_FALSE(queue->asked());
    cpu->emit("mac.cpu", std::numeric_limits<double>::quiet_NaN());  // dropped: asks nothing
    EXPECT_FALSE(queue->asked());
}

// A web view whose script evaluation makes a reader emit, as a reader thread
// may while the main thread is between swap and send.
class EmittingTarget final : public ScriptTarget {
public:
    // Records the script, then runs during once. std::exchange clears during before the call, so a
    // nested evaluateScript cannot run it again.
    void evaluateScript(const std::string& script) override {
        recorded.scripts.push_back(script);
        if (during) std::exchange(during, nullptr)();
    }
    std::function<void()> during;
    // Reused for its scripts list and its payloads() decoding.
    RecordingScriptTarget recorded;
};

// A reading stored while the first payload's script runs is not lost. It asks for another tick,
// which is why fireTimers returns 1 twice, and it goes out alone in the second payload.
TEST_F(BridgeTest, AReadingStoredDuringADeliveryGoesOutAtTheNextTick) {
    auto target = std::make_shared<EmittingTarget>();
    bridge->setWebView(target);
    post({{"type", "start"}});
    target->during = [&] { lid->emit("mac.lid", 91); };
    cpu->emit("mac.cpu", 0.4);
    EXPECT_EQ(queue->fireTimers(), 1);
    EXPECT_EQ(queue->fireTimers(), 1);
    auto payloads = target->recorded.payloads();
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0]["r"], json::array({json::array({"mac.cpu", 0.4})}));
    EXPECT_EQ(payloads[1]["r"], json::array({json::array({"mac.lid", 91})}));
}

// NaN, +inf and -inf are dropped and never overwrite the pending 0.5. The -inf on thermal never
// creates an entry, so only cpu is sent.
TEST_F(BridgeTest, NonFiniteReadingsAreDroppedAndKeepThePendingValue) {
    post({{"type", "start"}});
    cpu->emit("mac.cpu", 0.5);
    cpu->emit("mac.cpu", std::numeric_limits<double>::quiet_NaN());
    cpu->emit("mac.cpu", std::numeric_limits<double>::infinity());
    cpu->emit("mac.thermal", -std::numeric_limits<double>::infinity());
    queue->fireTimers();
    auto payloads = view->payloads();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["r"], json::array({json::array({"mac.cpu", 0.5})}));

    cpu->emit("mac.cpu", std::nan(""));
    // The only reading was dropped, so nothing is pending and the tick sends no payload.
    queue->fireTimers();
    EXPECT_EQ(view->payloads().size(), 1u);  // only non-finite: nothing sent
}

// Stop neither clears pending readings nor refuses emits that arrive after it. Both channels go
// out together at the next tick.
TEST_F(BridgeTest, ReadingsPendingAtStopAndLateTicksAreStillDelivered) {
    post({{"type", "start"}});
    cpu->emit("mac.cpu", 0.3);
    post({{"type", "stop"}});
    cpu->emit("mac.thermal", 0.0);  // a tick that was already under way
    queue->fireTimers();
    ASSERT_EQ(view->payloads().size(), 1u);
    EXPECT_EQ(view->payloads()[0]["r"].size(), 2u);
}

// Motion on, before any start, starts the motion client and makes the timer but starts no reader.
// Motion readings then take the same pending path to the page.
TEST_F(BridgeTest, MotionOnBeforeStartMakesTheTimerAndDeliversMotionReadings) {
    post({{"type", "motion"}, {"on", true}});
    EXPECT_EQ(motion->starts, 1);
    EXPECT_EQ(queue->timers().size(), 1u);
    EXPECT_EQ(cpu->starts, 0);
    motion->emit("mac.shake", 1.5);
    queue->fireTimers();
    ASSERT_EQ(view->payloads().size(), 1u);
    EXPECT_EQ(view->payloads()[0]["r"], json::array({json::array({"mac.shake", 1.5})}));

    post({{"type", "motion"}, {"on", true}});  // a repeat goes to the motion client again
    EXPECT_EQ(motion->starts, 2);
    EXPECT_EQ(queue->timers().size(), 1u);
}

// The tap is called at once for every finite emit, from readers and motion alike, with no
// coalescing. Non-finite values never reach it.
TEST_F(BridgeTest, TheTapSeesEveryFiniteReadingAsItIsReadNotOnTheTick) {
    std::vector<std::pair<std::string, double>> tapped;
    bridge->setReadingTap([&](const std::string& id, double value) { tapped.emplace_back(id, value); });
    post({{"type", "start"}});
    post({{"type", "motion"}, {"on", true}});
    cpu->emit("mac.cpu", 0.25);
    cpu->emit("mac.cpu", 0.5);  // both, where the page gets only the latest
    cpu->emit("mac.cpu", std::numeric_limits<double>::infinity());
    motion->emit("mac.shake", 1.5);
    // The infinity emitted above is absent, and both cpu values are present.
    const std::vector<std::pair<std::string, double>> expected{{"mac.cpu", 0.25}, {"mac.cpu", 0.5}, {"mac.shake", 1.5}};
    EXPECT_EQ(tapped, expected);
    EXPECT_TRUE(view->payloads().empty()) << "the page still waits for its tick";
    queue->fireTimers();
    ASSERT_EQ(view->payloads().size(), 1u);
    // The page gets only the latest cpu value plus the shake reading, compared here as one exact
    // array.
    EXPECT_EQ(view->payloads()[0]["r"], json::array({json::array({"mac.cpu", 0.5}), json::array({"mac.shake", 1.5})}));
}

// What sends notes on must hear when their channels stop, or the notes hang.
TEST_F(BridgeTest, TheStopTapHearsTheChannelsThatStopped) {
    using Ids = std::vector<std::vector<std::string>>;
    // The fake motion client's channels, in its order.
    const std::vector<std::string> motions{"mac.shake", "mac.roll"};
    // Each case: an action, and the id lists the stop tap must hear, one list per call, in order.
    const struct {
        const char* what;
        std::function<void()> act;
        Ids heard;
    } cases[] = {
        {"the page stops the sensors",
         [&] {
             // Page stop: one call per reader that has channels (lid, then thermal and cpu), and
             // no call for the empty reader.
             post({{"type", "stop"}});
         },
         {{"mac.lid"}, {"mac.thermal", "mac.cpu"}}},
        {"motion switched off",
         [&] {
             // Motion off reports the motion channels in a single call.
             post({{"type", "motion"}, {"on", false}});
         },
         {motions}},
        {"the motion tool ends",
         [&] {
             // Once run on the main queue, an error status counts as motion stopping.
             motion->status("error", std::string("The motion tool stopped."));
             queue->runPosted();
         },
         {motions}},
        {"motion comes on",
         [&] {
             // An "on" status stops nothing, so the tap stays silent.
             motion->status("on", std::nullopt);
             queue->runPosted();
         },
         {}},
        {"shutdown", [&] { bridge->shutdown(); }, {{"mac.lid"}, {"mac.thermal", "mac.cpu"}, motions}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the fixture so each case starts from a fresh bridge, queue and view.
        SetUp();
        Ids heard;
        bridge->setStopTap([&](const std::vector<std::string>& ids) { heard.push_back(ids); });
        // Readers and motion are both running before each action.
        post({{"type", "start"}});
        post({{"type", "motion"}, {"on", true}});
        c.act();
        EXPECT_EQ(heard, c.heard);
    }
}

// Without a handler, routes messages are ignored. With one, string "routes" is passed to it and
// the page hears ok, or an error carrying the handler's message. A non-string or missing "routes"
// gets "routes: not a text" and never reaches the handler.
TEST_F(BridgeTest, RoutesMessagesGoToTheHandlerAndThePageLearnsTheOutcome) {
    post({{"type", "routes"}, {"routes", "[]"}});
    EXPECT_TRUE(view->payloads().empty()) << "ignored without a handler";

    std::vector<std::string> texts;
    bridge->setRoutesHandler([&](const std::string& text) -> Result<void> {
        texts.push_back(text);
        // An empty Result means success; fail() carries the message the page is sent.
        if (text == "[]") return {};
        return fail("routes: not a JSON array");
    });
    post({{"type", "routes"}, {"routes", "[]"}});
    post({{"type", "routes"}, {"routes", "nonsense"}});
    post({{"type", "routes"}, {"routes", 5}});
    post({{"type", "routes"}});
    // Only the two string values reached the handler; 5 and the missing key did not.
    EXPECT_EQ(texts, (std::vector<std::string>{"[]", "nonsense"}));
    const json ok{{"type", "routes"}, {"status", "ok"}};
    const json refused{{"type", "routes"}, {"status", "error"}, {"message", "routes: not a JSON array"}};
    const json notText{{"type", "routes"}, {"status", "error"}, {"message", "routes: not a text"}};
    EXPECT_EQ(view->payloads(), (std::vector<json>{ok, refused, notText, notText}));
}

TEST_F(BridgeTest, SoundMessagesReachTheSoundTargetAndDescribeSaysWhetherItIsThere) {
    struct Sound final : SoundTarget {
        std::vector<json> bodies;
        // Whatever this returns appears verbatim under describe's "sound" key.
        json describeSound() override { return json{{"available", false}, {"message", "no server"}}; }
        void soundMessage(const json& body) override { bodies.push_back(body); }
    };
    // A handler that accepts everything, so the routes bodies below are answered ok.
    bridge->setRoutesHandler([](const std::string&) -> Result<void> { return {}; });
    // Without a sound target, sound messages do nothing and describe carries no "sound" key.
    post({{"type", "sound"}, {"sound", "{}"}});  // no target: ignored
    post({{"type", "describe"}});
    EXPECT_FALSE(view->payloads().at(0).contains("sound")) << "an app without the engine says nothing of it";

    auto sound = std::make_shared<Sound>();
    bridge->setSoundTarget(sound);
    const json bodies[] = {
        json{{"type", "routes"}, {"routes", "[]"}},  // no sound: the target hears nothing
        json{{"type", "routes"}, {"routes", "[]"}, {"sound", R"({"on":true})"}},
        json{{"type", "sound"}, {"sound", R"({"volume":0.5})"}},
        json{{"type", "soundRecord"}, {"on", true}, {"sound", "tonavirk-sound-1.wav"}},
        json{{"type", "soundRecord"}, {"on", false}},
    };
    for (const auto& body : bodies) post(body);
    // Every body except the plain routes one reaches soundMessage whole: routes carrying "sound",
    // "sound", and both soundRecord messages.
    EXPECT_EQ(sound->bodies, std::vector<json>(std::begin(bodies) + 1, std::end(bodies)));
    // The routes are answered first, then the sound speaks for itself.
    const json ok{{"type", "routes"}, {"status", "ok"}};
    // The last page payload is the routes ok; this fake soundMessage sends nothing to the page
    // itself.
    EXPECT_EQ(view->payloads().back(), ok);
    queue->fireTimers();  // lets the next describe be answered at once
    post({{"type", "describe"}});
    EXPECT_EQ(view->payloads().back()["sound"], (json{{"available", false}, {"message", "no server"}}));
    // Bridge::post sends any payload to the page and, as checked here, delivers it without a queue
    // run.
    bridge->post(json{{"type", "sound"}, {"status", "playing"}});
    EXPECT_EQ(view->payloads().back(), (json{{"type", "sound"}, {"status", "playing"}}));
}

// Only a boolean true starts motion. False, a missing key, 1, "true" and null each call stop once,
// even though motion never started.
TEST_F(BridgeTest, MotionMessagesOtherThanTrueStopMotion) {
    const json bodies[] = {
        json{{"type", "motion"}, {"on", false}},   json{{"type", "motion"}},
        json{{"type", "motion"}, {"on", 1}},       json{{"type", "motion"}, {"on", "true"}},
        json{{"type", "motion"}, {"on", nullptr}},
    };
    for (const auto& body : bodies) post(body);
    EXPECT_EQ(motion->stops, 5);
    EXPECT_EQ(motion->starts, 0);
}

// Statuses are posted to the main queue. "on" carries the motion channels as their json(); "error"
// carries its message; an unknown status passes through with just the status.
TEST_F(BridgeTest, MotionStatusPayloadsArriveThroughTheMainQueue) {
    post({{"type", "motion"}, {"on", true}});
    motion->status("on", std::nullopt);
    motion->status("error", std::string("The motion tool stopped."));
    motion->status("odd", std::nullopt);
    EXPECT_TRUE(view->scripts.empty());  // not sent on the caller's thread
    // runPosted returns how many posted tasks it ran: one per status.
    EXPECT_EQ(queue->runPosted(), 3);

    auto p = view->payloads();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], (json{{"type", "motion"},
                          {"status", "on"},
                          {"channels", json::array({motion->channels()[0].json(), motion->channels()[1].json()})}}));
    EXPECT_EQ(p[1], (json{{"type", "motion"}, {"status", "error"}, {"message", "The motion tool stopped."}}));
    EXPECT_EQ(p[2], (json{{"type", "motion"}, {"status", "odd"}}));
}

// Each motion start hands out a new status callback. Statuses from an earlier callback are
// dropped, including one posted before the switch-off, even once motion is back on.
TEST_F(BridgeTest, StatusesOfMotionSwitchedOffSinceAreDropped) {
    post({{"type", "motion"}, {"on", true}});
    // The copy keeps the first session's callback after later starts replace motion->status.
    StatusCallback first = motion->status;
    first("on", std::nullopt);  // on its way when the page switches motion off
    post({{"type", "motion"}, {"on", false}});
    first("error", std::string("The motion tool stopped."));
    post({{"type", "motion"}, {"on", true}});
    first("error", std::string("Cancelled: motion needs your password."));
    // Only the current session's status reaches the page.
    motion->status("on", std::nullopt);
    queue->runPosted();

    auto p = view->payloads();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["status"], "on");
}

// After the view is replaced, a describe is followed by a motion "on" payload with its channels
// only while motion is still on. An error, a switch-off or a shutdown clears that.
TEST_F(BridgeTest, ReloadedPageLearnsThatMotionIsOnWithItsChannels) {
    struct Case {
        const char* name;
        std::function<void()> after;  // what happened since motion came on
        bool told;
    } cases[] = {
        {"streaming", [] {}, true},
        {"error", [&] { motion->status("error", std::string("The motion tool stopped.")); }, false},
        {"switched off",
         [&] {
             post({{"type", "motion"}, {"on", false}});
         },
         false},
        {"shut down", [&] { bridge->shutdown(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        post({{"type", "motion"}, {"on", true}});
        motion->status("on", std::nullopt);
        c.after();
        // Runs the "on" status and any status the case added, in order, so the bridge sees the
        // final state before the reload.
        queue->runPosted();
        int starts = motion->starts;

        auto reloaded = std::make_shared<RecordingScriptTarget>();
        // Replacing the view stands in for a page reload.
        bridge->setWebView(reloaded);
        post({{"type", "describe"}});
        auto p = reloaded->payloads();
        ASSERT_EQ(p.size(), c.told ? 2u : 1u);
        EXPECT_EQ(p[0]["type"], "describe");
        if (c.told) {
            EXPECT_EQ(p[1],
                      (json{{"type", "motion"},
                            {"status", "on"},
                            {"channels", json::array({motion->channels()[0].json(), motion->channels()[1].json()})}}));
        }
        EXPECT_EQ(motion->starts, starts);  // learning it starts nothing
        // One bridge serves all cases. Switching motion off and ticking lifts any describe hold
        // and leaves motion off for the next case.
        post({{"type", "motion"}, {"on", false}});
        queue->fireTimers();
    }
}

// Shutdown stops motion every time but stops readers only while running, including the
// channel-less one.
TEST_F(BridgeTest, ShutdownStopsReadersWhenRunningAndAlwaysStopsMotion) {
    bridge->shutdown();
    EXPECT_EQ(motion->stops, 1);
    EXPECT_EQ(cpu->stops, 0);

    post({{"type", "start"}});
    bridge->shutdown();
    EXPECT_FALSE(bridge->running());
    EXPECT_EQ(cpu->stops, 1);
    EXPECT_EQ(empty->stops, 1);
    EXPECT_EQ(motion->stops, 2);

    // The timer keeps ticking after shutdown.
    cpu->emit("mac.cpu", 0.7);
    // The pending reading is still delivered, so the timer outlives shutdown.
    queue->fireTimers();
    EXPECT_EQ(view->payloads().size(), 1u);
}

// Setting a new web view keeps the running state. A start from the new page starts nothing, and
// readings go to the new view.
TEST_F(BridgeTest, ReloadDoesNotResetTheBridge) {
    post({{"type", "start"}});
    auto reloaded = std::make_shared<RecordingScriptTarget>();
    bridge->setWebView(reloaded);  // a new page in the same view
    post({{"type", "start"}});
    EXPECT_EQ(cpu->starts, 1);
    cpu->emit("mac.cpu", 0.2);
    queue->fireTimers();
    EXPECT_EQ(reloaded->payloads().size(), 1u);
}

// Once the bridge is destroyed, callbacks taken earlier, tasks already posted and the timer all do
// nothing, and the tap is not called.
TEST_F(BridgeTest, CallbacksDoNothingOnceTheBridgeIsGone) {
    int tapped = 0;
    bridge->setReadingTap([&](const std::string&, double) { ++tapped; });
    post({{"type", "start"}});
    post({{"type", "motion"}, {"on", true}});
    motion->status("on", std::nullopt);  // posted before the bridge goes
    // Copies taken before the reset, so they outlive the bridge.
    EmitCallback emit = cpu->emitCallback();
    StatusCallback status = motion->status;
    bridge.reset();

    emit("mac.cpu", 0.4);
    status("error", std::string("late"));
    queue->runPosted();
    queue->fireTimers();
    EXPECT_TRUE(view->scripts.empty());
    EXPECT_EQ(tapped, 0);
}

// deliveryScript returns no value when the payload holds invalid UTF-8. Non-ASCII text, quotes and
// "</script>" are accepted, and the last still appears in the script.
TEST(BridgeDeliveryScriptTest, InvalidUtf8PayloadIsDropped) {
    json payload{{"type", "motion"}, {"status", "error"}, {"message", std::string("\xff\xfe")}};
    EXPECT_FALSE(Bridge::deliveryScript(payload).has_value());
    auto ok = Bridge::deliveryScript(json{{"type", "x"}, {"text", "h\u00e9 \"q\" </script>"}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_NE(ok->find("</script>"), std::string::npos);
}

}  // namespace
}  // namespace tonavirk
