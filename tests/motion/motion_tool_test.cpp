// tonavirk-motion itself, run as a child of the test on fake machines (umockdev
// testbeds of IIO devices), read by the real MotionHelper through the real socket.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <umockdev.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <cmath>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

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
        if (int e = posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ)) return {std::strerror(e), {}};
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
        return {};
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
    Launch launch(const std::string&, const std::string&, Ended) override { return {}; }
};

class MotionToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed_ = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under libumockdev-preload";
        helper_ = MotionHelper::create(kTool, launcher_, folder_.socket());
    }
    void TearDown() override {
        if (helper_) helper_->stop();
        helper_.reset();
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
    int devFd(const std::string& node) {
        return umockdev_testbed_get_dev_fd(testbed_, node.c_str());
    }
    // Writes a record to the device's buffer until the readings show it: the tool
    // passes at most one line per sensor every 0.02 s, so an early copy may be dropped.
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
        helper_->start(recorder_.emit(), recorder_.status());
        ASSERT_TRUE(recorder_.waitForStatuses(1));
        ASSERT_EQ(recorder_.statuses()[0], on());
    }
    // Stops motion; the tool notices at its next keep-alive and exits 0.
    void stopAndExpectToolToExitCleanly() {
        helper_->stop();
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
    std::shared_ptr<MotionHelper> helper_;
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

TEST_F(MotionToolTest, MachinesWithoutAMotionSensorGetTheErrorLine) {
    for (const char* machine : {"macbook-pro-intel", "desktop"}) {
        SCOPED_TRACE(machine);
        load(machine);
        Recorder recorder;
        helper_->start(recorder.emit(), recorder.status());
        ASSERT_TRUE(recorder.waitForStatuses(2));
        auto status = launcher_->waitForExit();
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 4);
        helper_->stop();  // joins the reader: whatever it had to say is said
        // The reason stays the last word: the tool's exit that follows says nothing.
        std::vector<Status> expected = {on(), error("This Mac has no motion sensor the app can read.")};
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
    EXPECT_EQ(recorder_.statuses(), (std::vector<Status>{on(), error("The motion helper stopped.")}));
    EXPECT_FALSE(exists(folder_.socket()));
    helper_->stop();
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

RunResult runTool(std::vector<std::string> args) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    args.insert(args.begin(), kTool);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    RunResult result;
    int e = posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (e == 0) {
        char buffer[512];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.err.append(buffer, static_cast<std::size_t>(n));
        ::waitpid(pid, &result.status, 0);
    }
    ::close(pipeFds[0]);
    return result;
}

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

TEST_F(MotionToolTest, SocketPathLongerThan103BytesIsCutThere) {
    load("desktop");
    std::string prefix = folder_.path() + "/";
    std::string path = prefix + std::string(103 - prefix.size(), 's');
    ASSERT_EQ(path.size(), 103u);
    auto helper = MotionHelper::create(kTool, std::make_shared<FakeNothingLauncher>(), path);
    Recorder recorder;
    helper->start(recorder.emit(), recorder.status());
    // Handed 103 bytes plus junk, the tool connects to the first 103.
    RunResult r = runTool({path + "-and-more"});
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 4);
    ASSERT_TRUE(recorder.waitForStatuses(2));
    EXPECT_EQ(recorder.statuses()[1], error("This Mac has no motion sensor the app can read."));
    helper->stop();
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
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
