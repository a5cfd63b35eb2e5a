/*
 * Finds the running executable through the /proc/self/exe link and places the page folder, "web",
 * beside it; neither function checks that the folder exists.
 */
#include "app/page_folder.h"

#include <system_error>

namespace tonavirk {

std::optional<std::filesystem::path> executablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> pageFolderFor(const std::filesystem::path& executable) {
    if (!executable.has_parent_path()) return std::nullopt;
    return executable.parent_path() / "web";
}

}  // namespace tonavirk
