// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/osc_consent.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/eventually.h"
#include "support/manual_main_queue.h"
#include "support/temp_dir.h"
#include "support/udp_receiver.h"

namespace tonavirk {
namespace {

using testing::eventually;
using testing::ManualMainQueue;
using testing::TempFolder;
using testing::UdpReceiver;

// The consent of a fresh app: a router, a settings file in a folder of the test's, names
// resolved by a table (every one to this computer: nothing leaves it), and a dialog the
// test answers.
struct Rig {
    // Owns the temporary folder. It is declared before settings, whose default path is built from
    // it.
    TempFolder folder;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    // Starts with no targets, so the routes a test sends are the only ones in force.
    std::shared_ptr<Router> router = std::make_shared<Router>(std::vector<OscTarget>{}, OscOut::Warn{});
    std::vector<std::string> questions;  // "typed -> resolved"
    // Calling this answers the open dialog the way the user would. It is replaced on each
    // question.
    std::function<void(bool)> pending;   // the open dialog's answer
    std::vector<OscConsent::Answer> answers;
    std::shared_ptr<OscConsent> consent;
    // Members are initialized in declaration order, so this comes after folder, which its default
    // needs.
    std::filesystem::path settings;

    // An empty file means a settings file inside the rig's own folder. Passing a path lets two
    // rigs share one file, like two runs of the app.
    explicit Rig(const std::filesystem::path& file = {})
        : settings(file.empty() ? folder.path() / "tonavirk" / "osc-targets" : file) {
        consent = OscConsent::create(
            router, {}, settings, queue,
            [this](const OscTarget& typed, const OscTarget& resolved, std::function<void(bool)> decided) {
                questions.push_back(formatOscTarget(typed) + " -> " + formatOscTarget(resolved));
                pending = std::move(decided);
            },
            [](const OscTarget& target) -> std::variant<OscTarget, std::string> {
                if (target.host == "studio.test" || target.host == "192.0.2.20")
                    return OscTarget{"127.0.0.1", target.port};
                if (target.host == "slow.test") std::this_thread::sleep_for(std::chrono::seconds(5));
                return "cannot find the OSC host '" + target.host + "'";
            });
    }

    const std::filesystem::path& file() const { return settings; }

    // Sends the routes and waits until the consent answered (resolving on its own thread).
    OscConsent::Answer send(const std::string& text) {
        const auto before = answers.size();
        consent->routes(text, [this](const OscConsent::Answer& a) { answers.push_back(a); });
        // Each poll runs what the resolving thread posted to the main queue, until a new answer
        // has come. If none ever comes, an empty Answer is returned.
        EXPECT_TRUE(eventually([&] {
            queue->runPosted();
            return answers.size() > before;
        }));
        return answers.empty() ? OscConsent::Answer{} : answers.back();
    }
};

std::string routeTo(const std::string& target) {
    // One route for mac.lid with input range [0, 1]. The target is spliced in verbatim.
    return R"([{"channel": "mac.lid", "in": [0, 1], "osc": ")" + target + R"("}])";
}

// The inner block destroys the first rig before `again` is built, so `again` reads the same
// settings file fresh, as a new run of the app would.
TEST(OscConsentTest, ATargetBeyondThisComputerWaitsForTheUsersYesAndTheYesIsKept) {
    UdpReceiver receiver;
    const auto port = std::to_string(receiver.port());
    TempFolder home;
    const auto settings = home.path() / "tonavirk" / "osc-targets";
    {
        Rig rig(settings);
        // This computer needs no question.
        EXPECT_EQ(rig.send(routeTo(receiver.target())).status, "ok");
        EXPECT_TRUE(rig.questions.empty());

        const auto asking = rig.send(routeTo("studio.test:" + port));
        EXPECT_EQ(asking.status, "asking");
        EXPECT_NE(asking.message.find("'studio.test:" + port + "' (127.0.0.1:" + port + ")"), std::string::npos)
            << asking.message;
        // The question shows both the typed target and the address it resolved to.
        ASSERT_EQ(rig.questions, std::vector<std::string>{"studio.test:" + port + " -> 127.0.0.1:" + port});
        EXPECT_EQ(rig.router->routeCount(), 1u) << "the routes in force stay while the user thinks";
        rig.router->apply("mac.lid", 1);
        ASSERT_TRUE(receiver.receive());  // through the loopback route still in force

        // The page asking again while the dialog is up opens no second one.
        EXPECT_EQ(rig.send(routeTo("studio.test:" + port)).status, "asking");
        EXPECT_EQ(rig.questions.size(), 1u);

        // Saying yes lets the waiting list take effect. The answer comes back through the queue,
        // and the choice is stored under the typed host and port, not the resolved address.
        rig.pending(true);
        ASSERT_TRUE(eventually([&] {
            rig.queue->runPosted();
            return rig.answers.back().status == "ok";
        }));
        EXPECT_EQ(readTargetChoice(rig.file(), {"studio.test", receiver.port()}), TargetChoice::allowed);
    }
    // Another run: the yes holds, nobody is asked.
    Rig again(settings);
    EXPECT_EQ(again.send(routeTo("studio.test:" + port)).status, "ok");
    EXPECT_TRUE(again.questions.empty());
    again.router->apply("mac.lid", 0.5);
    auto got = receiver.receive();
    ASSERT_TRUE(got);
    // The value 0.5 arriving shows that the studio.test route is now in force, with no dialog.
    EXPECT_EQ(got->values, std::vector<double>{0.5});
}

// The list mixes a target on this computer with 192.0.2.20. Refusing the one beyond it rejects the
// whole list, so the earlier route stays in force with its default address rather than "/here".
TEST(OscConsentTest, ARefusalRefusesTheWholeListNowAndLater) {
    UdpReceiver receiver;
    Rig rig;
    ASSERT_EQ(rig.send(routeTo(receiver.target())).status, "ok");
    const std::string both =
        R"([{"channel": "mac.lid", "in": [0, 1], "osc": ")" + receiver.target() +
        R"(", "address": "/here"}, {"channel": "mac.lid", "in": [0, 1], "osc": "192.0.2.20:9000"}])";
    EXPECT_EQ(rig.send(both).status, "asking");
    rig.pending(false);
    ASSERT_TRUE(eventually([&] {
        rig.queue->runPosted();
        return rig.answers.back().status == "error";
    }));
    EXPECT_EQ(rig.answers.back().message, "sending OSC to '192.0.2.20:9000' was refused in the app's dialog");
    rig.router->apply("mac.lid", 1);
    auto got = receiver.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->address, "/tonavirk/mac/lid") << "the old routes stay, not the refused list's";
    // Refused at once next time, with no question.
    EXPECT_EQ(rig.send(both).status, "error");
    EXPECT_EQ(rig.questions.size(), 1u);
    // The refusal is stored under the host and port as typed.
    EXPECT_EQ(readTargetChoice(rig.file(), {"192.0.2.20", 9000}), TargetChoice::refused);
}

// The 4.5 s bound, set against slow.test's 5 s sleep, shows that the consent gives up at its own
// time limit instead of waiting for the look-up to finish.
TEST(OscConsentTest, NamesThatCannotBeFoundOrTakeTooLongAreRefusedWithoutAQuestion) {
    Rig rig;
    const auto unknown = rig.send(routeTo("nowhere.test:9000"));
    EXPECT_EQ(unknown.status, "error");
    EXPECT_NE(unknown.message.find("nowhere.test"), std::string::npos);
    const auto start = std::chrono::steady_clock::now();
    const auto slow = rig.send(routeTo("slow.test:9000"));
    EXPECT_EQ(slow.status, "error");
    EXPECT_NE(slow.message.find("was not found within 3 s"), std::string::npos) << slow.message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
    EXPECT_TRUE(rig.questions.empty());
}

TEST(OscConsentTest, OnlyTheLatestRoutesAreAnswered) {
    UdpReceiver receiver;
    Rig rig;
    int answered = 0;
    // The answer callback of this request must never run, because the plain routes sent next
    // replace it while its name is still being resolved.
    rig.consent->routes(routeTo("studio.test:9000"), [&](const OscConsent::Answer&) { ++answered; });
    // Before the name is resolved the page sends plain routes: the earlier ones are dropped.
    EXPECT_EQ(rig.send(routeTo(receiver.target())).status, "ok");
    // Waits past the studio.test look-up, so its late result is seen to answer nobody and open no
    // dialog.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    rig.queue->runPosted();
    EXPECT_EQ(answered, 0);
    EXPECT_TRUE(rig.questions.empty());

    // One look-up at a time: a list sent while one is under way waits for it, then has its own.
    rig.consent->routes(routeTo("slow.test:9000"), [&](const OscConsent::Answer&) { ++answered; });
    const auto asking = rig.send(routeTo("studio.test:9001"));
    EXPECT_EQ(asking.status, "asking");
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(rig.questions, std::vector<std::string>{"studio.test:9001 -> 127.0.0.1:9001"});
}

// Writing creates the missing folder "deep" and keeps other targets' entries. The same host with
// another port counts as a different target, and writing unasked clears a choice. A file of
// garbage reads as unasked, and the next write still succeeds and reads back.
TEST(OscConsentTest, TheSettingsFileKeepsEachTargetsChoiceAndSurvivesDamage) {
    TempFolder folder;
    const auto file = folder.path() / "deep" / "osc-targets";
    EXPECT_EQ(readTargetChoice(file, {"a.test", 1}), TargetChoice::unasked);
    ASSERT_TRUE(writeTargetChoice(file, {"a.test", 1}, TargetChoice::allowed));
    ASSERT_TRUE(writeTargetChoice(file, {"::1", 2}, TargetChoice::refused));
    EXPECT_EQ(readTargetChoice(file, {"a.test", 1}), TargetChoice::allowed);
    EXPECT_EQ(readTargetChoice(file, {"a.test", 2}), TargetChoice::unasked);
    EXPECT_EQ(readTargetChoice(file, {"::1", 2}), TargetChoice::refused);
    ASSERT_TRUE(writeTargetChoice(file, {"a.test", 1}, TargetChoice::unasked));
    EXPECT_EQ(readTargetChoice(file, {"a.test", 1}), TargetChoice::unasked);
    std::ofstream(file) << "\x01garbage[[\n";
    EXPECT_EQ(readTargetChoice(file, {"::1", 2}), TargetChoice::unasked);
    ASSERT_TRUE(writeTargetChoice(file, {"b.test", 3}, TargetChoice::allowed));
    EXPECT_EQ(readTargetChoice(file, {"b.test", 3}), TargetChoice::allowed);
}

}  // namespace
}  // namespace tonavirk
