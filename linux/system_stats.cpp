// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/system_stats.h"

#include <algorithm>
#include <charconv>

namespace tonavirk {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Unlike the other trims, this one also strips '\n' and '\r' at both ends.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (isBlank(s.front()) || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

template <typename T>
std::optional<T> wholeNumber(std::string_view s) {
    T value{};
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<CpuTicks> parseProcStat(std::string_view text) {
    // Only the first line is looked at; per-CPU lines follow it and are never read.
    std::string_view line = text.substr(0, text.find('\n'));
    // "cpu" must be followed by a blank, so a first line "cpu0 ..." is rejected.
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || !isBlank(line[3])) return std::nullopt;
    line.remove_prefix(3);

    // user nice system idle iowait irq softirq steal guest guest_nice; guest time is
    // already counted in user and nice, so the last two are not read.
    std::uint64_t field[8] = {};
    int count = 0;
    // At most eight fields are read; fields the line lacks stay 0.
    while (count < 8) {
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '\r') break;
        auto end = std::find_if(line.begin(), line.end(), [](char c) { return isBlank(c) || c == '\r'; });
        auto n = wholeNumber<std::uint64_t>(line.substr(0, static_cast<std::size_t>(end - line.begin())));
        if (!n) return std::nullopt;
        field[count++] = *n;
        line.remove_prefix(static_cast<std::size_t>(end - line.begin()));
    }
    // user, nice, system and idle are required; older kernels print only those four.
    if (count < 4) return std::nullopt;
    CpuTicks t;
    t.user = field[0];
    t.nice = field[1];
    // Example: "cpu 10 2 30 400 5 1 1 0" gives user 10, nice 2, system 30+1+1+0 = 32, and idle
    // 400+5 = 405. Iowait counts as idle; irq, softirq and steal count as system.
    t.system = field[2] + field[5] + field[6] + field[7];
    t.idle = field[3] + field[4];
    return t;
}

std::optional<double> parseMeminfoLevel(std::string_view text) {
    // The enum values index both `names` and the `value` and `broken` arrays.
    enum { total, available, memFree, buffers, cached, reclaimable, keyCount };
    static constexpr std::string_view names[keyCount] = {"MemTotal", "MemAvailable", "MemFree",
                                                         "Buffers",  "Cached",       "SReclaimable"};
    std::optional<std::uint64_t> value[keyCount];
    bool broken[keyCount] = {};

    while (!text.empty()) {
        auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto key = line.substr(0, colon);
        auto slot = std::find(std::begin(names), std::end(names), key) - std::begin(names);
        // The first occurrence of a key decides: a later duplicate is ignored, even if the first
        // one was malformed.
        if (slot == keyCount || value[slot] || broken[slot]) continue;
        auto rest = trim(line.substr(colon + 1));
        // The unit is removed before parsing: "  16000000 kB" gives 16000000.
        if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "kB") rest = trim(rest.substr(0, rest.size() - 2));
        if (auto n = wholeNumber<std::uint64_t>(rest)) {
            value[slot] = *n;
        } else {
            broken[slot] = true;
        }
    }

    // A missing or zero MemTotal gives nothing instead of a division by zero.
    if (!value[total] || *value[total] == 0) return std::nullopt;
    double avail;
    if (value[available]) {
        avail = static_cast<double>(*value[available]);
    } else {
        // The fallback needs MemFree. Buffers, Cached and SReclaimable count as 0 when absent, but
        // any of them present and malformed gives nothing.
        if (!value[memFree] || broken[buffers] || broken[cached] || broken[reclaimable]) return std::nullopt;
        avail = static_cast<double>(*value[memFree]) + static_cast<double>(value[buffers].value_or(0)) +
                static_cast<double>(value[cached].value_or(0)) + static_cast<double>(value[reclaimable].value_or(0));
    }
    // Example: MemTotal 16000000 and MemAvailable 4000000 give 25.0.
    return 100.0 * avail / static_cast<double>(*value[total]);
}

ThermalState zoneState(const ThermalZone& zone) {
    // The margins are 5 and 10 degrees Celsius, in millidegrees.
    constexpr std::int64_t kCriticalMargin = 5000;  // millidegrees
    constexpr std::int64_t kFairMargin = 10000;

    std::optional<std::int64_t> passive, hot, critical;
    auto lowest = [](std::optional<std::int64_t>& slot, std::int64_t t) {
        // When a zone has several trips of one type, the lowest one applies.
        if (!slot || t < *slot) slot = t;
    };
    for (const auto& trip : zone.trips) {
        if (trip.temp <= 0) continue;
        if (trip.type == "passive")
            lowest(passive, trip.temp);
        else if (trip.type == "hot")
            lowest(hot, trip.temp);
        else if (trip.type == "critical")
            lowest(critical, trip.temp);
    }

    const auto t = zone.temp;
    // Example: with critical 100000 and passive 85000, the zone is critical from 95000, serious
    // from 85000 and fair from 75000.
    if ((hot && t >= *hot) || (critical && t >= *critical - kCriticalMargin)) return ThermalState::critical;
    if (passive && t >= *passive) return ThermalState::serious;
    if (passive && t >= *passive - kFairMargin) return ThermalState::fair;
    return ThermalState::nominal;
}

ThermalState thermalState(const std::vector<ThermalZone>& zones) {
    auto worst = ThermalState::nominal;
    // std::max keeps the highest ThermalState value, so this relies on the enum listing states
    // from mildest to worst.
    for (const auto& zone : zones) worst = std::max(worst, zoneState(zone));
    return worst;
}

}  // namespace tonavirk
