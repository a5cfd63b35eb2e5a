// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/router.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

namespace tonavirk {

// Without an opener, MIDI goes to a virtual port named "Tonavirk", opened only when a route first
// needs MIDI. The router starts with an empty table, so apply, stop and routeCount work before any
// setRoutes.
Router::Router(std::vector<OscTarget> userTargets, OscOut::Warn warn, MidiOpener openMidi)
    : userTargets_(std::move(userTargets)),
      warn_(std::move(warn)),
      openMidi_(openMidi ? std::move(openMidi) : MidiOpener([] { return MidiOut::openVirtualPort("Tonavirk"); })),
      table_(std::make_shared<const Table>()) {}

Router::~Router() {
    stop();
}

Result<void> Router::setRoutes(std::string_view text) {
    auto parsed = parseRoutes(text, userTargets_);
    if (!parsed) return fail(parsed.error());
    // A new table is built beside the current one and carries over its MIDI output, so loading new
    // routes never reopens the port.
    const auto current = table();
    auto table = std::make_shared<Table>();
    table->routes = *std::move(parsed);
    table->midi = current->midi;
    // There is one slot per route, with -1 for silent. Index i matches routes[i] and outs[i].
    table->notes->sounding.assign(table->routes.size(), -1);
    for (const auto& route : table->routes) {
        if (route.midi) {
            if (!table->midi) {
                auto opened = openMidi_();
                // Every early return in this loop leaves the old table installed and playing.
                if (!opened) return fail(opened.error());
                table->midi = *std::move(opened);
            }
            // A null entry keeps outs aligned with routes; apply reads outs only for routes
            // without MIDI.
            table->outs.push_back(nullptr);
            continue;
        }
        // Routes to the same target share one OscOut within the table, so two routes to
        // localhost:9000 open one socket.
        auto out = table->byTarget.find(route.target);
        if (out == table->byTarget.end()) {
            // A target already open keeps its socket.
            auto kept = current->byTarget.find(route.target);
            std::shared_ptr<OscOut> opened;
            if (kept != current->byTarget.end()) {
                opened = kept->second;
            } else {
                auto made = OscOut::open({route.target}, warn_);
                if (!made) return fail(made.error());
                opened = *std::move(made);
            }
            out = table->byTarget.emplace(route.target, std::move(opened)).first;
        }
        table->outs.push_back(out->second);
    }
    install(std::move(table));
    return {};
}

// The outgoing table is silenced and retired under its notes lock before the swap. An apply still
// holding the old table then finds it retired and starts no note.
void Router::install(std::shared_ptr<const Table> table) {
    // The old notes end before the new table plays: an All Notes Off after a new note
    // would silence it.
    silence(
        *this->table(), [](const Route&) { return true; }, true);
    std::lock_guard<std::mutex> guard(tableLock_);
    table_ = std::move(table);
}

void Router::channelsStopped(const std::vector<std::string>& channelIds) {
    silence(
        *table(),
        [&](const Route& route) {
            // A route matches when its channel id is anywhere in the list, found by linear search.
            return std::find(channelIds.begin(), channelIds.end(), route.channel) != channelIds.end();
        },
        false);
}

void Router::stop() {
    auto empty = std::make_shared<Table>();
    // Keeping midi leaves the port open after stop, so a later setRoutes reuses it.
    empty->midi = table()->midi;
    install(std::move(empty));
}

void Router::silence(const Table& table, const std::function<bool(const Route&)>& which, bool retire) {
    // Once a table is retired, later calls on it do nothing, so a stop after setRoutes does not
    // silence the same table twice.
    if (!table.midi) return;
    std::lock_guard<std::mutex> guard(table.notes->lock);
    if (table.notes->retired) return;
    table.notes->retired = retire;
    std::set<int> channels;
    for (std::size_t i = 0; i < table.routes.size(); ++i) {
        const auto& route = table.routes[i];
        if (!route.midi || !route.midi->note || !which(route)) continue;
        int& sounding = table.notes->sounding[i];
        // Retired, every channel of the table is cleared; else those whose notes ended.
        if (sounding >= 0 || retire) channels.insert(route.midi->channel);
        if (sounding >= 0) table.midi->send(midiNoteOff(route.midi->channel, sounding));
        sounding = -1;
    }
    // A channel still sounding a note from a route that was not chosen is dropped from the set,
    // since All Notes Off would cut that note too.
    for (std::size_t i = 0; i < table.routes.size(); ++i) {
        if (table.notes->sounding[i] >= 0) channels.erase(table.routes[i].midi->channel);
    }
    for (int channel : channels) table.midi->send(midiAllNotesOff(channel));
}

void Router::apply(const std::string& channelId, double value) const {
    if (!std::isfinite(value)) return;
    const auto table = this->table();
    for (std::size_t i = 0; i < table->routes.size(); ++i) {
        const auto& route = table->routes[i];
        if (route.channel != channelId) continue;
        if (route.midi && route.midi->note) {
            // A note goes out only when it changes. The same note twice sends nothing; a new note
            // sends a note off for the old one, then the note on, all under the lock so two
            // readers cannot interleave their pairs.
            const int note = midiNoteFor(*route.midi->note, routeValue(route, value));
            std::lock_guard<std::mutex> guard(table->notes->lock);
            int& sounding = table->notes->sounding[i];
            if (table->notes->retired || sounding == note) continue;
            if (sounding >= 0) table->midi->send(midiNoteOff(route.midi->channel, sounding));
            table->midi->send(midiNoteOn(route.midi->channel, note, route.midi->note->velocity));
            sounding = note;
        } else if (route.midi && route.midi->fine) {
            // Both halves are sent in the order midiControlChange14 returns them.
            for (const auto& half : midiControlChange14(route.midi->channel, route.midi->cc, routeValue(route, value)))
                table->midi->send(half);
        } else if (route.midi) {
            table->midi->send(midiControlChange(route.midi->channel, route.midi->cc, routeValue(route, value)));
        } else {
            // Only routes without MIDI reach here, and each has a non-null entry in outs.
            table->outs[i]->sendToAddress(route.address, routeValue(route, value));
        }
    }
}

std::size_t Router::routeCount() const {
    return table()->routes.size();
}

// The shared_ptr is copied under the lock, so the caller's table stays alive through a concurrent
// install.
std::shared_ptr<const Router::Table> Router::table() const {
    std::lock_guard<std::mutex> guard(tableLock_);
    return table_;
}

}  // namespace tonavirk
