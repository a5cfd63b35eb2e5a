// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tonavirk {

// The remembered size of a window, kept between runs under a name ("Main").
struct WindowFrame {
    int width = 0;
    int height = 0;
    bool maximized = false;

    bool operator==(const WindowFrame&) const = default;
};

// $XDG_STATE_HOME/tonavirk/windows (else ~/.local/state/tonavirk/windows).
std::filesystem::path windowStateFile();

// The frame saved under `name`; nothing when the file, the entry or a sane size is missing.
std::optional<WindowFrame> readWindowFrame(const std::filesystem::path& file, const std::string& name);

// Saves `frame` under `name`, keeping the other names; creates the folder. False on failure.
bool writeWindowFrame(const std::filesystem::path& file, const std::string& name, const WindowFrame& frame);

}  // namespace tonavirk
