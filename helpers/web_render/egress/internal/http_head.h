// The HTTP/1.1 of the egress point: the heads it reads from the engine and from origins and the
// heads it writes on, where each message's body ends, and the scan of a chunked body. Heads are
// parsed strictly and written again from their fields, so what the next hop reads is what was
// checked here; bodies are passed on byte for byte.
//
//   size_t size = FindHeadEnd(buffer);             // 0: not all there yet
//   ASSIGN_OR_RETURN(RequestHead head, ParseRequestHead(buffer.substr(0, size)));
//   ASSIGN_OR_RETURN(ProxyTarget target, ParseProxyTarget(head));
//   ASSIGN_OR_RETURN(Framing framing, RequestFraming(head));
//
// Thread-safety: plain functions and values; a ChunkedScanner is used by one caller at a time.

#ifndef HELPERS_WEB_RENDER_EGRESS_INTERNAL_HTTP_HEAD_H_
#define HELPERS_WEB_RENDER_EGRESS_INTERNAL_HTTP_HEAD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace k27::web_render::egress {

// kMaxHeadBytes bounds a head; a longer one is refused.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// HeaderFields are a head's fields in order, names as sent.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  HeaderFields fields;
};

struct ResponseHead {
  std::string version;
  int status = 0;
  std::string reason;
  HeaderFields fields;
};

// FindHeadEnd is the size of the head at the start of `buffer`, through the empty line that ends
// it (lines end with CRLF or LF); 0 while that line has not come.
size_t FindHeadEnd(std::string_view buffer);

// ParseRequestHead reads a request head ending with its empty line; INVALID_ARGUMENT for a head
// that is not one (a bad request line, a field line without a name, a folded line, a control
// character in a value).
absl::StatusOr<RequestHead> ParseRequestHead(std::string_view head);
// ParseResponseHead reads a response head the same way.
absl::StatusOr<ResponseHead> ParseResponseHead(std::string_view head);

// FieldValue joins the values of every field `name` (case ignored) with ", "; nullopt when there
// is none.
std::optional<std::string> FieldValue(const HeaderFields& fields, std::string_view name);
// HasToken says whether a field `name` lists `token` among its comma-separated values (case
// ignored), as Connection lists "close" or "upgrade".
bool HasToken(const HeaderFields& fields, std::string_view name, std::string_view token);

// ProxyTarget is where a request made to a proxy goes.
struct ProxyTarget {
  // tunnel: CONNECT host:port, bytes in both directions once it is open. Otherwise a request in
  // absolute form ("GET http://host/path"), forwarded with `path` as its target.
  bool tunnel = false;
  std::string scheme;  // "http" or "ws"; empty for a tunnel
  std::string host;    // lower case, IPv6 literals without brackets, no trailing dot
  uint16_t port = 0;
  std::string path;  // "/path?query"; empty for a tunnel
};

// ParseProxyTarget reads the target of `head`: CONNECT with an authority, or an http:// or ws://
// URL in absolute form. INVALID_ARGUMENT for anything else (a request in origin form, which asks
// the proxy itself, an https:// URL, a user in the URL, a bad port).
absl::StatusOr<ProxyTarget> ParseProxyTarget(const RequestHead& head);

// Authority is "host:port", with brackets around an IPv6 literal.
std::string Authority(std::string_view host, uint16_t port);
// UrlAuthority is the authority as an http:// URL writes it: without the port when it is 80.
std::string UrlAuthority(std::string_view host, uint16_t port);

// Body is how a message's body is delimited.
enum class Body { kNone, kLength, kChunked, kUntilClose };
struct Framing {
  Body body = Body::kNone;
  uint64_t length = 0;  // for kLength
};

// RequestFraming is where the body of a request ends. INVALID_ARGUMENT where ends are ambiguous:
// both Transfer-Encoding and Content-Length, a coding other than chunked last, Content-Length
// values that differ or are not numbers.
absl::StatusOr<Framing> RequestFraming(const RequestHead& head);
// ResponseFraming is where the body of a response to a `method` request ends; a response without
// a length ends with its connection. INVALID_ARGUMENT for a Content-Length that is not one.
absl::StatusOr<Framing> ResponseFraming(const ResponseHead& head, std::string_view method);

// KeepsAlive says whether a message of `version` with `fields` leaves its connection open after
// it: by default from HTTP/1.1, on request from HTTP/1.0.
bool KeepsAlive(std::string_view version, const HeaderFields& fields);
// AsksUpgrade says whether a request asks to switch protocols (a WebSocket's handshake).
bool AsksUpgrade(const RequestHead& head);

// OriginRequestHead is the head that goes on to the origin: HTTP/1.1, the target in origin form,
// or in absolute form with `absolute_authority` (the address checked) when it goes through an
// HTTP proxy; without the fields of this hop (Connection and what it names, Keep-Alive, the
// Proxy- fields, TE, Upgrade unless asked), with Host (from the target when missing) and `extra`.
std::string OriginRequestHead(const RequestHead& head, const ProxyTarget& target,
                              std::string_view absolute_authority, const HeaderFields& extra);
// ClientResponseHead is the head that goes back to the engine: HTTP/1.1, without the fields of
// the origin's hop, with "Connection: close" unless `keep_alive`, and the upgrade of a 101.
std::string ClientResponseHead(const ResponseHead& head, bool keep_alive);

// ChunkedScanner finds where a chunked body ends, fed its bytes in pieces as they come.
class ChunkedScanner {
 public:
  // Scan takes the next bytes of the body and returns how many of them belong to it: all of
  // `data` unless the body ends inside it. INVALID_ARGUMENT for bytes that are no chunked body.
  absl::StatusOr<size_t> Scan(std::string_view data);
  // done says whether the body has ended (the last chunk and the trailer section were read).
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State {
    kSize,       // hex digits of a chunk's size
    kExtension,  // after the size, up to CR
    kSizeLf,     // the LF after the size line
    kData,       // `remaining_` bytes of data
    kDataCr,     // the CRLF after the data
    kDataLf,
    kTrailerStart,  // the start of a trailer line, or the CR of the empty line
    kTrailerLine,   // inside a trailer field line, up to CR
    kTrailerLf,     // the LF of a trailer line
    kEndLf,         // the LF of the empty line
    kDone,
  };
  State state_ = State::kSize;
  uint64_t remaining_ = 0;
  int size_digits_ = 0;
};

}  // namespace k27::web_render::egress

#endif  // HELPERS_WEB_RENDER_EGRESS_INTERNAL_HTTP_HEAD_H_
