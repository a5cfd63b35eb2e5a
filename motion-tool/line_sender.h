// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Writes whole lines to the app's non-blocking socket. A reader that is slow loses lines
// instead of holding the tool; one that is gone is reported so the tool can end.

#include <string>
#include <string_view>

namespace tonavirk::motiontool {

class LineSender {
public:
    enum class Result { Sent, Dropped, Gone };

    explicit LineSender(int fd) : fd_(fd) {}

    // One write for the line. When the socket is full the line is dropped; when only its
    // start fitted, the rest goes before any later line so the stream stays whole lines.
    Result send(std::string_view line);

private:
    // Writes what it can of `bytes`; false when the connection has failed.
    bool writeSome(std::string_view bytes, std::size_t& written);

    int fd_;
    std::string unsent_;  // the tail of a line cut short by a full socket
};

}  // namespace tonavirk::motiontool
