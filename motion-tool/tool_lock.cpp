// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion-tool/tool_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tonavirk::motiontool {

int openLockFolder(const std::string& path, uid_t owner, std::string& problem) {
    // EEXIST is accepted here because an existing folder is checked below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = path + ": " + std::strerror(errno);
        return -1;
    }
    // O_NOFOLLOW makes a link fail with ELOOP, and O_DIRECTORY makes a non-folder fail with
    // ENOTDIR; both are reported as "not a folder".
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problem = path + ": " + (errno == ENOTDIR || errno == ELOOP ? "not a folder" : std::strerror(errno));
        return -1;
    }
    struct stat info {};
    // The checks run on the open descriptor, so they hold for the very folder returned.
    if (::fstat(fd, &info) != 0) {
        problem = path + ": " + std::strerror(errno);
    } else if (info.st_uid != owner) {
        problem = path + " is owned by uid " + std::to_string(info.st_uid) + ", not " + std::to_string(owner);
    } else if ((info.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        problem = path + " has mode " + mode + ", not 0700";
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

int lockInFolder(int folderFd, std::string_view name, uid_t owner) {
    // The name must be a single path component, so openat cannot leave folderFd.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    const std::string file = std::string(name) + ".lock";
    const int fd = ::openat(folderFd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat info {};
    // A link is refused by O_NOFOLLOW; a file that is not regular or has another owner is closed
    // and reported as EPERM.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return fd;
    // errno is saved across close so the caller still sees flock's reason, such as EWOULDBLOCK.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

}  // namespace tonavirk::motiontool
