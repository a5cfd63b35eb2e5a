// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/download_naming.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tonavirk {
namespace {

namespace fs = std::filesystem;

// Only '/' separates components, and the text after the last one is kept. An empty result, "." or
// "..", or any name containing a NUL byte becomes the empty string, which marks a refusal. For
// example, "a/b/../../c d.txt" gives "c d.txt", while "dir/.." leaves ".." and so gives "".
TEST(UsableDownloadName, KeepsOnlyTheLastComponentAndRefusesNothingNames) {
    struct Case {
        std::string suggested;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"log.csv", "log.csv"},
        {"../x.txt", "x.txt"},
        {"/etc/passwd", "passwd"},
        {"a/b/../../c d.txt", "c d.txt"},
        {"..\\x.txt", "..\\x.txt"},  // a backslash is an ordinary character here
        {"", ""},
        {".", ""},
        {"..", ""},
        {"dir/", ""},
        {"dir/..", ""},
        {"/", ""},
        {std::string("a\0b", 3), ""},
        {".hidden", ".hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(usableDownloadName(c.suggested), c.expected) << c.suggested;
}

// The number goes before the last dot, unless that dot begins the name (".profile 2"). A trailing
// dot is dropped ("name." gives "name 2"). An n of 1 leaves the name unchanged, and the largest
// unsigned long long is written out in full.
TEST(NumberedDownloadName, PutsTheNumberBeforeTheLastExtension) {
    struct Case {
        std::string name;
        unsigned long long n;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"data.csv", 2, "data 2.csv"},
        {"data.csv", 3, "data 3.csv"},
        {"archive.tar.gz", 2, "archive.tar 2.gz"},
        {"README", 2, "README 2"},
        {"README", 10, "README 10"},
        {".profile", 2, ".profile 2"},
        {"name.", 2, "name 2"},
        {"log.csv", 1, "log.csv"},
        {"log.csv", 18446744073709551615ull, "log 18446744073709551615.csv"},
    };
    for (const auto& c : cases) EXPECT_EQ(numberedDownloadName(c.name, c.n), c.expected) << c.name << " " << c.n;
}

using ReserveDownloadPath = TempDir;

// The marker content lets a later read() show that the file was not overwritten.
void touch(const fs::path& path, const std::string& content = "old") {
    std::ofstream(path) << content;
}

std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each call creates an empty file under the chosen name, so the next call finds it taken and moves
// on to " 2", then " 3". Reserving therefore claims the name on disk, not just picks it.
TEST_F(ReserveDownloadPath, TakesTheNextFreeNameAndCreatesIt) {
    auto first = reserveDownloadPath(dir, "log.csv");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, dir / "log.csv");
    EXPECT_TRUE(fs::exists(*first));
    EXPECT_EQ(fs::file_size(*first), 0u);

    auto second = reserveDownloadPath(dir, "log.csv");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, dir / "log 2.csv");

    auto third = reserveDownloadPath(dir, "log.csv");
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, dir / "log 3.csv");
}

// Regular files, a directory and a dangling link all count as taken, so the search goes on to
// "README 5".
TEST_F(ReserveDownloadPath, NeverTouchesWhatIsThere) {
    touch(dir / "README");
    touch(dir / "README 2");
    fs::create_directory(dir / "README 3");
    // A dangling link would let a write land elsewhere; it counts as taken.
    fs::create_symlink(dir / "elsewhere", dir / "README 4");

    auto path = reserveDownloadPath(dir, "README");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "README 5");
    EXPECT_EQ(read(dir / "README"), "old");
    EXPECT_EQ(read(dir / "README 2"), "old");
    // Had anything been created through the dangling link, "elsewhere" would now exist.
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// The suggestion is cut to its last component before it is joined to the folder, so "../../x.txt"
// lands in Downloads and not two levels up.
TEST_F(ReserveDownloadPath, LandsInTheFolderWhateverTheSuggestion) {
    fs::create_directory(dir / "Downloads");
    auto path = reserveDownloadPath(dir / "Downloads", "../../x.txt");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir / "Downloads" / "x.txt");
    EXPECT_FALSE(fs::exists(dir / "x.txt"));
}

TEST_F(ReserveDownloadPath, RefusesUnusableNamesAndUnwritableFolders) {
    for (const char* name : {"", ".", "..", "a/", "../.."}) {
        EXPECT_FALSE(reserveDownloadPath(dir, name)) << name;
    }
    EXPECT_FALSE(reserveDownloadPath(dir / "missing", "log.csv"));
    EXPECT_FALSE(reserveDownloadPath(dir, std::string(300, 'x')));  // longer than a file name may be
    // None of the refused calls may leave a file behind.
    EXPECT_TRUE(fs::is_empty(dir));

    if (geteuid() != 0) {  // root writes anywhere
        // Only read and search permission remain, so creating an entry in the folder fails for any
        // user but root.
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(reserveDownloadPath(dir, "log.csv"));
    }
}

}  // namespace
}  // namespace tonavirk
