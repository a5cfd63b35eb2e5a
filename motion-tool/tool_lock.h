// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The tools' mutual exclusion: a lock file per device in a folder only root can open, so
// no other user can take a tool's lock first (a lock on the device's sysfs folder, which
// every user can open, could be held by anyone for as long as they liked).

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tonavirk::motiontool {

// Where the locks live when the tool runs for real.
inline constexpr std::string_view kLockFolder = "/run/tonavirk-motion";

// The lock folder at `path`, made 0700 when missing, held open: -1 with `problem` set unless
// it is a folder (not a link) owned by `owner` with mode 0700.
int openLockFolder(const std::string& path, uid_t owner, std::string& problem);

// An open descriptor holding an exclusive flock on `<name>.lock` in `folderFd` (made 0600,
// a regular file owned by `owner`); it ends with the descriptor or the process. -1 with
// errno EWOULDBLOCK when another process holds it, another errno when it cannot be made.
int lockInFolder(int folderFd, std::string_view name, uid_t owner);

}  // namespace tonavirk::motiontool
