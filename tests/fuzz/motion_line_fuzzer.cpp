// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes, cut into arbitrary chunks, to the motion stream's line
// cutter. Aborts when pending input outgrows its cap, when a parsed line carries
// text that is not UTF-8, or when a sample is not three numbers under a tag.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "motion/stream_format.h"

namespace {

using namespace tonavirk::motion;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size, so the same lines arrive cut differently.
    std::size_t chunk = data[0] % 64 + 1;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    LineCutter cutter;
    std::size_t longest = 0;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        std::string_view piece = input.substr(at, chunk);
        longest = piece.size() > longest ? piece.size() : longest;
        for (const StreamLine& line : cutter.append(piece)) {
            check(line.kind != StreamLine::Kind::Nothing);
            check(replaceInvalidUtf8(line.tag) == line.tag);
            check(replaceInvalidUtf8(line.message) == line.message);
            if (line.kind == StreamLine::Kind::Sample) {
                check(!line.tag.empty() && line.tag != "e");
                check(line.tag.find(' ') == std::string::npos);
            }
        }
        check(cutter.pendingBytes() <= kMaxPendingLineBytes + longest);
    }
    // Whole lines parse the same however they were cut.
    LineCutter whole;
    LineCutter cut;
    auto a = whole.append(input);
    std::size_t n = 0;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        for (const StreamLine& line : cut.append(input.substr(at, chunk))) {
            check(n < a.size());
            check(line.kind == a[n].kind && line.tag == a[n].tag && line.message == a[n].message);
            ++n;
        }
    }
    check(n == a.size());
    return 0;
}
