// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tonavirk {

// The app is laid out like a bundle: the executable, its helper programs and the
// page folder side by side, in the build tree and when installed.

// The running executable's own path (/proc/self/exe), with links resolved.
std::optional<std::filesystem::path> executablePath();

// The folder holding the running executable.
std::optional<std::filesystem::path> executableFolder();

// The page folder: "web" in the executable's folder, whether or not it exists (the
// server then answers "Not found", which the view shows). Nothing only when the
// executable has no folder.
std::optional<std::filesystem::path> pageFolderFor(const std::filesystem::path& executable);
std::optional<std::filesystem::path> pageFolder();

// The helper program `name` in `folder`, when it is an executable regular file.
// `name` is a bare file name: anything with a slash, "." or ".." gives nothing.
std::optional<std::filesystem::path> auxiliaryExecutableIn(const std::filesystem::path& folder, std::string_view name);
// The helper program `name` beside the running executable (e.g. "tonavirk-motion").
std::optional<std::filesystem::path> auxiliaryExecutable(std::string_view name);

}  // namespace tonavirk
