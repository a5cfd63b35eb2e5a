// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readers/system_source.h"

namespace tonavirk {

// Where one received part of a dump leaves the dump.
enum class LinkDumpPart {
    more,         // entries taken; the dump goes on in the next part
    done,         // the end of the dump was in this part
    failed,       // an error reply, a foreign sequence number, an interrupted dump or a malformed message
    unsupported,  // the kernel does not know the request (EOPNOTSUPP or EINVAL): an older kernel
};

// Appends one entry per RTM_NEWLINK message in `data` (one datagram of an RTM_GETLINK
// dump answering request `seq`): its index, name and byte counters (IFLA_IFNAME; IFLA_STATS64,
// else the 32-bit IFLA_STATS of an old kernel, which wrap every 4 GiB). Only a link with a link-layer address
// (IFLA_ADDRESS of non-zero length) is a link-layer entry; others are listed as not link-layer, as getifaddrs leaves
// them without an address. Never reads outside [data, data + size).
LinkDumpPart parseLinkDump(const std::byte* data, std::size_t size, std::uint32_t seq, std::vector<LinkEntry>& out);

// The byte counters of one interface, as an RTM_GETSTATS dump has them: no name, no address.
struct LinkCounters {
    int index = 0;
    bool hasStats = false;
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
};

// Appends one entry per RTM_NEWSTATS message in `data` (one datagram of an RTM_GETSTATS
// dump asking for IFLA_STATS_LINK_64 alone, answering request `seq`).
// Never reads outside [data, data + size).
LinkDumpPart parseStatsDump(const std::byte* data, std::size_t size, std::uint32_t seq, std::vector<LinkCounters>& out);

// The link list of `known` (a full link dump) with the counters of `counters` in place of
// its own. The kernel walks its interfaces in the same order for both dumps, so the two
// match index for index; false, leaving `out` unspecified, when they do not: a link came
// or went (or the order differs, and the full dump is taken again).
bool mergeCounters(const std::vector<LinkEntry>& known, const std::vector<LinkCounters>& counters,
                   std::vector<LinkEntry>& out);

// The interfaces and their byte counters on kept NETLINK_ROUTE sockets: what getifaddrs'
// link-layer entries hold, without its address dump. Each call asks the kernel for the
// counters alone (RTM_GETSTATS); the names and addresses come from a full RTM_GETLINK
// dump, taken again only when a link comes, goes or changes. Kernels without
// RTM_GETSTATS (before 4.7) get the full dump every time.
// Calls must not overlap; they may come from any thread, one at a time.
class LinkStatsReader {
public:
    LinkStatsReader();
    ~LinkStatsReader();
    LinkStatsReader(const LinkStatsReader&) = delete;
    LinkStatsReader& operator=(const LinkStatsReader&) = delete;

    // The link list, or false when it cannot be had this time (`out` is then unspecified).
    // The sockets are opened on first use and again after any failure.
    bool read(std::vector<LinkEntry>& out);

private:
    bool open();
    void close();
    bool request(std::uint16_t type);
    template <class Parse>
    LinkDumpPart receive(Parse&& parse);
    bool readLinks(std::vector<LinkEntry>& out);
    LinkDumpPart readCounters();
    bool linksChanged();

    int fd_ = -1;
    int changesFd_ = -1;  // link notifications: a rename or a new address keeps the index
    bool statsUnsupported_ = false;
    bool knownValid_ = false;
    std::uint32_t seq_ = 0;
    std::size_t bufferSize_;
    std::unique_ptr<std::byte[]> buffer_;
    std::vector<LinkEntry> known_;  // the last full dump
    std::vector<LinkCounters> counters_;
};

}  // namespace tonavirk
