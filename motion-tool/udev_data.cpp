// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion-tool/udev_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

namespace tonavirk::motiontool {

namespace {

bool decimal(std::string_view text) {
    // At most 10 characters, all consumed as one unsigned number: "234" passes, while "" and "12a"
    // fail.
    if (text.empty() || text.size() > 10) return false;
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// A sysname is one file name: no separator and no way upwards.
bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> udevProperty(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // The key must be followed by '=': key "KEY" matches "E:KEY=v", giving "v", but not
        // "E:KEY2=v".
        if (line.size() > 2 + key.size() && line.substr(0, 2) == "E:" && line.substr(2, key.size()) == key &&
            line[2 + key.size()] == '=') {
            // Later matches overwrite earlier ones, so the last line for the key wins.
            found = std::string(line.substr(3 + key.size()));
        }
        start = end + 1;
    }
    return found;
}

std::vector<std::string> udevDataNames(std::string_view dev, std::string_view sysname) {
    std::vector<std::string> names;
    std::size_t colon = dev.find(':');
    // Both sides of the colon must be decimal: "234:0" gives "c234:0", while "234" alone gives no
    // c-name.
    if (colon != std::string_view::npos && decimal(dev.substr(0, colon)) && decimal(dev.substr(colon + 1))) {
        names.push_back("c" + std::string(dev));
    }
    // The sysname follows the prefix as it is: "iio:device0" gives "+iio:iio:device0".
    if (plainName(sysname)) names.push_back("+iio:" + std::string(sysname));
    return names;
}

std::optional<std::string> readUdevProperty(const std::string& folder, std::string_view dev, std::string_view sysname,
                                            std::string_view key) {
    for (const auto& name : udevDataNames(dev, sysname)) {
        int fd = ::open((folder + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // The first file that opens decides the result; later names are not tried, even when that
        // file lacks the key.
        if (fd < 0) continue;
        std::string text;
        char buffer[4096];
        ssize_t n;
        // Database files are small; a bound keeps a strange one from costing much.
        while (text.size() < (1u << 16) && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return udevProperty(text, key);
    }
    return std::nullopt;
}

}  // namespace tonavirk::motiontool
