// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/channel_info.h"

namespace tonavirk {

// Every channel the app can offer, in the page's order: the one list of ids, labels,
// units, ranges and rates. Readers take their descriptors from it; `tonavirk --catalogue`
// prints it for the tests, the benchmarks and the page's fallback labels.
struct CatalogueEntry {
    const char* reader;  // a sensor_key (base/channel_ids.h): the sensor table's line, or motion
    ChannelInfo info;
};

const std::vector<CatalogueEntry>& channelCatalogue();

// The descriptor of a catalogued channel. An id not in the catalogue is a programming
// error: it throws std::out_of_range naming the id.
const ChannelInfo& catalogued(std::string_view id);

// The catalogue as printed: an array of the page's descriptors, each with its "reader".
nlohmann::json catalogueJson();

// Seconds between the ticks of the reader of a catalogued channel: one over its rate.
double pollInterval(std::string_view id);

}  // namespace tonavirk
