// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tonavirk {

// Describes one sensor channel to the page. An aggregate with defaults, built with
// designated initialisers: ChannelInfo{.id = "mac.cpu", .kind = "cpu.load", .label = "CPU load"}.
struct ChannelInfo {
    std::string id{};
    std::string kind{};
    std::string label{};
    std::optional<std::string> unit = std::nullopt;
    std::optional<std::pair<double, double>> range = std::nullopt;
    bool adaptive = true;
    std::optional<double> minSpan = std::nullopt;
    double rateHz = 1.0;

    // The page's form: absent optionals are left out, never written as null.
    nlohmann::json json() const;
};

}  // namespace tonavirk
