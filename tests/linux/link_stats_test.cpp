// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "linux/link_stats.h"

namespace tonavirk {

// Found by argument lookup from the checks below.
bool operator==(const LinkEntry& a, const LinkEntry& b) {
    // Leaves out index, so entries built with `entry` compare equal whatever their index; the
    // merge test checks indexes in a separate loop for that reason.
    return a.name == b.name && a.linkLayer == b.linkLayer && a.hasStats == b.hasStats && a.rxBytes == b.rxBytes &&
           a.txBytes == b.txBytes;
}

// Lets gtest print a LinkEntry in failure messages; it shows the same fields the equality
// compares.
void PrintTo(const LinkEntry& e, std::ostream* os) {
    *os << "{" << e.name << ", link layer " << e.linkLayer << ", stats " << e.hasStats << ", " << e.rxBytes << ", "
        << e.txBytes << "}";
}

// Unlike the LinkEntry equality, this one includes index, because the index is the only thing that
// ties a stats-dump record to its link.
bool operator==(const LinkCounters& a, const LinkCounters& b) {
    return a.index == b.index && a.hasStats == b.hasStats && a.rxBytes == b.rxBytes && a.txBytes == b.txBytes;
}

void PrintTo(const LinkCounters& c, std::ostream* os) {
    *os << "{#" << c.index << ", stats " << c.hasStats << ", " << c.rxBytes << ", " << c.txBytes << "}";
}

namespace {

using Bytes = std::vector<std::byte>;

// The sequence number each built message carries by default and the one the parse helpers expect
// back; a message built with kSeq - 1 or kSeq + 1 stands for another request's answer.
constexpr std::uint32_t kSeq = 42;

// Appends raw bytes at the end. The size check skips memcpy for a zero-length payload, because
// `attr(IFLA_STATS_UNSPEC, nullptr, 0)` passes a null pointer, and memcpy with null is undefined
// even for zero bytes.
void append(Bytes& to, const void* data, std::size_t size) {
    const std::size_t at = to.size();
    to.resize(at + size);
    if (size) std::memcpy(to.data() + at, data, size);
}

// Netlink messages and attributes start on 4-byte boundaries. This zero-fills up to the next one,
// for example 10 bytes become 12.
void pad(Bytes& b) {
    while (b.size() % 4) b.push_back(std::byte{0});
}

// rta_len counts the 4-byte header and the payload but not the padding, as netlink requires. For a
// 6-byte Ethernet address, rta_len is 10 and the attribute takes 12 bytes.
Bytes attr(std::uint16_t type, const void* data, std::size_t size) {
    rtattr header{static_cast<unsigned short>(sizeof(rtattr) + size), type};
    Bytes b;
    append(b, &header, sizeof header);
    append(b, data, size);
    pad(b);
    return b;
}

// Passes the string's bytes exactly as given. newLink adds the NUL itself, so cases without one,
// or with bytes after it, test how the parser cuts the name.
Bytes nameAttr(const std::string& raw) {
    return attr(IFLA_IFNAME, raw.data(), raw.size());
}

// A link-layer address; an Ethernet one unless told otherwise (a zero-length one is possible).
Bytes addressAttr(std::size_t size = 6) {
    // Eight bytes are on hand, so size is clamped to 8. addressAttr(0) gives an attribute with no
    // payload, and addressAttr(1) a one-byte address.
    const unsigned char mac[] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30, 0, 0};
    return attr(IFLA_ADDRESS, mac, std::min(size, sizeof mac));
}

// A smaller size cuts the struct short. With offsetof(rtnl_link_stats, tx_bytes) the attribute
// ends just before tx_bytes, so the byte counters are incomplete and the link must count as having
// no stats.
Bytes statsAttr(std::uint32_t rx, std::uint32_t tx, std::size_t size = sizeof(rtnl_link_stats)) {
    rtnl_link_stats stats{};
    stats.rx_bytes = rx;
    stats.tx_bytes = tx;
    stats.rx_packets = 0xDEADBEEF;  // neighbours that must not be taken for the byte counters
    stats.tx_packets = 0xDEADBEEF;
    return attr(IFLA_STATS, &stats, size);
}

// The 64-bit counterpart of statsAttr. The cases use it to check that full-width counters replace
// the 32-bit ones whichever comes first, and that a truncated one is ignored.
Bytes stats64Attr(std::uint64_t rx, std::uint64_t tx, std::size_t size = sizeof(rtnl_link_stats64)) {
    rtnl_link_stats64 stats{};
    stats.rx_bytes = rx;
    stats.tx_bytes = tx;
    stats.rx_packets = 0xDEADBEEFDEADBEEF;
    stats.tx_packets = 0xDEADBEEFDEADBEEF;
    return attr(IFLA_STATS64, &stats, size);
}

// One RTM_NEWLINK payload: ifinfomsg and the given attributes.
Bytes linkPayload(std::initializer_list<Bytes> attrs) {
    // Zero-initialised, so index, type and flags are all 0; only the family is set, as in a link
    // dump.
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    Bytes b;
    append(b, &info, sizeof info);
    for (const auto& a : attrs) b.insert(b.end(), a.begin(), a.end());
    return b;
}

// nlmsg_len covers the header and the unpadded payload, and padding follows. The default flags
// mark a dump part; errorReply passes 0 as a single error reply would.
Bytes message(std::uint16_t type, const Bytes& payload, std::uint32_t seq = kSeq, std::uint16_t flags = NLM_F_MULTI) {
    nlmsghdr header{};
    // NLMSG_HDRLEN is the aligned nlmsghdr size, 16 bytes, so a 4-byte done payload gives
    // nlmsg_len 20.
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = seq;
    Bytes b;
    append(b, &header, sizeof header);
    b.insert(b.end(), payload.begin(), payload.end());
    pad(b);
    return b;
}

// The usual complete link: a NUL-terminated name, a 6-byte address (so linkLayer is expected true)
// and 32-bit counters.
Bytes newLink(const std::string& name, std::uint32_t rx, std::uint32_t tx) {
    return message(RTM_NEWLINK, linkPayload({nameAttr(name + '\0'), addressAttr(), statsAttr(rx, tx)}));
}

// A 4-byte int payload. It is NLMSG_DONE's result code, and also a link payload too short to hold
// an ifinfomsg.
Bytes code(int value) {
    Bytes b;
    append(b, &value, sizeof value);
    return b;
}

// Result 0 ends a dump cleanly; a negative errno makes the parsers report failure, or unsupported
// for a refused stats request.
Bytes done(int result = 0) {
    return message(NLMSG_DONE, code(result));
}

// Flags are 0 because an error reply is not part of a multipart dump; only the error code in
// nlmsgerr is set.
Bytes errorReply(int error) {
    nlmsgerr e{};
    e.error = error;
    Bytes b;
    append(b, &e, sizeof e);
    return message(NLMSG_ERROR, b, kSeq, 0);
}

// Concatenates parts that are already padded, so message boundaries stay aligned.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Overwrites the 32-bit field at `offset` (message or attribute lengths).
Bytes withLength(Bytes b, std::size_t offset, std::uint32_t value, std::size_t width = 4) {
    // Copies only `width` bytes. Offset 0 is nlmsg_len (4 bytes), and width 2 is used for an
    // attribute's 16-bit rta_len.
    std::memcpy(b.data() + offset, &value, width);
    return b;
}

LinkEntry entry(const std::string& name, std::uint64_t rx, std::uint64_t tx, bool hasStats = true,
                bool linkLayer = true) {
    // Aggregate order: name, linkLayer, hasStats, rx, tx; index keeps its default and is set
    // through `indexed` when it matters.
    return LinkEntry{name, linkLayer, hasStats, rx, tx};
}

// A link without a link-layer address (a tun or WireGuard interface): listed, not link-layer.
LinkEntry bare(const std::string& name, std::uint64_t rx, std::uint64_t tx, bool hasStats = true) {
    return entry(name, rx, tx, hasStats, false);
}

// Parses from a heap block of exactly the buffer's size, also at an odd address:
// any read past the end or any aligned load of a misaligned field shows up under sanitizers.
std::pair<LinkDumpPart, std::vector<LinkEntry>> parse(const Bytes& bytes, std::size_t shift, std::uint32_t seq = kSeq) {
    // The block ends exactly where the message bytes end, so reading even one byte past the length
    // leaves the allocation.
    std::vector<std::byte> storage(bytes.size() + shift);
    std::copy(bytes.begin(), bytes.end(), storage.begin() + static_cast<std::ptrdiff_t>(shift));
    std::vector<LinkEntry> out;
    // seq is the number the parser must match; `out` collects entries even on failure, but the
    // tests ignore them then.
    auto part = parseLinkDump(storage.data() + shift, bytes.size(), seq, out);
    return {part, out};
}

// Where the first attribute's rta_len lies in a link message: a 16-byte nlmsghdr plus a 16-byte
// ifinfomsg gives 32. In newLink that attribute is the name.
constexpr std::size_t kRtaLenOffset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));

TEST(ParseLinkDumpTest, ReadsNamesAndCountersOfEachLink) {
    struct Case {
        const char* name;
        Bytes bytes;
        LinkDumpPart part;
        std::vector<LinkEntry> entries;  // checked unless the part failed
    };
    // Each case pairs a buffer with the outcome: done when NLMSG_DONE closes it cleanly, more when
    // it ends at a message boundary with no DONE yet, failed otherwise.
    const Case cases[] = {
        {"links then the end",
         join({newLink("lo", 10, 11), newLink("eth0", 1000, 2000), done()}),
         LinkDumpPart::done,
         {entry("lo", 10, 11), entry("eth0", 1000, 2000)}},
        {"links, the end in a later part",
         join({newLink("eth0", 1, 2), newLink("wlan0", 3, 4)}),
         LinkDumpPart::more,
         {entry("eth0", 1, 2), entry("wlan0", 3, 4)}},
        {"the end alone", done(), LinkDumpPart::done, {}},
        {"32-bit counters kept as they are",
         join({newLink("eth0", 0xFFFFFFFFu, 0x80000000u), done()}),
         LinkDumpPart::done,
         {entry("eth0", 0xFFFFFFFFu, 0x80000000u)}},
        {"no statistics attribute",
         join({message(RTM_NEWLINK, linkPayload({nameAttr("eth0"), addressAttr()})), done()}),
         LinkDumpPart::done,
         {entry("eth0", 0, 0, false)}},
        {"no link address",
         join({newLink("eth0", 100, 200), message(RTM_NEWLINK, linkPayload({nameAttr("wg0"), statsAttr(30, 40)})),
               done()}),
         LinkDumpPart::done,
         {entry("eth0", 100, 200), bare("wg0", 30, 40)}},
        {"zero-length link address",
         join({message(RTM_NEWLINK, linkPayload({nameAttr("tun0"), addressAttr(0), statsAttr(5, 6)})), done()}),
         LinkDumpPart::done,
         {bare("tun0", 5, 6)}},
        {"link address after the counters, one byte long",
         join({message(RTM_NEWLINK, linkPayload({statsAttr(5, 6), nameAttr("sl0"), addressAttr(1)})), done()}),
         LinkDumpPart::done,
         {entry("sl0", 5, 6)}},
        {"statistics too short for the byte counters",
         join({message(RTM_NEWLINK, linkPayload({nameAttr("eth0"), addressAttr(),
                                                 statsAttr(5, 6, offsetof(rtnl_link_stats, tx_bytes))})),
               done()}),
         LinkDumpPart::done,
         {entry("eth0", 0, 0, false)}},
        {"statistics just long enough",
         join({message(RTM_NEWLINK, linkPayload({nameAttr("eth0"), addressAttr(),
                                                 statsAttr(5, 6, offsetof(rtnl_link_stats, tx_bytes) + 4)})),
               done()}),
         LinkDumpPart::done,
         {entry("eth0", 5, 6)}},
        {"64-bit counters past 4 GiB win over the wrapped 32-bit ones, in either order",
         join({message(RTM_NEWLINK, linkPayload({nameAttr("eth0"), addressAttr(), statsAttr(5, 6),
                                                 stats64Attr(0x100000005ull, 0x200000006ull)})),
               message(RTM_NEWLINK, linkPayload({nameAttr("eth1"), addressAttr(),
                                                 stats64Attr(0x300000007ull, 0x400000008ull), statsAttr(7, 8)})),
               done()}),
         LinkDumpPart::done,
         {entry("eth0", 0x100000005ull, 0x200000006ull), entry("eth1", 0x300000007ull, 0x400000008ull)}},
        {"64-bit counters too short: the 32-bit ones stand",
         join({message(RTM_NEWLINK, linkPayload({nameAttr("eth0"), addressAttr(), statsAttr(5, 6),
                                                 stats64Attr(0x100000005ull, 0x200000006ull,
                                                             offsetof(rtnl_link_stats64, tx_bytes))})),
               done()}),
         LinkDumpPart::done,
         {entry("eth0", 5, 6)}},
        {"no name attribute",
         join({message(RTM_NEWLINK, linkPayload({addressAttr(), statsAttr(7, 8)})), done()}),
         LinkDumpPart::done,
         {entry("", 7, 8)}},
        {"name without a NUL",
         join({message(RTM_NEWLINK, linkPayload({nameAttr("eth0"), addressAttr(), statsAttr(1, 1)})), done()}),
         LinkDumpPart::done,
         {entry("eth0", 1, 1)}},
        {"name with bytes after its NUL",
         join({message(RTM_NEWLINK, linkPayload({nameAttr(std::string("lo\0xx", 5)), addressAttr(), statsAttr(1, 1)})),
               done()}),
         LinkDumpPart::done,
         {entry("lo", 1, 1)}},
        {"empty name payload",
         join({message(RTM_NEWLINK, linkPayload({nameAttr(""), addressAttr(), statsAttr(1, 1)})), done()}),
         LinkDumpPart::done,
         {entry("", 1, 1)}},
        {"other messages skipped",
         join({message(NLMSG_NOOP, {}), message(RTM_NEWADDR, linkPayload({})), newLink("eth0", 1, 2), done()}),
         LinkDumpPart::done,
         {entry("eth0", 1, 2)}},
        {"unknown attributes skipped",
         join({message(RTM_NEWLINK, linkPayload({attr(IFLA_MTU, "\x00\x05\x00\x00", 4), nameAttr("eth0"),
                                                 attr(IFLA_QDISC, "fq", 3), addressAttr(), statsAttr(3, 4)})),
               done()}),
         LinkDumpPart::done,
         {entry("eth0", 3, 4)}},
        {"error reply", errorReply(-EPERM), LinkDumpPart::failed, {}},
        {"error reply after links", join({newLink("eth0", 1, 2), errorReply(-EBUSY)}), LinkDumpPart::failed, {}},
        {"the end with an error code", join({newLink("eth0", 1, 2), done(-ENOBUFS)}), LinkDumpPart::failed, {}},
        {"overrun", message(NLMSG_OVERRUN, {}), LinkDumpPart::failed, {}},
        {"another request's answer",
         join({message(RTM_NEWLINK, linkPayload({nameAttr("eth0"), statsAttr(1, 1)}), kSeq - 1), done()}),
         LinkDumpPart::failed,
         {}},
        {"interrupted dump",
         join({message(RTM_NEWLINK, linkPayload({nameAttr("eth0"), statsAttr(1, 1)}), kSeq,
                       NLM_F_MULTI | NLM_F_DUMP_INTR),
               done()}),
         LinkDumpPart::failed,
         {}},
        {"empty buffer", {}, LinkDumpPart::failed, {}},
        {"message length past the buffer", withLength(newLink("eth0", 1, 2), 0, 4096), LinkDumpPart::failed, {}},
        {"message length below its header", withLength(newLink("eth0", 1, 2), 0, 8), LinkDumpPart::failed, {}},
        {"message length zero", withLength(done(), 0, 0), LinkDumpPart::failed, {}},
        {"link shorter than its header", message(RTM_NEWLINK, code(1)), LinkDumpPart::failed, {}},
        {"attribute length past the message",
         withLength(newLink("eth0", 1, 2), kRtaLenOffset, 200, 2),
         LinkDumpPart::failed,
         {}},
        {"attribute length below its header",
         withLength(newLink("eth0", 1, 2), kRtaLenOffset, 2, 2),
         LinkDumpPart::failed,
         {}},
        {"attribute header cut",
         message(RTM_NEWLINK, join({linkPayload({}), Bytes{std::byte{8}, std::byte{0}}})),
         LinkDumpPart::failed,
         {}},
    };
    // Each case runs at an aligned address and again one byte off, so the parser must copy out
    // fields rather than load them in place.
    for (const auto& c : cases) {
        for (std::size_t shift : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.name << ", shifted by " << shift);
            auto [part, entries] = parse(c.bytes, shift);
            EXPECT_EQ(part, c.part);
            // On failure a parser may have gathered some entries already, so only successful parts
            // have their entries compared.
            if (c.part != LinkDumpPart::failed) {
                EXPECT_EQ(entries, c.entries);
            }
        }
    }
}

// A datagram cut anywhere: complete messages before the cut are taken, a cut message fails.
TEST(ParseLinkDumpTest, EveryTruncationFailsOrStopsAtAMessageBoundary) {
    // Only two cut points are whole-message boundaries: after the first link and after both. Size
    // 0 is the empty buffer and must fail like any cut inside a message; the loop stops before the
    // full size.
    const Bytes first = newLink("eth0", 1, 2);
    const Bytes second = newLink("wlan0", 3, 4);
    const Bytes full = join({first, second, done()});
    for (std::size_t size = 0; size < full.size(); ++size) {
        SCOPED_TRACE(testing::Message() << "first " << size << " of " << full.size() << " bytes");
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
        auto [part, entries] = parse(cut, 1);
        if (size == first.size()) {
            EXPECT_EQ(part, LinkDumpPart::more);
            EXPECT_EQ(entries, std::vector<LinkEntry>{entry("eth0", 1, 2)});
        } else if (size == first.size() + second.size()) {
            EXPECT_EQ(part, LinkDumpPart::more);
            EXPECT_EQ(entries.size(), 2u);
        } else {
            EXPECT_EQ(part, LinkDumpPart::failed);
        }
    }
}

// One RTM_NEWSTATS payload: if_stats_msg for `index` and the given attributes.
Bytes statsPayload(std::uint32_t index, std::initializer_list<Bytes> attrs) {
    // The filter mask asks only for the 64-bit link counters block; the parser under test reads
    // the attributes that follow.
    if_stats_msg header{};
    header.ifindex = index;
    header.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    Bytes b;
    append(b, &header, sizeof header);
    for (const auto& a : attrs) b.insert(b.end(), a.begin(), a.end());
    return b;
}

// Same layout as stats64Attr, but with the type used inside an RTM_NEWSTATS message,
// IFLA_STATS_LINK_64.
Bytes link64Attr(std::uint64_t rx, std::uint64_t tx, std::size_t size = sizeof(rtnl_link_stats64)) {
    rtnl_link_stats64 stats{};
    stats.rx_bytes = rx;
    stats.tx_bytes = tx;
    stats.rx_packets = 0xDEADBEEFDEADBEEF;
    stats.tx_packets = 0xDEADBEEFDEADBEEF;
    return attr(IFLA_STATS_LINK_64, &stats, size);
}

// A complete stats record for one interface index with both byte counters.
Bytes newStats(std::uint32_t index, std::uint64_t rx, std::uint64_t tx) {
    return message(RTM_NEWSTATS, statsPayload(index, {link64Attr(rx, tx)}));
}

// Aggregate order: index, hasStats, rx, tx.
LinkCounters counters(int index, std::uint64_t rx, std::uint64_t tx, bool hasStats = true) {
    return LinkCounters{index, hasStats, rx, tx};
}

// Same as parse, with the sequence number fixed to kSeq.
std::pair<LinkDumpPart, std::vector<LinkCounters>> parseStats(const Bytes& bytes, std::size_t shift) {
    std::vector<std::byte> storage(bytes.size() + shift);
    std::copy(bytes.begin(), bytes.end(), storage.begin() + static_cast<std::ptrdiff_t>(shift));
    std::vector<LinkCounters> out;
    auto part = parseStatsDump(storage.data() + shift, bytes.size(), kSeq, out);
    return {part, out};
}

// The first attribute's rta_len in a stats message: 16 bytes of nlmsghdr plus a 12-byte
// if_stats_msg gives 28.
constexpr std::size_t kStatsRtaLenOffset = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(if_stats_msg));

TEST(ParseStatsDumpTest, ReadsIndexAndCountersOfEachLink) {
    struct Case {
        const char* name;
        Bytes bytes;
        LinkDumpPart part;
        std::vector<LinkCounters> entries;  // checked unless the part failed
    };
    // Needs more than 32 bits, so a parser that narrowed the counters would fail the first case.
    const std::uint64_t big = 0x1234567890ull;  // past 4 GiB
    // Unlike the link dump, EOPNOTSUPP and EINVAL, from an error reply or from DONE, give
    // unsupported so the caller can fall back to the full dump; other errors, like EPERM, still
    // fail.
    const Case cases[] = {
        {"links then the end",
         join({newStats(1, 10, 11), newStats(4, big, big + 1), done()}),
         LinkDumpPart::done,
         {counters(1, 10, 11), counters(4, big, big + 1)}},
        {"links, the end in a later part",
         join({newStats(2, 1, 2), newStats(3, 3, 4)}),
         LinkDumpPart::more,
         {counters(2, 1, 2), counters(3, 3, 4)}},
        {"the end alone", done(), LinkDumpPart::done, {}},
        {"a pad attribute before the counters",
         join(
             {message(RTM_NEWSTATS, statsPayload(7, {attr(IFLA_STATS_UNSPEC, nullptr, 0), link64Attr(5, 6)})), done()}),
         LinkDumpPart::done,
         {counters(7, 5, 6)}},
        {"other blocks skipped",
         join({message(RTM_NEWSTATS, statsPayload(7, {attr(IFLA_STATS_AF_SPEC, "\x04\x00\x00\x00", 4), link64Attr(5, 6),
                                                      attr(IFLA_STATS_LINK_XSTATS, "x", 1)})),
               done()}),
         LinkDumpPart::done,
         {counters(7, 5, 6)}},
        {"no counters block",
         join({message(RTM_NEWSTATS, statsPayload(9, {})), done()}),
         LinkDumpPart::done,
         {counters(9, 0, 0, false)}},
        {"counters block too short for the byte counters",
         join({message(RTM_NEWSTATS, statsPayload(9, {link64Attr(5, 6, offsetof(rtnl_link_stats64, tx_bytes))})),
               done()}),
         LinkDumpPart::done,
         {counters(9, 0, 0, false)}},
        {"counters block just long enough",
         join({message(RTM_NEWSTATS, statsPayload(9, {link64Attr(5, 6, offsetof(rtnl_link_stats64, tx_bytes) + 8)})),
               done()}),
         LinkDumpPart::done,
         {counters(9, 5, 6)}},
        {"other messages skipped",
         join({message(NLMSG_NOOP, {}), newLink("eth0", 1, 2), newStats(2, 1, 2), done()}),
         LinkDumpPart::done,
         {counters(2, 1, 2)}},
        {"a kernel without RTM_GETSTATS", errorReply(-EOPNOTSUPP), LinkDumpPart::unsupported, {}},
        {"a kernel refusing the request", errorReply(-EINVAL), LinkDumpPart::unsupported, {}},
        {"the end with a refusal", done(-EOPNOTSUPP), LinkDumpPart::unsupported, {}},
        {"another error reply", errorReply(-EPERM), LinkDumpPart::failed, {}},
        {"error reply too short for its code",
         message(NLMSG_ERROR, Bytes{std::byte{0xa1}, std::byte{0xff}}, kSeq, 0),
         LinkDumpPart::failed,
         {}},
        {"the end with an error code", join({newStats(1, 1, 2), done(-ENOBUFS)}), LinkDumpPart::failed, {}},
        {"overrun", message(NLMSG_OVERRUN, {}), LinkDumpPart::failed, {}},
        {"another request's answer",
         join({message(RTM_NEWSTATS, statsPayload(1, {link64Attr(1, 1)}), kSeq + 1), done()}),
         LinkDumpPart::failed,
         {}},
        {"interrupted dump",
         join(
             {message(RTM_NEWSTATS, statsPayload(1, {link64Attr(1, 1)}), kSeq, NLM_F_MULTI | NLM_F_DUMP_INTR), done()}),
         LinkDumpPart::failed,
         {}},
        {"empty buffer", {}, LinkDumpPart::failed, {}},
        {"message length past the buffer", withLength(newStats(1, 1, 2), 0, 4096), LinkDumpPart::failed, {}},
        {"message length below its header", withLength(newStats(1, 1, 2), 0, 8), LinkDumpPart::failed, {}},
        {"stats message shorter than its header", message(RTM_NEWSTATS, code(1)), LinkDumpPart::failed, {}},
        {"attribute length past the message",
         withLength(newStats(1, 1, 2), kStatsRtaLenOffset, 400, 2),
         LinkDumpPart::failed,
         {}},
        {"attribute length below its header",
         withLength(newStats(1, 1, 2), kStatsRtaLenOffset, 3, 2),
         LinkDumpPart::failed,
         {}},
        {"attribute header cut",
         message(RTM_NEWSTATS, join({statsPayload(1, {}), Bytes{std::byte{8}, std::byte{0}}})),
         LinkDumpPart::failed,
         {}},
    };
    // Same two-alignment pass as the link dump cases.
    for (const auto& c : cases) {
        for (std::size_t shift : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.name << ", shifted by " << shift);
            auto [part, entries] = parseStats(c.bytes, shift);
            EXPECT_EQ(part, c.part);
            if (c.part != LinkDumpPart::failed) {
                EXPECT_EQ(entries, c.entries);
            }
        }
    }
}

// Same cut-point rule as for the link dump; here both boundaries compare the exact counters,
// indexes included.
TEST(ParseStatsDumpTest, EveryTruncationFailsOrStopsAtAMessageBoundary) {
    const Bytes first = newStats(1, 1, 2);
    const Bytes second = newStats(2, 3, 4);
    const Bytes full = join({first, second, done()});
    for (std::size_t size = 0; size < full.size(); ++size) {
        SCOPED_TRACE(testing::Message() << "first " << size << " of " << full.size() << " bytes");
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
        auto [part, entries] = parseStats(cut, 1);
        if (size == first.size()) {
            EXPECT_EQ(part, LinkDumpPart::more);
            EXPECT_EQ(entries, std::vector<LinkCounters>{counters(1, 1, 2)});
        } else if (size == first.size() + second.size()) {
            EXPECT_EQ(part, LinkDumpPart::more);
            EXPECT_EQ(entries, (std::vector<LinkCounters>{counters(1, 1, 2), counters(2, 3, 4)}));
        } else {
            EXPECT_EQ(part, LinkDumpPart::failed);
        }
    }
}

// Sets the index after building, since entry and bare leave it at its default.
LinkEntry indexed(LinkEntry e, int index) {
    e.index = index;
    return e;
}

// The names and link-layer marks of the full dump, the counters of the stats dump.
TEST(MergeCountersTest, TakesCountersOnlyWhenBothDumpsHoldTheSameLinks) {
    // eth0 has no stats in the full dump, so the first case shows hasStats and the counters come
    // from the stats dump, while names and link-layer marks come from `known`.
    const std::vector<LinkEntry> known = {indexed(entry("lo", 1, 1), 1), indexed(bare("wg0", 2, 2), 5),
                                          indexed(entry("eth0", 3, 3, false), 2)};
    struct Case {
        const char* name;
        std::vector<LinkCounters> counters;
        std::optional<std::vector<LinkEntry>> merged;  // none: the full dump is needed
    };
    // A merge is expected only when the stats dump has one record for each known index; a gone,
    // added, replaced or duplicated link, or an empty dump, means the full dump is needed.
    const Case cases[] = {
        {"same links",
         {counters(1, 10, 11), counters(5, 20, 21), counters(2, 0x100000000ull, 31)},
         std::vector<LinkEntry>{indexed(entry("lo", 10, 11), 1), indexed(bare("wg0", 20, 21), 5),
                                indexed(entry("eth0", 0x100000000ull, 31), 2)}},
        {"counters missing for one link",
         {counters(1, 10, 11), counters(5, 0, 0, false), counters(2, 30, 31)},
         std::vector<LinkEntry>{indexed(entry("lo", 10, 11), 1), indexed(bare("wg0", 0, 0, false), 5),
                                indexed(entry("eth0", 30, 31), 2)}},
        {"a link gone", {counters(1, 10, 11), counters(2, 30, 31)}, std::nullopt},
        {"a link added", {counters(1, 1, 1), counters(5, 1, 1), counters(2, 1, 1), counters(9, 1, 1)}, std::nullopt},
        {"one link replaced by another", {counters(1, 1, 1), counters(6, 1, 1), counters(2, 1, 1)}, std::nullopt},
        {"one link twice, another missing", {counters(1, 1, 1), counters(1, 1, 1), counters(2, 1, 1)}, std::nullopt},
        {"no links", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output of an earlier tick, to be overwritten.
        std::vector<LinkEntry> out = {entry("stale", 7, 7)};
        // On success `out` must equal the expected list exactly, so the stale entry must not stay
        // behind.
        const bool merged = mergeCounters(known, c.counters, out);
        EXPECT_EQ(merged, c.merged.has_value());
        if (c.merged && merged) {
            EXPECT_EQ(out, *c.merged);
            // Needed because the LinkEntry equality ignores index.
            for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].index, (*c.merged)[i].index);
        }
    }
}

// The kernel's own loopback counter from sysfs, or nullopt if the file is missing or does not hold
// a number.
std::optional<std::uint64_t> sysfsCounter(const char* name) {
    std::ifstream in(std::string("/sys/class/net/lo/statistics/") + name);
    std::uint64_t value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

// The 32-bit counter seen over netlink lies between two sysfs reads taken around it.
void expectBetween(std::uint32_t seen, std::uint64_t before, std::uint64_t after) {
    // Works modulo 2^32: subtracting the low 32 bits of `before` gives the bytes counted since
    // then, even across a wrap. For example, before 0x1FFFFFFF0 and seen 0x10 give 0x20, which
    // must not exceed after - before.
    const auto sinceBefore = static_cast<std::uint32_t>(seen - static_cast<std::uint32_t>(before));
    EXPECT_LE(sinceBefore, after - before) << "seen " << seen << ", sysfs " << before << " then " << after;
}

TEST(LinkStatsReaderTest, LoopbackCountersMatchSysfs) {
    // One reader kept across the rounds, so its socket and any state it holds between reads carry
    // from one round to the next.
    LinkStatsReader reader;
    std::vector<LinkEntry> links;
    std::vector<LinkEntry> first;
    // Three times on the same socket, each request with its own sequence number: the first
    // takes the full dump, the others the counters alone and must list the same links.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // Reads taken just before and just after the netlink read bound what the reader may
        // report, since loopback traffic can go on in between.
        const auto rxBefore = sysfsCounter("rx_bytes");
        const auto txBefore = sysfsCounter("tx_bytes");
        ASSERT_TRUE(reader.read(links));
        const auto rxAfter = sysfsCounter("rx_bytes");
        const auto txAfter = sysfsCounter("tx_bytes");
        ASSERT_TRUE(rxBefore && txBefore && rxAfter && txAfter);

        // Loopback is the one link every Linux network namespace has, so the test looks for it by
        // name.
        auto lo = std::find_if(links.begin(), links.end(), [](const LinkEntry& e) { return e.name == "lo"; });
        ASSERT_NE(lo, links.end());
        EXPECT_TRUE(lo->linkLayer);
        EXPECT_TRUE(lo->hasStats);
        expectBetween(lo->rxBytes, *rxBefore, *rxAfter);
        expectBetween(lo->txBytes, *txBefore, *txAfter);

        // Round 0 is the reference; later rounds must list the same links in the same order with
        // the same indexes, names and link-layer marks.
        if (round == 0) first = links;
        ASSERT_EQ(links.size(), first.size());
        for (std::size_t i = 0; i < links.size(); ++i) {
            EXPECT_EQ(links[i].index, first[i].index);
            EXPECT_EQ(links[i].name, first[i].name);
            EXPECT_EQ(links[i].linkLayer, first[i].linkLayer);
            // Real interface indexes start at 1, so 0 would mean the index was never filled in.
            EXPECT_GT(links[i].index, 0);
        }
    }
}

bool writeFile(const char* path, const std::string& text) {
    // No O_CREAT: the /proc files written here already exist, and a failed open reports false.
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One write call; a short write counts as failure, since these /proc files take their content
    // in a single write.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// What the child of the rename test found, as its exit status.
enum RenameOutcome { renameSeen = 0, noNamespace = 10, renameRefused = 11, readFailed = 12, oldNameKept = 13 };

// In a network namespace of its own (as root of a user namespace of its own), renames its
// loopback between two reads: the counters-only path must still see the new name.
int renameInOwnNamespace() {
    // Taken before unshare, because once the new user namespace exists, and until its maps are
    // written, the process's own ids are unmapped there.
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return noNamespace;
    // An unprivileged process must deny setgroups before it may write gid_map. The maps make it
    // root inside the new user namespace, which gives it the rights to rename interfaces in its
    // own network namespace.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return noNamespace;
    }
    LinkStatsReader reader;
    std::vector<LinkEntry> links;
    // Two reads move the reader past the full dump, so the rename below is seen through the
    // counters-only path.
    if (!reader.read(links) || !reader.read(links)) return readFailed;  // the full dump, then the counters
    ifreq request{};
    // strncpy stops one short of IFNAMSIZ, and the value-initialised request keeps the last byte
    // zero, so both names end in a NUL.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::strncpy(request.ifr_newname, "tv0", IFNAMSIZ - 1);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::ioctl(fd, SIOCSIFNAME, &request) != 0) return renameRefused;
    ::close(fd);
    // The third read must show the new name; listing "lo" instead means stale names were kept from
    // the full dump.
    if (!reader.read(links)) return readFailed;
    const bool renamed = std::any_of(links.begin(), links.end(), [](const LinkEntry& e) { return e.name == "tv0"; });
    return renamed ? renameSeen : oldNameKept;
}

TEST(LinkStatsReaderTest, ARenamedLinkIsListedUnderItsNewName) {
    // Forked: the namespaces stay with the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running exit handlers or the test framework's teardown in the
    // forked copy; the exit status carries the outcome.
    if (child == 0) ::_exit(renameInOwnNamespace());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Without namespaces or permission to rename, the machine cannot run the check, so the test is
    // skipped; GTEST_SKIP returns, so no case falls through. Any other status must be renameSeen.
    switch (WEXITSTATUS(status)) {
        case noNamespace:
            GTEST_SKIP() << "this machine allows no user and network namespace of the test's own (unshare failed)";
        case renameRefused:
            GTEST_SKIP() << "the kernel refused to rename the namespace's loopback";
        default:
            EXPECT_EQ(WEXITSTATUS(status), renameSeen)
                << (WEXITSTATUS(status) == oldNameKept ? "listed under its old name" : "a read failed");
    }
}

}  // namespace
}  // namespace tonavirk
