// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/system_root.h"

#include <gtest/gtest.h>

namespace tonavirk {
namespace {

// However a test or a caller writes the folder, a system path lands under it once, and
// messages show the path as the system names it.
TEST(SystemRoot, PathsLandUnderTheFolderWhateverItsSlashes) {
    const struct {
        const char* folder;
        const char* systemPath;
        const char* path;
    } cases[] = {
        {"/", "/sys/class/hwmon/", "/sys/class/hwmon/"},
        {"", "/proc/stat", "/proc/stat"},
        {"//", "/proc/stat", "/proc/stat"},
        {"/tmp/bed", "/sys/class/power_supply", "/tmp/bed/sys/class/power_supply"},
        {"/tmp/bed/", "/sys/class/power_supply", "/tmp/bed/sys/class/power_supply"},
        {"/tmp/bed///", "/dev/hidraw0", "/tmp/bed/dev/hidraw0"},
        {"bed", "/proc/net/wireless", "bed/proc/net/wireless"},
        {"/tmp/bed", "sys/bus/iio/devices/", "/tmp/bed/sys/bus/iio/devices/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.systemPath);
        const SystemRoot root(c.folder);
        EXPECT_EQ(root.at(c.systemPath), c.path);
        const std::string systemPath = c.systemPath;
        EXPECT_EQ(root.shown(c.path), systemPath.front() == '/' ? systemPath : "/" + systemPath);
    }
}

TEST(SystemRoot, ShownStripsOnlyTheWholeFolder) {
    const SystemRoot bed("/tmp/bed/");
    const struct {
        const char* path;
        const char* shown;
    } cases[] = {
        {"/tmp/bed/sys/class/hwmon/hwmon0/temp1_input", "/sys/class/hwmon/hwmon0/temp1_input"},
        {"/tmp/bed", "/tmp/bed"},                                          // the folder itself is no system path
        {"/tmp/bedroom/sys/class/hwmon", "/tmp/bedroom/sys/class/hwmon"},  // a sibling that shares its start
        {"/sys/class/hwmon", "/sys/class/hwmon"},                          // not under the folder at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(bed.shown(c.path), c.shown);
    }
    EXPECT_EQ(SystemRoot("/").shown("/sys/class/hwmon"), "/sys/class/hwmon");
}

}  // namespace
}  // namespace tonavirk
