#pragma once

#include <filesystem>
#include <optional>

namespace tonavirk {

// The running executable's own path (/proc/self/exe), with links resolved.
std::optional<std::filesystem::path> executablePath();

// The page folder: "web" beside the executable, when it is a folder.
std::optional<std::filesystem::path> pageFolderFor(const std::filesystem::path& executable);

}  // namespace tonavirk
