// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace tonavirk::testing {

// A machine's /sys and /proc as files under a temporary root, copied from a fixture
// tree in tests/fixtures (or empty) and changed by the test as it goes.
class FixtureMachine {
public:
    explicit FixtureMachine(const char* fixture = nullptr) : root(folder_.path()) {
        if (fixture) {
            std::filesystem::copy(std::filesystem::path(TONAVIRK_FIXTURES) / fixture, root,
                                  std::filesystem::copy_options::recursive);
        }
    }

    // Writes `text` to `path` (relative to the root), making its folders.
    void write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::trunc) << text;
    }
    void remove(const std::string& path) {
        std::error_code ignored;
        std::filesystem::remove_all(root / path, ignored);
    }

private:
    TempFolder folder_{"tonavirk-machine"};

public:
    const std::filesystem::path root;
};

}  // namespace tonavirk::testing
