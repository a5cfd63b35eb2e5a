// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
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
// so a reader's thread sees either the old list or the new one, never a mix. A note route
// plays one note at a time; whatever would leave a note sounding with nothing to end it
// (routes replaced, the channel stopped, the router stopped) ends it first: note offs for
// the sounding notes, then All Notes Off on the MIDI channels of the routes.
class Router {
public:
    using MidiOpener = std::function<Result<std::shared_ptr<MidiOut>>()>;

    // MIDI routes open the port through `openMidi` when the first one comes (by default a
    // virtual port "Tonavirk"); it stays open from then on.
    Router(std::vector<OscTarget> userTargets, OscOut::Warn warn, MidiOpener openMidi = {});
    // Stops: the notes end before the port closes.
    ~Router();

    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Replaces the routes with those of the page's text. On a refusal (bad text, a target
    // the page may not name, one that cannot be opened) the routes in force stay and the
    // answer says why. Main thread.
    Result<void> setRoutes(std::string_view text);

    // Any thread, never blocks.
    void apply(const std::string& channelId, double value) const;

    // The channels' readers stopped: their notes end. Main thread.
    void channelsStopped(const std::vector<std::string>& channelIds);

    // Ends every note and drops the routes; the port stays open. Main thread.
    void stop();

    std::size_t routeCount() const;

private:
    // The notes a table's routes play. Retired with its table: a reader still holding the
    // table then starts no note after the note offs went.
    struct Notes {
        std::mutex lock;
        std::vector<int> sounding;  // per route, the note playing or -1
        bool retired = false;
    };

    struct Table {
        std::vector<Route> routes;
        std::shared_ptr<Notes> notes = std::make_shared<Notes>();
        std::vector<std::shared_ptr<OscOut>> outs;  // routes[i] sends through outs[i] (none for MIDI)
        std::shared_ptr<MidiOut> midi;
        std::map<OscTarget, std::shared_ptr<OscOut>, bool (*)(const OscTarget&, const OscTarget&)> byTarget{
            [](const OscTarget& a, const OscTarget& b) { return std::tie(a.host, a.port) < std::tie(b.host, b.port); }};
    };

    const std::vector<OscTarget> userTargets_;
    const OscOut::Warn warn_;
    const MidiOpener openMidi_;
    std::shared_ptr<const Table> table() const;
    void install(std::shared_ptr<const Table> table);
    // Note offs for the sounding notes of the routes `which` picks, then All Notes Off on
    // the channels of those routes that no other note of the table still holds.
    static void silence(const Table& table, const std::function<bool(const Route&)>& which, bool retire);

    // Held only to copy or replace the pointer: readers then send without it.
    mutable std::mutex tableLock_;
    std::shared_ptr<const Table> table_;
};

}  // namespace tonavirk
