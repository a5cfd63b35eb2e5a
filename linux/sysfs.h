// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tonavirk::sysfs {

// Kernel attribute text without trailing newlines, spaces and tabs.
std::string_view trimmed(std::string_view text);

// A whole number as sysfs and procfs print it ("45000\n", "-1200", blanks around it
// allowed); nothing for anything else, including overflow and trailing garbage.
std::optional<std::int64_t> parseInteger(std::string_view text);
// A decimal number as IIO prints scales and offsets ("0.000598", "-12.5"), C locale.
std::optional<double> parseNumber(std::string_view text);

// The trimmed text of one attribute, at most `limit` bytes read. Nothing when the
// file is missing, unreadable or refuses a value (-ENODATA, -EIO, -EAGAIN from drivers
// whose device is asleep or gone).
std::optional<std::string> readText(const std::string& path, std::size_t limit = 4096);
// The same for an attribute already open as `fd`, read from its start: for callers that
// open files their own way (beneath a folder held open, following no link).
std::optional<std::string> readOpenText(int fd, std::size_t limit = 4096);
std::optional<std::int64_t> readInteger(const std::string& path);
std::optional<double> readNumber(const std::string& path);

// Names in `folder` starting with `prefix`, in natural order ("zone2" before "zone10");
// empty when the folder cannot be read. Entries are names, not paths.
std::vector<std::string> listByPrefix(const std::string& folder, std::string_view prefix);

// The name of the driver bound to the device behind a sysfs folder (the last part of
// its `device/driver` link); empty for virtual devices and where there is no link.
std::string driverName(const std::string& folder);

// A file kept open between ticks and read again from its start: reopening /proc and
// /sys files costs more than reading them. Not shared between threads.
class KeptFile {
public:
    explicit KeptFile(std::string path) : path_(std::move(path)) {}
    ~KeptFile();
    KeptFile(KeptFile&& other) noexcept;
    KeptFile& operator=(KeptFile&& other) noexcept;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    // The file's first `limit` bytes, or nothing; reopened on the next call after a failure.
    std::optional<std::string_view> read(char* buffer, std::size_t limit);
    const std::string& path() const { return path_; }

private:
    void close();

    std::string path_;
    int fd_ = -1;
};

// Seconds on CLOCK_MONOTONIC: never jumps, does not advance during suspend.
double monotonicSeconds();

}  // namespace tonavirk::sysfs
