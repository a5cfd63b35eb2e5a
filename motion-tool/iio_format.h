// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Plain parsing and arithmetic for IIO motion devices: scan element types, the
// layout of a buffer record, mount matrices, sampling frequency choice and units.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tonavirk::motiontool {

// "le:s16/16>>0", "be:u12/16>>4", "le:s16/16X3>>0" (scan_elements/*_type).
struct ScanType {
    bool bigEndian = false;
    bool isSigned = false;
    unsigned bits = 0;
    unsigned storageBits = 0;
    unsigned repeat = 1;
    unsigned shift = 0;
};
std::optional<ScanType> parseScanType(std::string_view text);

// One enabled scan element: its index and type.
struct ScanElement {
    int index = 0;
    ScanType type;
};
// Byte offsets of `elements` (in the order given) within one record, and the record
// size: elements packed in index order, each aligned to its own storage size.
struct ScanLayout {
    std::vector<std::size_t> offsets;
    std::size_t recordBytes = 0;
};
std::optional<ScanLayout> layoutFor(const std::vector<ScanElement>& elements);

// The value of one element (its first repeat) at `at`.
std::int64_t scanValue(const unsigned char* at, const ScanType& type);

// "x1, y1, z1; x2, y2, z2; x3, y3, z3", row by row.
using Matrix = std::array<double, 9>;
inline constexpr Matrix kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
std::optional<Matrix> parseMountMatrix(std::string_view text);
std::array<double, 3> applyMatrix(const Matrix& m, const std::array<double, 3>& v);

// What to write to sampling_frequency for `wantedHz`, given the _available text
// ("a b c" or "[min step max]"); empty text means any value is allowed.
std::optional<std::string> chooseFrequency(std::string_view available, double wantedHz);

inline constexpr double kStandardGravity = 9.80665;
inline constexpr double kPi = 3.141592653589793;

}  // namespace tonavirk::motiontool
