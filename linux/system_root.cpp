// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/system_root.h"

#include <utility>

namespace tonavirk {

SystemRoot::SystemRoot(std::string folder) : prefix_(std::move(folder)) {
    while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
}

std::string SystemRoot::at(std::string_view systemPath) const {
    std::string path = prefix_;
    // A relative path gets a slash: prefix "bed" with "proc/stat" gives "bed/proc/stat".
    if (systemPath.empty() || systemPath.front() != '/') path += '/';
    path += systemPath;
    return path;
}

std::string SystemRoot::shown(std::string_view path) const {
    // The '/' check keeps "bedroom/x" from being taken as lying under "bed".
    if (!prefix_.empty() && path.size() > prefix_.size() && path.substr(0, prefix_.size()) == prefix_ &&
        path[prefix_.size()] == '/') {
        path.remove_prefix(prefix_.size());
    }
    return std::string(path);
}

}  // namespace tonavirk
