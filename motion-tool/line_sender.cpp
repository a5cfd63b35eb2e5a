// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion-tool/line_sender.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tonavirk::motiontool {

// One send attempt, repeated only on EINTR. A full socket reports success with 0 written, and any
// other error reports a failed connection. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool LineSender::writeSome(std::string_view bytes, std::size_t& written) {
    written = 0;
    for (;;) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            written = static_cast<std::size_t>(n);
            return true;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

LineSender::Result LineSender::send(std::string_view line) {
    std::size_t written = 0;
    // An earlier line's tail must go out first. If it still does not fully fit, the new line is
    // dropped so no line starts mid-line.
    if (!unsent_.empty()) {
        if (!writeSome(unsent_, written)) return Result::Gone;
        unsent_.erase(0, written);
        if (!unsent_.empty()) return Result::Dropped;
    }
    if (!writeSome(line, written)) return Result::Gone;
    if (written == 0) return Result::Dropped;
    // A partial write keeps the rest for the next call. A full write leaves unsent_ empty.
    unsent_.assign(line.substr(written));
    return Result::Sent;
}

}  // namespace tonavirk::motiontool
