// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion-tool/device_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tonavirk::motiontool {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and truncates, so each put replaces the file's whole text.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// Reads the entire file through stream iterators, so the exact text, trailing newline included,
// can be compared.
std::string contents(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A device folder as the root tool meets it, with links out of it where an attacker could
// place them: the file the links lead to must stay untouched.
class DeviceFolderTest : public TempDir {
protected:
    // Builds a device folder with plain attributes and three links. buffer is a folder link to
    // ../elsewhere, linked_enable a file link to ../elsewhere/enable, and device_link beside the
    // device points at it.
    void SetUp() override {
        TempDir::SetUp();
        device = dir / "device";
        put(device / "name", "bmi160\n");
        put(device / "in_accel_scale", "0.002394\n");
        put(device / "scan_elements" / "in_accel_x_en", "0\n");
        put(device / "scan_elements" / "in_accel_y_en", "0\n");
        put(dir / "elsewhere" / "enable", "0\n");
        fs::create_directory_symlink("../elsewhere", device / "buffer");
        fs::create_symlink("../elsewhere/enable", device / "linked_enable");
        fs::create_directory_symlink("device", dir / "device_link");
    }
    fs::path device;
};

// Only relative paths made of plain names beneath the folder reach a file. Links on the way, "..",
// ".", empty segments, a trailing slash, absolute paths, empty text and missing names fail alike
// for read, hasFile and write. Every case also writes "1", so afterwards in_accel_x_en reads "1"
// while the linked target still holds "0\n".
TEST_F(DeviceFolderTest, ReachesOnlyPlainPathsBeneathItselfFollowingNoLink) {
    DeviceFolder folder(device.string());
    ASSERT_TRUE(folder.open());
    struct Case {
        const char* attribute;
        std::optional<std::string> text;
    } cases[] = {
        {"name", "bmi160"},
        {"scan_elements/in_accel_x_en", "0"},
        {"buffer/enable", std::nullopt},  // a linked folder on the way
        {"linked_enable", std::nullopt},  // a linked file
        {"../elsewhere/enable", std::nullopt},
        {"scan_elements/../name", std::nullopt},
        {"./name", std::nullopt},
        {"scan_elements//in_accel_x_en", std::nullopt},
        {"scan_elements/", std::nullopt},
        {"/etc/hostname", std::nullopt},
        {"", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folder.read(c.attribute), c.text) << c.attribute;
        EXPECT_EQ(folder.hasFile(c.attribute), c.text.has_value()) << c.attribute;
        EXPECT_EQ(folder.write(c.attribute, "1"), c.text.has_value()) << c.attribute;
    }
    EXPECT_EQ(contents(dir / "elsewhere" / "enable"), "0\n");
    EXPECT_EQ(folder.read("scan_elements/in_accel_x_en"), "1");

    EXPECT_FALSE(folder.hasFile("scan_elements"));  // a folder is not an attribute
    // list gives the entry names of a plain subfolder, and nothing through a linked folder or
    // "..".
    EXPECT_EQ(folder.list("scan_elements"), (std::vector<std::string>{"in_accel_x_en", "in_accel_y_en"}));
    EXPECT_EQ(folder.list("buffer"), std::vector<std::string>{});
    EXPECT_EQ(folder.list(".."), std::vector<std::string>{});
}

// The folder path itself is a link, so open fails and every later read or write fails, leaving the
// real device's files unchanged.
TEST_F(DeviceFolderTest, FolderThatIsALinkDoesNotOpen) {
    DeviceFolder folder((dir / "device_link").string());
    EXPECT_FALSE(folder.open());
    EXPECT_EQ(folder.read("name"), std::nullopt);
    EXPECT_FALSE(folder.write("scan_elements/in_accel_x_en", "1"));
    EXPECT_EQ(contents(device / "scan_elements" / "in_accel_x_en"), "0\n");
}

// Surrounding blanks are trimmed and exponents accepted. inf, nan, values beyond a double
// ("1e400"), trailing units, a comma, a lone minus and empty text give nullopt.
TEST_F(DeviceFolderTest, NumbersAreFiniteNumbersAndNothingElse) {
    DeviceFolder folder(device.string());
    ASSERT_TRUE(folder.open());
    struct Case {
        const char* text;
        std::optional<double> number;
    } cases[] = {
        {"0.002394\n", 0.002394}, {"-9.80665", -9.80665},  {" 100 \n", 100.0},    {"1e-3", 0.001},
        {"", std::nullopt},       {"\n", std::nullopt},    {"inf", std::nullopt}, {"nan", std::nullopt},
        {"1e400", std::nullopt},  {"12 Hz", std::nullopt}, {"0,5", std::nullopt}, {"-", std::nullopt},
    };
    for (const auto& c : cases) {
        put(device / "in_accel_scale", c.text);
        EXPECT_EQ(folder.readNumber("in_accel_scale"), c.number) << '"' << c.text << '"';
    }
    EXPECT_EQ(folder.readNumber("missing"), std::nullopt);
}

}  // namespace
}  // namespace tonavirk::motiontool
