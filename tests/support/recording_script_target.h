// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/script_target.h"

namespace tonavirk::testing {

// A stand-in web view that keeps every script it is asked to run.
class RecordingScriptTarget final : public ScriptTarget {
public:
    static constexpr const char* prefix = "window.tonavirkNative && window.tonavirkNative.receive(";

    void evaluateScript(const std::string& script) override { scripts.push_back(script); }

    // The payloads of the delivery scripts, parsed back.
    std::vector<nlohmann::json> payloads() const {
        std::vector<nlohmann::json> out;
        const std::string p = prefix;
        for (const auto& s : scripts) {
            if (s.rfind(p, 0) == 0 && s.size() > p.size() && s.back() == ')') {
                out.push_back(nlohmann::json::parse(s.substr(p.size(), s.size() - p.size() - 1)));
            }
        }
        return out;
    }

    std::vector<std::string> scripts;
};

}  // namespace tonavirk::testing
