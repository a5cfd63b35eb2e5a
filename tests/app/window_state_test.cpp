// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/window_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tonavirk {
namespace {

namespace fs = std::filesystem;

using WindowState = TempDir;

// The file path sits two folders below the test's temp dir, and each write into it must report
// success.
TEST_F(WindowState, RoundTripsUnderItsNameAndKeepsOthers) {
    auto file = dir / "state" / "tonavirk" / "windows";
    ASSERT_TRUE(writeWindowFrame(file, "Other", {800, 600, true}));
    ASSERT_TRUE(writeWindowFrame(file, "Main", {1000, 700, false}));
    EXPECT_EQ(readWindowFrame(file, "Main"), (WindowFrame{1000, 700, false}));
    EXPECT_EQ(readWindowFrame(file, "Other"), (WindowFrame{800, 600, true}));
    ASSERT_TRUE(writeWindowFrame(file, "Main", {1400, 900, true}));
    EXPECT_EQ(readWindowFrame(file, "Main"), (WindowFrame{1400, 900, true}));
    // A name that was never written reads back as an empty result, which tests false.
    EXPECT_FALSE(readWindowFrame(file, "Missing"));
}

TEST_F(WindowState, IgnoresMissingOrDamagedFiles) {
    EXPECT_FALSE(readWindowFrame(dir / "none", "Main"));
    // Each content lacks a usable width and height pair: empty, binary junk, a missing height, a
    // non-number, zero, a negative, a width of 99999999, or a height beyond the 64-bit range.
    // Every one must be refused.
    const std::vector<std::string> contents = {
        "",
        "garbage \x01\x02",
        "[Main]\nwidth=1000\n",
        "[Main]\nwidth=wide\nheight=700\n",
        "[Main]\nwidth=0\nheight=700\n",
        "[Main]\nwidth=-5\nheight=700\n",
        "[Main]\nwidth=99999999\nheight=700\n",
        "[Main]\nwidth=1000\nheight=99999999999999999999\n",
    };
    for (const auto& content : contents) {
        // std::ios::trunc rewrites the same file for each case, so one case's content cannot leak
        // into the next.
        std::ofstream(dir / "windows", std::ios::trunc) << content;
        EXPECT_FALSE(readWindowFrame(dir / "windows", "Main")) << content;
    }
    // An unreadable maximized value does not reject the frame. It reads as false, and the width
    // and height are kept.
    std::ofstream(dir / "windows", std::ios::trunc) << "[Main]\nwidth=900\nheight=600\nmaximized=perhaps\n";
    EXPECT_EQ(readWindowFrame(dir / "windows", "Main"), (WindowFrame{900, 600, false}));
}

TEST_F(WindowState, ReplacesADamagedFileOnSave) {
    // The file already holds junk, and saving must still succeed and overwrite it.
    std::ofstream(dir / "windows") << "garbage \x01\x02";
    ASSERT_TRUE(writeWindowFrame(dir / "windows", "Main", {1280, 860, false}));
    EXPECT_EQ(readWindowFrame(dir / "windows", "Main"), (WindowFrame{1280, 860, false}));
}

}  // namespace
}  // namespace tonavirk
