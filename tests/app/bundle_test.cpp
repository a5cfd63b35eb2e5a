// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/bundle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace tonavirk {
namespace {

namespace fs = std::filesystem;

using PageFolder = TempDir;

// Checks the bundle lookups on real files in a temporary folder. The page folder is always "web"
// beside the executable, whatever stands there. The executable path is this test binary's absolute
// path. An auxiliary program is found only by a plain name of an executable file directly in the
// given folder, with links followed but the joined path returned.
TEST_F(PageFolder, IsTheWebFolderBesideTheExecutable) {
    fs::create_directories(dir / "bin" / "web");
    EXPECT_EQ(pageFolderFor(dir / "bin" / "tonavirk"), dir / "bin" / "web");
}

// The server still starts on it, so that the view shows its "Not found" page.
TEST_F(PageFolder, IsTheWebPathEvenWithoutAWebFolder) {
    fs::create_directories(dir / "bin");
    EXPECT_EQ(pageFolderFor(dir / "bin" / "tonavirk"), dir / "bin" / "web");
    // A plain file now stands at the web path, yet the expected answer is unchanged, so the lookup
    // must not require a folder there.
    std::ofstream(dir / "bin" / "web") << "a file, not a folder";
    EXPECT_EQ(pageFolderFor(dir / "bin" / "tonavirk"), dir / "bin" / "web");
}

TEST_F(PageFolder, IsNothingWhenTheExecutableHasNoFolder) {
    // A bare name has no parent folder, so no page folder can be derived.
    EXPECT_FALSE(pageFolderFor("tonavirk"));
}

TEST(ExecutablePath, IsThisTestProgram) {
    auto path = executablePath();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "app_tests");
    EXPECT_EQ(executableFolder(), path->parent_path());
}

using AuxiliaryExecutable = TempDir;

TEST_F(AuxiliaryExecutable, IsAnExecutableFileInTheFolderNamedPlainly) {
    std::ofstream(dir / "tonavirk-motion") << "#!/bin/sh\n";
    // owner_all sets the execute bit; "readme" never gets it, which is why its case expects
    // nothing.
    fs::permissions(dir / "tonavirk-motion", fs::perms::owner_all);
    std::ofstream(dir / "readme") << "not a program";
    fs::create_directories(dir / "tools");
    std::ofstream(dir / "tools" / "tonavirk-motion") << "#!/bin/sh\n";
    fs::permissions(dir / "tools" / "tonavirk-motion", fs::perms::owner_all);
    // The relative link target resolves beside the link, inside dir.
    fs::create_symlink("tonavirk-motion", dir / "linked");

    const struct {
        const char* name;
        bool found;
    } cases[] = {
        {"tonavirk-motion", true},
        {"linked", true},   // a link to a program beside it
        {"readme", false},  // not executable
        {"tools", false},   // a folder
        {"missing", false},
        {"", false},
        {".", false},
        {"..", false},
        {"tools/tonavirk-motion", false},  // only names, never paths
        {"../tonavirk-motion", false},
        {"/bin/sh", false},
    };
    for (const auto& c : cases) {
        auto got = auxiliaryExecutableIn(dir, c.name);
        EXPECT_EQ(got.has_value(), c.found) << c.name;
        if (got) {
            // A found name maps to dir joined with the name as given, so "linked" is not replaced
            // by its target.
            EXPECT_EQ(*got, dir / c.name);
        }
    }
    // An empty folder yields nothing, even for a name that exists elsewhere.
    EXPECT_FALSE(auxiliaryExecutableIn("", "tonavirk-motion"));
    EXPECT_FALSE(auxiliaryExecutable("no-such-helper"));
}

}  // namespace
}  // namespace tonavirk
