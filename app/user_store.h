// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tonavirk {

// The page's session and its preset library, kept in the user's data folder
// ($XDG_DATA_HOME/tonavirk): session.json and presets/<name>.json. The page names presets;
// it never gives a path. Every file is written whole (a temporary file renamed over the
// old one), read only when it is a regular file of bounded size, and never followed
// through a link; nothing outside the folder is touched.
class UserStore {
public:
    static constexpr std::size_t maxSessionBytes = 512 * 1024;
    static constexpr std::size_t maxPresetBytes = 256 * 1024;
    static constexpr std::size_t maxPresets = 200;
    // The members of our messages the page may send; the rest are never read.
    static constexpr std::array<std::string_view, 5> messageKeys{"type", "op", "name", "to", "text"};

    explicit UserStore(std::filesystem::path folder);
    // $XDG_DATA_HOME/tonavirk, else ~/.local/share/tonavirk.
    static std::filesystem::path defaultFolder();

    // Whether a message is one of ours ({"type": "session"} or {"type": "library"}).
    static bool handles(const nlohmann::json& message);
    // Does what the message asks; returns the answer for the page (null for none).
    nlohmann::json handle(const nlohmann::json& message);

private:
    nlohmann::json session(const nlohmann::json& message);
    nlohmann::json library(const nlohmann::json& message);
    nlohmann::json list(std::string_view saved = {});

    std::filesystem::path folder_;
};

// A preset's file name (without ".json") from the name the page gives it: letters, digits,
// space, '-' and '_' of the name (other characters dropped, runs of spaces one), at most
// 60 bytes, never starting with '.'. Empty when nothing usable is left.
std::string presetFileStem(std::string_view name);

// Whether text is a JSON object whose `key` member is 1: the mark of our own files.
bool isOurDocument(std::string_view text, const char* key);

}  // namespace tonavirk
