// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tonavirk {

// What stands at a MIDI server's socket path. /dev/shm is writable by every user, so a
// socket there is trusted only when it is a socket (not a link) owned by the user; the
// sticky bit of the folder keeps anyone else from replacing it afterwards.
struct ServerSocket {
    enum class State { absent, ours, foreign };
    State state = State::absent;
    std::string path;
    std::string why;  // for foreign: what is wrong with it
};
ServerSocket checkServerSocket(const std::string& path, uid_t uid);

// The JACK server libjack's clients reach: JACK_DEFAULT_SERVER's value, else "default".
std::string jackServerName(const char* environmentValue);
// jackd2's socket for `server`: /dev/shm/jack_<server>_<uid>_0, with libjack's own
// rewriting of '/' and '\' to '_'.
std::string jackSocketPath(std::string_view server, uid_t uid);

// PipeWire's socket, where its JACK library connects: PIPEWIRE_REMOTE's name (else
// pipewire-0) in PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR; nothing without either.
std::optional<std::string> pipewireSocketPath(const char* remote, const char* pipewireRuntimeDir,
                                              const char* xdgRuntimeDir);

// Runs `work` on a thread of its own and waits for it at most `deadline`: its result, or
// nothing when it did not end in time. A late result is dropped on that thread when it comes.
template <typename T>
std::optional<T> withDeadline(std::function<T()> work, std::chrono::milliseconds deadline) {
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        std::optional<T> result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)] {
        auto result = work();
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->result = std::move(result);
        shared->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(shared->lock);
    if (!shared->done.wait_for(guard, deadline, [&] { return shared->result.has_value(); })) return std::nullopt;
    return std::move(shared->result);
}

}  // namespace tonavirk
