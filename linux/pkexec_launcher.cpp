// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/pkexec_launcher.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace tonavirk {

namespace {

// One launch, from spawn until both the process has ended and its error output is read.
struct Running {
    GSubprocess* process = nullptr;
    GInputStream* errors = nullptr;
    Launcher::Ended ended;
    std::string errorOutput;  // the first kKeptErrorOutput bytes; the rest is read and dropped
    char chunk[4096];
    int pending = 2;  // the wait and the reading of the error output
    bool exited = false;
    int status = 0;

    ~Running() {
        g_object_unref(errors);
        g_object_unref(process);
    }
    void done() {
        if (--pending > 0) return;
        ended(PkexecLauncher::endFor(exited, status, errorOutput));
        delete this;
    }
};

void onExited(GObject* source, GAsyncResult* result, gpointer data) {
    auto* running = static_cast<Running*>(data);
    auto* process = G_SUBPROCESS(source);
    if (g_subprocess_wait_finish(process, result, nullptr)) {
        running->exited = g_subprocess_get_if_exited(process);
        if (running->exited) running->status = g_subprocess_get_exit_status(process);
    }
    running->done();
}

void readErrors(Running* running);

void onErrors(GObject* source, GAsyncResult* result, gpointer data) {
    auto* running = static_cast<Running*>(data);
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    if (n <= 0) {
        running->done();
        return;
    }
    std::size_t room = PkexecLauncher::kKeptErrorOutput - running->errorOutput.size();
    running->errorOutput.append(running->chunk, std::min(room, static_cast<std::size_t>(n)));
    readErrors(running);
}

// Drained to the end, so that a chatty tool never blocks on a full pipe.
void readErrors(Running* running) {
    g_input_stream_read_async(running->errors, running->chunk, sizeof running->chunk, G_PRIORITY_DEFAULT, nullptr,
                              onErrors, running);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

LaunchEnd PkexecLauncher::endFor(bool exited, int exitStatus, std::string_view errorOutput) {
    if (!exited) return LaunchEnd::Ran;
    if (exitStatus == 126) return LaunchEnd::Dismissed;
    if (exitStatus == 127) {
        return lower(errorOutput).find("cancel") != std::string::npos ? LaunchEnd::Dismissed : LaunchEnd::Refused;
    }
    return LaunchEnd::Ran;
}

bool PkexecLauncher::stillRunning(pid_t pid, std::string_view name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    if (!std::getline(in, comm)) return false;
    // The kernel keeps the first 15 bytes of the program's file name.
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return !comm.empty() && comm == name.substr(0, 15);
}

Launch PkexecLauncher::launch(const std::string& tool, const std::string& socketPath, Ended ended) {
    // Each path is one argv entry: nothing in them is read by a shell.
    const char* argv[] = {pkexec_.c_str(), tool.c_str(), socketPath.c_str(), nullptr};
    GError* error = nullptr;
    // Standard input is /dev/null, opened here rather than in the forked child: between fork
    // and exec the child must not take locks another thread may have held at the fork (an
    // LD_PRELOAD that wraps open(), as the test rig's umockdev does).
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_PIPE);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull >= 0) g_subprocess_launcher_take_stdin_fd(launcher, devNull);
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv, &error);
    g_object_unref(launcher);
    if (!process) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return fail(message);
    }
    // No number once GLib has reaped it: a pkexec that ended at once has nothing to call off.
    const char* identifier = g_subprocess_get_identifier(process);
    pid_t pid = identifier ? static_cast<pid_t>(std::atoi(identifier)) : 0;

    auto* running = new Running;
    running->process = G_SUBPROCESS(g_object_ref(process));
    running->errors = G_INPUT_STREAM(g_object_ref(g_subprocess_get_stderr_pipe(process)));
    running->ended = std::move(ended);
    g_subprocess_wait_async(process, nullptr, onExited, running);
    readErrors(running);

    // GSubprocess signals only a process it has not reaped yet, so the number is never
    // someone else's; the name check leaves alone the tool pkexec has become.
    std::shared_ptr<GSubprocess> held(process, [](GSubprocess* p) { g_object_unref(p); });
    auto cancel = [held, pid, name = pkexec_] {
        if (pid > 0 && stillRunning(pid, name)) g_subprocess_send_signal(held.get(), SIGTERM);
    };
    return std::function<void()>(std::move(cancel));
}

}  // namespace tonavirk
