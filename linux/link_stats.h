// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readers/system_source.h"

namespace tonavirk {

// Where one received part of a link dump leaves the dump.
enum class LinkDumpPart {
    more,    // links taken; the dump goes on in the next part
    done,    // the end of the dump was in this part
    failed,  // an error reply, a foreign sequence number, an interrupted dump or a malformed message
};

// Appends one entry per RTM_NEWLINK message in `data` (one datagram of an RTM_GETLINK
// dump answering request `seq`): its name and byte counters (IFLA_IFNAME; IFLA_STATS64,
// else the 32-bit IFLA_STATS of an old kernel, which wrap every 4 GiB). Only a link with a link-layer address
// (IFLA_ADDRESS of non-zero length) is a link-layer entry; others are listed as not link-layer, as getifaddrs leaves
// them without an address. Never reads outside [data, data + size).
LinkDumpPart parseLinkDump(const std::byte* data, std::size_t size, std::uint32_t seq, std::vector<LinkEntry>& out);

// The interfaces and their byte counters, from an RTM_GETLINK dump on a kept
// NETLINK_ROUTE socket: what getifaddrs' link-layer entries hold, without its
// address dump. Calls must not overlap; they may come from any thread, one at a time.
class LinkStatsReader {
public:
    LinkStatsReader();
    ~LinkStatsReader();
    LinkStatsReader(const LinkStatsReader&) = delete;
    LinkStatsReader& operator=(const LinkStatsReader&) = delete;

    // The link list, or false when it cannot be had this time (`out` is then unspecified).
    // The socket is opened on first use and again after any failure.
    bool read(std::vector<LinkEntry>& out);

private:
    bool open();
    void close();
    bool request();
    bool receiveDump(std::vector<LinkEntry>& out);

    int fd_ = -1;
    std::uint32_t seq_ = 0;
    std::size_t bufferSize_;
    std::unique_ptr<std::byte[]> buffer_;
};

}  // namespace tonavirk
