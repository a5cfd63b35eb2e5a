// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/download_naming.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tonavirk {

std::string usableDownloadName(std::string_view suggested) {
    auto slash = suggested.rfind('/');
    if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    // A NUL would cut the path short of what was checked here.
    if (suggested.empty() || suggested == "." || suggested == ".." || suggested.find('\0') != std::string_view::npos)
        return {};
    return std::string(suggested);
}

std::string numberedDownloadName(const std::string& name, unsigned long long n) {
    if (n < 2) return name;
    // The extension follows the last dot; a leading dot (".profile") starts no extension.
    auto dot = name.rfind('.');
    std::string base = name;
    std::string extension;
    if (dot != std::string::npos && dot != 0) {
        base = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    std::string result = base + " " + std::to_string(n);
    if (!extension.empty()) result += "." + extension;
    return result;
}

std::optional<std::filesystem::path> reserveDownloadPath(const std::filesystem::path& folder,
                                                         std::string_view suggested) {
    const std::string name = usableDownloadName(suggested);
    if (name.empty() || folder.empty()) return std::nullopt;
    for (unsigned long long n = 1;; ++n) {
        auto candidate = folder / numberedDownloadName(name, n);
        // O_EXCL also refuses a symlink at the path, dangling or not.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return std::nullopt;  // no folder, no permission, name too long
    }
}

}  // namespace tonavirk
