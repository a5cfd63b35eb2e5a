// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/bundle.h"

#include <unistd.h>

#include <system_error>

namespace tonavirk {

// Finds the running program through the /proc/self/exe link and derives from it the paths laid out
// beside it: its parent folder, the "web" page folder and helper executables. The functions taking
// a path or folder only do the path arithmetic and checks, so any executable or folder can be
// passed in; the others first resolve the running program and hand it to them. Any failure yields
// nothing rather than an error or exception.
std::optional<std::filesystem::path> executablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> executableFolder() {
    auto executable = executablePath();
    // A bare file name with no parent folder gives nothing rather than an empty path.
    if (!executable || !executable->has_parent_path()) return std::nullopt;
    return executable->parent_path();
}

std::optional<std::filesystem::path> pageFolderFor(const std::filesystem::path& executable) {
    if (!executable.has_parent_path()) return std::nullopt;
    return executable.parent_path() / "web";
}

std::optional<std::filesystem::path> pageFolder() {
    auto executable = executablePath();
    return executable ? pageFolderFor(*executable) : std::nullopt;
}

std::optional<std::filesystem::path> auxiliaryExecutableIn(const std::filesystem::path& folder, std::string_view name) {
    // A name from elsewhere must not reach outside the bundle folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || folder.empty())
        return std::nullopt;
    auto path = folder / name;
    std::error_code error;
    // The error_code form makes a missing or unreadable path give nothing instead of throwing.
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    // X_OK asks whether the real user may run it; a regular file without that permission counts as
    // absent.
    if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> auxiliaryExecutable(std::string_view name) {
    auto folder = executableFolder();
    return folder ? auxiliaryExecutableIn(*folder, name) : std::nullopt;
}

}  // namespace tonavirk
