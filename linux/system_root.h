// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace tonavirk {

// The folder the system's own files are read under: "/" on a computer, a testbed's folder
// in tests. Every Linux adapter takes one, so a test moves the whole system in one place.
class SystemRoot {
public:
    SystemRoot() = default;
    // Implicit: callers and tests name the folder as text ("/", "/tmp/testbed", "bed/").
    SystemRoot(std::string folder);                                      // NOLINT(google-explicit-constructor)
    SystemRoot(const char* folder) : SystemRoot(std::string(folder)) {}  // NOLINT(google-explicit-constructor)

    // `systemPath`, absolute as the system names it ("/sys/class/hwmon/"), under the root.
    std::string at(std::string_view systemPath) const;
    // A path made by at() as the system names it, for messages; any other path as it is.
    std::string shown(std::string_view path) const;

private:
    std::string prefix_;  // the folder without trailing slashes: empty for "/"
};

}  // namespace tonavirk
