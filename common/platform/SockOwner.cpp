/*
 * Finds the user id that owns the other end of a local TCP connection. It asks the kernel's socket
 * diagnostics over netlink for the socket whose source and destination are our connection's two
 * ends swapped. FillPeerId builds that swapped lookup key, and GetLoopbackPeerUid sends one
 * request and reads one reply on a short-lived netlink socket; every failure sets the last error
 * and returns -1.
 */
#include "common/platform/SockOwner.h"

#include "common/platform/LastError.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrin {

namespace {

// Fills a diagnostics socket id for the connection seen from the peer's side: its source is
// our peer, its destination our local end.
bool FillPeerId(const sockaddr_storage& local, const sockaddr_storage& peer, inet_diag_sockid& id)
{
    // Zeroing first leaves the unused tail of idiag_src and idiag_dst clear for IPv4, where only
    // their first 4 bytes are filled.
    std::memset(&id, 0, sizeof(id));
    if (peer.ss_family == AF_INET) {
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        // local is read as the peer's family; both come from one connected socket, whose two ends
        // share a family.
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        id.idiag_sport = p.sin_port;
        id.idiag_dport = l.sin_port;
        std::memcpy(id.idiag_src, &p.sin_addr, 4);
        std::memcpy(id.idiag_dst, &l.sin_addr, 4);
    } else if (peer.ss_family == AF_INET6) {
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        id.idiag_sport = p.sin6_port;
        id.idiag_dport = l.sin6_port;
        std::memcpy(id.idiag_src, &p.sin6_addr, 16);
        std::memcpy(id.idiag_dst, &l.sin6_addr, 16);
    } else {
        return false;
    }
    id.idiag_if = 0;
    // With no interface and no cookie to match, the kernel finds the socket by addresses and ports
    // alone.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return true;
}

}  // namespace

int GetLoopbackPeerUid(int sock, uint32_t* uid)
{
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof(local), plen = sizeof(peer);
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        SetLastError(WinErrorFromErrno(errno));
        return -1;
    }
    struct {
        nlmsghdr hdr;
        inet_diag_req_v2 req;
    } request{};
    // Only IPv4 and IPv6 peers can be looked up; any other family ends here.
    if (!FillPeerId(local, peer, request.req.id)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    request.hdr.nlmsg_len = sizeof(request);
    request.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.hdr.nlmsg_flags = NLM_F_REQUEST;
    request.req.sdiag_family = static_cast<uint8_t>(peer.ss_family);
    request.req.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set, so the peer's socket matches whatever TCP state it is in.
    request.req.idiag_states = ~0u;

    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) {
        SetLastError(WinErrorFromErrno(errno));
        return -1;
    }
    timeval tv{2, 0};
    // Bounds the recv below to 2 seconds; a kernel that does not answer then fails the call with
    // the receive error instead of blocking.
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int result = -1;
    if (sendto(nl, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(request))) {
        SetLastError(WinErrorFromErrno(errno));
        close(nl);
        return -1;
    }
    // Aligned for nlmsghdr so the NLMSG macros can read headers in place in the buffer.
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = recv(nl, buf, sizeof(buf), 0);
    if (n < 0) {
        SetLastError(WinErrorFromErrno(errno));
    } else {
        int left = static_cast<int>(n);
        // NLMSG_OK stops at a truncated header and NLMSG_NEXT subtracts each message's aligned
        // length from left, so the walk stays inside the received bytes.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                *uid = msg->idiag_uid;
                result = 0;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE)
                break;
        }
        // Also reached when the kernel answered only with NLMSG_ERROR, for example when no socket
        // matches the swapped id.
        if (result != 0)
            SetLastError(ERROR_NOT_FOUND);
    }
    close(nl);
    return result;
}

}  // namespace kestrin
