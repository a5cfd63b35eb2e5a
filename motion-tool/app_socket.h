// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The app's socket, as a root tool may trust it: an absolute, plain path to a socket that
// the invoking user owns and that a process of that user listens on.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tonavirk::motiontool {

// Why `path` is not acceptable as the socket path, or nothing when it is: absolute, at
// most 103 bytes, no "." or ".." component, no control characters.
std::optional<std::string> socketPathProblem(std::string_view path);

// The user the tool runs for: PKEXEC_UID as pkexec sets it (decimal), or `realUid` when
// the variable is absent (run directly: the caller itself). Nothing when it is malformed.
std::optional<uid_t> invokingUid(const char* pkexecUid, uid_t realUid);

// Connects, non-blocking, to the socket at `path` when it is a socket (not a link) owned
// by `owner` and the listening process runs as `owner`. The descriptor, or -1 with
// `problem` set.
int connectToAppSocket(const std::string& path, uid_t owner, std::string& problem);

}  // namespace tonavirk::motiontool
