// SPDX-License-Identifier: GPL-3.0-or-later
#include "linux/link_stats.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace tonavirk {

namespace {
// Room for one dump datagram. The kernel fills dump parts up to about 32 KiB unless a
// single link needs more; a truncated datagram makes the buffer grow for the next call.
constexpr std::size_t kInitialBuffer = 64 * 1024;
constexpr std::size_t kMaxBuffer = 1024 * 1024;
// A tick never waits longer than this for the kernel's next dump part.
constexpr long kReceiveTimeoutMicros = 200 * 1000;

// Netlink messages in a crafted or received buffer need not sit at aligned addresses.
template <class T>
T load(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

constexpr std::size_t align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

constexpr std::size_t kStatsNeeded = offsetof(rtnl_link_stats, tx_bytes) + sizeof(rtnl_link_stats::tx_bytes);
constexpr std::size_t kStats64Needed = offsetof(rtnl_link_stats64, tx_bytes) + sizeof(rtnl_link_stats64::tx_bytes);

// One RTM_NEWLINK payload (ifinfomsg and its attributes); false when malformed.
bool parseLink(const std::byte* data, std::size_t size, std::vector<LinkEntry>& out) {
    if (size < sizeof(ifinfomsg)) return false;
    LinkEntry entry;  // not link-layer until a link-layer address turns up
    entry.index = load<ifinfomsg>(data).ifi_index;
    bool counters64 = false;  // the 64-bit counters win over the 32-bit ones, in either order
    std::size_t pos = align4(sizeof(ifinfomsg));
    while (pos < size) {
        const std::size_t left = size - pos;
        if (left < sizeof(rtattr)) return false;
        const auto attr = load<rtattr>(data + pos);
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > left) return false;
        const std::byte* payload = data + pos + sizeof(rtattr);
        const std::size_t payloadSize = attr.rta_len - sizeof(rtattr);
        switch (attr.rta_type & NLA_TYPE_MASK) {
            case IFLA_IFNAME: {
                // Up to the NUL, or the whole payload when it has none.
                const void* nul = std::memchr(payload, 0, payloadSize);
                const std::size_t length =
                    nul ? static_cast<std::size_t>(static_cast<const std::byte*>(nul) - payload) : payloadSize;
                entry.name.assign(reinterpret_cast<const char*>(payload), length);
                break;
            }
            case IFLA_ADDRESS:
                // A tun or WireGuard link has none; its traffic also crosses the link under it.
                if (payloadSize > 0) entry.linkLayer = true;
                break;
            case IFLA_STATS64:
                if (payloadSize >= kStats64Needed) {
                    entry.hasStats = counters64 = true;
                    entry.rxBytes = load<std::uint64_t>(payload + offsetof(rtnl_link_stats64, rx_bytes));
                    entry.txBytes = load<std::uint64_t>(payload + offsetof(rtnl_link_stats64, tx_bytes));
                }
                break;
            case IFLA_STATS:
                if (!counters64 && payloadSize >= kStatsNeeded) {
                    entry.hasStats = true;
                    entry.rxBytes = load<std::uint32_t>(payload + offsetof(rtnl_link_stats, rx_bytes));
                    entry.txBytes = load<std::uint32_t>(payload + offsetof(rtnl_link_stats, tx_bytes));
                }
                break;
            default:
                break;
        }
        pos += align4(attr.rta_len);
    }
    out.push_back(std::move(entry));
    return true;
}

// One RTM_NEWSTATS payload (if_stats_msg and its attributes); false when malformed.
bool parseStats(const std::byte* data, std::size_t size, std::vector<LinkCounters>& out) {
    if (size < sizeof(if_stats_msg)) return false;
    LinkCounters entry;
    entry.index = static_cast<int>(load<if_stats_msg>(data).ifindex);
    std::size_t pos = align4(sizeof(if_stats_msg));
    while (pos < size) {
        const std::size_t left = size - pos;
        if (left < sizeof(rtattr)) return false;
        const auto attr = load<rtattr>(data + pos);
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > left) return false;
        const std::byte* payload = data + pos + sizeof(rtattr);
        const std::size_t payloadSize = attr.rta_len - sizeof(rtattr);
        // Padding attributes (IFLA_STATS_UNSPEC) may come before the 64-bit block.
        if ((attr.rta_type & NLA_TYPE_MASK) == IFLA_STATS_LINK_64 && payloadSize >= kStats64Needed) {
            entry.hasStats = true;
            entry.rxBytes = load<std::uint64_t>(payload + offsetof(rtnl_link_stats64, rx_bytes));
            entry.txBytes = load<std::uint64_t>(payload + offsetof(rtnl_link_stats64, tx_bytes));
        }
        pos += align4(attr.rta_len);
    }
    out.push_back(entry);
    return true;
}

// The kernel's answer to a request it does not know (RTM_GETSTATS before 4.7).
bool unknownRequest(int code) {
    return code == -EOPNOTSUPP || code == -EINVAL;
}

// Walks the messages of one dump datagram, handing each message of `type` to `parse`.
template <class Parse>
LinkDumpPart walkDump(const std::byte* data, std::size_t size, std::uint32_t seq, std::uint16_t type, Parse&& parse) {
    if (size == 0) return LinkDumpPart::failed;
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t left = size - offset;
        if (left < sizeof(nlmsghdr)) return LinkDumpPart::failed;
        const auto header = load<nlmsghdr>(data + offset);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > left) return LinkDumpPart::failed;
        if (header.nlmsg_seq != seq) return LinkDumpPart::failed;
        // Links changed during the dump: the list may miss or repeat one.
        if (header.nlmsg_flags & NLM_F_DUMP_INTR) return LinkDumpPart::failed;
        const std::byte* payload = data + offset + NLMSG_HDRLEN;
        const std::size_t payloadSize = header.nlmsg_len > NLMSG_HDRLEN ? header.nlmsg_len - NLMSG_HDRLEN : 0;
        if (header.nlmsg_type == NLMSG_DONE) {
            // The kernel reports a dump that failed part way as a negative code here.
            if (payloadSize >= sizeof(int)) {
                const int code = load<int>(payload);
                if (unknownRequest(code)) return LinkDumpPart::unsupported;
                if (code < 0) return LinkDumpPart::failed;
            }
            return LinkDumpPart::done;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            if (payloadSize >= sizeof(int) && unknownRequest(load<int>(payload))) return LinkDumpPart::unsupported;
            return LinkDumpPart::failed;
        }
        if (header.nlmsg_type == NLMSG_OVERRUN) return LinkDumpPart::failed;
        if (header.nlmsg_type == type && !parse(payload, payloadSize)) return LinkDumpPart::failed;
        offset += align4(header.nlmsg_len);
    }
    return LinkDumpPart::more;
}
}  // namespace

LinkDumpPart parseLinkDump(const std::byte* data, std::size_t size, std::uint32_t seq, std::vector<LinkEntry>& out) {
    const auto part = walkDump(data, size, seq, RTM_NEWLINK,
                               [&out](const std::byte* p, std::size_t n) { return parseLink(p, n, out); });
    // Every kernel knows RTM_GETLINK: such an answer is an error like any other.
    return part == LinkDumpPart::unsupported ? LinkDumpPart::failed : part;
}

LinkDumpPart parseStatsDump(const std::byte* data, std::size_t size, std::uint32_t seq,
                            std::vector<LinkCounters>& out) {
    return walkDump(data, size, seq, RTM_NEWSTATS,
                    [&out](const std::byte* p, std::size_t n) { return parseStats(p, n, out); });
}

bool mergeCounters(const std::vector<LinkEntry>& known, const std::vector<LinkCounters>& counters,
                   std::vector<LinkEntry>& out) {
    if (known.size() != counters.size()) return false;
    out.resize(known.size());
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (known[i].index != counters[i].index) return false;
        // Assigned field by field: the names keep their storage from tick to tick.
        out[i].name = known[i].name;
        out[i].linkLayer = known[i].linkLayer;
        out[i].index = known[i].index;
        out[i].hasStats = counters[i].hasStats;
        out[i].rxBytes = counters[i].rxBytes;
        out[i].txBytes = counters[i].txBytes;
    }
    return true;
}

LinkStatsReader::LinkStatsReader() : bufferSize_(kInitialBuffer) {}

LinkStatsReader::~LinkStatsReader() {
    close();
}

bool LinkStatsReader::open() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return false;
    const timeval timeout{0, kReceiveTimeoutMicros};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        close();
        return false;
    }
    if (!buffer_) buffer_.reset(new std::byte[bufferSize_]);
    // Without the notifications a rename goes unseen until a link comes or goes; the counters
    // stay right, so the reader goes on without them.
    changesFd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (changesFd_ >= 0) {
        sockaddr_nl groups{};
        groups.nl_family = AF_NETLINK;
        groups.nl_groups = RTMGRP_LINK;
        if (::bind(changesFd_, reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
            ::close(changesFd_);
            changesFd_ = -1;
        }
    }
    knownValid_ = false;  // changes while closed went unseen
    return true;
}

void LinkStatsReader::close() {
    // A fresh socket next time: nothing left of an unfinished or foreign dump.
    if (fd_ >= 0) ::close(fd_);
    if (changesFd_ >= 0) ::close(changesFd_);
    fd_ = changesFd_ = -1;
}

bool LinkStatsReader::request(std::uint16_t type) {
    // ifinfomsg and if_stats_msg both begin with the family; the stats request also
    // names the one block it wants.
    struct {
        nlmsghdr header;
        union {
            ifinfomsg link;
            if_stats_msg stats;
        } body;
    } message{};
    std::size_t size = NLMSG_HDRLEN;
    if (type == RTM_GETSTATS) {
        message.body.stats.family = AF_UNSPEC;
        message.body.stats.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
        size += sizeof(if_stats_msg);
    } else {
        message.body.link.ifi_family = AF_UNSPEC;
        size += sizeof(ifinfomsg);
    }
    message.header.nlmsg_len = static_cast<std::uint32_t>(size);
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do {
        n = ::sendto(fd_, &message, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

template <class Parse>
LinkDumpPart LinkStatsReader::receive(Parse&& parse) {
    for (;;) {
        sockaddr_nl from{};
        iovec io{buffer_.get(), bufferSize_};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        ssize_t n;
        do {
            n = ::recvmsg(fd_, &message, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return LinkDumpPart::failed;  // includes the receive timeout (EAGAIN)
        if (message.msg_flags & MSG_TRUNC) {
            if (bufferSize_ < kMaxBuffer) {
                bufferSize_ *= 2;
                buffer_.reset(new std::byte[bufferSize_]);
            }
            return LinkDumpPart::failed;
        }
        // Only the kernel answers the dump; any other sender is not to be believed.
        if (message.msg_namelen != sizeof from || from.nl_pid != 0) return LinkDumpPart::failed;
        const auto part = parse(buffer_.get(), static_cast<std::size_t>(n));
        if (part != LinkDumpPart::more) return part;
    }
}

bool LinkStatsReader::readLinks(std::vector<LinkEntry>& out) {
    if (!request(RTM_GETLINK)) return false;
    return receive([&](const std::byte* data, std::size_t size) { return parseLinkDump(data, size, seq_, out); }) ==
           LinkDumpPart::done;
}

LinkDumpPart LinkStatsReader::readCounters() {
    counters_.clear();
    if (!request(RTM_GETSTATS)) return LinkDumpPart::failed;
    return receive(
        [&](const std::byte* data, std::size_t size) { return parseStatsDump(data, size, seq_, counters_); });
}

bool LinkStatsReader::linksChanged() {
    if (changesFd_ < 0) return false;
    bool changed = false;
    for (;;) {
        // Only whether something came matters, not what.
        const ssize_t n = ::recv(changesFd_, buffer_.get(), bufferSize_, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // ENOBUFS: notifications were lost, so anything may have changed.
        if (n > 0 || (n < 0 && errno == ENOBUFS)) {
            changed = true;
        } else {
            return changed;  // EAGAIN: all drained
        }
    }
}

bool LinkStatsReader::read(std::vector<LinkEntry>& out) {
    out.clear();
    if (fd_ < 0 && !open()) return false;
    if (linksChanged()) knownValid_ = false;
    if (!statsUnsupported_ && knownValid_) {
        switch (readCounters()) {
            case LinkDumpPart::done:
                if (mergeCounters(known_, counters_, out)) return true;
                out.clear();
                break;  // a link came or went: the full dump below
            case LinkDumpPart::unsupported:
                statsUnsupported_ = true;
                break;
            default:
                close();
                return false;
        }
    }
    if (!readLinks(out)) {
        close();
        return false;
    }
    known_ = out;
    knownValid_ = true;
    return true;
}

}  // namespace tonavirk
