#pragma once

#include <filesystem>
#include <optional>

namespace tonavirk {

// The running executable's own path (/proc/self/exe), with links resolved.
std::optional<std::filesystem::path> executablePath();

// The page folder: "web" in the executable's folder, whether or not it exists (the
// server then answers "Not found", which the view shows). Nothing only when the
// executable has no folder.
std::optional<std::filesystem::path> pageFolderFor(const std::filesystem::path& executable);

}  // namespace tonavirk
