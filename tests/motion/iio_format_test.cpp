// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "motion-tool/iio_format.h"

namespace tonavirk::motiontool {
namespace {

// Each case is a scan type string in the form endian:sign bits/storage, an optional X and repeat
// count, then >> shift. The accepted cases show that a trailing newline is allowed and that a
// missing X gives a repeat of 1. The rejected cases cover an unknown endianness, an f sign letter,
// a missing shift, trailing text and zero bits.
TEST(ParseScanType, KernelForms) {
    // Every field after ok has a default, so a case that must fail only lists its text and false.
    struct Case {
        const char* text;
        bool ok;
        bool be = false, isSigned = false;
        unsigned bits = 0, storage = 0, repeat = 0, shift = 0;
    } cases[] = {
        {"le:s16/16>>0", true, false, true, 16, 16, 1, 0},
        {"be:u12/16>>4\n", true, true, false, 12, 16, 1, 4},
        {"le:s32/32>>0", true, false, true, 32, 32, 1, 0},
        {"le:s64/64>>0", true, false, true, 64, 64, 1, 0},
        {"le:s16/16X3>>0", true, false, true, 16, 16, 3, 0},
        {"le:s24/32>>8", true, false, true, 24, 32, 1, 8},
        {"", false},
        {"xx:s16/16>>0", false},
        {"le:f16/16>>0", false},
        {"le:s16/12>>0", false},  // storage not a whole number of bytes
        {"le:s16/16>>4", false},  // bits and shift do not fit the storage
        {"le:s16/16", false},
        {"le:s16/16>>0 junk", false},
        {"le:s0/16>>0", false},
    };
    for (const auto& c : cases) {
        auto t = parseScanType(c.text);
        // ASSERT stops the test when the parse outcome differs, before the optional is
        // dereferenced; continue skips the field checks for cases meant to fail.
        ASSERT_EQ(t.has_value(), c.ok) << c.text;
        if (!t) continue;
        EXPECT_EQ(t->bigEndian, c.be) << c.text;
        EXPECT_EQ(t->isSigned, c.isSigned) << c.text;
        EXPECT_EQ(t->bits, c.bits) << c.text;
        EXPECT_EQ(t->storageBits, c.storage) << c.text;
        EXPECT_EQ(t->repeat, c.repeat) << c.text;
        EXPECT_EQ(t->shift, c.shift) << c.text;
    }
}

// Worked cases: le:s12/16>>4 on {0x10, 0x80} reads 0x8010, shifts right by 4 to 0x801 = 2049, and
// sign-extends from 12 bits to 2049 - 4096 = -2047. le:s24/32>>0 on {0xFF, 0xFF, 0xFF, 0x7F} keeps
// only the low 24 bits, 0xFFFFFF, which gives -1, so the byte above them is ignored.
TEST(ScanValue, SignExtensionShiftAndByteOrder) {
    struct Case {
        const char* type;
        std::vector<unsigned char> bytes;
        std::int64_t value;
    } cases[] = {
        {"le:s16/16>>0", {0xF4, 0xFF}, -12},
        {"le:s16/16>>0", {0xD4, 0x03}, 980},
        {"le:s16/16>>0", {0x00, 0x80}, -32768},
        {"le:u16/16>>0", {0x00, 0x80}, 32768},
        {"be:s16/16>>0", {0xFF, 0xF4}, -12},
        {"be:s12/16>>4", {0xFF, 0xF0}, -1},
        {"le:s12/16>>4", {0x10, 0x80}, -2047},
        {"le:s32/32>>0", {0x00, 0x00, 0x01, 0x00}, 65536},
        {"le:s24/32>>0", {0xFF, 0xFF, 0xFF, 0x7F}, -1},
    };
    for (const auto& c : cases) {
        auto t = parseScanType(c.type);
        ASSERT_TRUE(t) << c.type;
        // scanValue reads through a raw pointer, so each case supplies exactly storageBits / 8
        // bytes.
        EXPECT_EQ(scanValue(c.bytes.data(), *t), c.value) << c.type;
    }
}

// layoutFor takes (index, type) pairs and places channels by ascending index. Each channel starts
// at a multiple of its own storage size. In the second call index 1 (s32) moves from 2 to 4 and
// index 2 goes to 8; its record ends at 10 and is padded to 12, a multiple of 4. Offsets come back
// in the caller's order.
TEST(LayoutFor, IndexOrderNaturalAlignmentAndRecordPadding) {
    auto s16 = *parseScanType("le:s16/16>>0");
    auto s32 = *parseScanType("le:s32/32>>0");
    auto s64 = *parseScanType("le:s64/64>>0");
    // x, y, z as s16 and a timestamp: 6 bytes, the timestamp aligned to 8.
    auto l = layoutFor({{0, s16}, {1, s16}, {2, s16}, {3, s64}});
    ASSERT_TRUE(l);
    EXPECT_EQ(l->offsets, (std::vector<std::size_t>{0, 2, 4, 8}));
    EXPECT_EQ(l->recordBytes, 16u);
    // Given out of index order: offsets follow the indices.
    l = layoutFor({{2, s16}, {0, s16}, {1, s32}});
    ASSERT_TRUE(l);
    EXPECT_EQ(l->offsets, (std::vector<std::size_t>{8, 0, 4}));
    EXPECT_EQ(l->recordBytes, 12u);
    l = layoutFor({{0, s16}, {1, s16}, {2, s16}});
    ASSERT_TRUE(l);
    EXPECT_EQ(l->recordBytes, 6u);
}

// Rows are split by ';' and entries by ','. Each row is multiplied with the vector:
// (0,1,0)·(1,2,3) = 2 and (-1,0,0)·(1,2,3) = -1, which gives {2, -1, 3}. A trailing newline is
// accepted. A wrong row count, an extra entry, a letter or nan makes the parse fail.
TEST(MountMatrix, ParsesRowsAndTurnsVectors) {
    auto m = parseMountMatrix("0, 1, 0; -1, 0, 0; 0, 0, 1\n");
    ASSERT_TRUE(m);
    auto v = applyMatrix(*m, {1, 2, 3});
    EXPECT_EQ(v, (std::array<double, 3>{2, -1, 3}));
    EXPECT_EQ(parseMountMatrix("1, 0, 0; 0, 1, 0; 0, 0, 1"), kIdentity);
    for (const char* bad : {"", "1, 0, 0; 0, 1, 0", "1, 0, 0; 0, 1, 0; 0, 0, 1; 1", "a, 0, 0; 0, 1, 0; 0, 0, 1",
                            "1, 0, 0; 0, 1, 0; 0, 0, nan"}) {
        EXPECT_FALSE(parseMountMatrix(bad)) << bad;
    }
}

TEST(MountMatrix, EntriesAreFiniteDecimalNumbersWithAnOptionalSign) {
    struct Case {
        const char* entry;
        std::optional<double> value;
    } cases[] = {
        {"+1", 1.0},         {"-1", -1.0},          {" 0.5", 0.5},           {"\t-0.866\n", -0.866},
        {"1e0", 1.0},        {"+-1", std::nullopt}, {"++1", std::nullopt},   {"+", std::nullopt},
        {"-", std::nullopt}, {"inf", std::nullopt}, {"1e400", std::nullopt}, {"1 2", std::nullopt},
    };
    for (const auto& c : cases) {
        // The entry under test fills the first slot; the rest is an identity matrix, so only that
        // entry can make parsing fail.
        auto m = parseMountMatrix(std::string(c.entry) + ", 0, 0; 0, 1, 0; 0, 0, 1");
        ASSERT_EQ(m.has_value(), c.value.has_value()) << '"' << c.entry << '"';
        if (m) {
            // The matrix is indexed flat, so (*m)[0] is the first entry of the first row.
            EXPECT_EQ((*m)[0], *c.value) << '"' << c.entry << '"';
        }
    }
}

// With a 100 Hz target, a list gives the smallest rate at or above 100, or the largest rate when
// none reaches it. For example, "10 50 200 400" gives 200 and "1 5 10 20" gives 20. A bracketed
// "[min step max]" range gives the first step at or above the target, so 0, 30, 60, 90, 120 yields
// 120. It gives max when that is lower and min when that is higher. An empty list gives the target
// itself, and unparsable text gives nullopt.
TEST(ChooseFrequency, TenMillisecondsWhereTheDeviceAllowsIt) {
    struct Case {
        const char* available;
        std::optional<std::string> chosen;
    } cases[] = {
        {"", "100"},
        {"12.5 25 50 100 200", "100"},
        {"10 50 200 400", "200"},
        {"1 5 10 20", "20"},
        {"7.8125 15.625 31.25 62.5 125 250", "125"},
        {"[1 1 1000]", "100"},
        {"[1 1 60]", "60"},
        {"[0 30 400]", "120"},
        {"[200 1 400]", "200"},
        {"junk", std::nullopt},
        {"[1 2]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(chooseFrequency(c.available, 100), c.chosen) << c.available;
}

}  // namespace
}  // namespace tonavirk::motiontool
