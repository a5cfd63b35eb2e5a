/*
 * Checks that the page folder is always the "web" path beside the executable, whether that path is
 * missing, a folder or a file. A bare name with no folder gives none, and executablePath gives
 * this test program's absolute path.
 */
#include "app/page_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace tonavirk {
namespace {

namespace fs = std::filesystem;

using PageFolder = TempDir;

TEST_F(PageFolder, IsTheWebFolderBesideTheExecutable) {
    fs::create_directories(dir / "bin" / "web");
    EXPECT_EQ(pageFolderFor(dir / "bin" / "tonavirk"), dir / "bin" / "web");
}

// The server still starts on it, so that the view shows its "Not found" page.
TEST_F(PageFolder, IsTheWebPathEvenWithoutAWebFolder) {
    fs::create_directories(dir / "bin");
    EXPECT_EQ(pageFolderFor(dir / "bin" / "tonavirk"), dir / "bin" / "web");
    std::ofstream(dir / "bin" / "web") << "a file, not a folder";
    EXPECT_EQ(pageFolderFor(dir / "bin" / "tonavirk"), dir / "bin" / "web");
}

TEST_F(PageFolder, IsNothingWhenTheExecutableHasNoFolder) {
    // A name with no parent folder leaves nowhere to put "web" beside it.
    EXPECT_FALSE(pageFolderFor("tonavirk"));
}

TEST(ExecutablePath, IsThisTestProgram) {
    auto path = executablePath();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    // Holds only while the test program is built under the name app_tests.
    EXPECT_EQ(path->filename(), "app_tests");
}

}  // namespace
}  // namespace tonavirk
