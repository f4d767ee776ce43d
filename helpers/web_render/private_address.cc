/*
 * Decides whether a URL's host lies on a public network, and refuses it with a permission error
 * when it does not. CheckUrlHost takes the host from the URL with UrlHost and tries it as a
 * literal address first; any other name is looked up and each address found is judged, up to the
 * first that is not public. Literals and lookup results end in the same two classifiers, so both
 * follow the same ranges.
 */
#include "helpers/web_render/private_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace k27::web_render {
namespace {

// Takes the address in host byte order, so callers apply ntohl first; otherwise the first octet
// would be read from the wrong end.
AddressKind ClassifyV4(uint32_t address) {
  const uint32_t a = address >> 24;
  const uint32_t b = (address >> 16) & 0xff;
  if (a == 0) return AddressKind::kUnspecified;  // 0.0.0.0/8, "this network"
  if (a == 127) return AddressKind::kLoopback;
  if (a == 169 && b == 254) return AddressKind::kLinkLocal;  // the metadata address among them
  // The mask keeps the upper four bits of the second octet, so 172.16 to 172.31 match: 31 & 0xf0
  // is 16, while 32 & 0xf0 is 32.
  if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168)) {
    return AddressKind::kPrivate;
  }
  return AddressKind::kPublic;
}

AddressKind ClassifyV6(const in6_addr& address) {
  const uint8_t* bytes = address.s6_addr;
  if (IN6_IS_ADDR_UNSPECIFIED(&address)) return AddressKind::kUnspecified;
  if (IN6_IS_ADDR_LOOPBACK(&address)) return AddressKind::kLoopback;
  // ::ffff:a.b.c.d reaches the IPv4 address a.b.c.d; so did the old ::a.b.c.d.
  if (IN6_IS_ADDR_V4MAPPED(&address) || IN6_IS_ADDR_V4COMPAT(&address)) {
    uint32_t v4;
    // The last four bytes hold the IPv4 address in network order. They are copied out because the
    // byte array need not be aligned for a uint32_t.
    memcpy(&v4, bytes + 12, sizeof(v4));
    return ClassifyV4(ntohl(v4));
  }
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return AddressKind::kLinkLocal;  // fe80::/10
  if ((bytes[0] & 0xfe) == 0xfc) return AddressKind::kPrivate;                        // fc00::/7
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0xc0) return AddressKind::kPrivate;    // fec0::/10
  return AddressKind::kPublic;
}

AddressKind ClassifySockaddr(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return ClassifyV4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    return ClassifyV6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return AddressKind::kPublic;
}

absl::Status Refused(std::string_view host, std::string_view address, AddressKind kind) {
  return absl::PermissionDeniedError(
      absl::StrCat("web-render refuses to reach ", std::string(host),
                   address == host ? "" : absl::StrCat(" (", std::string(address), ")"), ", a ",
                   std::string(AddressKindName(kind)), " address: private networks are blocked"));
}

}  // namespace

// Text that is no literal also gives kPublic, so a caller must read `is_literal` before it relies
// on the kind. inet_pton takes only the full dotted form; a short one such as 127.1 is no literal
// here and goes on to the lookup.
AddressKind ClassifyAddress(std::string_view text, bool* is_literal) {
  const std::string literal(text);
  in_addr v4;
  in6_addr v6;
  AddressKind kind = AddressKind::kPublic;
  bool literal_address = true;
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
  }
  return "";
}

// For user@[::1]:80/x after the scheme, the path is cut first, then everything up to the last @,
// then the brackets, which leaves ::1. Cutting the path first keeps an @ inside it from being
// taken for the end of the user part.
std::string UrlHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return "";
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return absl::AsciiStrToLower(std::string(host));
}

absl::Status CheckUrlHost(std::string_view url) {
  std::string host = UrlHost(url);
  // A name with a trailing dot is the same name.
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return absl::OkStatus();
  bool literal = false;
  const AddressKind kind = ClassifyAddress(host, &literal);
  if (literal) {
    return kind == AddressKind::kPublic ? absl::OkStatus() : Refused(host, host, kind);
  }
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // One socket type is asked for, as the lookup would otherwise list the same address once for
  // each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return absl::OkStatus();
  absl::Status status = absl::OkStatus();
  // One address that is not public refuses the name, even when others are public, since a
  // connection could use any of them.
  for (addrinfo* entry = found; entry != nullptr && status.ok(); entry = entry->ai_next) {
    const AddressKind resolved = ClassifySockaddr(entry->ai_addr);
    if (resolved == AddressKind::kPublic) continue;
    char text[INET6_ADDRSTRLEN] = "";
    // NI_NUMERICHOST writes the address itself and makes no reverse lookup.
    getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
    status = Refused(host, text, resolved);
  }
  // The loop ends through its condition and never returns, so the list is freed on refusal too.
  freeaddrinfo(found);
  return status;
}

}  // namespace k27::web_render
