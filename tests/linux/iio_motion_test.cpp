// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/iio_motion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "motion/motion_client.h"
#include "support/umockdev_testbed.h"

namespace tonavirk {
namespace {

using testing::Testbed;

const std::string kFixtures = TONAVIRK_FIXTURES;

// The machines' IIO devices as the app sees them without privileges, by the tool's rules.
TEST(MotionSensorSearch, FindsWhatTheToolWouldRead) {
    const struct {
        const char* machine;
        std::vector<std::string> found;  // device: a(ccelerometer), g(yroscope)
    } cases[] = {
        {"desktop", {}},
        {"macbook-pro-intel", {}},  // applesmc's motion triple is no IIO device
        {"thinkpad-t480", {"iio:device0 bmc150_accel a"}},
        {"chromebook-cros-ec", {"iio:device0 cros-ec-accel a", "iio:device1 cros-ec-accel a"}},
        {"yoga-2in1", {"iio:device0 accel_3d a", "iio:device1 accel_3d a", "iio:device2 gyro_3d g"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        Testbed bed;
        ASSERT_TRUE(bed.addFile(kFixtures + "/" + c.machine + "/iio_motion.umockdev"));
        std::vector<std::string> found;
        for (const auto& s : findMotionSensors()) {
            found.push_back(s.device + " " + s.name + " " + (s.accelerometer ? "a" : "") + (s.gyroscope ? "g" : ""));
        }
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(missingMotionSensor().has_value(), c.found.empty());
    }
}

// Records each launch instead of running pkexec.
class RecordingLauncher final : public Launcher {
public:
    Launch launch(const std::string& tool, const std::string&, Ended) override {
        std::lock_guard lock(mutex_);
        tools_.push_back(tool);
        return std::function<void()>([] {});
    }
    std::size_t launches() {
        std::lock_guard lock(mutex_);
        return tools_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> tools_;
};

// The app's motion client with the app's sensor check: on a computer without an
// accelerometer or gyroscope it asks for no password and says why; with one it launches.
TEST(MotionWithoutSensors, NoPasswordAskedAndTheReasonGiven) {
    char folder[] = "/tmp/tonavirk-motion-check-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string socket = std::string(folder) + "/motion.sock";
    const std::string tool = "/proc/self/exe";  // a file that exists and runs: available()
    for (const auto& [machine, launches] :
         {std::pair{"desktop", 0u}, std::pair{"macbook-pro-intel", 0u}, std::pair{"thinkpad-t480", 1u}}) {
        SCOPED_TRACE(machine);
        Testbed bed;
        ASSERT_TRUE(bed.addFile(kFixtures + "/" + std::string(machine) + "/iio_motion.umockdev"));
        auto launcher = std::make_shared<RecordingLauncher>();
        auto helper = MotionClient::create(tool, launcher, socket, [] { return missingMotionSensor(); });
        std::vector<std::pair<std::string, std::optional<std::string>>> statuses;
        std::mutex mutex;
        helper->start([](const std::string&, double) {},
                      [&](const std::string& status, const std::optional<std::string>& message) {
                          std::lock_guard lock(mutex);
                          statuses.emplace_back(status, message);
                      });
        EXPECT_EQ(launcher->launches(), launches);
        helper->stop();
        std::lock_guard lock(mutex);
        if (launches == 0) {
            ASSERT_EQ(statuses.size(), 1u);
            EXPECT_EQ(statuses[0].first, "error");
            EXPECT_EQ(statuses[0].second,
                      "This computer has no accelerometer or gyroscope that Linux can read, so there is no motion "
                      "to play.");
            EXPECT_NE(::access(socket.c_str(), F_OK), 0);  // nothing was set up for a tool
        }
    }
    ::rmdir(folder);
}

}  // namespace
}  // namespace tonavirk
