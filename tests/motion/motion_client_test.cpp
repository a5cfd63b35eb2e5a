// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/motion_support.h"

namespace tonavirk {
namespace {

using namespace tonavirk::testing;

// Stands in for pkexec: remembers each launch and ends it when the test says so.
class FakeLauncher : public Launcher {
public:
    // When set, each later launch is still recorded but returns fail() with this text; no end
    // callback or cancel counter is kept for it.
    std::optional<std::string> failWith;

    // The tool path and socket path are recorded under the lock. A launch that succeeds keeps its
    // end callback and a cancel counter at matching indices, and returns a function that adds one
    // to that counter each time the client calls the launch off.
    Launch launch(const std::string& tool, const std::string& socketPath, Ended ended) override {
        std::lock_guard lock(mutex_);
        launches_.push_back({tool, socketPath});
        if (failWith) return fail(*failWith);
        ended_.push_back(std::move(ended));
        cancels_.push_back(0);
        // The cancel function captures an index rather than a reference, because later push_backs
        // may move the vector's storage.
        std::size_t i = cancels_.size() - 1;
        return std::function<void()>([this, i] {
            std::lock_guard lock(mutex_);
            ++cancels_[i];
        });
    }
    // How often each launch was called off.
    std::vector<int> cancels() {
        // Returns a copy taken under the lock, because cancel functions may run on client threads
        // while the test reads.
        std::lock_guard lock(mutex_);
        return cancels_;
    }
    // Ends launch number `i` as pkexec would, from a thread of its own.
    void end(std::size_t i, LaunchEnd how) {
        // The callback is copied out under the lock and called only after the lock is released.
        // The client may react by calling launch or a cancel function, which lock the same
        // non-recursive mutex.
        Ended ended;
        {
            std::lock_guard lock(mutex_);
            // at() throws for a launch number that was never recorded with an end callback.
            ended = ended_.at(i);
        }
        // join makes end synchronous, so the client has handled the end before the test checks
        // statuses; the by-reference capture is valid because of that join.
        std::thread([&] { ended(how); }).join();
    }
    std::vector<std::pair<std::string, std::string>> launches() {
        std::lock_guard lock(mutex_);
        return launches_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> launches_;
    std::vector<Ended> ended_;
    std::vector<int> cancels_;
};

class MotionClientTest : public ::testing::Test {
protected:
    // Each test gets its own socket folder and a client built with the tool path and that folder's
    // socket path.
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        client_ = MotionClient::create(TONAVIRK_MOTION_TOOL, launcher_, folder_.socket());
    }
    void TearDown() override {
        // Some tests reset client_ to test destruction, hence the null check; stopping here also
        // joins any reader before members are destroyed.
        if (client_) client_->stop();
    }
    void start() { client_->start(recorder_.emit(), recorder_.status()); }
    // Starts, connects as the tool and waits for "on".
    std::unique_ptr<Peer> startStreaming() {
        // The count is taken before start so that the wait targets the status this session
        // produces, even after earlier sessions.
        std::size_t before = recorder_.statuses().size();
        start();
        // The Peer plays the tool by connecting to the client's socket.
        auto peer = std::make_unique<Peer>(client_->socketPath());
        EXPECT_TRUE(peer->connected());
        EXPECT_TRUE(recorder_.waitForStatuses(before + 1));
        EXPECT_EQ(recorder_.statuses().back(), on());
        return peer;
    }

    // Members are destroyed in reverse order, so client_ goes before launcher_ and the folder it
    // uses.
    SocketFolder folder_;
    std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
    std::shared_ptr<MotionClient> client_;
    Recorder recorder_;
};

// Checks the fixed table of the four channels: their order, ids, kinds, labels and units (given as
// UTF-8 byte escapes), ranges, minimum spans, and that each is adaptive at 50 Hz.
TEST(MotionClientChannels, FourDescriptorsInOrderWithTheirSigns) {
    const auto& c = MotionClient::motionChannels();
    ASSERT_EQ(c.size(), 4u);
    struct Row {
        const char *id, *kind, *label, *unit;
        double low, high, minSpan;
    } rows[] = {
        {"mac.shake", "motion.accel", "Shake", "m/s\xC2\xB2", 0, 20, 0.4},
        {"mac.rotation", "rotation.rate", "Rotation", "\xC2\xB0/s", 0, 360, 15},
        {"mac.pitch", "orientation.pitch",
         "Tilt forward\xE2\x80\x93"
         "back",
         "\xC2\xB0", -90, 90, 10},
        {"mac.roll", "orientation.roll", "Tilt left\xE2\x80\x93right", "\xC2\xB0", -90, 90, 10},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(c[i].id, rows[i].id);
        EXPECT_EQ(c[i].kind, rows[i].kind);
        EXPECT_EQ(c[i].label, rows[i].label);
        EXPECT_EQ(c[i].unit, rows[i].unit);
        EXPECT_EQ(c[i].range, std::make_pair(rows[i].low, rows[i].high));
        EXPECT_TRUE(c[i].adaptive);
        EXPECT_EQ(c[i].minSpan, rows[i].minSpan);
        EXPECT_EQ(c[i].rateHz, 50);
    }
    // A client made with no tool, no launcher and another path returns the very same table by
    // address, so channels() hands out one shared table.
    auto other = MotionClient::create("", nullptr, "/nowhere");
    EXPECT_EQ(&other->channels(), &c);
}

// Starting launches the tool once with the built tool path and this folder's socket, and binds the
// socket. No status is sent until a peer connects.
TEST_F(MotionClientTest, StreamsSamplesAsMotionChannelsOnceTheToolConnects) {
    start();
    ASSERT_EQ(launcher_->launches().size(), 1u);
    EXPECT_EQ(launcher_->launches()[0], std::make_pair(std::string(TONAVIRK_MOTION_TOOL), folder_.socket()));
    EXPECT_TRUE(exists(folder_.socket()));
    EXPECT_TRUE(recorder_.statuses().empty());  // nothing until the tool is there

    Peer peer(folder_.socket());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(recorder_.waitForStatuses(1));
    EXPECT_EQ(recorder_.statuses()[0], on());

    // Five lines give seven readings. Each k line gives none, each a line gives shake, pitch and
    // roll in that order, and g 3 4 0 gives rotation sqrt(9 + 16) = 5. a 1 0 0 has magnitude 1, so
    // its shake is 0 and its pitch is -90.
    ASSERT_TRUE(peer.write("k 0 0 0\na 0.0000 0.0000 1.0000\ng 3.0000 4.0000 0.0000\nk 0 0 0\na 1 0 0\n"));
    ASSERT_TRUE(recorder_.waitForReadings(7));
    std::vector<std::pair<std::string, double>> expected = {
        {"mac.shake", 0}, {"mac.pitch", 0},   {"mac.roll", 0}, {"mac.rotation", 5},
        {"mac.shake", 0}, {"mac.pitch", -90}, {"mac.roll", 0},
    };
    auto got = recorder_.readings();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, expected[i].first) << i;
        EXPECT_NEAR(got[i].second, expected[i].second, 1e-9) << i;
    }
    // Data lines add no statuses: the connection's on is still the only one.
    EXPECT_EQ(recorder_.statuses().size(), 1u);
}

// An e line's text becomes the single error status, and the session ends at once: the socket file
// is gone and the a line after it gives no reading.
TEST_F(MotionClientTest, ErrorLineEndsTheSessionAndStaysTheOneErrorReported) {
    auto peer = startStreaming();
    ASSERT_TRUE(peer->write("e This computer has no motion sensor the app can read.\na 0 0 1\n"));
    ASSERT_TRUE(recorder_.waitForStatuses(2));
    // Idle already when the page hears it: the tool's exit that follows adds nothing.
    EXPECT_FALSE(exists(folder_.socket()));
    peer->close();
    client_->stop();  // joins the reader, so anything it had still to say is said
    std::vector<Status> expected = {on(), error("This computer has no motion sensor the app can read.")};
    EXPECT_EQ(recorder_.statuses(), expected);
    EXPECT_TRUE(recorder_.readings().empty());

    // The client is idle after the error, so a new start launches a second time.
    auto again = startStreaming();
    EXPECT_EQ(launcher_->launches().size(), 2u);
}

TEST_F(MotionClientTest, GarbageBinaryAndEndlessLinesDoNotEndTheStream) {
    auto peer = startStreaming();
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    // None of these lines gives a reading. That covers a line of every byte value, an a line with
    // two fields, a tab after the letter, and non-ASCII bytes before the numbers.
    ASSERT_TRUE(peer->write(binary + "\n" + "a 1 2\n" + "a\t0 0 1\n" + "\xff\xfe 1 2 3\n"));
    ASSERT_TRUE(peer->write(std::string(64 * 1024, 'z')));  // no "\n" for a long while
    // The newline ends the 64 KiB line, which is dropped; only g 0 0 7 counts, so the single
    // reading is rotation 7.
    ASSERT_TRUE(peer->write("\ng 0 0 7\n"));
    ASSERT_TRUE(recorder_.waitForReadings(1));
    auto got = recorder_.readings();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(std::string("mac.rotation"), 7.0));
    EXPECT_EQ(recorder_.statuses(), std::vector<Status>{on()});
}

// While a session is waiting for the tool, a second start launches nothing and reports on at once.
TEST_F(MotionClientTest, StartTwiceOnlyReportsOnEvenWhileWaiting) {
    start();
    start();
    EXPECT_EQ(recorder_.statuses(), std::vector<Status>{on()});
    EXPECT_EQ(launcher_->launches().size(), 1u);
}

// Stopping before any peer connects removes the socket and ends the threads. It reports no status,
// and a late peer cannot connect.
TEST_F(MotionClientTest, StopBeforeTheToolConnectsEndsSilently) {
    std::size_t threadsBefore = threadBaseline();
    start();
    client_->stop();
    EXPECT_FALSE(exists(folder_.socket()));
    EXPECT_EQ(threadsSettledAt(threadsBefore), threadsBefore);
    Peer late(folder_.socket());
    EXPECT_FALSE(late.connected());
    EXPECT_TRUE(recorder_.statuses().empty());
}

// stop without a session, and stop repeated after a session, change nothing and add no status.
TEST_F(MotionClientTest, StopTwiceAndStopWithoutStartChangeNothing) {
    client_->stop();
    auto peer = startStreaming();
    client_->stop();
    client_->stop();
    EXPECT_FALSE(exists(folder_.socket()));
    EXPECT_EQ(recorder_.statuses(), std::vector<Status>{on()});
}

TEST_F(MotionClientTest, StopWhileStreamingClosesTheConnection) {
    auto peer = startStreaming();
    client_->stop();
    // The tool's next write fails: that is how it learns to exit.
    ::signal(SIGPIPE, SIG_IGN);
    bool failed = false;
    // Each write is tried until one fails, for at most 100 tries.
    for (int i = 0; i < 100 && !failed; ++i) failed = !peer->write("k 0 0 0\n");
    EXPECT_TRUE(failed);
    EXPECT_EQ(recorder_.statuses(), std::vector<Status>{on()});
}

// The peer closing mid-stream gives exactly one error status and removes the socket, which leaves
// the client ready for a fresh start.
TEST_F(MotionClientTest, ToolGoneMidStreamIsOneStoppedAndTheClientIsIdleAgain) {
    auto peer = startStreaming();
    ASSERT_TRUE(peer->write("a 0 0 1\n"));
    peer->close();
    ASSERT_TRUE(recorder_.waitForStatuses(2));
    EXPECT_EQ(recorder_.statuses().back(), error("The motion tool stopped."));
    EXPECT_FALSE(exists(folder_.socket()));

    // Idle: a new start binds again, launches again and streams again.
    auto again = startStreaming();
    EXPECT_EQ(launcher_->launches().size(), 2u);
    std::vector<Status> expected = {on(), error("The motion tool stopped."), on()};
    EXPECT_EQ(recorder_.statuses(), expected);
}

// A launch that fails at once gives the error "Could not ask for the password: " followed by the
// launcher's text unchanged. Open descriptors and threads return to their earlier counts.
TEST_F(MotionClientTest, LaunchThatCannotStartIsReportedAndLeavesNothingOpen) {
    std::size_t fdsBefore = openDescriptors();
    std::size_t threadsBefore = threadBaseline();
    launcher_->failWith = "Failed to execute child process \xE2\x80\x9C/usr/bin/pkexec\xE2\x80\x9D (No such file)";
    start();
    EXPECT_EQ(recorder_.statuses(),
              std::vector<Status>{error("Could not ask for the password: Failed to execute child process "
                                        "\xE2\x80\x9C/usr/bin/pkexec\xE2\x80\x9D (No such file)")});
    EXPECT_FALSE(exists(folder_.socket()));
    EXPECT_EQ(openDescriptors(), fdsBefore);
    EXPECT_EQ(threadsSettledAt(threadsBefore), threadsBefore);
}

// Dismissed and Refused each end the session with their own error and remove the socket. Ran adds
// nothing and keeps the socket waiting for the tool.
TEST_F(MotionClientTest, HowTheLaunchEndedDecidesTheStatus) {
    struct Case {
        LaunchEnd end;
        std::vector<Status> statuses;
        bool stillWaiting;
    } cases[] = {
        {LaunchEnd::Dismissed, {error("Cancelled: motion needs your password.")}, false},
        {LaunchEnd::Refused, {error("Could not start the motion tool.")}, false},
        {LaunchEnd::Ran, {}, true},  // the tool's own exit: its stream has said all
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Recorder recorder;
        client_->start(recorder.emit(), recorder.status());
        // Launch number i is the one this round made: the fixture starts with no launches, each
        // round launches once, and failWith stays unset.
        launcher_->end(i, cases[i].end);
        EXPECT_EQ(recorder.statuses(), cases[i].statuses) << i;
        EXPECT_EQ(exists(folder_.socket()), cases[i].stillWaiting) << i;
        client_->stop();
    }
}

// Launch 0 was stopped before launch 1 began streaming. Ends reported for launch 0 afterwards
// change no status and leave the socket, and readings keep flowing: g 0 0 2 gives rotation 2.
TEST_F(MotionClientTest, LateEndOfAnEarlierLaunchLeavesTheCurrentOneRunning) {
    start();
    client_->stop();
    auto peer = startStreaming();
    launcher_->end(0, LaunchEnd::Dismissed);
    launcher_->end(0, LaunchEnd::Refused);
    EXPECT_TRUE(exists(folder_.socket()));
    ASSERT_TRUE(peer->write("g 0 0 2\n"));
    ASSERT_TRUE(recorder_.waitForReadings(1));
    EXPECT_EQ(recorder_.readings()[0].second, 2.0);
    // The page, told of the earlier launch, would switch motion off while it streams.
    EXPECT_EQ(recorder_.statuses(), std::vector<Status>{on()});
}

TEST_F(MotionClientTest, StopCallsOffALaunchStillAskingButNeverOneThatRanOrEnded) {
    start();
    client_->stop();  // no tool yet: pkexec is still asking for the password
    auto peer = startStreaming();
    client_->stop();  // pkexec has become the tool, which ends at its next write
    start();
    launcher_->end(2, LaunchEnd::Dismissed);
    client_->stop();
    start();
    client_.reset();  // the app going away while the dialog is up
    // Launch 0 is called off once, because it was stopped while still asking. Launch 1 is not,
    // because its tool had connected, and launch 2 is not, because it had already ended. Launch 3
    // is called off once, when the client is destroyed.
    EXPECT_EQ(launcher_->cancels(), (std::vector<int>{1, 0, 0, 1}));
}

TEST_F(MotionClientTest, StartFromTheReportThatTheToolLeftBeginsANewSession) {
    // A caller that starts again as soon as it hears the tool has gone, on the thread
    // of the reader that is ending.
    client_->start(recorder_.emit(), recorder_.status([&](const Status& s) {
        // This start runs inside the status callback on the reader thread that is ending its
        // session.
        if (s == error("The motion tool stopped.")) client_->start(recorder_.emit(), recorder_.status());
    }));
    {
        Peer peer(folder_.socket());
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(recorder_.waitForStatuses(1));
    }
    // The restart happens on the reader thread, so the test polls until the second launch appears.
    ASSERT_TRUE(eventually([&] { return launcher_->launches().size() == 2; }));
    Peer again(folder_.socket());
    ASSERT_TRUE(again.connected());
    ASSERT_TRUE(recorder_.waitForStatuses(3));
    std::vector<Status> expected = {on(), error("The motion tool stopped."), on()};
    EXPECT_EQ(recorder_.statuses(), expected);
    EXPECT_EQ(launcher_->launches().size(), 2u);
}

TEST_F(MotionClientTest, StartRightAsTheToolLeavesBeginsANewSession) {
    // The reader ends its session by itself while starts run (from the callbacks' threads
    // too); a start must have joined it before a new reader takes its place.
    auto quiet = [](const std::string&, const std::optional<std::string>&) {};
    // The race is run 100 times. Three threads wait on go, then call start in a loop while the
    // peer closes. Starts that arrive while the session is still live only report on, which quiet
    // discards, and each thread stops once a new launch shows up.
    for (int i = 0; i < 100; ++i) {
        auto peer = startStreaming();
        std::size_t launches = launcher_->launches().size();
        std::atomic<bool> go{false};
        std::vector<std::thread> starters;
        for (int t = 0; t < 3; ++t) {
            starters.emplace_back([&] {
                while (!go) std::this_thread::yield();
                while (launcher_->launches().size() == launches) {
                    client_->start([](const std::string&, double) {}, quiet);
                }
            });
        }
        go = true;
        peer->close();
        for (auto& t : starters) t.join();
        // Ends the new session so the next round begins idle.
        client_->stop();
    }
}

TEST_F(MotionClientTest, WithoutTheToolNothingIsOpened) {
    // An empty path, a missing file and a directory all count as no tool.
    for (std::string tool : {std::string(), folder_.path() + "/tonavirk-motion", folder_.path()}) {
        auto helper = MotionClient::create(tool, launcher_, folder_.socket());
        EXPECT_FALSE(helper->available()) << tool;
        Recorder recorder;
        helper->start(recorder.emit(), recorder.status());
        EXPECT_EQ(recorder.statuses(), std::vector<Status>{error("The motion tool is missing from the app.")});
        EXPECT_FALSE(exists(folder_.socket()));
    }
    // None of those starts launched anything, while the fixture's client, given the built tool, is
    // available.
    EXPECT_TRUE(launcher_->launches().empty());
    EXPECT_TRUE(client_->available());
}

TEST_F(MotionClientTest, SocketPathOf103BytesWorksAnd104IsRefused) {
    for (std::size_t length : {103u, 104u}) {
        std::string prefix = folder_.path() + "/";
        // ".sock" is 5 bytes, so the 'm' run fills the rest. With a 20-byte prefix, for example,
        // 20 + 78 + 5 = 103.
        std::string path = prefix + std::string(length - prefix.size() - 5, 'm') + ".sock";
        ASSERT_EQ(path.size(), length);
        auto helper = MotionClient::create(TONAVIRK_MOTION_TOOL, launcher_, path);
        Recorder recorder;
        helper->start(recorder.emit(), recorder.status());
        if (length == 103) {
            Peer peer(path);
            EXPECT_TRUE(peer.connected());
            ASSERT_TRUE(recorder.waitForStatuses(1));
            EXPECT_EQ(recorder.statuses(), std::vector<Status>{on()});
        } else {
            EXPECT_EQ(recorder.statuses(), std::vector<Status>{error("Could not open a socket for the motion tool.")});
            EXPECT_FALSE(exists(path));
            // A refused path is not cut down to 103 bytes and bound there either.
            EXPECT_FALSE(exists(path.substr(0, 103)));
        }
        helper->stop();
        EXPECT_FALSE(exists(path));
    }
}

TEST_F(MotionClientTest, FileLeftAtThePathIsReplaced) {
    { std::ofstream(folder_.socket()) << "stale"; }
    auto peer = startStreaming();
    EXPECT_TRUE(peer->connected());
}

// Runs only as root. The folder and socket are opened to everyone, so only the client's check of
// the peer can refuse the connection.
TEST_F(MotionClientTest, PeerOfAnotherUserCannotFeedReadings) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ::chmod(folder_.path().c_str(), 0755);
    start();
    const std::string path = folder_.socket();
    ::chmod(path.c_str(), 0777);  // only the peer check stands in the way now
    const sockaddr_un address = motion::socketAddress(path);
    pid_t child = ::fork();
    if (child == 0) {
        // In the child, exit code 10 means the switch to another user failed, and 20 plus errno
        // means connect failed. The parent requires 0.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), motion::kSocketAddressLength) != 0)
            ::_exit(20 + errno);
        const char line[] = "a 0 0 2\n";
        // The helper may already have turned it away; that is the point.
        [[maybe_unused]] ssize_t ignored = ::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    Peer own(folder_.socket());
    ASSERT_TRUE(own.connected());
    ASSERT_TRUE(own.write("a 0 0 1\n"));
    ASSERT_TRUE(recorder_.waitForReadings(3));
    EXPECT_EQ(recorder_.statuses(), std::vector<Status>{on()});
    // The other user's a 0 0 2 would give shake |2 - 1| × 9.81 = 9.81. A first reading of 0.0
    // comes from the own peer's a 0 0 1, so nothing from the other user was read.
    EXPECT_EQ(recorder_.readings()[0], std::make_pair(std::string("mac.shake"), 0.0));
}

TEST_F(MotionClientTest, CallbacksMayStopTheHelperFromTheReaderThread) {
    std::atomic<bool> stopped{false};
    // stop is called from the status callback on the reader thread, so stop must not wait for that
    // thread to finish itself.
    client_->start(recorder_.emit(), recorder_.status([&](const Status& s) {
        if (s == on()) {
            client_->stop();
            stopped = true;
        }
    }));
    Peer peer(folder_.socket());
    ASSERT_TRUE(recorder_.waitForStatuses(1));
    client_->stop();  // joins the reader, which has ended
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(exists(folder_.socket()));
    EXPECT_EQ(recorder_.statuses(), std::vector<Status>{on()});
}

TEST_F(MotionClientTest, DestroyedWhileRunningLeavesNoThreadOrDescriptor) {
    std::size_t fdsBefore = openDescriptors();
    std::size_t threadsBefore = threadBaseline();
    {
        auto peer = startStreaming();
        // The client is destroyed while streaming; the peer closes afterwards, when the scope
        // ends.
        client_.reset();
    }
    EXPECT_EQ(openDescriptors(), fdsBefore);
    EXPECT_EQ(threadsSettledAt(threadsBefore), threadsBefore);
}

TEST_F(MotionClientTest, TwoHundredStartStopCyclesLeaveNothingBehind) {
    // One cycle first, so lazily made things (locale, thread pool of the runtime) exist.
    start();
    client_->stop();
    std::size_t fdsBefore = openDescriptors();
    std::size_t threadsBefore = threadBaseline();
    for (int i = 0; i < 200; ++i) {
        Recorder recorder;
        client_->start(recorder.emit(), recorder.status());
        // The four endings run in turn: stopped while waiting, stopped while streaming, the tool
        // leaving, and the password dialog dismissed.
        switch (i % 4) {
            case 0:  // stopped while waiting
                break;
            case 1: {  // stopped while streaming
                Peer peer(folder_.socket());
                ASSERT_TRUE(recorder.waitForStatuses(1));
                ASSERT_TRUE(peer.write("a 0 0 1\n"));
                ASSERT_TRUE(recorder.waitForReadings(3));
                break;
            }
            case 2: {  // the tool went away by itself
                Peer peer(folder_.socket());
                ASSERT_TRUE(recorder.waitForStatuses(1));
                peer.close();
                ASSERT_TRUE(recorder.waitForStatuses(2));
                break;
            }
            case 3:  // the password was not given
                // The last recorded launch is the one this round's start made.
                launcher_->end(launcher_->launches().size() - 1, LaunchEnd::Dismissed);
                break;
        }
        client_->stop();
    }
    EXPECT_EQ(openDescriptors(), fdsBefore);
    EXPECT_EQ(threadsSettledAt(threadsBefore), threadsBefore);
    EXPECT_FALSE(exists(folder_.socket()));
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value, if any, is saved. A null value unsets the variable. name_ keeps the pointer,
    // so the name must outlive the object.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Restores the saved value, or unsets the variable if there was none before.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// With XDG_RUNTIME_DIR set, the socket goes straight into that folder and replaces the stale file
// there. With it unset, the client makes a new folder inside TMPDIR, mode 0700 and owned by this
// user, instead of using the directory already squatting at the socket's name. Both cases run two
// rounds.
TEST(MotionClientSocketPlace, OwnRuntimeFolderElseAFreshPrivateFolderThatNobodyCouldTakeFirst) {
    SocketFolder runtime, tmp;
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    const std::string name = "tonavirk-motion-" + std::to_string(::getpid()) + ".sock";
    // What was left, or put, at the socket's name before the app started motion.
    ASSERT_TRUE(std::ofstream(runtime.path() + "/" + name) << "stale");
    ASSERT_EQ(::mkdir((tmp.path() + "/" + name).c_str(), 0755), 0);  // another user's squat
    struct Case {
        const char* xdgRuntimeDir;
        bool inRuntimeFolder;
    } cases[] = {{runtime.path().c_str(), true}, {nullptr, false}};
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdgRuntimeDir);
        ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
        auto launcher = std::make_shared<FakeLauncher>();
        auto helper = MotionClient::create(TONAVIRK_MOTION_TOOL, launcher);
        for (int round = 0; round < 2; ++round) {
            Recorder recorder;
            helper->start(recorder.emit(), recorder.status());
            // A start that succeeds reports nothing until a peer connects; on failure the first
            // status's text is printed.
            ASSERT_TRUE(recorder.statuses().empty()) << recorder.statuses()[0].second.value_or("");
            const std::string path = helper->socketPath();
            const std::string folder = std::filesystem::path(path).parent_path();
            ASSERT_EQ(launcher->launches().back().second, path);
            EXPECT_EQ(std::filesystem::path(path).filename(), name);
            if (c.inRuntimeFolder) {
                EXPECT_EQ(folder, runtime.path());
            } else {
                EXPECT_EQ(std::filesystem::path(folder).parent_path(), tmp.path());
                struct stat st {};
                ASSERT_EQ(::stat(folder.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0700u);
                EXPECT_EQ(st.st_uid, ::geteuid());
            }
            Peer peer(path);
            ASSERT_TRUE(peer.connected());
            ASSERT_TRUE(recorder.waitForStatuses(1));
            helper->stop();
            EXPECT_FALSE(exists(path));
            // stop removes the socket, and also the folder the client made under TMPDIR, but never
            // the runtime folder.
            EXPECT_EQ(exists(folder), c.inRuntimeFolder);
        }
    }
    EXPECT_EQ(countEntries(runtime.path().c_str()), 0u);
    // The runtime folder ends up empty, stale file included, and TMPDIR holds only the squatted
    // directory.
    EXPECT_EQ(countEntries(tmp.path().c_str()), 1u);  // the squat alone
}

}  // namespace
}  // namespace tonavirk
