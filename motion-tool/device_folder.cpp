// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion-tool/device_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "linux/sysfs.h"

namespace tonavirk::motiontool {

// Each middle component is opened as an O_PATH folder beneath the one before. Each intermediate
// descriptor is closed as soon as the next is open. `dirFd` is never closed, since it stays the
// caller's. For "buffer/enable", "buffer" is opened as a folder, then "enable" with `flags`
// beneath it.
int openBeneath(int dirFd, std::string_view relative, int flags) {
    if (relative.empty() || relative.front() == '/') {
        errno = EINVAL;
        return -1;
    }
    int current = dirFd;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = relative.find('/', start);
        bool last = end == std::string_view::npos;
        std::string part(relative.substr(start, last ? std::string_view::npos : end - start));
        // Covers "a//b", "a/" and "a/../b". Any of them fails before anything past it is opened.
        if (part.empty() || part == "." || part == "..") {
            if (current != dirFd) ::close(current);
            errno = EINVAL;
            return -1;
        }
        int next = last ? ::openat(current, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                        : ::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may overwrite errno, so the openat error is kept first.
        int saved = errno;
        if (current != dirFd) ::close(current);
        if (next < 0) {
            // A link as a middle component fails as "not a folder"; say what it is.
            errno = saved == ENOTDIR && !last ? ELOOP : saved;
            return -1;
        }
        if (last) return next;
        current = next;
        start = end + 1;
    }
}

DeviceFolder::DeviceFolder(const std::string& path) : path_(path) {
    // O_NOFOLLOW guards only the last component of `path`. On failure fd_ stays -1, and every
    // method then returns empty or false.
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

DeviceFolder::DeviceFolder(DeviceFolder&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
}

// The descriptor moves with the object, and the source is left at -1 so only one destructor closes
// it.
DeviceFolder& DeviceFolder::operator=(DeviceFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

DeviceFolder::~DeviceFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> DeviceFolder::read(std::string_view attribute) const {
    if (fd_ < 0) return std::nullopt;
    int fd = openBeneath(fd_, attribute, O_RDONLY);
    if (fd < 0) return std::nullopt;
    auto text = sysfs::readOpenText(fd);
    ::close(fd);
    return text;
}

std::optional<double> DeviceFolder::readNumber(std::string_view attribute) const {
    auto text = read(attribute);
    if (!text) return std::nullopt;
    auto v = sysfs::parseNumber(*text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

bool DeviceFolder::write(std::string_view attribute, std::string_view value) const {
    if (fd_ < 0) return false;
    // There is no O_CREAT, so only an existing attribute can be written. A write shorter than
    // `value` counts as failure, with no retry.
    int fd = openBeneath(fd_, attribute, O_WRONLY | O_TRUNC);
    if (fd < 0) return false;
    ssize_t n = ::write(fd, value.data(), value.size());
    ::close(fd);
    return n == static_cast<ssize_t>(value.size());
}

bool DeviceFolder::hasFile(std::string_view attribute) const {
    if (fd_ < 0) return false;
    // With O_PATH and O_NOFOLLOW a link opens as the link itself, so fstat sees a link, not a
    // regular file, and the result is false.
    int fd = openBeneath(fd_, attribute, O_PATH);
    if (fd < 0) return false;
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

std::vector<std::string> DeviceFolder::list(std::string_view subfolder) const {
    std::vector<std::string> names;
    if (fd_ < 0) return names;
    int fd = openBeneath(fd_, subfolder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return names;
    // On success fdopendir takes over `fd`, and closedir closes it. On failure it must be closed
    // here.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    // readdir gives no defined order, so names are sorted for a stable result.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tonavirk::motiontool
