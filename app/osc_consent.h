// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/main_queue.h"
#include "output/osc_target.h"
#include "output/router.h"

namespace tonavirk {

// What the user said about sending OSC to a target beyond this computer.
enum class TargetChoice { unasked, allowed, refused };

// $XDG_CONFIG_HOME/tonavirk/osc-targets (else ~/.config/tonavirk/osc-targets): a key file,
//   [OSC targets]
//   192.168.1.20 port 9000=send
//   studio.local port 57120=refuse
std::filesystem::path oscConsentFile();

// The choice kept for `target` (as the page typed it); unasked when the file or the entry
// is missing or damaged.
TargetChoice readTargetChoice(const std::filesystem::path& file, const OscTarget& target);

// Keeps `choice` for `target` beside the others, replacing the file whole (a reader never
// sees half of it); creates the folder. False on failure.
bool writeTargetChoice(const std::filesystem::path& file, const OscTarget& target, TargetChoice choice);

// The numeric address `target` reaches (IPv4 first, as OscOut sends), or why none. Blocks.
std::variant<OscTarget, std::string> resolveOscTarget(const OscTarget& target);

// Lets the page's routes reach OSC targets beyond this computer and the --osc ones only
// once the user agreed in a dialog of the app: each such target is asked about once, with
// the address it resolves to, and the answer kept in the settings file. The page is told
// "asking" while the dialog waits; a refused target refuses the whole list, and the routes
// in force stay. Names are resolved off the main thread within `resolveDeadline`.
class OscConsent : public std::enable_shared_from_this<OscConsent> {
public:
    struct Answer {
        std::string status;  // "ok", "error", "asking"
        std::string message;
    };
    using Reply = std::function<void(const Answer&)>;
    using Resolve = std::function<std::variant<OscTarget, std::string>(const OscTarget&)>;
    // Shows the question; `decided(true)` only from the user's own press of the dialog's
    // Send button. Main thread.
    using Ask =
        std::function<void(const OscTarget& typed, const OscTarget& resolved, std::function<void(bool)> decided)>;

    static constexpr std::chrono::milliseconds resolveDeadline{3000};

    static std::shared_ptr<OscConsent> create(std::shared_ptr<Router> router, std::vector<OscTarget> userTargets,
                                              std::filesystem::path file, std::shared_ptr<MainQueue> mainQueue, Ask ask,
                                              Resolve resolve = resolveOscTarget);

    // The routes of a page's message. Main thread. A later call supersedes an earlier one
    // still waiting on a name or the user: only the latest is answered from then on.
    void routes(const std::string& text, Reply reply);

private:
    OscConsent(std::shared_ptr<Router> router, std::vector<OscTarget> userTargets, std::filesystem::path file,
               std::shared_ptr<MainQueue> mainQueue, Ask ask, Resolve resolve);

    using Resolved = std::vector<std::variant<OscTarget, std::string>>;
    TargetChoice choiceFor(const OscTarget& target) const;
    void decide(std::uint64_t generation, const std::vector<OscTarget>& foreign, const Resolved& resolved);

    const std::shared_ptr<Router> router_;
    const std::vector<OscTarget> userTargets_;
    const std::filesystem::path file_;
    const std::shared_ptr<MainQueue> mainQueue_;
    const Ask ask_;
    const Resolve resolve_;

    // Main thread. The latest routes and their reply; earlier ones are dropped.
    std::uint64_t generation_ = 0;
    std::string text_;
    Reply reply_;
    bool asking_ = false;                           // a dialog is up: no second one
    bool resolving_ = false;                        // a look-up is under way: no second one
    bool lookupOwed_ = false;                       // the latest list waits for the look-up under way to end
    std::map<std::string, TargetChoice> answered_;  // this run's answers, by "host:port"
};

}  // namespace tonavirk
