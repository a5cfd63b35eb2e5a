// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion/stream_format.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cstring>

namespace tonavirk::motion {

// The folder is used exactly as given, with no separator added, so the caller supplies the
// trailing "/". The pid goes through long long, so a pid_t of any width prints as a plain decimal
// number.
std::string socketPathIn(std::string_view folder, pid_t pid) {
    std::string path(folder);
    path += "tonavirk-motion-";
    path += std::to_string(static_cast<long long>(pid));
    path += ".sock";
    return path;
}

sockaddr_un socketAddress(std::string_view path) {
    sockaddr_un address;
    // Zeroing first means any path of up to 103 bytes is followed by a NUL inside sun_path. The
    // unused tail is also all zero, which matters because the whole structure is passed as the
    // address length.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A longer path is cut to kMaxSocketPathBytes rather than refused. Both programs cut the same
    // way, so they still meet at the same address.
    std::size_t n = path.size() < kMaxSocketPathBytes ? path.size() : kMaxSocketPathBytes;
    std::memcpy(address.sun_path, path.data(), n);
    return address;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at text[i], or 0 with `skip` set to the
// length of the maximal invalid subpart to replace with one U+FFFD.
std::size_t validSequence(std::string_view text, std::size_t i, std::size_t& skip) {
    // The cast to unsigned makes the comparisons against 0x80 and above work where char is signed.
    // With skip at 1, a lone bad lead byte becomes one U+FFFD.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    skip = 1;
    if (b < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // The second byte gets a narrower range: after E0 it must be A0..BF (no overlong forms),
        // and after ED it must be 80..9F (no surrogates).
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        // The same narrowing for four-byte leads: after F0 the second byte must be 90..BF (no
        // overlong forms), and after F4 it must be 80..8F (nothing above U+10FFFF).
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Only the first continuation byte uses the narrowed range. Each good byte raises skip, so E2
    // 82 followed by 'A' gives skip 2: one U+FFFD replaces E2 82, and 'A' is read again as its own
    // character.
    for (std::size_t k = 1; k <= need; ++k) {
        // Text ending mid-sequence counts as invalid; skip already covers the bytes seen so far.
        if (i + k >= text.size()) return 0;
        unsigned char c = byte(i + k);
        if (c < lo || c > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
        skip = k + 1;
    }
    return need + 1;
}

locale_t cLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

// A whole field as a C-locale number; white space inside a field is not a separator.
std::optional<double> parseNumber(const std::string& field) {
    // strtod_l skips leading white space, so white space is rejected outright. The end check then
    // rejects trailing junk: "1.5x" stops before 'x' and gives nothing.
    if (field.empty() || field.find_first_of(" \t\n\v\f\r") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    double value = strtod_l(field.c_str(), &end, cLocale());
    if (end != field.c_str() + field.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string replaceInvalidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t skip = 1;
        std::size_t n = validSequence(text, i, skip);
        if (n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            i += skip;
        }
    }
    return out;
}

StreamLine parseLine(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        // Splitting is on single spaces with empty pieces dropped, so runs of spaces act as one
        // separator. A tab stays inside its field and makes parseNumber reject that field.
        std::size_t end = line.find(' ', i);
        if (end == std::string_view::npos) end = line.size();
        if (end > i) fields.emplace_back(line.substr(i, end - i));
        i = end + 1;
    }
    StreamLine out;
    if (fields.empty()) return out;
    if (fields[0] == "e") {
        out.kind = StreamLine::Kind::Error;
        for (std::size_t k = 1; k < fields.size(); ++k) {
            if (k > 1) out.message += ' ';
            out.message += fields[k];
        }
        return out;
    }
    double numbers[3];
    std::size_t count = 0;
    // Fields that are not numbers are skipped, so "a 1 x 2 3" is still a sample (1, 2, 3). The tag
    // is never parsed as a number.
    for (std::size_t k = 1; k < fields.size(); ++k) {
        auto value = parseNumber(fields[k]);
        if (!value) continue;
        if (count == 3) return out;  // a fourth number: not a sample
        numbers[count++] = *value;
    }
    // Fewer than three numbers, as in "a 1 2", gives Nothing.
    if (count != 3) return out;
    out.kind = StreamLine::Kind::Sample;
    out.tag = std::move(fields[0]);
    out.x = numbers[0];
    out.y = numbers[1];
    out.z = numbers[2];
    return out;
}

std::vector<StreamLine> LineCutter::append(std::string_view chunk) {
    std::vector<StreamLine> lines;
    std::size_t start = 0;
    while (start < chunk.size()) {
        std::size_t newline = chunk.find('\n', start);
        if (newline == std::string_view::npos) {
            if (!discarding_) {
                pending_.append(chunk.substr(start));
                // Once the pending part of a line passes the limit, it is freed and the rest of
                // that line is ignored.
                if (pending_.size() > kMaxPendingLineBytes) {
                    pending_.clear();
                    pending_.shrink_to_fit();
                    discarding_ = true;
                }
            }
            break;
        }
        // The newline that ends an over-long line only resets the flag; that line yields nothing.
        if (discarding_) {
            discarding_ = false;
        } else {
            pending_.append(chunk.substr(start, newline - start));
            // A line that crosses the limit within the chunk holding its newline is dropped too. A
            // 5000-byte line therefore yields nothing, whether it arrives whole or in pieces.
            if (pending_.size() <= kMaxPendingLineBytes) {
                StreamLine line = parseLine(replaceInvalidUtf8(pending_));
                if (line.kind != StreamLine::Kind::Nothing) lines.push_back(std::move(line));
            }
            pending_.clear();
        }
        start = newline + 1;
    }
    return lines;
}

std::string formatSample(std::string_view tag, double x, double y, double z) {
    std::string line(tag);
    char buffer[64];
    for (double value : {x, y, z}) {
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
        line += ' ';
        line.append(buffer, result.ptr);
    }
    line += '\n';
    return line;
}

}  // namespace tonavirk::motion
