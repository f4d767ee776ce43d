// Which hosts a render may reach when private networks are blocked: the classification of IP
// addresses into the ranges that lead inside a machine or its network (loopback, link-local with
// the cloud metadata address, private and shared, unspecified, reserved, and every IPv6 form that
// carries one of these IPv4 addresses: mapped, compatible, translated, NAT64, 6to4, Teredo), and
// the checks of a host: without a lookup (an address literal, a localhost name), or against the
// addresses its name resolved to.
//
//   if (std::optional<absl::Status> verdict = CheckHostWithoutLookup(host)) return *verdict;
//   … resolve host …
//   return CheckResolvedHost(host, addresses);
//
// A name that does not resolve is refused, never let through. Only the egress point
// (egress/egress_proxy.h) resolves names, once, and connects to the address it checked: a check
// that resolved apart from the connection would miss a name whose answer changes between the two
// (DNS rebinding), and the engine's web process may not be able to resolve at all.
//
// Thread-safety: plain functions; none of them resolves a name.

#ifndef HELPERS_WEB_RENDER_PRIVATE_ADDRESS_H_
#define HELPERS_WEB_RENDER_PRIVATE_ADDRESS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace k27::web_render {

// AddressKind is the range an address falls in; kPublic for every address not listed.
// kReserved is multicast, broadcast and the ranges set aside for future use: no host of the
// Internet answers there, a local network's router may.
enum class AddressKind { kPublic, kLoopback, kLinkLocal, kPrivate, kUnspecified, kReserved };

// ClassifyAddress classifies a literal IPv4 or IPv6 address ("10.1.2.3", "::ffff:127.0.0.1",
// "fe80::1", "64:ff9b::a00:1"). Text that is not one is kPublic, with `is_literal` (when given)
// set to false.
AddressKind ClassifyAddress(std::string_view text, bool* is_literal = nullptr);

// AddressKindName names a kind in messages ("loopback", "link-local", ...).
std::string_view AddressKindName(AddressKind kind);

// UrlHost is the host of an absolute URL, without brackets, user information or port, in lower
// case; empty when the URL has none.
std::string UrlHost(std::string_view url);

// NormalizeHost is `host` as the checks compare it: lower case, without the brackets of an IPv6
// literal and without trailing dots ("Example.COM." and "example.com" are one name), an IPv6
// literal in one spelling ("[::FFFF:7f00:1]" is "::ffff:127.0.0.1").
std::string NormalizeHost(std::string_view host);

// IsLocalhostName says whether `host` (normalized) is "localhost" or a name under it: such names
// are loopback by definition, and the engine and GLib's resolver answer them without DNS.
bool IsLocalhostName(std::string_view host);

// CheckHostWithoutLookup is the verdict on a host (normalized) that needs no lookup: an address
// literal by its kind, a localhost name refused as loopback. nullopt for any other name, whose
// addresses decide (`CheckResolvedHost`).
std::optional<absl::Status> CheckHostWithoutLookup(std::string_view host);

// CheckResolvedHost refuses, with PERMISSION_DENIED, `host` when any of `addresses` (the literal
// addresses its name resolved to) is of a kind other than kPublic, and when there are none.
absl::Status CheckResolvedHost(std::string_view host, const std::vector<std::string>& addresses);

// UnresolvedHost is the refusal of `host` whose name did not resolve; `reason` is the resolver's
// word for it.
absl::Status UnresolvedHost(std::string_view host, std::string_view reason);

// CheckUrlHostWithoutLookup is the verdict on the host of `url` that needs no lookup
// (`CheckHostWithoutLookup`): OK for a URL without a host, nullopt for a name.
std::optional<absl::Status> CheckUrlHostWithoutLookup(std::string_view url);

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_PRIVATE_ADDRESS_H_
