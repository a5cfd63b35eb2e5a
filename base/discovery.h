// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tonavirk {

// What a source found when it looked for its hardware, and why it kept or left out
// each candidate: plain text, logged at start-up and printed by `tonavirk --sensors`.
struct Discovery {
    struct Found {
        std::string name;    // the sensor's own name: a label, a zone type, a supply name
        std::string path;    // the file or folder read
        std::string driver;  // the kernel driver or chip name, when known
    };

    std::string subject;             // "chip temperature", "battery", ...
    std::vector<Found> found;        // what is read, in order
    std::vector<std::string> notes;  // one sentence per decision, in the order taken
    std::string absent;              // why nothing is read; empty when something is
    // What a channel reads where `found` does not say it (the figures every computer has:
    // "/proc/stat"), by channel id.
    std::map<std::string, std::string> sources{};
    // What a part of the source found on its own (idle time among the system figures), told
    // under its own subject.
    std::vector<Discovery> parts{};

    void note(std::string text) { notes.push_back(std::move(text)); }
};

}  // namespace tonavirk
