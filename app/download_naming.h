// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tonavirk {

// The part of a suggested download name that may be used: its last path
// component. Empty when nothing usable is left ("", "." or "..").
std::string usableDownloadName(std::string_view suggested);

// The n-th candidate for `name` (n >= 2): "data.csv" -> "data 2.csv",
// "archive.tar.gz" -> "archive.tar 2.gz", "README" -> "README 2".
// n < 2 gives the name itself.
std::string numberedDownloadName(const std::string& name, unsigned long long n);

// Picks the first free candidate for `suggested` in `folder` and reserves it by
// creating an empty file exclusively, so nothing that exists is ever handed out.
// Nothing when the name is unusable or no candidate can be created.
std::optional<std::filesystem::path> reserveDownloadPath(const std::filesystem::path& folder,
                                                         std::string_view suggested);

}  // namespace tonavirk
