// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/sysfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tonavirk {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders first, so a test can write nested paths such as dir/name/type
// in one call; truncating means a second put to the same path replaces the whole text instead of
// overlaying it.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// The cases set the integer rules. Surrounding blanks and a leading plus are accepted. Empty or
// blank text, a fraction, an inner blank, trailing letters and anything past the int64 range give
// nullopt. The last case is exactly INT64_MAX, the largest value that still parses.
TEST(SysfsParseTest, IntegersAsTheKernelPrintsThem) {
    const struct {
        const char* text;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"45000\n", 45000},
        {"-32768000\n", -32768000},
        {"+12\n", 12},
        {"  7 ", 7},
        {"7\t\n\n", 7},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"45.5\n", std::nullopt},
        {"4 5\n", std::nullopt},
        {"hot\n", std::nullopt},
        {"12abc", std::nullopt},
        {"99999999999999999999\n", std::nullopt},
        {"9223372036854775807", 9223372036854775807},
    };
    // The quoted text goes into the failure message, so a failing case shows its exact whitespace.
    for (const auto& c : cases) EXPECT_EQ(sysfs::parseInteger(c.text), c.expected) << '"' << c.text << '"';
}

// A dot is the only decimal separator ("0,5" fails). A value that overflows a double ("1e400")
// gives nullopt, and so does "nanx".
TEST(SysfsParseTest, NumbersAsIioPrintsThem) {
    const struct {
        const char* text;
        std::optional<double> expected;
    } cases[] = {
        {"0.000598\n", 0.000598}, {"-12.5", -12.5},      {"3", 3.0},
        {"", std::nullopt},       {"0,5", std::nullopt}, {"1e400", std::nullopt},  // out of range
        {"nanx", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sysfs::parseNumber(c.text), c.expected) << '"' << c.text << '"';
}

// Only the end is stripped: leading and inner blanks survive, and text made only of blanks becomes
// the empty string.
TEST(SysfsParseTest, TrimmedKeepsLeadingTextAndDropsTrailingBlanks) {
    EXPECT_EQ(sysfs::trimmed("passive\n"), "passive");
    EXPECT_EQ(sysfs::trimmed(" a b \t\n"), " a b");
    EXPECT_EQ(sysfs::trimmed("\n\n"), "");
}

using SysfsFiles = TempDir;

// Each reader gives nullopt for a missing path, for a folder, and for text its parser refuses
// ("x86_pkg_temp" read as an integer). A limit of 10 on a 100-character file returns just the
// first 10 bytes.
TEST_F(SysfsFiles, ReadsAttributesAndRefusesMissingOnes) {
    put(dir / "temp", "45000\n");
    put(dir / "scale", "0.5\n");
    put(dir / "type", "x86_pkg_temp\n");
    put(dir / "long", std::string(100, 'x'));
    EXPECT_EQ(sysfs::readInteger(dir / "temp"), 45000);
    EXPECT_EQ(sysfs::readNumber(dir / "scale"), 0.5);
    EXPECT_EQ(sysfs::readText(dir / "type"), "x86_pkg_temp");
    EXPECT_EQ(sysfs::readText(dir / "long", 10), std::string(10, 'x'));
    EXPECT_EQ(sysfs::readInteger(dir / "type"), std::nullopt);
    EXPECT_EQ(sysfs::readInteger(dir / "missing"), std::nullopt);
    EXPECT_EQ(sysfs::readText(dir / "missing"), std::nullopt);
    EXPECT_EQ(sysfs::readText(dir), std::nullopt);  // a folder is not an attribute
}

// Digit runs compare as numbers, so thermal_zone2 comes before thermal_zone10. Names without the
// prefix, such as cooling_device0, are left out. A missing folder gives an empty list, even with
// an empty prefix.
TEST_F(SysfsFiles, ListsByPrefixInNaturalOrder) {
    for (const char* name :
         {"thermal_zone10", "thermal_zone2", "thermal_zone0", "cooling_device0", "thermal_zone02x", "thermal_zone1"})
        put(dir / name / "type", "x");
    EXPECT_EQ(sysfs::listByPrefix(dir, "thermal_zone"),
              (std::vector<std::string>{"thermal_zone0", "thermal_zone1", "thermal_zone2", "thermal_zone02x",
                                        "thermal_zone10"}));
    EXPECT_EQ(sysfs::listByPrefix(dir, "power_supply"), std::vector<std::string>{});
    EXPECT_EQ(sysfs::listByPrefix(dir / "missing", ""), std::vector<std::string>{});
}

// A KeptFile built before its file exists reads nullopt, then reads the file once it appears. Each
// read starts at offset 0: writing "52" over "41000\n" in place gives "52000\n". The size argument
// caps the read, so 3 bytes give "520".
TEST_F(SysfsFiles, KeptFileSeesNewTextAndComesBackAfterTheFileDoes) {
    const auto path = dir / "temp";
    sysfs::KeptFile file(path);
    char buffer[64];
    EXPECT_EQ(file.read(buffer, sizeof buffer), std::nullopt);  // not there yet

    put(path, "41000\n");
    EXPECT_EQ(file.read(buffer, sizeof buffer), "41000\n");
    // Written in place: the open file reads the new text from its start.
    std::ofstream(path, std::ios::in | std::ios::out) << "52";
    EXPECT_EQ(file.read(buffer, sizeof buffer), "52000\n");
    EXPECT_EQ(file.read(buffer, 3), "520");

    // The moved-to object reports the original path and reads the same text; file is not read
    // again after the move.
    sysfs::KeptFile moved(std::move(file));
    EXPECT_EQ(moved.path(), path.string());
    EXPECT_EQ(moved.read(buffer, sizeof buffer), "52000\n");
    sysfs::KeptFile other(dir / "other");
    // Move-assigning over a KeptFile built on another path leaves it reading the moved-in file.
    other = std::move(moved);
    EXPECT_EQ(other.read(buffer, sizeof buffer), "52000\n");
}

// readOpenText reads from the start whatever the descriptor's offset: 4 bytes are consumed first,
// yet the whole trimmed text comes back. The limit caps bytes (4 on "0123456789" gives "0123"). An
// empty file gives "" rather than nullopt. A write-only descriptor and -1 give nullopt.
TEST_F(SysfsFiles, ReadsAnAttributeOpenedElsewhereFromItsStart) {
    const struct {
        const char* text;
        std::size_t limit;
        std::optional<std::string> expected;
    } cases[] = {
        {"45000\n", 4096, "45000"},
        {"1, 0, 0; 0, 1, 0; 0, 0, 1 \t\n", 4096, "1, 0, 0; 0, 1, 0; 0, 0, 1"},
        {"", 4096, ""},
        {"0123456789", 4, "0123"},
    };
    for (const auto& c : cases) {
        put(dir / "attribute", c.text);
        int fd = ::open((dir / "attribute").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char skip[4];
        EXPECT_GE(::read(fd, skip, sizeof skip), 0);  // where the file is read so far does not matter
        EXPECT_EQ(sysfs::readOpenText(fd, c.limit), c.expected) << '"' << c.text << '"';
        ::close(fd);
    }
    int writeOnly = ::open((dir / "attribute").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    EXPECT_EQ(sysfs::readOpenText(writeOnly), std::nullopt);
    ::close(writeOnly);
    EXPECT_EQ(sysfs::readOpenText(-1), std::nullopt);
}

// The value must be positive and never smaller than the one before across 1000 back-to-back calls;
// ASSERT stops at the first step backwards.
TEST(SysfsClockTest, MonotonicSecondsNeverGoBack) {
    double last = sysfs::monotonicSeconds();
    EXPECT_GT(last, 0.0);
    for (int i = 0; i < 1000; ++i) {
        const double now = sysfs::monotonicSeconds();
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace
}  // namespace tonavirk
