/*
 * Finds the user that owns the far socket of a local TCP connection. EndsOf reads both addresses
 * of the descriptor, and the lookup then searches for a socket with the two swapped, because on
 * one machine the peer's socket is in the kernel's tables too. AskNetlink asks for that one
 * socket, ReadProc scans a text table for it, and LoopbackPeerOwner goes from the first to the
 * second only when the first could not be asked.
 */
#include "helpers/web_render/egress/internal/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace k27::web_render::egress {
namespace {

struct Ends {
  sockaddr_storage peer = {};
  sockaddr_storage local = {};
};

// CopyAddress puts the address and port of `address` where the diagnostics want them (network
// byte order, IPv4 in the first word).
void CopyAddress(const sockaddr_storage& address, __be16* port, __be32* words) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    *port = v4.sin_port;
    // Only the first word is written for IPv4, so callers pass in zeroed words.
    words[0] = v4.sin_addr.s_addr;
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    *port = v6.sin6_port;
    memcpy(words, &v6.sin6_addr, sizeof(v6.sin6_addr));
  }
}

// AskNetlink asks the kernel's socket diagnostics for the socket whose own end is the peer's.
absl::StatusOr<uid_t> AskNetlink(const Ends& ends) {
  const int channel = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (channel < 0) return absl::UnavailableError(absl::StrCat("netlink: ", strerror(errno)));
  // The kernel answers at once; the bound only keeps a broken one from stopping the loop.
  const timeval bound = {.tv_sec = 2, .tv_usec = 0};
  setsockopt(channel, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message = {};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = ends.peer.ss_family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's end goes in as the source. If the client at port 40000 is connected to port 8080
  // here, the question is for 40000 to 8080; the other way round it would find this process's own
  // socket and report its user.
  CopyAddress(ends.peer, &message.request.id.idiag_sport, message.request.id.idiag_src);
  CopyAddress(ends.local, &message.request.id.idiag_dport, message.request.id.idiag_dst);
  // No cookie is known, so the kernel matches by addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  // This stays the result when the wait times out or the answer is of another kind, and being
  // UNAVAILABLE it sends LoopbackPeerOwner on to /proc.
  absl::StatusOr<uid_t> owner = absl::UnavailableError("netlink: no answer");
  alignas(nlmsghdr) char answer[8192];
  if (sendto(channel, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) < 0) {
    owner = absl::UnavailableError(absl::StrCat("netlink: ", strerror(errno)));
  } else if (const ssize_t got = recv(channel, answer, sizeof(answer), 0); got > 0) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (NLMSG_OK(header, static_cast<size_t>(got)) && header->nlmsg_type == NLMSG_ERROR) {
      // The kernel reports errors as negative errno values. ENOENT is a real answer, that no such
      // socket exists, and is kept apart from failures to ask.
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      owner = error == ENOENT ? absl::NotFoundError("no socket at the other end")
                              : absl::UnavailableError(absl::StrCat("netlink: ", strerror(error)));
    } else if (NLMSG_OK(header, static_cast<size_t>(got)) &&
               header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      owner = static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid);
    }
  }
  close(channel);
  return owner;
}

// ProcEnd is an end as /proc/net/tcp and tcp6 print it: the address's words in host order, then
// the port.
std::string ProcEnd(const sockaddr_storage& address) {
  __be16 port = 0;
  __be32 words[4] = {};
  CopyAddress(address, &port, words);
  std::string text;
  for (int i = 0; i < (address.ss_family == AF_INET ? 1 : 4); ++i) {
    absl::StrAppendFormat(&text, "%08X", words[i]);
  }
  return absl::StrFormat("%s:%04X", text, ntohs(port));
}

// ReadProc finds the peer's socket in the table of /proc that the kernel keeps for every reader.
absl::StatusOr<uid_t> ReadProc(const Ends& ends) {
  std::ifstream table(ends.peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) return absl::UnavailableError("cannot read /proc/net/tcp");
  // The table lists each socket from its own side, so the peer's address is sought in the local
  // column.
  const std::string own = ProcEnd(ends.peer);
  const std::string other = ProcEnd(ends.local);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    uid_t uid = 0;
    // The uid is the eighth column; the seven before it are read just to reach it, and a line too
    // short for that is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    if (local == own && remote == other) return uid;
  }
  return absl::NotFoundError("no socket at the other end");
}

absl::StatusOr<Ends> EndsOf(int fd) {
  Ends ends;
  socklen_t size = sizeof(ends.peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &size) != 0) {
    return absl::NotFoundError(absl::StrCat("getpeername: ", strerror(errno)));
  }
  // The first call has overwritten the size with the length of the address it stored, so it is set
  // again.
  size = sizeof(ends.local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &size) != 0) {
    return absl::NotFoundError(absl::StrCat("getsockname: ", strerror(errno)));
  }
  if (ends.peer.ss_family != AF_INET && ends.peer.ss_family != AF_INET6) {
    return absl::InvalidArgumentError("not a TCP connection");
  }
  return ends;
}

}  // namespace

absl::StatusOr<uid_t> PeerOwnerFromNetlink(int fd) {
  absl::StatusOr<Ends> ends = EndsOf(fd);
  if (!ends.ok()) return ends.status();
  return AskNetlink(*ends);
}

absl::StatusOr<uid_t> PeerOwnerFromProc(int fd) {
  absl::StatusOr<Ends> ends = EndsOf(fd);
  if (!ends.ok()) return ends.status();
  return ReadProc(*ends);
}

absl::StatusOr<uid_t> LoopbackPeerOwner(int fd) {
  absl::StatusOr<uid_t> owner = PeerOwnerFromNetlink(fd);
  // NOT_FOUND is returned as it is, since netlink did answer or the descriptor has no peer;
  // reading /proc helps only where the asking itself failed.
  if (owner.ok() || !absl::IsUnavailable(owner.status())) return owner;
  return PeerOwnerFromProc(fd);
}

}  // namespace k27::web_render::egress
