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
    LinkEntry entry;          // not link-layer until a link-layer address turns up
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
}  // namespace

LinkDumpPart parseLinkDump(const std::byte* data, std::size_t size, std::uint32_t seq, std::vector<LinkEntry>& out) {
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
        switch (header.nlmsg_type) {
            case NLMSG_DONE:
                // The kernel reports a dump that failed part way as a negative code here.
                if (payloadSize >= sizeof(int) && load<int>(payload) < 0) return LinkDumpPart::failed;
                return LinkDumpPart::done;
            case NLMSG_ERROR:
            case NLMSG_OVERRUN:
                return LinkDumpPart::failed;
            case RTM_NEWLINK:
                if (!parseLink(payload, payloadSize, out)) return LinkDumpPart::failed;
                break;
            default:
                break;
        }
        offset += align4(header.nlmsg_len);
    }
    return LinkDumpPart::more;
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
    return true;
}

void LinkStatsReader::close() {
    // A fresh socket next time: nothing left of an unfinished or foreign dump.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool LinkStatsReader::request() {
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = RTM_GETLINK;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = ++seq_;
    message.link.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do {
        n = ::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof message);
}

bool LinkStatsReader::receiveDump(std::vector<LinkEntry>& out) {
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
        if (n <= 0) return false;  // includes the receive timeout (EAGAIN)
        if (message.msg_flags & MSG_TRUNC) {
            if (bufferSize_ < kMaxBuffer) {
                bufferSize_ *= 2;
                buffer_.reset(new std::byte[bufferSize_]);
            }
            return false;
        }
        // Only the kernel answers the dump; any other sender is not to be believed.
        if (message.msg_namelen != sizeof from || from.nl_pid != 0) return false;
        switch (parseLinkDump(buffer_.get(), static_cast<std::size_t>(n), seq_, out)) {
            case LinkDumpPart::done:
                return true;
            case LinkDumpPart::failed:
                return false;
            case LinkDumpPart::more:
                break;
        }
    }
}

bool LinkStatsReader::read(std::vector<LinkEntry>& out) {
    out.clear();
    if (fd_ < 0 && !open()) return false;
    if (!request() || !receiveDump(out)) {
        close();
        return false;
    }
    return true;
}

}  // namespace tonavirk
