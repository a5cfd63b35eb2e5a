/*
 * Starts pkexec with a tool and a socket path as a GLib subprocess and reports how it ended
 * through a heap-held Ended callback. launch returns an error message when the process cannot
 * start. Otherwise GLib's asynchronous wait calls onExited, which maps the exit to a LaunchEnd
 * with endFor, calls the callback once and deletes it.
 */
#include "platform/pkexec_launcher.h"

#include <gio/gio.h>

namespace tonavirk {

namespace {

void onExited(GObject* source, GAsyncResult* result, gpointer data) {
    auto* ended = static_cast<Launcher::Ended*>(data);
    auto* process = G_SUBPROCESS(source);
    bool exited = false;
    int status = 0;
    // A failed wait leaves exited false, and that is reported as Ran.
    if (g_subprocess_wait_finish(process, result, nullptr)) {
        exited = g_subprocess_get_if_exited(process);
        if (exited) status = g_subprocess_get_exit_status(process);
    }
    (*ended)(PkexecLauncher::endFor(exited, status));
    delete ended;
}

}  // namespace

LaunchEnd PkexecLauncher::endFor(bool exited, int exitStatus) {
    // An end by signal counts as Ran; only exit codes 126 and 127 are singled out.
    if (!exited) return LaunchEnd::Ran;
    if (exitStatus == 126) return LaunchEnd::Dismissed;
    if (exitStatus == 127) return LaunchEnd::Refused;
    return LaunchEnd::Ran;
}

std::optional<std::string> PkexecLauncher::launch(const std::string& tool, const std::string& socketPath,
                                                  Ended ended) {
    // Each path is one argv entry: nothing in them is read by a shell.
    const char* argv[] = {pkexec_.c_str(), tool.c_str(), socketPath.c_str(), nullptr};
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error);
    if (!process) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return message;
    }
    // The pending wait keeps its own reference to the process until onExited, so this one can be
    // dropped now. The heap copy of ended lives until onExited deletes it.
    g_subprocess_wait_async(process, nullptr, onExited, new Ended(std::move(ended)));
    g_object_unref(process);
    return std::nullopt;
}

}  // namespace tonavirk
