// SPDX-License-Identifier: GPL-3.0-or-later
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "motion-tool/sensor_discovery.h"
#include "motion-tool/udev_data.h"
#include "support/temp_dir.h"

namespace tonavirk::motiontool {
namespace {

// As `udevadm info --export-db` shows a convertible's accelerometer with a hwdb correction.
constexpr const char* kDatabase =
    "I:5180345\n"
    "E:ID_PATH=platform-INT33D8:00\n"
    "E:ACCEL_MOUNT_MATRIX=0, -1, 0; -1, 0, 0; 0, 0, 1\n"
    "E:ACCEL_LOCATION=display\n"
    "G:systemd\n";

// Only lines starting with "E:" count, and the key must match exactly up to "=". The value runs to
// the newline or the end of the text, and an empty value is "", not absent.
TEST(UdevProperty, ReadsEntryLinesByExactKey) {
    struct Case {
        const char* text;
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {kDatabase, "ACCEL_MOUNT_MATRIX", "0, -1, 0; -1, 0, 0; 0, 0, 1"},
        {kDatabase, "ACCEL_LOCATION", "display"},
        {kDatabase, "ACCEL_MOUNT", std::nullopt},  // a prefix of a key is not the key
        {kDatabase, "systemd", std::nullopt},      // not an E: line
        {"E:ACCEL_MOUNT_MATRIX_X=1\n", "ACCEL_MOUNT_MATRIX", std::nullopt},
        {"E:ACCEL_MOUNT_MATRIX=", "ACCEL_MOUNT_MATRIX", ""},  // empty, no newline at the end
        {"", "ACCEL_MOUNT_MATRIX", std::nullopt},
        {"S:ACCEL_MOUNT_MATRIX=1\nEACCEL_MOUNT_MATRIX=1\n", "ACCEL_MOUNT_MATRIX", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(udevProperty(c.text, c.key), c.value) << c.text << " / " << c.key;
    }
}

// A well-formed "major:minor" gives the c-file and the sysname gives the +iio: file, in that
// order. A value with path parts, a missing minor or nothing at all is left out rather than joined
// into a name.
TEST(UdevProperty, DatabaseFileNamesOfADevice) {
    struct Case {
        const char* dev;
        const char* sysname;
        std::vector<std::string> names;
    } cases[] = {
        {"234:0", "iio:device0", {"c234:0", "+iio:iio:device0"}},
        {"", "iio:device3", {"+iio:iio:device3"}},
        {"234:0/../../x", "iio:device0", {"+iio:iio:device0"}},
        {"234:", "iio:device0", {"+iio:iio:device0"}},
        {"234:0", "../iio:device0", {"c234:0"}},
        {"234:0", "", {"c234:0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(udevDataNames(c.dev, c.sysname), c.names) << c.dev << " / " << c.sysname;
    }
}

// readUdevProperty gets the temporary folder with a trailing slash, and each device is looked up
// by its dev and sysname.
class UdevDatabase : public TempDir {
protected:
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    void put(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    std::optional<std::string> matrix(const std::string& dev, const std::string& sysname) {
        return readUdevProperty(dir.string() + "/", dev, sysname, "ACCEL_MOUNT_MATRIX");
    }
};

// The c-file is read first. The +iio: file answers when dev is empty or has no file, as 234:7 has
// none. A c-file without the key ends the search with nullopt.
TEST_F(UdevDatabase, CharacterNodeFileFirstThenTheSubsystemOne) {
    put("c234:0", kDatabase);
    put("+iio:iio:device1", "E:ACCEL_MOUNT_MATRIX=1, 0, 0; 0, 1, 0; 0, 0, -1\n");
    EXPECT_EQ(matrix("234:0", "iio:device0"), "0, -1, 0; -1, 0, 0; 0, 0, 1");
    EXPECT_EQ(matrix("", "iio:device1"), "1, 0, 0; 0, 1, 0; 0, 0, -1");
    EXPECT_EQ(matrix("234:7", "iio:device1"), "1, 0, 0; 0, 1, 0; 0, 0, -1");
    // The device has a file, without the property: no other file speaks for it.
    put("c234:2", "E:ID_PATH=x\n");
    EXPECT_EQ(matrix("234:2", "iio:device1"), std::nullopt);
    EXPECT_EQ(matrix("234:9", "iio:device9"), std::nullopt);
}

// A symlink under the c-file's name, pointing at a valid database in the same folder, still gives
// nullopt: links are not read.
TEST_F(UdevDatabase, LinkInTheDatabaseIsNotFollowed) {
    put("elsewhere", kDatabase);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "c234:0").c_str()), 0);
    EXPECT_EQ(matrix("234:0", "iio:device0"), std::nullopt);
}

// The udev text wins if it parses. Otherwise the attributes are tried in order and the first that
// parses wins, and if nothing parses the result is kIdentity. "0, 1" has too few entries, and the
// text lists rows, so "-1, 0, 0; …" is flipX.
TEST(MountMatrixChoice, UdevPropertyBeforeTheDriversAttributesInTheirOrder) {
    const Matrix flipX = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
    const Matrix swap = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    const std::string flipXText = "-1, 0, 0; 0, 1, 0; 0, 0, 1", swapText = "0, 1, 0; 1, 0, 0; 0, 0, 1";
    struct Case {
        const char* what;
        std::optional<std::string> udev;
        std::vector<std::optional<std::string>> attributes;
        Matrix expected;
    } cases[] = {
        {"udev wins", flipXText, {swapText, swapText}, flipX},
        {"udev unreadable", "0, 1", {std::nullopt, swapText}, swap},
        {"first attribute that parses", std::nullopt, {"junk", swapText, flipXText}, swap},
        {"in_mount_matrix alone (bmc150)", std::nullopt, {std::nullopt, flipXText, std::nullopt}, flipX},
        {"nothing", std::nullopt, {std::nullopt, std::nullopt}, kIdentity},
        {"empty udev value", "", {}, kIdentity},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseMountMatrix(c.udev, c.attributes), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace tonavirk::motiontool
