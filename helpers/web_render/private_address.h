// Which hosts a render may reach when private networks are blocked: the classification of IP
// addresses into the ranges that lead inside a machine or its network (loopback, link-local with
// the cloud metadata address, private, unspecified, and the IPv4-mapped forms of these), and the
// check of a URL's host, resolved as the engine would resolve it.
//
//   if (absl::Status allowed = CheckUrlHost(url); !allowed.ok()) Refuse(allowed);
//
// The check and the engine's own connection resolve the name separately: a name whose answer
// changes between the two (DNS rebinding) is not caught here.
//
// Thread-safety: plain functions; `CheckUrlHost` blocks for the name's resolution.

#ifndef HELPERS_WEB_RENDER_PRIVATE_ADDRESS_H_
#define HELPERS_WEB_RENDER_PRIVATE_ADDRESS_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace k27::web_render {

// AddressKind is the range an address falls in; kPublic for every address not listed.
enum class AddressKind { kPublic, kLoopback, kLinkLocal, kPrivate, kUnspecified };

// ClassifyAddress classifies a literal IPv4 or IPv6 address ("10.1.2.3", "::ffff:127.0.0.1",
// "fe80::1"). Text that is not one is kPublic, with `is_literal` (when given) set to false.
AddressKind ClassifyAddress(std::string_view text, bool* is_literal = nullptr);

// AddressKindName names a kind in messages ("loopback", "link-local", ...).
std::string_view AddressKindName(AddressKind kind);

// UrlHost is the host of an absolute URL, without brackets, user information or port, in lower
// case; empty when the URL has none.
std::string UrlHost(std::string_view url);

// CheckUrlHost refuses, with PERMISSION_DENIED, a URL whose host is a literal address of a kind
// other than kPublic, or a name any of whose addresses is. A name that does not resolve is let
// through: the engine then fails to reach it on its own.
absl::Status CheckUrlHost(std::string_view url);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_PRIVATE_ADDRESS_H_
