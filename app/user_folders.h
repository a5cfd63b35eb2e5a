// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <optional>

namespace tonavirk {

// The user's Downloads folder (XDG), else $HOME/Downloads; created when missing.
// Nothing when neither can be had.
std::optional<std::filesystem::path> downloadsFolder();

}  // namespace tonavirk
