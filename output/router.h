// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "output/midi_out.h"
#include "output/osc_out.h"
#include "output/routes.h"

namespace tonavirk {

// Applies the page's routes to each reading as it is read. The routes are swapped whole,
// so a reader's thread sees either the old list or the new one, never a mix.
class Router {
public:
    using MidiOpener = std::function<std::variant<std::shared_ptr<MidiOut>, std::string>()>;

    // MIDI routes open the port through `openMidi` when the first one comes (by default a
    // virtual port "Tonavirk"); it stays open from then on.
    Router(std::vector<OscTarget> userTargets, OscOut::Warn warn, MidiOpener openMidi = {});

    // Replaces the routes with those of the page's text. On a refusal (bad text, a target
    // the page may not name, one that cannot be opened) the routes in force stay and the
    // answer says why. Main thread.
    std::optional<std::string> setRoutes(std::string_view text);

    // Any thread, never blocks.
    void apply(const std::string& channelId, double value) const;

    std::size_t routeCount() const;

private:
    struct Table {
        std::vector<Route> routes;
        std::vector<std::shared_ptr<OscOut>> outs;  // routes[i] sends through outs[i] (none for MIDI)
        std::shared_ptr<MidiOut> midi;
        std::map<OscTarget, std::shared_ptr<OscOut>, bool (*)(const OscTarget&, const OscTarget&)> byTarget{
            [](const OscTarget& a, const OscTarget& b) { return std::tie(a.host, a.port) < std::tie(b.host, b.port); }};
    };

    const std::vector<OscTarget> userTargets_;
    const OscOut::Warn warn_;
    const MidiOpener openMidi_;
    std::shared_ptr<const Table> table() const;

    // Held only to copy or replace the pointer: readers then send without it.
    mutable std::mutex tableLock_;
    std::shared_ptr<const Table> table_;
};

}  // namespace tonavirk
