// Who is at the other end of a TCP connection over loopback: the user that owns the peer's
// socket, as the kernel knows it (the socket diagnostics of netlink, or /proc/net/tcp where those
// cannot be asked). The egress point serves only connections of its own user, which is the user
// of the engine's processes: another local user cannot use it to reach what the helper reaches.
//
//   absl::StatusOr<uid_t> owner = LoopbackPeerOwner(fd);
//
// Thread-safety: plain function; it blocks for one netlink exchange or one read of /proc.

#ifndef HELPERS_WEB_RENDER_EGRESS_INTERNAL_PEER_OWNER_H_
#define HELPERS_WEB_RENDER_EGRESS_INTERNAL_PEER_OWNER_H_

#include <sys/types.h>

#include "absl/status/statusor.h"

namespace k27::web_render::egress {

// LoopbackPeerOwner is the user owning the socket at the other end of `fd`, a TCP connection
// accepted on a loopback address. NOT_FOUND when no such socket is known (its owner went away).
absl::StatusOr<uid_t> LoopbackPeerOwner(int fd);

// The two ways of `LoopbackPeerOwner`, each on its own: the netlink question, which it asks
// first, and the /proc table, which it reads when netlink cannot be asked (UNAVAILABLE).
absl::StatusOr<uid_t> PeerOwnerFromNetlink(int fd);
absl::StatusOr<uid_t> PeerOwnerFromProc(int fd);

}  // namespace k27::web_render::egress

#endif  // HELPERS_WEB_RENDER_EGRESS_INTERNAL_PEER_OWNER_H_
