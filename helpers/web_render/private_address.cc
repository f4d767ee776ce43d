/*
 * Decides whether a host may be reached, by sorting its address into a kind and refusing those
 * that are not public. A URL goes through UrlHost and NormalizeHost to CheckHostWithoutLookup,
 * which settles address literals and localhost names. For another name it returns nullopt, and the
 * caller has to resolve the name and pass the addresses to CheckResolvedHost. Both checks rest on
 * ClassifyAddress, where IPv6 forms that carry an IPv4 address end in ClassifyV4, so one set of
 * rules serves both families.
 */
#include "helpers/web_render/private_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace k27::web_render {
namespace {

// `address` is in host byte order, which puts the first part of the dotted form in the top byte.
AddressKind ClassifyV4(uint32_t address) {
  const uint32_t a = address >> 24;
  const uint32_t b = (address >> 16) & 0xff;
  const uint32_t c = (address >> 8) & 0xff;
  if (a == 0) return AddressKind::kUnspecified;  // 0.0.0.0/8, "this network"
  if (a == 127) return AddressKind::kLoopback;
  if (a == 169 && b == 254) return AddressKind::kLinkLocal;  // the metadata address among them
  // The mask keeps the top four bits of b: 20 & 0xf0 is 16, so 16 to 31 match, while 32 gives 32
  // and does not.
  if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168)) {
    return AddressKind::kPrivate;
  }
  // The shared space of carriers and VPNs (100.64/10), the protocol assignments that live inside
  // a provider's network (192.0.0/24), and the benchmarking networks of labs (198.18/15).
  if ((a == 100 && (b & 0xc0) == 64) || (a == 192 && b == 0 && c == 0) ||
      (a == 198 && (b & 0xfe) == 18)) {
    return AddressKind::kPrivate;
  }
  if (a >= 224) return AddressKind::kReserved;  // multicast, 240/4 and the broadcast address
  return AddressKind::kPublic;
}

uint32_t V4At(const uint8_t* bytes) {
  uint32_t v4;
  // memcpy, because an address inside the byte array need not be aligned for a uint32_t.
  memcpy(&v4, bytes, sizeof(v4));
  return ntohl(v4);
}

// `bytes` must hold at least as many bytes as `prefix`; the callers pass a 16-byte address.
bool StartsWith(const uint8_t* bytes, std::initializer_list<uint8_t> prefix) {
  return memcmp(bytes, prefix.begin(), prefix.size()) == 0;
}

// The order matters: :: and ::1 start with twelve zero bytes, like the compatible form, so they
// are settled before it. What matches no test is public.
AddressKind ClassifyV6(const in6_addr& address) {
  const uint8_t* bytes = address.s6_addr;
  if (IN6_IS_ADDR_UNSPECIFIED(&address)) return AddressKind::kUnspecified;
  if (IN6_IS_ADDR_LOOPBACK(&address)) return AddressKind::kLoopback;
  // The forms that reach an IPv4 address in their last four bytes: ::ffff:a.b.c.d (mapped), the
  // old ::a.b.c.d (compatible), ::ffff:0:a.b.c.d (translated) and 64:ff9b::a.b.c.d, which the
  // network's NAT64 turns into a.b.c.d.
  if (IN6_IS_ADDR_V4MAPPED(&address) || IN6_IS_ADDR_V4COMPAT(&address) ||
      StartsWith(bytes, {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}) ||
      StartsWith(bytes, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return ClassifyV4(V4At(bytes + 12));
  }
  // 64:ff9b:1::/48 is a NAT64 of the local network's own choosing: whatever it reaches is inside.
  if (StartsWith(bytes, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return AddressKind::kPrivate;
  // 6to4 (2002::/16) carries the IPv4 address of its end in bytes 2 to 5; Teredo (2001:0::/32)
  // carries its client's, inverted, in the last four.
  if (StartsWith(bytes, {0x20, 0x02})) return ClassifyV4(V4At(bytes + 2));
  if (StartsWith(bytes, {0x20, 0x01, 0x00, 0x00})) return ClassifyV4(~V4At(bytes + 12));
  // The mask looks at the top two bits of the second byte: 80 to bf match here, c0 to ff in the
  // fec0::/10 test below.
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return AddressKind::kLinkLocal;  // fe80::/10
  if ((bytes[0] & 0xfe) == 0xfc) return AddressKind::kPrivate;                        // fc00::/7
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0xc0) return AddressKind::kPrivate;    // fec0::/10
  if (bytes[0] == 0xff) return AddressKind::kReserved;                                // multicast
  if (StartsWith(bytes, {0x01, 0x00, 0, 0, 0, 0, 0, 0})) return AddressKind::kReserved;  // 100::/64
  return AddressKind::kPublic;
}

// The address is added in brackets when it differs from the host, so a refused literal is not
// named twice.
absl::Status Refused(std::string_view host, std::string_view address, AddressKind kind) {
  return absl::PermissionDeniedError(
      absl::StrCat("web-render refuses to reach ", std::string(host),
                   address == host ? "" : absl::StrCat(" (", std::string(address), ")"),
                   kind == AddressKind::kUnspecified ? ", an " : ", a ",
                   std::string(AddressKindName(kind)), " address: private networks are blocked"));
}

}  // namespace

// Text that is no address also yields kPublic, so a caller that may pass a name must look at
// is_literal before the kind. is_literal may be null.
AddressKind ClassifyAddress(std::string_view text, bool* is_literal) {
  // An IPv6 address may name the interface it is reached through ("fe80::1%eth0").
  const size_t zone = text.find('%');
  // The colon before '%' is required, so a zone is cut from IPv6 text alone.
  if (zone != std::string_view::npos && text.substr(0, zone).find(':') != std::string_view::npos) {
    text = text.substr(0, zone);
  }
  const std::string literal(text);
  in_addr v4;
  in6_addr v6;
  AddressKind kind = AddressKind::kPublic;
  bool literal_address = true;
  // inet_pton takes the full four-part decimal form; a short one such as "127.1" is not a literal
  // here and counts as a name.
  if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
    kind = ClassifyV4(ntohl(v4.s_addr));
  } else if (inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
    kind = ClassifyV6(v6);
  } else {
    literal_address = false;
  }
  if (is_literal != nullptr) *is_literal = literal_address;
  return kind;
}

std::string_view AddressKindName(AddressKind kind) {
  switch (kind) {
    case AddressKind::kPublic:
      return "public";
    case AddressKind::kLoopback:
      return "loopback";
    case AddressKind::kLinkLocal:
      return "link-local";
    case AddressKind::kPrivate:
      return "private";
    case AddressKind::kUnspecified:
      return "unspecified";
    case AddressKind::kReserved:
      return "reserved";
  }
  return "";
}

std::string UrlHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The path is gone by now, so an '@' in it cannot be taken for the end of the user part.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  // Brackets come first because an IPv6 address has colons of its own, at which the port cut below
  // would split it.
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return "";
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return absl::AsciiStrToLower(std::string(host));
}

// Brings the spellings of a host to one, so that later comparisons can be exact: "LOCALHOST."
// becomes "localhost", which IsLocalhostName knows.
std::string NormalizeHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // An IPv6 address has many spellings ("::ffff:7f00:1" is "::ffff:127.0.0.1"): one is kept.
  in6_addr v6;
  char text[INET6_ADDRSTRLEN];
  if (const std::string literal(host); inet_pton(AF_INET6, literal.c_str(), &v6) == 1 &&
                                       inet_ntop(AF_INET6, &v6, text, sizeof(text)) != nullptr) {
    return text;
  }
  return absl::AsciiStrToLower(std::string(host));
}

// Compares exactly, so the host must be normalized first. The dot in the suffix keeps
// "mylocalhost" out.
bool IsLocalhostName(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost");
}

// Three answers: OkStatus for a public literal, a refusal, or nullopt when the name has to be
// resolved first.
std::optional<absl::Status> CheckHostWithoutLookup(std::string_view host) {
  bool literal = false;
  const AddressKind kind = ClassifyAddress(host, &literal);
  if (literal) return kind == AddressKind::kPublic ? absl::OkStatus() : Refused(host, host, kind);
  // Settled by name, without a lookup; the address is there just for the message.
  if (IsLocalhostName(host)) return Refused(host, "127.0.0.1", AddressKind::kLoopback);
  return std::nullopt;
}

// All addresses must be public: one private address among public ones refuses the host, since a
// connection could go to any of them.
absl::Status CheckResolvedHost(std::string_view host, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return UnresolvedHost(host, "no address");
  for (const std::string& address : addresses) {
    bool literal = false;
    const AddressKind kind = ClassifyAddress(address, &literal);
    if (!literal) return UnresolvedHost(host, absl::StrCat("not an address: ", address));
    if (kind != AddressKind::kPublic) return Refused(host, address, kind);
  }
  return absl::OkStatus();
}

// Has the same status code as Refused, so a caller tells the two apart by the message alone.
absl::Status UnresolvedHost(std::string_view host, std::string_view reason) {
  return absl::PermissionDeniedError(absl::StrCat(
      "web-render refuses to reach ", std::string(host), ": the name does not resolve (",
      std::string(reason), "), and private networks are blocked"));
}

std::optional<absl::Status> CheckUrlHostWithoutLookup(std::string_view url) {
  const std::string host = NormalizeHost(UrlHost(url));
  // Without a host there is nothing to resolve, so the host check has no objection.
  if (host.empty()) return absl::OkStatus();
  return CheckHostWithoutLookup(host);
}

}  // namespace k27::web_render
