// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tonavirk::testing {

// True when `program` is on PATH.
inline bool haveProgram(const char* program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Starts a server with the write end of a pipe in place of `fdPlaceholder` in its
// arguments, and reads one line from it (a display number, a bus address). The
// server is ended (SIGTERM) and reaped by stop() or on destruction.
class SpawnedServer {
public:
    SpawnedServer(std::vector<std::string> args, const std::string& fdPlaceholder) {
        int fds[2];
        if (pipe(fds) != 0) return;
        std::vector<std::string> real;
        for (auto a : args) {
            if (auto at = a.find(fdPlaceholder); at != std::string::npos)
                a.replace(at, fdPlaceholder.size(), std::to_string(fds[1]));
            real.push_back(a);
        }
        std::vector<char*> argv;
        for (auto& a : real) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char c;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line_ += c;
        close(fds[0]);
    }
    ~SpawnedServer() { stop(); }
    SpawnedServer(const SpawnedServer&) = delete;
    SpawnedServer& operator=(const SpawnedServer&) = delete;

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The server's first line; empty when it did not start.
    const std::string& line() const { return line_; }

private:
    pid_t pid_ = -1;
    std::string line_;
};

}  // namespace tonavirk::testing
