// SPDX-License-Identifier: GPL-3.0-or-later
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "motion/stream_format.h"

namespace tonavirk::motion {
namespace {

using Kind = StreamLine::Kind;

// One parameterised case. The tag and numbers are compared only for Sample and the message only
// for Error, so cases of other kinds fill those fields with placeholders.
struct LineCase {
    const char* name;
    std::string line;
    Kind kind;
    std::string tag;
    std::string message;
    double x, y, z;
};

class ParseLine : public ::testing::TestWithParam<LineCase> {};

// ASSERT_EQ ends the case as soon as the kind is wrong, so the fields of a wrongly kinded line are
// never compared.
TEST_P(ParseLine, GivesSampleErrorOrNothing) {
    const LineCase& c = GetParam();
    StreamLine got = parseLine(c.line);
    ASSERT_EQ(got.kind, c.kind);
    if (c.kind == Kind::Sample) {
        EXPECT_EQ(got.tag, c.tag);
    }
    if (c.kind == Kind::Sample) {
        EXPECT_DOUBLE_EQ(got.x, c.x);
        EXPECT_DOUBLE_EQ(got.y, c.y);
        EXPECT_DOUBLE_EQ(got.z, c.z);
    }
    if (c.kind == Kind::Error) {
        EXPECT_EQ(got.message, c.message);
    }
}

// A line is a tag field followed by exactly three numeric fields, split by runs of spaces. A field
// that is no number is skipped: "a 1,5 2 3 4" gives 2, 3, 4, while "a 1x 2 3" keeps only two
// numbers and so is Nothing. Tabs and carriage returns belong to the field they touch. A lone
// lower-case "e" field starts an Error whose words are joined by single spaces.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLine,
    ::testing::Values(LineCase{"accel", "a 0.0100 -0.5000 1.0000", Kind::Sample, "a", "", 0.01, -0.5, 1},
                      LineCase{"gyro", "g 3 4 0", Kind::Sample, "g", "", 3, 4, 0},
                      LineCase{"skipsFieldThatIsNoNumber", "a 1 x 2 3", Kind::Sample, "a", "", 1, 2, 3},
                      LineCase{"twoNumbers", "a 1 2", Kind::Nothing, "", "", 0, 0, 0},
                      LineCase{"fourNumbers", "a 1 2 3 4", Kind::Nothing, "", "", 0, 0, 0},
                      LineCase{"runsOfSpaces", "  a   1  2 3  ", Kind::Sample, "a", "", 1, 2, 3},
                      LineCase{"tabIsNoSeparator", "a\t1 2 3", Kind::Nothing, "", "", 0, 0, 0},
                      LineCase{"tabInsideNumber", "a 1 \t2 3", Kind::Nothing, "", "", 0, 0, 0},
                      LineCase{"carriageReturn", "a 1 2 3\r", Kind::Nothing, "", "", 0, 0, 0},
                      LineCase{"keepAliveIsASampleTheClientIgnores", "k 0 0 0", Kind::Sample, "k", "", 0, 0, 0},
                      LineCase{"unknownTagStillParses", "q 1 2 3", Kind::Sample, "q", "", 1, 2, 3},
                      LineCase{"decimalCommaIsNoNumber", "a 1,5 2 3 4", Kind::Sample, "a", "", 2, 3, 4},
                      LineCase{"exponentAccepted", "a 1e2 -2.5E-1 0", Kind::Sample, "a", "", 100, -0.25, 0},
                      LineCase{"trailingGarbage", "a 1x 2 3", Kind::Nothing, "", "", 0, 0, 0},
                      LineCase{"empty", "", Kind::Nothing, "", "", 0, 0, 0},
                      LineCase{"onlySpaces", "    ", Kind::Nothing, "", "", 0, 0, 0},
                      LineCase{"bareE", "e", Kind::Error, "", "", 0, 0, 0},
                      LineCase{"errorWordsJoined", "e  No   sensor  here ", Kind::Error, "", "No sensor here", 0, 0, 0},
                      LineCase{"errorLineOfTheTool", "e This computer has no motion sensor the app can read.",
                               Kind::Error, "", "This computer has no motion sensor the app can read.", 0, 0, 0},
                      LineCase{"tagIsCaseSensitive", "E oops", Kind::Nothing, "", "", 0, 0, 0},
                      LineCase{"errorTagMustStandAlone", "eh 1 2 3", Kind::Sample, "eh", "", 1, 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineCutter, TwoLinesInOneChunkComeOutInOrder) {
    LineCutter cutter;
    auto lines = cutter.append("a 1 2 3\ne gone\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].kind, Kind::Sample);
    EXPECT_EQ(lines[1].kind, Kind::Error);
    EXPECT_EQ(lines[1].message, "gone");
    EXPECT_EQ(cutter.pendingBytes(), 0u);
}

// Bytes before a newline are held back: the third append completes the line and keeps "g 4", 3
// bytes, for later.
TEST(LineCutter, LineSplitAcrossChunksIsHandledOnceWhenComplete) {
    LineCutter cutter;
    EXPECT_TRUE(cutter.append("a 1.0").empty());
    EXPECT_TRUE(cutter.append("000 2 ").empty());
    auto lines = cutter.append("3\ng 4");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_DOUBLE_EQ(lines[0].x, 1.0);
    EXPECT_DOUBLE_EQ(lines[0].z, 3.0);
    EXPECT_EQ(cutter.pendingBytes(), 3u);
}

// Kept whole, the junk plus " 1 2 3" would parse as a sample with the run of x as its tag. Getting
// one line out shows the overlong line is discarded up to its newline.
TEST(LineCutter, OverlongLineIsDroppedWholeAndMemoryStaysBounded) {
    LineCutter cutter;
    std::string junk(1000, 'x');
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(cutter.append(junk).empty());
        EXPECT_LE(cutter.pendingBytes(), kMaxPendingLineBytes + junk.size());
    }
    // The tail of the long line, then a good one: only the good one counts.
    auto lines = cutter.append(" 1 2 3\na 4 5 6\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_DOUBLE_EQ(lines[0].x, 4.0);
}

// The cap does not count the newline and is inclusive: a line of exactly kMaxPendingLineBytes
// still parses, and one byte more is dropped.
TEST(LineCutter, LineJustAtTheCapIsStillParsed) {
    LineCutter cutter;
    std::string line = "a 1 2 3" + std::string(kMaxPendingLineBytes - 7, ' ');
    ASSERT_EQ(line.size(), kMaxPendingLineBytes);
    auto lines = cutter.append(line + "\n");
    ASSERT_EQ(lines.size(), 1u);
    lines = cutter.append(line + " \na 7 8 9\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_DOUBLE_EQ(lines[0].x, 7.0);
}

// The explicit length 12 keeps the leading NUL. Those raw bytes become the tag and "a" is a
// skipped field. In the error line only the lone lead byte is replaced, and the "(" after it is
// kept.
TEST(LineCutter, BinaryAndInvalidUtf8AreIgnoredWithoutEndingTheStream) {
    LineCutter cutter;
    std::string bytes = std::string("\x00\xff\xfe a 1 2 3\n", 12) + "e bad \xC3\x28 byte\n" + "g 1 2 2\n";
    auto lines = cutter.append(bytes);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].kind, Kind::Sample);  // the garbage is the tag
    EXPECT_EQ(lines[1].message, "bad \xEF\xBF\xBD( byte");
    EXPECT_EQ(lines[2].tag, "g");
}

// Overlong, surrogate and above-range sequences get one replacement per byte, while a sequence cut
// short gets one replacement for all its bytes.
TEST(ReplaceInvalidUtf8, EachInvalidSequenceBecomesOneReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"m/s\xC2\xB2 \xE2\x80\x93", "m/s\xC2\xB2 \xE2\x80\x93"},
        {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
        {"a\x80z", "a" + r + "z"},
        {"\xC0\xAF", r + r},                  // overlong
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xE2\x82", r},                      // truncated at the end
        {"\xE2\x82x", r + "x"},               // truncated before ASCII
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xFF", r},
    };
    for (const auto& c : cases) EXPECT_EQ(replaceInvalidUtf8(c.in), c.out) << c.in;
}

// Tiny negatives keep their sign as -0.0000, 32767.99998… rounds up to 32768.0000, and 1e-9 never
// turns to exponent form.
TEST(FormatSample, FourDecimalsRoundedNoExponent) {
    EXPECT_EQ(formatSample("a", 1.0, -0.5, 0.0), "a 1.0000 -0.5000 0.0000\n");
    EXPECT_EQ(formatSample("g", 1.0 / 65536, -1.0 / 65536, 32767.99998474121), "g 0.0000 -0.0000 32768.0000\n");
    EXPECT_EQ(formatSample("a", 123456.78905, 1e-9, -32768.0), "a 123456.7891 0.0000 -32768.0000\n");
}

// A locale that writes "1,5": an installed one, else one built from the locale sources.
const char* commaLocale() {
    // A successful setlocale has already switched LC_NUMERIC for the whole process, so the caller
    // must set it back.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name)) return name;
    }
    // Static, so localedef runs at most once per process and later calls reuse the folder.
    static std::string folder;
    if (folder.empty()) {
        char pattern[] = "/tmp/tonavirk-locale-XXXXXX";
        if (!mkdtemp(pattern)) return nullptr;
        folder = pattern;
        // A failed build returns null, so the test skips rather than fails.
        std::string command = "localedef -i de_DE -f UTF-8 " + folder + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return nullptr;
    }
    // LOCPATH must be set before setlocale so that glibc looks in the built folder.
    setenv("LOCPATH", folder.c_str(), 1);
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") ? "de_DE.UTF-8" : nullptr;
}

TEST(StreamNumbers, DecimalPointWhateverTheProcessLocale) {
    const char* locale = commaLocale();
    if (!locale) GTEST_SKIP() << "no locale with a decimal comma could be had";
    char probe[16];
    // Proves the locale really changed printf; without this check the test could pass while
    // checking nothing.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5") << "the locale " << locale << " should write a decimal comma";
    std::string line = formatSample("a", 1.25, -2.5, 0.125);
    StreamLine parsed = parseLine("a 1.5 1,5 -2.25 0.125");
    // Restored before any expectation so that later tests run under "C"; the values were already
    // produced under the comma locale.
    std::setlocale(LC_NUMERIC, "C");
    // Removes only the folder commaLocale built, recognised by its prefix.
    if (const char* built = std::getenv("LOCPATH");
        built && std::string(built).rfind("/tmp/tonavirk-locale-", 0) == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(built, ignored);
        unsetenv("LOCPATH");
    }
    EXPECT_EQ(line, "a 1.2500 -2.5000 0.1250\n");
    // Read back the same way: "1,5" is no number in the stream.
    ASSERT_EQ(parsed.kind, Kind::Sample);
    // Exact comparison holds because these values are exact in binary. "1,5" was skipped, so x
    // comes from the first field.
    EXPECT_EQ(parsed.x, 1.5);
    EXPECT_EQ(parsed.y, -2.25);
    EXPECT_EQ(parsed.z, 0.125);
}

// Four decimals put each value within half of 0.0001 of the original, hence the tolerance of 5e-5.
TEST(FormattedLines, ParseBackToTheirValues) {
    for (double v : {0.0, 1.0, -0.5, 12.3456, -32768.0}) {
        std::string text = formatSample("a", v, -v, v / 2);
        ASSERT_EQ(text.back(), '\n');
        text.pop_back();
        StreamLine line = parseLine(text);
        ASSERT_EQ(line.kind, Kind::Sample);
        EXPECT_NEAR(line.x, v, 5e-5);
        EXPECT_NEAR(line.y, -v, 5e-5);
        EXPECT_NEAR(line.z, v / 2, 5e-5);
    }
}

// The folder is joined as given, so it must carry its own trailing slash.
TEST(SocketPath, FolderPidAndSuffix) {
    EXPECT_EQ(socketPathIn("/run/user/1000/", 4242), "/run/user/1000/tonavirk-motion-4242.sock");
    EXPECT_EQ(socketPathIn("/tmp/", 7), "/tmp/tonavirk-motion-7.sock");
}

// Longer paths are cut to 103 bytes and the rest of sun_path is zeroed, leaving a NUL-terminated
// path. The length constant covers the whole structure.
TEST(SocketAddress, CopiesAtMost103BytesAndEndsInNul) {
    struct Case {
        std::size_t length;
        std::size_t copied;
    } cases[] = {{10, 10}, {103, 103}, {104, 103}, {300, 103}};
    for (const auto& c : cases) {
        std::string path(c.length, 'p');
        sockaddr_un address = socketAddress(path);
        EXPECT_EQ(address.sun_family, AF_UNIX);
        EXPECT_EQ(std::string(address.sun_path), std::string(c.copied, 'p')) << c.length;
        for (std::size_t i = c.copied; i < sizeof address.sun_path; ++i) ASSERT_EQ(address.sun_path[i], 0);
    }
    EXPECT_EQ(kSocketAddressLength, sizeof(sockaddr_un));
}

}  // namespace
}  // namespace tonavirk::motion
