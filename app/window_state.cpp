// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/window_state.h"

#include <glib.h>

#include <memory>
#include <system_error>

namespace tonavirk {

namespace {

// Larger than any screen; keeps a damaged file from asking for absurd windows.
constexpr int maxSide = 16384;
// Sides below this are refused too, so a frame that is read back is at least 100 by 100 pixels.
constexpr int minSide = 100;

// Lets the key file be freed on every return, including the early failures.
struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

}  // namespace

std::filesystem::path windowStateFile() {
    return std::filesystem::path(g_get_user_state_dir()) / "tonavirk" / "windows";
}

std::optional<WindowFrame> readWindowFrame(const std::filesystem::path& file, const std::string& name) {
    KeyFile keys(g_key_file_new());
    // A missing or unparsable file yields nothing, and the reason is not kept.
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
    GError* error = nullptr;
    WindowFrame frame;
    frame.width = g_key_file_get_integer(keys.get(), name.c_str(), "width", &error);
    // Height is read only when width succeeded, so at most one error needs freeing. A missing
    // group, a missing key or a non-integer value all give nothing.
    if (!error) frame.height = g_key_file_get_integer(keys.get(), name.c_str(), "height", &error);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    // For example, a width of 80 fails minSide and a height of 20000 fails maxSide.
    if (frame.width < minSide || frame.height < minSide || frame.width > maxSide || frame.height > maxSide)
        return std::nullopt;
    // A missing or unreadable "maximized" just means not maximized.
    frame.maximized = g_key_file_get_boolean(keys.get(), name.c_str(), "maximized", nullptr);
    return frame;
}

bool writeWindowFrame(const std::filesystem::path& file, const std::string& name, const WindowFrame& frame) {
    std::error_code error;
    // create_directories reports no error when the folder already exists.
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return false;
    KeyFile keys(g_key_file_new());
    // Keep what else is there; a damaged file is replaced.
    g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_integer(keys.get(), name.c_str(), "width", frame.width);
    g_key_file_set_integer(keys.get(), name.c_str(), "height", frame.height);
    g_key_file_set_boolean(keys.get(), name.c_str(), "maximized", frame.maximized);
    // The whole file is written again from keys.
    return g_key_file_save_to_file(keys.get(), file.c_str(), nullptr);
}

}  // namespace tonavirk
