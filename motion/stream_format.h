// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The motion stream between tonavirk-motion and the app: socket path and address,
// line cutting and parsing, sample formatting. Shared by both programs, so it uses
// nothing but the C and C++ standard libraries.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tonavirk::motion {

// Longest socket path either side puts into an address (the NUL follows it).
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// A pending line longer than this without its "\n" is dropped up to the next "\n".
// Real lines are under 64 bytes; this only bounds what a broken peer can make us hold.
inline constexpr std::size_t kMaxPendingLineBytes = 4096;

// `folder` (ending in "/") + "tonavirk-motion-" + pid + ".sock".
std::string socketPathIn(std::string_view folder, pid_t pid);

// The address both sides use: zeroed, AF_UNIX, at most the first 103 bytes of `path`.
sockaddr_un socketAddress(std::string_view path);
// The length passed to bind and connect: the whole structure.
inline constexpr socklen_t kSocketAddressLength = sizeof(sockaddr_un);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

struct StreamLine {
    enum class Kind { Nothing, Error, Sample };
    Kind kind = Kind::Nothing;
    std::string tag;      // Sample: the first field
    std::string message;  // Error: the words after "e", joined by single spaces
    double x = 0, y = 0, z = 0;
};

// One line without its "\n", already valid UTF-8.
StreamLine parseLine(std::string_view line);

// Cuts complete lines off the front of the bytes appended so far.
class LineCutter {
public:
    // Appends one chunk and returns the parsed lines completed by it, in order.
    std::vector<StreamLine> append(std::string_view chunk);
    std::size_t pendingBytes() const { return pending_.size(); }

private:
    std::string pending_;
    bool discarding_ = false;  // inside an over-long line, waiting for its "\n"
};

// "a 1.0000 -0.5000 0.0000\n": "%.4f" in the C locale whatever the process locale.
std::string formatSample(std::string_view tag, double x, double y, double z);

inline constexpr std::string_view kKeepAliveLine = "k 0 0 0\n";
inline constexpr std::string_view kNoSensorLine = "e This computer has no motion sensor the app can read.\n";

}  // namespace tonavirk::motion
