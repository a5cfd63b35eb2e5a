// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/proc_net_wireless.h"

#include <charconv>

namespace tonavirk {

namespace {

constexpr std::size_t kLimit = 16384;  // a row is under 100 bytes; this holds well over a hundred devices

// Strips blanks and tabs from both ends, and also a trailing '\r', so a row ending in CRLF still
// parses.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The next whitespace-separated word of `rest`, taken off it.
std::string_view nextWord(std::string_view& rest) {
    // An empty `rest` gives an empty word, which parseLevel rejects, so a short row is dropped
    // rather than read with missing fields.
    rest = trim(rest);
    std::size_t end = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, end);
    // With no blank after the word, `end` is npos and the whole remainder is taken, leaving `rest`
    // empty.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return word;
}

// A number as the kernel prints it, with or without the trailing '.' of a fresh value.
bool parseLevel(std::string_view word, int& out, int base = 10) {
    // The kernel marks a value updated since the last read with a trailing '.', e.g. "-55." reads
    // as -55; a lone "." is left empty and rejected.
    if (!word.empty() && word.back() == '.') word.remove_suffix(1);
    if (word.empty()) return false;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), out, base);
    // The whole word must be a number: "-55x" fails because `ptr` stops short of the end.
    return ec == std::errc() && ptr == word.data() + word.size();
}

}  // namespace

std::vector<WirelessEntry> parseWireless(std::string_view text) {
    std::vector<WirelessEntry> entries;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        // Long names touch the colon, so split there first.
        std::size_t colon = line.find(':');
        // A line without a colon cannot be a device row and is skipped.
        if (colon == std::string_view::npos) continue;
        WirelessEntry e;
        e.name = std::string(trim(line.substr(0, colon)));
        std::string_view rest = line.substr(colon + 1);
        // A name holding a blank, tab or '|' cannot be an interface name, so such rows are taken
        // as table headings and skipped.
        if (e.name.empty() || e.name.find_first_of(" \t|") != std::string::npos) continue;
        // Status is printed in hexadecimal, hence base 16; link, level and noise are decimal.
        if (!parseLevel(nextWord(rest), e.status, 16)) continue;
        if (!parseLevel(nextWord(rest), e.link)) continue;
        if (!parseLevel(nextWord(rest), e.level)) continue;
        if (!parseLevel(nextWord(rest), e.noise)) continue;
        entries.push_back(std::move(e));
    }
    return entries;
}

int dBmOrNone(int level) {
    // For example, -60 stays -60, while -256 (the invalid mark), 0 and a relative 70 all give 0.
    return (level < 0 && level > -256) ? level : 0;
}

ProcNetWireless::ProcNetWireless(const SystemRoot& root)
    : file_(root.at("/proc/net/wireless")), buffer_(new char[kLimit]) {
    discovery_.subject = "Wi-Fi";
    // The interface is chosen once, here; later ticks only look up its row and never switch to
    // another device.
    auto text = file_.read(buffer_.get(), kLimit);
    if (!text) {
        discovery_.absent = "/proc/net/wireless does not read (a kernel without wireless extensions)";
        return;
    }
    auto entries = parseWireless(*text);
    if (entries.empty()) {
        discovery_.absent = "no wireless interface in /proc/net/wireless";
        return;
    }
    // The first row in the file wins; any others are only reported as notes.
    interface_ = entries.front().name;
    discovery_.found.push_back({interface_, "/proc/net/wireless", ""});
    for (std::size_t i = 1; i < entries.size(); ++i) {
        discovery_.note(entries[i].name + ": another wireless interface, only the first is read");
    }
}

WiFiLevels ProcNetWireless::read() {
    // An empty interface means construction found none, so every tick returns empty levels without
    // reading.
    if (interface_.empty()) return {};
    auto text = file_.read(buffer_.get(), kLimit);
    if (!text) return {};
    // The whole file is parsed again each tick; if the chosen interface's row is gone, empty
    // levels are returned.
    for (const auto& e : parseWireless(*text)) {
        if (e.name == interface_) return WiFiLevels{dBmOrNone(e.level), dBmOrNone(e.noise)};
    }
    return {};
}

}  // namespace tonavirk
