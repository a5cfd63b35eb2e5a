// SPDX-License-Identifier: GPL-3.0-or-later
#include "motion-tool/iio_format.h"

#include <charconv>
#include <cmath>

#include "linux/sysfs.h"

namespace tonavirk::motiontool {

namespace {

// Only spaces, tabs and newlines are stripped.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Fails when there are no digits or the value overflows `unsigned`. Only on success is `s`
// advanced past the digits.
bool takeUnsigned(std::string_view& s, unsigned& out) {
    auto result = std::from_chars(s.data(), s.data() + s.size(), out);
    if (result.ec != std::errc() || result.ptr == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(result.ptr - s.data()));
    return true;
}

bool takePrefix(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

std::optional<double> number(std::string_view text) {
    std::string_view s = trim(text);
    // "+1" has always been read here; sysfs::parseNumber takes no plus sign.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    auto v = sysfs::parseNumber(s);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// to_chars gives the shortest text that reads back to the same double, so 100.0 becomes "100" and
// 12.5 becomes "12.5".
std::string formatHz(double hz) {
    char buffer[32];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, hz);
    return std::string(buffer, r.ptr);
}

}  // namespace

// The text is parsed left to right, with each piece consumed in turn. "be:u12/16X3>>4" gives
// big-endian, unsigned, 12 bits in 16, repeat 3, shift 4. "X" with its count is optional, while
// ">>shift" is required and nothing may follow it.
std::optional<ScanType> parseScanType(std::string_view text) {
    std::string_view s = trim(text);
    ScanType t;
    if (takePrefix(s, "le:")) {
        t.bigEndian = false;
    } else if (takePrefix(s, "be:")) {
        t.bigEndian = true;
    } else {
        return std::nullopt;
    }
    if (takePrefix(s, "s")) {
        t.isSigned = true;
    } else if (!takePrefix(s, "u")) {
        return std::nullopt;
    }
    if (!takeUnsigned(s, t.bits) || !takePrefix(s, "/") || !takeUnsigned(s, t.storageBits)) return std::nullopt;
    if (takePrefix(s, "X") && !takeUnsigned(s, t.repeat)) return std::nullopt;
    if (!takePrefix(s, ">>") || !takeUnsigned(s, t.shift) || !s.empty()) return std::nullopt;
    bool storageOk = t.storageBits == 8 || t.storageBits == 16 || t.storageBits == 32 || t.storageBits == 64;
    // For "le:s12/16>>4", 12+4 fits in 16 and passes. A shift of 5 would fail.
    if (!storageOk || t.bits == 0 || t.bits + t.shift > t.storageBits || t.repeat == 0 || t.repeat > 16) {
        return std::nullopt;
    }
    return t;
}

// An insertion sort over positions orders elements by index, and it is stable, so equal indexes
// keep their given order. Offsets are stored back at each element's given position. For index 0
// s16, index 1 s16 and index 2 s64: offsets are 0, 2, then 4 aligned up to 8; the end is 16,
// already a multiple of the largest size 8, so recordBytes is 16.
std::optional<ScanLayout> layoutFor(const std::vector<ScanElement>& elements) {
    std::vector<std::size_t> order(elements.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (std::size_t i = 1; i < order.size(); ++i) {
        for (std::size_t k = i; k > 0 && elements[order[k]].index < elements[order[k - 1]].index; --k) {
            std::swap(order[k], order[k - 1]);
        }
    }
    ScanLayout layout;
    layout.offsets.assign(elements.size(), 0);
    std::size_t offset = 0;
    std::size_t largest = 1;
    for (std::size_t i : order) {
        std::size_t size = elements[i].type.storageBits / 8;
        // Guards against storageBits under 8, which parseScanType never yields but a hand-built
        // ScanType could.
        if (size == 0) return std::nullopt;
        if (offset % size) offset += size - offset % size;
        layout.offsets[i] = offset;
        offset += size * elements[i].type.repeat;
        if (size > largest) largest = size;
    }
    // Records follow each other aligned to their largest element.
    if (offset % largest) offset += largest - offset % largest;
    layout.recordBytes = offset;
    return layout;
}

// Bytes are gathered most significant first: in stored order for big-endian, from the last byte
// for little-endian. Then the shift and the mask apply. For bits 12 and raw 0xFFF with the sign
// bit set, 4095 - 2048*2 gives -1. With 64 bits nothing is masked, and the cast reinterprets the
// bits.
std::int64_t scanValue(const unsigned char* at, const ScanType& type) {
    std::size_t size = type.storageBits / 8;
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < size; ++i) {
        std::size_t byte = type.bigEndian ? i : size - 1 - i;
        raw = (raw << 8) | at[byte];
    }
    raw >>= type.shift;
    if (type.bits < 64) raw &= (std::uint64_t(1) << type.bits) - 1;
    if (type.isSigned && type.bits < 64 && (raw >> (type.bits - 1)) & 1) {
        return static_cast<std::int64_t>(raw) - (std::int64_t(1) << (type.bits - 1)) * 2;
    }
    return static_cast<std::int64_t>(raw);
}

// Commas and semicolons are treated alike, so only the count of nine fields matters, not the row
// grouping. A tenth field fails at once. Because the loop runs while i <= size, a trailing
// separator makes an empty last field, which number() rejects, as it does empty text.
std::optional<Matrix> parseMountMatrix(std::string_view text) {
    Matrix m{};
    std::size_t count = 0;
    std::string_view s = trim(text);
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t end = s.find_first_of(",;", i);
        if (end == std::string_view::npos) end = s.size();
        if (count == 9) return std::nullopt;
        auto v = number(s.substr(i, end - i));
        if (!v) return std::nullopt;
        m[count++] = *v;
        i = end + 1;
    }
    if (count != 9) return std::nullopt;
    return m;
}

// Row-major: each output component is one matrix row times the vector.
std::array<double, 3> applyMatrix(const Matrix& m, const std::array<double, 3>& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// For a range, the wanted rate is clamped, then rounded up to the next step from low. "[10 5 100]"
// with 33 gives 10 + ceil(23/5)*5 = 35. When rounding passes high, it steps back: "[10 7 100]"
// with 100 gives 101, then 94. A step of 0 only clamps.
std::optional<std::string> chooseFrequency(std::string_view available, double wantedHz) {
    std::string_view s = trim(available);
    if (s.empty()) return formatHz(wantedHz);
    if (s.front() == '[') {
        if (s.back() != ']') return std::nullopt;
        auto parts = words(s.substr(1, s.size() - 2));
        if (parts.size() != 3) return std::nullopt;
        auto low = number(parts[0]), step = number(parts[1]), high = number(parts[2]);
        if (!low || !step || !high || *high < *low || *step < 0) return std::nullopt;
        double hz = std::fmin(std::fmax(wantedHz, *low), *high);
        if (*step > 0) {
            hz = *low + std::ceil((hz - *low) / *step) * *step;
            if (hz > *high) hz -= *step;
        }
        return formatHz(hz);
    }
    // A list: the lowest rate at or above the wanted one, else the highest there is.
    std::optional<std::string_view> best;
    double bestHz = 0;
    std::optional<std::string_view> highest;
    double highestHz = 0;
    // Words that do not parse are skipped. The chosen word is returned as written, not
    // reformatted. With "12.5 26 52", wanting 30 gives "52", and wanting 60 gives "52" as the
    // highest.
    for (auto word : words(s)) {
        auto hz = number(word);
        if (!hz) continue;
        if (*hz >= wantedHz && (!best || *hz < bestHz)) {
            best = word;
            bestHz = *hz;
        }
        if (!highest || *hz > highestHz) {
            highest = word;
            highestHz = *hz;
        }
    }
    if (best) return std::string(*best);
    if (highest) return std::string(*highest);
    return std::nullopt;
}

}  // namespace tonavirk::motiontool
