// SPDX-License-Identifier: GPL-3.0-or-later
// tonavirk-motion itself, run as a child of the test on fake machines (umockdev
// testbeds of IIO devices), read by the real MotionClient through the real socket.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "motion/motion_formulas.h"
#include "motion_support.h"
#include "umockdev_testbed.h"

extern char** environ;

namespace tonavirk {
namespace {

using namespace tonavirk::testing;
using namespace std::chrono_literals;

const std::string kTool = TONAVIRK_MOTION_TOOL;
const std::string kFixtures = TONAVIRK_FIXTURES;

// Runs the tool directly, as pkexec would once the password is given, and keeps its
// exit status.
class DirectLauncher : public Launcher {
public:
    ~DirectLauncher() override {
        for (auto& t : waiters_) t.join();
    }
    Launch launch(const std::string& tool, const std::string& socketPath, Ended ended) override {
        std::vector<std::string> args = {tool, socketPath};
        args.resize(args.size() - dropArguments);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (int e = posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ))
            return fail(std::strerror(e));
        {
            std::lock_guard lock(mutex_);
            pids_.push_back(pid);
        }
        waiters_.emplace_back([this, pid, ended] {
            int status = 0;
            ::waitpid(pid, &status, 0);
            {
                std::lock_guard lock(mutex_);
                exits_[pid] = status;
                changed_.notify_all();
            }
            ended(LaunchEnd::Ran);
        });
        return std::function<void()>{};  // nothing to call off: the tool runs at once
    }
    pid_t lastPid() {
        std::lock_guard lock(mutex_);
        return pids_.empty() ? -1 : pids_.back();
    }
    // The wait status of the last tool once it has ended.
    std::optional<int> waitForExit() {
        std::unique_lock lock(mutex_);
        pid_t pid = pids_.empty() ? -1 : pids_.back();
        if (!changed_.wait_for(lock, 30s, [&] { return exits_.count(pid) > 0; })) return std::nullopt;
        return exits_[pid];
    }

    std::size_t dropArguments = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<pid_t> pids_;
    std::map<pid_t, int> exits_;
    std::vector<std::thread> waiters_;
};

std::string attribute(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Waits for a file the tool writes; bounded only so a broken tool fails the test.
bool waitForAttribute(const std::string& path, const std::string& value) {
    for (int i = 0; i < 3000; ++i) {
        if (attribute(path) == value) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string record(std::initializer_list<std::int32_t> values) {
    std::string bytes;
    for (std::int32_t v : values) {
        auto bits = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(bits >> (8 * i));
    }
    return bytes;
}

const std::string kDevices = "/sys/bus/iio/devices/";

// Starts nothing: the test runs the tool itself.
class FakeNothingLauncher : public Launcher {
public:
    Launch launch(const std::string&, const std::string&, Ended) override { return std::function<void()>{}; }
};

class MotionToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed_ = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under libumockdev-preload";
        client_ = MotionClient::create(kTool, launcher_, folder_.socket());
    }
    void TearDown() override {
        if (client_) client_->stop();
        client_.reset();
        launcher_.reset();  // joins the waiters: every tool has ended
        g_clear_object(&testbed_);
    }
    void load(const std::string& machine) {
        GError* error = nullptr;
        std::string file = kFixtures + "/" + machine + "/iio_motion.umockdev";
        std::string text = testing::Testbed::fixtureText(file);
        text.erase(0, std::min(text.find_first_not_of('\n'), text.size()));
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, text.c_str(), &error))
            << (error ? error->message : file);
    }
    int devFd(const std::string& node) { return umockdev_testbed_get_dev_fd(testbed_, node.c_str()); }
    // Writes a record to the device's buffer until the readings show it: the tool
    // passes at most one line per sensor every 1/1024 s, so an early copy may be dropped.
    bool feedUntil(int fd, const std::string& bytes, const std::function<bool()>& seen) {
        for (int i = 0; i < 1000; ++i) {
            if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
            for (int k = 0; k < 5; ++k) {
                if (seen()) return true;
                std::this_thread::sleep_for(10ms);
            }
        }
        return false;
    }
    bool readingSeen(const std::string& id, double value, double tolerance = 1e-3) {
        for (const auto& [i, v] : recorder_.readings()) {
            if (i == id && std::fabs(v - value) <= tolerance) return true;
        }
        return false;
    }
    bool waitForReading(const std::string& id, double value, double tolerance = 1e-3) {
        for (int i = 0; i < 3000; ++i) {
            if (readingSeen(id, value, tolerance)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void startAndWaitForOn() {
        client_->start(recorder_.emit(), recorder_.status());
        ASSERT_TRUE(recorder_.waitForStatuses(1));
        ASSERT_EQ(recorder_.statuses()[0], on());
    }
    // Stops motion; the tool notices at its next keep-alive and exits 0.
    void stopAndExpectToolToExitCleanly() {
        client_->stop();
        auto status = launcher_->waitForExit();
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
    std::set<std::string> channelsSeen() {
        std::set<std::string> ids;
        for (const auto& r : recorder_.readings()) ids.insert(r.first);
        return ids;
    }

    UMockdevTestbed* testbed_ = nullptr;
    SocketFolder folder_;
    std::shared_ptr<DirectLauncher> launcher_ = std::make_shared<DirectLauncher>();
    std::shared_ptr<MotionClient> client_;
    Recorder recorder_;
};

TEST_F(MotionToolTest, TwoInOneStreamsTheBaseAccelerometerAndTheGyroscopeFromTheirBuffers) {
    load("yoga-2in1");
    const std::string lid = kDevices + "iio:device0/", base = kDevices + "iio:device1/",
                      gyro = kDevices + "iio:device2/";
    startAndWaitForOn();
    ASSERT_TRUE(waitForAttribute(base + "buffer/enable", "1"));
    ASSERT_TRUE(waitForAttribute(gyro + "buffer/enable", "1"));
    for (const auto& dev : {base, gyro}) {
        std::string prefix = dev == base ? "in_accel_" : "in_anglvel_";
        EXPECT_EQ(attribute(dev + "sampling_frequency"), "100") << dev;
        for (const char* axis : {"x", "y", "z"}) {
            EXPECT_EQ(attribute(dev + "scan_elements/" + prefix + axis + "_en"), "1") << dev << axis;
        }
        EXPECT_EQ(attribute(dev + "scan_elements/in_timestamp_en"), "0") << dev;
    }
    EXPECT_EQ(attribute(base + "trigger/current_trigger"), "accel_3d-dev1");
    // The lid's accelerometer is left alone while the base has one.
    EXPECT_EQ(attribute(lid + "buffer/enable"), "0");
    EXPECT_EQ(attribute(lid + "sampling_frequency"), "10.000000");

    int baseFd = devFd("/dev/iio:device1");
    int gyroFd = devFd("/dev/iio:device2");
    ASSERT_GE(baseFd, 0);
    ASSERT_GE(gyroFd, 0);
    // Raw 1000 at a scale of 0.00980665 is one standard gravity.
    ASSERT_TRUE(feedUntil(baseFd, record({0, 0, 1000}), [&] { return readingSeen("mac.shake", 0); }));
    EXPECT_TRUE(waitForReading("mac.pitch", 0));
    EXPECT_TRUE(waitForReading("mac.roll", 0));
    ASSERT_TRUE(feedUntil(baseFd, record({1000, 0, 0}), [&] { return readingSeen("mac.pitch", -90, 0.01); }));
    ASSERT_TRUE(feedUntil(baseFd, record({0, -1000, 0}), [&] { return readingSeen("mac.roll", -90, 0.01); }));
    ASSERT_TRUE(feedUntil(baseFd, record({0, 0, 2000}), [&] { return readingSeen("mac.shake", 9.81, 0.01); }));
    // 3000 and 4000 hundredths of a degree per second, as radians: 30 and 40 °/s.
    ASSERT_TRUE(feedUntil(gyroFd, record({3000, 4000, 0}), [&] { return readingSeen("mac.rotation", 50, 0.01); }));

    stopAndExpectToolToExitCleanly();
    // As found: buffers off, elements off, frequency and trigger back.
    for (const auto& dev : {base, gyro}) {
        EXPECT_EQ(attribute(dev + "buffer/enable"), "0") << dev;
        EXPECT_EQ(attribute(dev + "sampling_frequency"), "10.000000") << dev;
    }
    EXPECT_EQ(attribute(base + "scan_elements/in_accel_x_en"), "0");
    EXPECT_EQ(attribute(base + "trigger/current_trigger"), "");
    EXPECT_EQ(recorder_.statuses(), std::vector<Status>{on()});
    EXPECT_FALSE(exists(folder_.socket()));
}

TEST_F(MotionToolTest, AccelerometerOnlyMachineSendsNoRotation) {
    load("rog-strix-g17-amd");
    const std::string dev = kDevices + "iio:device0/";
    startAndWaitForOn();
    ASSERT_TRUE(waitForAttribute(dev + "buffer/enable", "1"));
    int fd = devFd("/dev/iio:device0");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(feedUntil(fd, record({0, 1000, 0}), [&] { return readingSeen("mac.roll", 90, 0.01); }));
    EXPECT_EQ(channelsSeen(), (std::set<std::string>{"mac.shake", "mac.pitch", "mac.roll"}));
    stopAndExpectToolToExitCleanly();
    EXPECT_EQ(attribute(dev + "buffer/enable"), "0");
    EXPECT_EQ(channelsSeen(), (std::set<std::string>{"mac.shake", "mac.pitch", "mac.roll"}));
}

TEST_F(MotionToolTest, AccelerometerWithoutBufferIsPolledThroughItsMountMatrix) {
    load("thinkpad-t480");
    const std::string dev = kDevices + "iio:device0/";
    startAndWaitForOn();
    ASSERT_TRUE(waitForAttribute(dev + "sampling_frequency", "125"));
    // y raw 512 × 0.019153 m/s² ≈ 1 g along the device's y, which the mount matrix
    // turns into the machine's x: tilted fully forward.
    EXPECT_TRUE(waitForReading("mac.pitch", -90, 0.01));
    const char* path = "/sys/devices/pci0000:00/0000:00:15.0/i2c_designware.0/i2c-0/i2c-BOSC0200:00/iio:device0";
    umockdev_testbed_set_attribute(testbed_, path, "in_accel_y_raw", "0");
    umockdev_testbed_set_attribute(testbed_, path, "in_accel_z_raw", "-512");
    EXPECT_TRUE(waitForReading("mac.pitch", 0, 0.01));
    EXPECT_TRUE(waitForReading("mac.shake", 0, 0.01));
    stopAndExpectToolToExitCleanly();
    EXPECT_EQ(attribute(dev + "sampling_frequency"), "15.620000");
}

// cros-ec names its one scale, shared by every channel, plain `scale`: read, the counts of a
// sensor at rest come out at 1 g (no shake); left at 1 they would be 16,384 g.
TEST_F(MotionToolTest, ChromebookScaleSharedByAllChannels) {
    load("chromebook-cros-ec");
    startAndWaitForOn();
    ASSERT_TRUE(waitForReading("mac.shake", 0, 0.05));
    stopAndExpectToolToExitCleanly();
    for (const auto& [id, value] : recorder_.readings()) {
        if (id == "mac.shake") {
            EXPECT_LT(std::fabs(value), 0.05);
        }
        if (id == "mac.pitch" || id == "mac.roll") {
            EXPECT_LE(std::fabs(value), 90.0);
        }
    }
    EXPECT_EQ(channelsSeen().count("mac.rotation"), 0u);  // no gyroscope on this one
}

TEST_F(MotionToolTest, MachinesWithoutAMotionSensorGetTheErrorLine) {
    for (const char* machine : {"macbook-pro-intel", "desktop"}) {
        SCOPED_TRACE(machine);
        load(machine);
        Recorder recorder;
        client_->start(recorder.emit(), recorder.status());
        ASSERT_TRUE(recorder.waitForStatuses(2));
        auto status = launcher_->waitForExit();
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 4);
        client_->stop();  // joins the reader: whatever it had to say is said
        // The reason stays the last word: the tool's exit that follows says nothing.
        std::vector<Status> expected = {on(), error("This computer has no motion sensor the app can read.")};
        EXPECT_EQ(recorder.statuses(), expected);
        EXPECT_TRUE(recorder.readings().empty());
        EXPECT_FALSE(exists(folder_.socket()));
        g_clear_object(&testbed_);
        testbed_ = umockdev_testbed_new();
    }
}

TEST_F(MotionToolTest, ToolKilledMidStreamIsOneStoppedAndTheSocketIsGone) {
    load("rog-strix-g17-amd");
    startAndWaitForOn();
    ASSERT_TRUE(waitForAttribute(kDevices + "iio:device0/buffer/enable", "1"));
    ASSERT_EQ(::kill(launcher_->lastPid(), SIGKILL), 0);
    ASSERT_TRUE(recorder_.waitForStatuses(2));
    auto status = launcher_->waitForExit();
    ASSERT_TRUE(status && WIFSIGNALED(*status));
    EXPECT_EQ(recorder_.statuses(), (std::vector<Status>{on(), error("The motion tool stopped.")}));
    EXPECT_FALSE(exists(folder_.socket()));
    client_->stop();
    EXPECT_EQ(recorder_.statuses().size(), 2u);
}

TEST_F(MotionToolTest, ToolAskedToEndPutsTheDevicesBackFirst) {
    load("rog-strix-g17-amd");
    const std::string dev = kDevices + "iio:device0/";
    startAndWaitForOn();
    ASSERT_TRUE(waitForAttribute(dev + "buffer/enable", "1"));
    ASSERT_EQ(::kill(launcher_->lastPid(), SIGTERM), 0);
    auto status = launcher_->waitForExit();
    ASSERT_TRUE(status && WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(attribute(dev + "buffer/enable"), "0");
    EXPECT_EQ(attribute(dev + "sampling_frequency"), "10.000000");
    EXPECT_EQ(attribute(dev + "scan_elements/in_accel_x_en"), "0");
}

struct RunResult {
    int status = -1;
    std::string err;
};

// What the tool gets besides its arguments: variables set ("NAME=value") or removed
// ("-NAME"), and the folder it starts in.
struct RunOptions {
    std::vector<std::string> env;
    std::string cwd;
};

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
    auto name = [](const std::string& change) {
        return change[0] == '-' ? change.substr(1) : change.substr(0, change.find('='));
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool changed = false;
        for (const auto& c : changes) changed = changed || entry.rfind(name(c) + "=", 0) == 0;
        if (!changed) env.push_back(entry);
    }
    for (const auto& c : changes) {
        if (c[0] != '-') env.push_back(c);
    }
    return env;
}

// Starts the tool with its standard error on a pipe; -1 when it could not start.
pid_t spawnTool(std::vector<std::string> args, const RunOptions& options, int* errFd) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    args.insert(args.begin(), kTool);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = environmentWith(options.env);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int e = posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (e != 0) {
        ::close(pipeFds[0]);
        return -1;
    }
    *errFd = pipeFds[0];
    return pid;
}

RunResult runTool(std::vector<std::string> args, const RunOptions& options = {}) {
    RunResult result;
    int errFd = -1;
    pid_t pid = spawnTool(std::move(args), options, &errFd);
    if (pid < 0) return result;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(errFd, buffer, sizeof buffer)) > 0) result.err.append(buffer, static_cast<std::size_t>(n));
    ::close(errFd);
    ::waitpid(pid, &result.status, 0);
    return result;
}

// A listening socket of the test's own, to see whether the tool connected to it.
class Listener {
public:
    // At `path`, or at the abstract address of all zero bytes when `path` is empty.
    explicit Listener(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
        if (!path.empty()) ::unlink(path.c_str());
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0;
    }
    ~Listener() {
        ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // The next connection, non-blocking, or -1 when none is waiting.
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }
    // Whether a connection was made since the last call (it is closed again).
    bool tookConnection() {
        int client = accept();
        if (client >= 0) ::close(client);
        return client >= 0;
    }
    // Waits, with patience, for the tool to connect.
    int waitForClient() {
        int client = -1;
        for (int i = 0; i < 3000 && (client = accept()) < 0; ++i) std::this_thread::sleep_for(10ms);
        return client;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(MotionToolTest, CommandLineAndConnectionFailures) {
    load("rog-strix-g17-amd");
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;
    } cases[] = {
        {{}, 2, "usage: tonavirk-motion <socket>\n"},
        {{folder_.path() + "/nobody-listens.sock"}, 3, ""},
        {{folder_.path()}, 3, ""},  // a folder, not a socket
        {{std::string(200, 'p')}, 3, ""},
    };
    for (const auto& c : cases) {
        RunResult r = runTool(c.args);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), c.exit) << (c.args.empty() ? "(none)" : c.args[0]);
        if (c.exit == 2) {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // Nothing was touched on the way out.
    EXPECT_EQ(attribute(kDevices + "iio:device0/buffer/enable"), "0");
}

TEST_F(MotionToolTest, SocketPathLongerThan103BytesIsRefusedNotCut) {
    load("desktop");
    std::string prefix = folder_.path() + "/";
    std::string path = prefix + std::string(103 - prefix.size(), 's');
    ASSERT_EQ(path.size(), 103u);
    Listener exact(path);
    ASSERT_TRUE(exact.ok());
    // Handed 103 bytes plus more, the tool must not connect to the first 103.
    RunResult r = runTool({path + "-and-more"});
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
    EXPECT_NE(r.err.find("103"), std::string::npos) << r.err;
    EXPECT_FALSE(exact.tookConnection());
    // Exactly 103 bytes is a whole path: accepted.
    r = runTool({path});
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 4);
    EXPECT_TRUE(exact.tookConnection());
}

// A process of another user serving a socket in a folder of its own, as the app does.
class OtherUsersSocket {
public:
    OtherUsersSocket(const std::string& folder, uid_t uid) : path_(folder + "/theirs.sock") {
        ::mkdir(folder.c_str(), 0700);
        if (::chown(folder.c_str(), uid, uid) != 0) return;
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path_.data(), path_.size());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
                ::_exit(1);
            }
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            int client = ::accept(fd, nullptr, nullptr);
            char buffer[256];
            while (client >= 0 && ::read(client, buffer, sizeof buffer) > 0) {
            }
            ::_exit(client >= 0 ? 0 : 1);
        }
        ::close(ready[1]);
        char byte = 0;
        ok_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~OtherUsersSocket() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

TEST_F(MotionToolTest, ConnectsOnlyToASocketOfTheInvokingUser) {
    load("desktop");
    const std::string dir = folder_.path();
    const std::string good = dir + "/good.sock";
    Listener listener(good);
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(good.c_str(), (dir + "/link.sock").c_str()), 0);
    // Root's socket handed to another user's name, and a socket file of that user that a
    // root process serves.
    Listener chowned(dir + "/chowned.sock");
    ASSERT_TRUE(chowned.ok());
    ASSERT_EQ(::chown((dir + "/chowned.sock").c_str(), 1000, 1000), 0);
    Listener newline(dir + "/new\nline.sock");
    ASSERT_TRUE(newline.ok());
    Listener abstract("");
    ASSERT_TRUE(abstract.ok()) << "the all-zero abstract address is taken";

    // `target`: the socket the path leads to, which sees no connection unless it is served
    // or, connected, is dropped at once when its server is of another user.
    struct Case {
        const char* what;
        std::string path;
        RunOptions options;
        Listener* target;
        int exit;
    } cases[] = {
        {"run directly by root", good, {{"-PKEXEC_UID"}, ""}, &listener, 4},
        {"pkexec for root", good, {{"PKEXEC_UID=0"}, ""}, &listener, 4},
        {"pkexec for another user", good, {{"PKEXEC_UID=1000"}, ""}, &listener, 3},
        {"PKEXEC_UID not a number", good, {{"PKEXEC_UID=12ab"}, ""}, &listener, 3},
        {"PKEXEC_UID empty", good, {{"PKEXEC_UID="}, ""}, &listener, 3},
        {"relative path", "good.sock", {{}, dir}, &listener, 3},
        {"dot-dot component", dir + "/sub/../good.sock", {}, &listener, 3},
        {"dot component", dir + "/./good.sock", {}, &listener, 3},
        {"link to the socket", dir + "/link.sock", {}, &listener, 3},
        {"newline in the path", dir + "/new\nline.sock", {}, &newline, 3},
        {"empty path (abstract address)", "", {}, &abstract, 3},
        {"file of that user, served by root", dir + "/chowned.sock", {{"PKEXEC_UID=1000"}, ""}, &chowned, 3},
        {"not a socket", dir + "/sub", {}, nullptr, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = runTool({c.path}, c.options);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), c.exit);
        if (c.target == &chowned) {
            int client = chowned.accept();
            ASSERT_GE(client, 0);
            char byte;
            EXPECT_EQ(::recv(client, &byte, 1, MSG_DONTWAIT), 0) << "the tool wrote to it";
            ::close(client);
        } else if (c.target) {
            EXPECT_EQ(c.target->tookConnection(), c.exit == 4);
        }
        if (c.exit == 3) {
            EXPECT_NE(r.err, "");
        }
    }
    // The user pkexec names, serving its own socket: accepted.
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    OtherUsersSocket theirs(dir + "/user", 1000);
    ASSERT_TRUE(theirs.ok());
    RunResult r = runTool({theirs.path()}, {{"PKEXEC_UID=1000"}, ""});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 4) << r.err;
}

// The wait status of a tool started with spawnTool once it has ended; killed and nothing
// when it outlives the patience.
std::optional<int> waitForEnd(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

TEST_F(MotionToolTest, EveryEndSignalPutsEveryAttributeBack) {
    const std::string base = kDevices + "iio:device1/", gyro = kDevices + "iio:device2/";
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        g_clear_object(&testbed_);
        testbed_ = umockdev_testbed_new();
        load("yoga-2in1");
        Listener listener(folder_.path() + "/signals.sock");
        ASSERT_TRUE(listener.ok());
        int errFd = -1;
        pid_t pid = spawnTool({folder_.path() + "/signals.sock"}, {}, &errFd);
        ASSERT_GT(pid, 0);
        ::close(errFd);
        int client = listener.waitForClient();
        ASSERT_TRUE(waitForAttribute(base + "buffer/enable", "1"));
        ASSERT_TRUE(waitForAttribute(gyro + "buffer/enable", "1"));
        ASSERT_EQ(attribute(base + "trigger/current_trigger"), "accel_3d-dev1");
        ASSERT_EQ(::kill(pid, signal), 0);
        auto status = waitForEnd(pid);
        ::close(client);
        ASSERT_TRUE(status) << "the tool did not end";
        ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
        EXPECT_EQ(WTERMSIG(*status), signal);
        for (const auto& dev : {base, gyro}) {
            std::string prefix = dev == base ? "in_accel_" : "in_anglvel_";
            EXPECT_EQ(attribute(dev + "buffer/enable"), "0") << dev;
            EXPECT_EQ(attribute(dev + "sampling_frequency"), "10.000000") << dev;
            for (const char* axis : {"x", "y", "z"}) {
                EXPECT_EQ(attribute(dev + "scan_elements/" + prefix + axis + "_en"), "0") << dev << axis;
            }
        }
        EXPECT_EQ(attribute(base + "trigger/current_trigger"), "");
    }
}

// How many lines of `lineBytes` a fresh socket takes before a write would block: each
// write is one buffer of the same size in the kernel, whatever its few bytes.
std::size_t linesUntilSocketFull(std::size_t lineBytes) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return 0;
    std::string line(lineBytes - 1, 'x');
    line += '\n';
    std::size_t n = 0;
    while (::send(pair[0], line.data(), line.size(), MSG_DONTWAIT) == static_cast<ssize_t>(line.size())) ++n;
    ::close(pair[0]);
    ::close(pair[1]);
    return n;
}

// How many read calls the process has made (/proc/PID/io).
std::uint64_t readCalls(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "syscr:") return value;
    }
    return 0;
}

// Lines waiting to be read on `fd`, counted without reading them.
std::size_t queuedLines(int fd) {
    static std::vector<char> buffer(1 << 20);
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    return n <= 0 ? 0 : static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + n, '\n'));
}

TEST_F(MotionToolTest, ReaderThatStopsReadingCannotKeepTheToolFromEnding) {
    // Polled, so lines keep coming without the test feeding anything.
    load("thinkpad-t480");
    const std::string dev = kDevices + "iio:device0/";
    Listener listener(folder_.path() + "/stalled.sock");
    ASSERT_TRUE(listener.ok());
    int errFd = -1;
    pid_t pid = spawnTool({folder_.path() + "/stalled.sock"}, {}, &errFd);
    ASSERT_GT(pid, 0);
    ::close(errFd);
    int client = listener.waitForClient();
    ASSERT_GE(client, 0);
    ASSERT_TRUE(waitForAttribute(dev + "sampling_frequency", "125"));
    // Never read: wait until the tool's socket holds all it can, so its next line has
    // nowhere to go.
    std::size_t capacity = linesUntilSocketFull(24);
    ASSERT_GT(capacity, 0u);
    bool full = false;
    for (int i = 0; i < 6000 && !full; ++i) {
        full = queuedLines(client) >= capacity;
        if (!full) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(full) << queuedLines(client) << " of " << capacity;
    // The tool goes on reading its sensor (three values a round) with nowhere to send.
    std::uint64_t before = readCalls(pid);
    bool reading = false;
    for (int i = 0; i < 3000 && !reading; ++i) {
        reading = readCalls(pid) >= before + 9;
        if (!reading) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reading) << "the tool stopped with the socket full";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto status = waitForEnd(pid);
    ::close(client);
    ASSERT_TRUE(status) << "the tool hung on the full socket";
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(attribute(dev + "sampling_frequency"), "15.620000");
}

TEST_F(MotionToolTest, SecondToolLeavesTheSensorsToTheFirst) {
    load("yoga-2in1");
    const std::string base = kDevices + "iio:device1/", gyro = kDevices + "iio:device2/";
    startAndWaitForOn();
    ASSERT_TRUE(waitForAttribute(base + "buffer/enable", "1"));
    ASSERT_TRUE(waitForAttribute(gyro + "buffer/enable", "1"));

    Listener second(folder_.path() + "/second.sock");
    ASSERT_TRUE(second.ok());
    int errFd = -1;
    pid_t pid = spawnTool({folder_.path() + "/second.sock"}, {}, &errFd);
    ASSERT_GT(pid, 0);
    auto status = waitForEnd(pid);
    std::string err(4096, '\0');
    ssize_t n = ::read(errFd, err.data(), err.size());
    err.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(errFd);
    ASSERT_TRUE(status) << "the second tool kept running";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 5);
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    // The app that started it is told why.
    int client = second.accept();
    ASSERT_GE(client, 0);
    char line[256] = {};
    EXPECT_EQ(std::string(line, std::max<ssize_t>(0, ::recv(client, line, sizeof line, MSG_DONTWAIT))),
              "e The motion sensors are in use by another motion tool.\n");
    ::close(client);

    // The first tool's settings stand and it goes on streaming.
    for (const auto& dev : {base, gyro}) {
        EXPECT_EQ(attribute(dev + "buffer/enable"), "1") << dev;
        EXPECT_EQ(attribute(dev + "sampling_frequency"), "100") << dev;
    }
    EXPECT_EQ(attribute(base + "trigger/current_trigger"), "accel_3d-dev1");
    int baseFd = devFd("/dev/iio:device1");
    ASSERT_TRUE(feedUntil(baseFd, record({0, 1000, 0}), [&] { return readingSeen("mac.roll", 90, 0.01); }));
    stopAndExpectToolToExitCleanly();
    EXPECT_EQ(attribute(base + "buffer/enable"), "0");
    EXPECT_EQ(attribute(base + "sampling_frequency"), "10.000000");
}

// An accelerometer whose buffer/ and scan_elements/ are links into another device: a
// root tool must not write through them.
constexpr const char* kLinkedFolders = R"(P: /devices/platform/decoy
E: SUBSYSTEM=platform
A: buffer/enable=0
A: scan_elements/in_accel_x_en=0
A: scan_elements/in_accel_x_index=0
A: scan_elements/in_accel_x_type=le:s32/32>>0
A: scan_elements/in_accel_y_en=0
A: scan_elements/in_accel_y_index=1
A: scan_elements/in_accel_y_type=le:s32/32>>0
A: scan_elements/in_accel_z_en=0
A: scan_elements/in_accel_z_index=2
A: scan_elements/in_accel_z_type=le:s32/32>>0

P: /devices/platform/accel/iio:device0
N: iio:device0
E: SUBSYSTEM=iio
E: DEVNAME=/dev/iio:device0
A: dev=234:0
A: name=accel_3d
A: in_accel_x_raw=0
A: in_accel_y_raw=1000
A: in_accel_z_raw=0
A: in_accel_scale=0.009806650
A: sampling_frequency=10
L: buffer=../../decoy/buffer
L: scan_elements=../../decoy/scan_elements
)";

TEST_F(MotionToolTest, LinkedSubfoldersAreNotFollowed) {
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, kLinkedFolders, &error)) << error->message;
    const std::string decoy = "/sys/devices/platform/decoy/";
    auto decoyUntouched = [&] {
        bool same = attribute(decoy + "buffer/enable") == "0";
        for (const char* axis : {"x", "y", "z"}) {
            same = same && attribute(decoy + "scan_elements/in_accel_" + std::string(axis) + "_en") == "0";
        }
        return same;
    };
    ASSERT_EQ(attribute(kDevices + "iio:device0/buffer/enable"), "0") << "the links do not lead to the decoy";
    startAndWaitForOn();
    // Read by polling instead, through its own folder.
    EXPECT_TRUE(waitForReading("mac.roll", 90, 0.01));
    EXPECT_EQ(attribute(kDevices + "iio:device0/sampling_frequency"), "100");
    EXPECT_TRUE(decoyUntouched());
    stopAndExpectToolToExitCleanly();
    EXPECT_TRUE(decoyUntouched());
    EXPECT_EQ(attribute(kDevices + "iio:device0/sampling_frequency"), "10");
}

TEST_F(MotionToolTest, RecordsReadTogetherEndWithTheLastOneSent) {
    // A sensor hub reports on change only: the last record of a burst may be the machine's
    // state for a long while.
    load("yoga-ite-sensor-hub");
    startAndWaitForOn();
    ASSERT_TRUE(waitForAttribute(kDevices + "iio:device0/buffer/enable", "1"));
    std::ifstream in(kFixtures + "/yoga-ite-sensor-hub/accel_readings.txt");
    std::vector<std::array<std::int32_t, 3>> readings;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::array<std::int32_t, 3> r;
        if (line[0] != '#' && fields >> r[0] >> r[1] >> r[2]) readings.push_back(r);
    }
    ASSERT_GE(readings.size(), 3u);
    // The record holds y, x, z in that order (their scan indexes).
    std::string burst;
    for (const auto& r : readings) burst += record({r[1], r[0], r[2]});
    auto tilt = [](const std::array<std::int32_t, 3>& r) {
        constexpr double kToG = 0.009806 / 9.80665;
        return motion::accelerationReadings(r[0] * kToG, r[1] * kToG, r[2] * kToG);
    };
    auto first = tilt(readings.front()), last = tilt(readings.back());
    ASSERT_GT(std::fabs(first.pitch - last.pitch), 1.0);
    // One write: the tool reads every record at once.
    int fd = devFd("/dev/iio:device0");
    ASSERT_EQ(::write(fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    EXPECT_TRUE(waitForReading("mac.pitch", first.pitch, 0.05));
    EXPECT_TRUE(waitForReading("mac.pitch", last.pitch, 0.05));
    EXPECT_TRUE(waitForReading("mac.roll", last.roll, 0.05));
    stopAndExpectToolToExitCleanly();
}

// The lock folder this process's tools keep their locks in (the test build's own; the
// installed tool has only /run/tonavirk-motion).
std::string lockFolder() {
    return ::getenv("TONAVIRK_MOTION_TEST_LOCK_FOLDER");
}

TEST_F(MotionToolTest, ToolStartedWhileTheLastOneIsEndingWaitsForIt) {
    // Motion switched off and on: the new tool may come up while the old one is still
    // putting the sensor back, holding it.
    load("rog-strix-g17-amd");
    const std::string dev = kDevices + "iio:device0/";
    int held = ::open((lockFolder() + "/iio:device0.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    Listener listener(folder_.path() + "/next.sock");
    ASSERT_TRUE(listener.ok());
    int errFd = -1;
    pid_t pid = spawnTool({folder_.path() + "/next.sock"}, {}, &errFd);
    ASSERT_GT(pid, 0);
    ::close(errFd);
    int client = listener.waitForClient();
    ::close(held);  // the old tool is done
    ASSERT_GE(client, 0);
    EXPECT_TRUE(waitForAttribute(dev + "buffer/enable", "1"));
    ::close(client);
    auto status = waitForEnd(pid);
    ASSERT_TRUE(status && WIFEXITED(*status)) << (status ? *status : -1);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(attribute(dev + "buffer/enable"), "0");
}

TEST_F(MotionToolTest, ALockOnTheSensorFolderKeepsNoToolOut) {
    // Every user may open a sensor's sysfs folder and flock it: such a lock says nothing
    // about the tools, which lock files only root can open.
    load("yoga-2in1");
    std::vector<int> held;
    for (const char* device : {"iio:device1", "iio:device2"}) {
        held.push_back(::open((kDevices + device).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(held.back(), 0);
        ASSERT_EQ(::flock(held.back(), LOCK_EX | LOCK_NB), 0);
    }
    startAndWaitForOn();
    EXPECT_TRUE(waitForAttribute(kDevices + "iio:device1/buffer/enable", "1"));
    // A second tool is still turned away by the first one's locks.
    Listener second(folder_.path() + "/second.sock");
    ASSERT_TRUE(second.ok());
    int errFd = -1;
    pid_t pid = spawnTool({folder_.path() + "/second.sock"}, {}, &errFd);
    ASSERT_GT(pid, 0);
    ::close(errFd);
    auto status = waitForEnd(pid);
    ASSERT_TRUE(status && WIFEXITED(*status)) << (status ? *status : -1);
    EXPECT_EQ(WEXITSTATUS(*status), 5);
    stopAndExpectToolToExitCleanly();
    for (int fd : held) ::close(fd);
}

TEST_F(MotionToolTest, ALockFolderThatIsNotTheToolsOwnIsRefused) {
    load("rog-strix-g17-amd");
    const std::string dev = kDevices + "iio:device0/";
    const std::string own = lockFolder();
    const std::string other = folder_.path() + "/locks";
    const struct {
        const char* what;
        std::function<bool()> make;
        const char* said;
    } cases[] = {
        {"a link to a good folder", [&] { return ::symlink(own.c_str(), other.c_str()) == 0; }, "not a folder"},
        {"a file",
         [&] {
             const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             return fd >= 0 && ::close(fd) == 0;
         },
         "not a folder"},
        {"others may enter", [&] { return ::mkdir(other.c_str(), 0755) == 0; }, "has mode 0755, not 0700"},
        {"sticky and shared", [&] { return ::mkdir(other.c_str(), 0700) == 0 && ::chmod(other.c_str(), 01777) == 0; },
         "has mode 1777, not 0700"},
        {"another user's",
         [&] { return ::mkdir(other.c_str(), 0700) == 0 && ::chown(other.c_str(), 65534, 65534) == 0; },
         "is owned by uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's" && ::geteuid() != 0) continue;  // chown needs root
        std::error_code ignored;
        std::filesystem::remove_all(other, ignored);
        ASSERT_TRUE(c.make());
        Listener listener(folder_.path() + "/refused.sock");
        ASSERT_TRUE(listener.ok());
        int errFd = -1;
        pid_t pid = spawnTool({folder_.path() + "/refused.sock"},
                              RunOptions{{"TONAVIRK_MOTION_TEST_LOCK_FOLDER=" + other}, {}}, &errFd);
        ASSERT_GT(pid, 0);
        ::close(errFd);
        int client = listener.waitForClient();
        ASSERT_GE(client, 0);
        auto status = waitForEnd(pid);
        ASSERT_TRUE(status && WIFEXITED(*status)) << (status ? *status : -1);
        EXPECT_EQ(WEXITSTATUS(*status), 6);
        char line[512] = {};
        const std::string said(line, std::max<ssize_t>(0, ::recv(client, line, sizeof line, MSG_DONTWAIT)));
        EXPECT_TRUE(said.starts_with("e The motion tool cannot take the sensors: " + other)) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        ::close(client);
        EXPECT_EQ(attribute(dev + "buffer/enable"), "0") << "no sensor touched";
    }
    std::error_code ignored;
    std::filesystem::remove_all(other, ignored);
}

}  // namespace
}  // namespace tonavirk

// Re-runs itself with umockdev's preload, which fakes /sys and /dev for this process
// and the tools it starts.
int main(int argc, char** argv) {
    const char* preload = getenv("LD_PRELOAD");
    if (!preload || !strstr(preload, "libumockdev-preload")) {
        std::string value = std::string("libumockdev-preload.so.0") + (preload ? std::string(":") + preload : "");
        setenv("LD_PRELOAD", value.c_str(), 1);
        // The sanitizer runtimes must accept a preload ahead of them, and umockdev's own
        // teardown races are not ours.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
        std::string tsan = getenv("TSAN_OPTIONS") ? getenv("TSAN_OPTIONS") : "";
        setenv("TSAN_OPTIONS", (tsan + ":suppressions=" TONAVIRK_SANITIZER_SUPPRESSIONS).c_str(), 1);
        std::string lsan = getenv("LSAN_OPTIONS") ? getenv("LSAN_OPTIONS") : "";
        setenv("LSAN_OPTIONS", (lsan + ":suppressions=" TONAVIRK_LEAK_SUPPRESSIONS ":print_suppressions=0").c_str(), 1);
        execv("/proc/self/exe", argv);
        return 127;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A tool ended by SIGQUIT would dump its core into the build tree.
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // The tools this process starts keep their locks here, apart from other tests' tools.
    char locks[] = "/tmp/tonavirk-motion-locks-XXXXXX";
    if (!::mkdtemp(locks)) return 127;
    setenv("TONAVIRK_MOTION_TEST_LOCK_FOLDER", locks, 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(locks, ignored);
    return status;
}
