// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace tonavirk {

// Something that runs script text in the page (the web view). Main thread only.
class ScriptTarget {
public:
    virtual ~ScriptTarget() = default;
    // Evaluates `script`; the result and any error are not observed.
    virtual void evaluateScript(const std::string& script) = 0;
};

}  // namespace tonavirk
