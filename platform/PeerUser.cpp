// Linux: the peer's socket is found by its address and port through netlink sock_diag
// (inet_diag), an exact lookup that any user may make, and its owner read from idiag_uid.
#include "PeerUser.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "Handles.h"

namespace {

// TCP states whose socket record is not a full socket: the kernel reports user 0 for them,
// which says nothing about who made the connection.
constexpr unsigned char TcpTimeWait = 6;
constexpr unsigned char TcpNewSynRecv = 12;

// One end of the connection as the lookup names it.
struct End {
    unsigned char family = 0;
    __be32 words[4] = {};
    __be16 port = 0;
};

// An IPv4 address seen through an IPv6 socket is an IPv4 connection: the peer's socket is
// then an IPv4 one.
bool endOf(const sockaddr_storage& address, End& end) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        end.family = AF_INET;
        end.words[0] = v4.sin_addr.s_addr;
        end.port = v4.sin_port;
        return true;
    }
    if (address.ss_family != AF_INET6) return false;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    end.port = v6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        end.family = AF_INET;
        memcpy(&end.words[0], v6.sin6_addr.s6_addr + 12, 4);
    } else {
        end.family = AF_INET6;
        memcpy(end.words, v6.sin6_addr.s6_addr, 16);
    }
    return true;
}

bool readEnds(int fd, End& local, End& peer) {
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t oursLength = sizeof ours;
    socklen_t theirsLength = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0) return false;
    return endOf(ours, local) && endOf(theirs, peer) && local.family == peer.family;
}

bool sendLookup(int netlink, const End& local, const End& peer) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = peer.family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's socket: its own end is the source, ours the destination.
    message.request.id.idiag_sport = peer.port;
    message.request.id.idiag_dport = local.port;
    memcpy(message.request.id.idiag_src, peer.words, sizeof peer.words);
    memcpy(message.request.id.idiag_dst, local.words, sizeof local.words);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t sent =
            sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (sent == static_cast<ssize_t>(sizeof message)) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

// The owner from the kernel's answer, which it queues before the request's send returns.
std::optional<uid_t> readOwner(int netlink, const End& local, const End& peer) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t length;
    while ((length = recv(netlink, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
    }
    if (length <= 0) return std::nullopt;
    auto left = static_cast<unsigned>(length);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        // NLMSG_ERROR: no such socket (it is on another machine, or gone).
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (found->id.idiag_sport != peer.port || found->id.idiag_dport != local.port) return std::nullopt;
        if (found->idiag_state == TcpTimeWait || found->idiag_state == TcpNewSynRecv) return std::nullopt;
        return found->idiag_uid;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> kalmoraPeerUser(int fd) {
    End local;
    End peer;
    if (!readEnds(fd, local, peer)) return std::nullopt;
    Kalmora::unique_fd netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink || !sendLookup(netlink.get(), local, peer)) return std::nullopt;
    return readOwner(netlink.get(), local, peer);
}
