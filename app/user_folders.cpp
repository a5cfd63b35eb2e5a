// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/user_folders.h"

#include <glib.h>
#include <glib/gstdio.h>

namespace tonavirk {

std::optional<std::filesystem::path> downloadsFolder() {
    std::filesystem::path folder;
    // The XDG download folder is used when it is set and not empty; otherwise $HOME/Downloads, and
    // no home gives nothing.
    if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg && *xdg) {
        folder = xdg;
    } else {
        const char* home = g_get_home_dir();
        if (!home || !*home) return std::nullopt;
        folder = std::filesystem::path(home) / "Downloads";
    }
    // Makes any missing parents with mode 0755. A folder that already exists counts as success.
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) return std::nullopt;
    return folder;
}

}  // namespace tonavirk
