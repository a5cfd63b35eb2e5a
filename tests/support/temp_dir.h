// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tonavirk::testing {

// A fresh folder under the system's temporary folder, removed with everything in it
// (even after a test took its permissions away).
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "tonavirk") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Empty when the folder could not be made.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tonavirk::testing

// A fresh folder for one test, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        dir = folder_.path();
    }
    std::filesystem::path dir;

private:
    tonavirk::testing::TempFolder folder_{"tonavirk-test"};
};
