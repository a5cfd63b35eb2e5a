// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/midi_servers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tonavirk {

// lstat is used rather than stat, so a symbolic link at the path is reported as a link instead of
// being followed. Only a socket file owned by `uid` becomes ours.
ServerSocket checkServerSocket(const std::string& path, uid_t uid) {
    ServerSocket found{ServerSocket::State::absent, path, {}};
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // A missing path is absent rather than an error. Any other failure, such as EACCES, marks
        // the path foreign with the system's reason.
        if (errno != ENOENT) {
            found.state = ServerSocket::State::foreign;
            found.why = std::strerror(errno);
        }
        return found;
    }
    // The state starts as foreign, so each branch below only sets its reason. Only the last branch
    // changes the state.
    found.state = ServerSocket::State::foreign;
    if (S_ISLNK(info.st_mode)) {
        found.why = "a link";
    } else if (!S_ISSOCK(info.st_mode)) {
        found.why = "not a socket";
    } else if (info.st_uid != uid) {
        found.why = "owned by uid " + std::to_string(info.st_uid) + ", not " + std::to_string(uid);
    } else {
        found.state = ServerSocket::State::ours;
    }
    return found;
}

std::string jackServerName(const char* environmentValue) {
    // A null pointer and an empty value both give "default".
    return environmentValue && *environmentValue ? environmentValue : "default";
}

std::string jackSocketPath(std::string_view server, uid_t uid) {
    std::string name(server);
    for (char& c : name) {
        // For example, server "a/b" with uid 1000 gives /dev/shm/jack_a_b_1000_0.
        if (c == '/' || c == '\\') c = '_';
    }
    return "/dev/shm/jack_" + name + "_" + std::to_string(uid) + "_0";
}

std::optional<std::string> pipewireSocketPath(const char* remote, const char* pipewireRuntimeDir,
                                              const char* xdgRuntimeDir) {
    // The name is never empty here, so front() always has a character. An absolute name is used as
    // it stands. Otherwise the first non-empty directory wins: with remote unset and
    // XDG_RUNTIME_DIR=/run/user/1000, the result is /run/user/1000/pipewire-0.
    const std::string name = remote && *remote ? remote : "pipewire-0";
    if (name.front() == '/') return name;
    for (const char* dir : {pipewireRuntimeDir, xdgRuntimeDir}) {
        if (dir && *dir) return std::string(dir) + "/" + name;
    }
    return std::nullopt;
}

}  // namespace tonavirk
