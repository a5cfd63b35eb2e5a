// SPDX-License-Identifier: GPL-3.0-or-later
#include "output/router.h"

#include <cmath>
#include <tuple>

namespace tonavirk {

Router::Router(std::vector<OscTarget> userTargets, OscOut::Warn warn, MidiOpener openMidi)
    : userTargets_(std::move(userTargets)),
      warn_(std::move(warn)),
      openMidi_(openMidi ? std::move(openMidi) : MidiOpener([] { return MidiOut::openVirtualPort("Tonavirk"); })),
      table_(std::make_shared<const Table>()) {}

std::optional<std::string> Router::setRoutes(std::string_view text) {
    auto parsed = parseRoutes(text, userTargets_);
    if (auto* error = std::get_if<std::string>(&parsed)) return *error;
    const auto current = table();
    auto table = std::make_shared<Table>();
    table->routes = std::get<std::vector<Route>>(std::move(parsed));
    table->midi = current->midi;
    for (const auto& route : table->routes) {
        if (route.midi) {
            if (!table->midi) {
                auto opened = openMidi_();
                if (auto* error = std::get_if<std::string>(&opened)) return *error;
                table->midi = std::get<std::shared_ptr<MidiOut>>(std::move(opened));
            }
            table->outs.push_back(nullptr);
            continue;
        }
        auto out = table->byTarget.find(route.target);
        if (out == table->byTarget.end()) {
            // A target already open keeps its socket.
            auto kept = current->byTarget.find(route.target);
            std::shared_ptr<OscOut> opened;
            if (kept != current->byTarget.end()) {
                opened = kept->second;
            } else {
                auto made = OscOut::open({route.target}, warn_);
                if (auto* error = std::get_if<std::string>(&made)) return *error;
                opened = std::get<std::shared_ptr<OscOut>>(std::move(made));
            }
            out = table->byTarget.emplace(route.target, std::move(opened)).first;
        }
        table->outs.push_back(out->second);
    }
    std::lock_guard<std::mutex> guard(tableLock_);
    table_ = std::move(table);
    return std::nullopt;
}

void Router::apply(const std::string& channelId, double value) const {
    if (!std::isfinite(value)) return;
    const auto table = this->table();
    for (std::size_t i = 0; i < table->routes.size(); ++i) {
        const auto& route = table->routes[i];
        if (route.channel != channelId) continue;
        if (route.midi) {
            table->midi->send(midiControlChange(route.midi->channel, route.midi->cc, routeValue(route, value)));
        } else {
            table->outs[i]->sendToAddress(route.address, routeValue(route, value));
        }
    }
}

std::size_t Router::routeCount() const {
    return table()->routes.size();
}

std::shared_ptr<const Router::Table> Router::table() const {
    std::lock_guard<std::mutex> guard(tableLock_);
    return table_;
}

}  // namespace tonavirk
