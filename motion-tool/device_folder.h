// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One IIO device folder in sysfs, held open. Every attribute is reached beneath it one
// component at a time with no link followed, so `buffer/` or `scan_elements/` turned into
// a link cannot lead a root tool's reads or writes anywhere else.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tonavirk::motiontool {

// Opens `relative` ("name" or "sub/name") beneath the folder `dirFd`: no absolute path, no
// empty, "." or ".." component and no link in any component. -1 with errno otherwise.
int openBeneath(int dirFd, std::string_view relative, int flags);

class DeviceFolder {
public:
    // The folder at `path` (a real /sys/devices path), or an object that is not open().
    explicit DeviceFolder(const std::string& path);
    DeviceFolder(DeviceFolder&& other) noexcept;
    DeviceFolder& operator=(DeviceFolder&& other) noexcept;
    DeviceFolder(const DeviceFolder&) = delete;
    DeviceFolder& operator=(const DeviceFolder&) = delete;
    ~DeviceFolder();

    bool open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // The attribute's text without trailing newlines and blanks.
    std::optional<std::string> read(std::string_view attribute) const;
    // A finite number as IIO prints it (sysfs::parseNumber).
    std::optional<double> readNumber(std::string_view attribute) const;
    bool write(std::string_view attribute, std::string_view value) const;
    // A regular file there.
    bool hasFile(std::string_view attribute) const;
    // The names in a subfolder, sorted.
    std::vector<std::string> list(std::string_view subfolder) const;

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace tonavirk::motiontool
