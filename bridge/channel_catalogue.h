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
    // The sensor table's key: "lid angle", "light", "chip temperature", "battery", "system",
    // "Wi-Fi", "Bluetooth", or "motion" for the motion client's.
    const char* reader;
    ChannelInfo info;
};

const std::vector<CatalogueEntry>& channelCatalogue();

// The descriptor of a catalogued channel. An id not in the catalogue is a programming
// error: it throws std::out_of_range naming the id.
const ChannelInfo& catalogued(std::string_view id);

// The catalogue as printed: an array of the page's descriptors, each with its "reader".
nlohmann::json catalogueJson();

}  // namespace tonavirk
