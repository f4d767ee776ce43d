#include "helpers/web_render/egress/internal/http_head.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "absl/strings/str_cat.h"
#include "helpers/web_render/private_address.h"

namespace k27::web_render::egress {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimWhitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A token character of RFC 9110 (method and field names).
bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

template <typename Number>
bool ParseDecimal(std::string_view text, Number* number) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return error == std::errc() && end == text.data() + text.size();
}

absl::Status Malformed(std::string_view what) {
  return absl::InvalidArgumentError(std::string(what));
}

// SplitLines splits a head into its lines without their line ends; the empty last line is
// dropped.
std::vector<std::string_view> SplitLines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

absl::StatusOr<HeaderFields> ParseFields(const std::vector<std::string_view>& lines) {
  HeaderFields fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) return Malformed("an empty line inside the head");
    if (line.front() == ' ' || line.front() == '\t') return Malformed("a folded field line");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Malformed("a field line without a name");
    }
    const std::string_view value = TrimWhitespace(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return c == '\0' || c == '\r' || c == '\n'; })) {
      return Malformed("a control character in a field value");
    }
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return fields;
}

bool IsHttpVersion(std::string_view version) {
  return version == "HTTP/1.1" || version == "HTTP/1.0";
}

// ForEachToken calls `f` with each comma-separated token of the fields `name`, trimmed.
template <typename F>
void ForEachToken(const HeaderFields& fields, std::string_view name, F f) {
  for (const auto& [field, value] : fields) {
    if (!EqualsIgnoreCase(field, name)) continue;
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      if (std::string_view token = TrimWhitespace(rest.substr(0, comma)); !token.empty()) f(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// IsHopField says whether a field belongs to one hop only: the fixed ones, and those the
// message's Connection field names. Upgrade stays when `upgrading`.
bool IsHopField(std::string_view name, const HeaderFields& fields, bool upgrading) {
  for (std::string_view hop : {"connection", "keep-alive", "proxy-connection",
                               "proxy-authorization", "proxy-authenticate", "te"}) {
    if (EqualsIgnoreCase(name, hop)) return true;
  }
  if (EqualsIgnoreCase(name, "upgrade")) return !upgrading;
  // A Connection field cannot take away what says where the message goes and where it ends: this
  // hop relays the body as those fields delimit it, and so must the next.
  for (std::string_view kept : {"host", "content-length", "transfer-encoding"}) {
    if (EqualsIgnoreCase(name, kept)) return false;
  }
  bool named = false;
  ForEachToken(fields, "connection", [&](std::string_view token) {
    if (EqualsIgnoreCase(token, name)) named = true;
  });
  return named;
}

void AppendFields(const HeaderFields& fields, bool upgrading, std::string* out) {
  for (const auto& [name, value] : fields) {
    if (IsHopField(name, fields, upgrading)) continue;
    absl::StrAppend(out, name, ": ", value, "\r\n");
  }
}

// A host name as the engine sends one (IDNs come in their ASCII form) or an IPv4 literal.
bool IsHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// ParseAuthority reads "host[:port]" or "[v6]:port"; `default_port` 0 makes the port required.
absl::Status ParseAuthority(std::string_view authority, uint16_t default_port,
                            ProxyTarget* target) {
  if (authority.find('@') != std::string_view::npos) return Malformed("a user in the target");
  std::string_view host;
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Malformed("an unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return Malformed("text after an IPv6 literal");
    if (!after.empty()) port = after.substr(1);
    in6_addr v6;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
      return Malformed("brackets around something other than an IPv6 address");
    }
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!IsHostName(host)) return Malformed("a host that is no name or address");
  }
  target->host = NormalizeHost(host);
  if (target->host.empty()) return Malformed("an empty host");
  if (port.empty()) {
    if (default_port == 0) return Malformed("a tunnel without a port");
    target->port = default_port;
    return absl::OkStatus();
  }
  if (!ParseDecimal(port, &target->port) || target->port == 0) return Malformed("a bad port");
  return absl::OkStatus();
}

}  // namespace

size_t FindHeadEnd(std::string_view buffer) {
  for (size_t lf = buffer.find('\n'); lf != std::string_view::npos;
       lf = buffer.find('\n', lf + 1)) {
    if (lf + 1 < buffer.size() && buffer[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < buffer.size() && buffer[lf + 1] == '\r' && buffer[lf + 2] == '\n') return lf + 3;
  }
  return 0;
}

absl::StatusOr<RequestHead> ParseRequestHead(std::string_view head) {
  const std::vector<std::string_view> lines = SplitLines(head);
  if (lines.empty()) return Malformed("an empty head");
  const std::string_view line = lines[0];
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return Malformed("a bad request line");
  RequestHead request;
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, last - first - 1));
  request.version = std::string(line.substr(last + 1));
  if (!IsToken(request.method) || request.target.empty() ||
      request.target.find_first_of(" \t\r") != std::string::npos ||
      !IsHttpVersion(request.version)) {
    return Malformed("a bad request line");
  }
  absl::StatusOr<HeaderFields> fields = ParseFields(lines);
  if (!fields.ok()) return fields.status();
  request.fields = *std::move(fields);
  return request;
}

absl::StatusOr<ResponseHead> ParseResponseHead(std::string_view head) {
  const std::vector<std::string_view> lines = SplitLines(head);
  if (lines.empty()) return Malformed("an empty head");
  const std::string_view line = lines[0];
  ResponseHead response;
  const size_t space = line.find(' ');
  response.version = std::string(line.substr(0, space));
  if (!IsHttpVersion(response.version) || space == std::string_view::npos ||
      line.size() < space + 4 || !ParseDecimal(line.substr(space + 1, 3), &response.status) ||
      response.status < 100 || (line.size() > space + 4 && line[space + 4] != ' ')) {
    return Malformed("a bad status line");
  }
  if (line.size() > space + 5) response.reason = std::string(line.substr(space + 5));
  absl::StatusOr<HeaderFields> fields = ParseFields(lines);
  if (!fields.ok()) return fields.status();
  response.fields = *std::move(fields);
  return response;
}

std::optional<std::string> FieldValue(const HeaderFields& fields, std::string_view name) {
  std::optional<std::string> joined;
  for (const auto& [field, value] : fields) {
    if (!EqualsIgnoreCase(field, name)) continue;
    joined = joined.has_value() ? absl::StrCat(*joined, ", ", value) : value;
  }
  return joined;
}

bool HasToken(const HeaderFields& fields, std::string_view name, std::string_view token) {
  bool found = false;
  ForEachToken(fields, name, [&](std::string_view each) {
    if (EqualsIgnoreCase(each, token)) found = true;
  });
  return found;
}

absl::StatusOr<ProxyTarget> ParseProxyTarget(const RequestHead& head) {
  ProxyTarget target;
  if (head.method == "CONNECT") {
    target.tunnel = true;
    if (absl::Status parsed = ParseAuthority(head.target, 0, &target); !parsed.ok()) return parsed;
    return target;
  }
  std::string_view rest = head.target;
  for (std::string_view scheme : {"http", "ws"}) {
    if (StartsWithIgnoreCase(rest, absl::StrCat(std::string(scheme), "://"))) {
      target.scheme = std::string(scheme);
      rest.remove_prefix(scheme.size() + 3);
      break;
    }
  }
  if (target.scheme.empty()) return Malformed("a target that is no http:// or ws:// URL");
  const size_t end = rest.find_first_of("/?#");
  if (absl::Status parsed = ParseAuthority(rest.substr(0, end), 80, &target); !parsed.ok()) {
    return parsed;
  }
  std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
  path = path.substr(0, path.find('#'));
  target.path = path.starts_with("/") ? std::string(path) : absl::StrCat("/", std::string(path));
  return target;
}

std::string Authority(std::string_view host, uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return absl::StrCat(v6 ? "[" : "", std::string(host), v6 ? "]" : "", ":", port);
}

std::string UrlAuthority(std::string_view host, uint16_t port) {
  if (port != 80) return Authority(host, port);
  const bool v6 = host.find(':') != std::string_view::npos;
  return absl::StrCat(v6 ? "[" : "", std::string(host), v6 ? "]" : "");
}

absl::StatusOr<Framing> RequestFraming(const RequestHead& head) {
  const std::optional<std::string> coding = FieldValue(head.fields, "transfer-encoding");
  const std::optional<std::string> length = FieldValue(head.fields, "content-length");
  if (coding.has_value()) {
    if (length.has_value()) return Malformed("both Transfer-Encoding and Content-Length");
    const size_t comma = coding->rfind(',');
    const std::string_view last = TrimWhitespace(
        std::string_view(*coding).substr(comma == std::string::npos ? 0 : comma + 1));
    if (!EqualsIgnoreCase(last, "chunked")) return Malformed("a coding other than chunked last");
    return Framing{.body = Body::kChunked};
  }
  if (!length.has_value()) return Framing{};
  Framing framing{.body = Body::kLength};
  bool first = true;
  bool valid = true;
  ForEachToken(head.fields, "content-length", [&](std::string_view value) {
    uint64_t each = 0;
    if (!ParseDecimal(value, &each) || (!first && each != framing.length)) valid = false;
    framing.length = each;
    first = false;
  });
  if (!valid || first) return Malformed("a bad Content-Length");
  if (framing.length == 0) return Framing{};
  return framing;
}

absl::StatusOr<Framing> ResponseFraming(const ResponseHead& head, std::string_view method) {
  if (method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304) {
    return Framing{};
  }
  if (const std::optional<std::string> coding = FieldValue(head.fields, "transfer-encoding")) {
    const size_t comma = coding->rfind(',');
    const std::string_view last = TrimWhitespace(
        std::string_view(*coding).substr(comma == std::string::npos ? 0 : comma + 1));
    return Framing{.body = EqualsIgnoreCase(last, "chunked") ? Body::kChunked : Body::kUntilClose};
  }
  if (!FieldValue(head.fields, "content-length").has_value()) {
    return Framing{.body = Body::kUntilClose};
  }
  RequestHead as_request;
  as_request.fields = head.fields;
  return RequestFraming(as_request);
}

bool KeepsAlive(std::string_view version, const HeaderFields& fields) {
  if (HasToken(fields, "connection", "close")) return false;
  return version == "HTTP/1.1" || HasToken(fields, "connection", "keep-alive");
}

bool AsksUpgrade(const RequestHead& head) {
  return HasToken(head.fields, "connection", "upgrade") &&
         FieldValue(head.fields, "upgrade").has_value();
}

std::string OriginRequestHead(const RequestHead& head, const ProxyTarget& target,
                              std::string_view absolute_authority, const HeaderFields& extra) {
  const bool upgrading = AsksUpgrade(head);
  std::string out = absl::StrCat(head.method, " ");
  if (!absolute_authority.empty())
    absl::StrAppend(&out, "http://", std::string(absolute_authority));
  absl::StrAppend(&out, target.path, " HTTP/1.1\r\n");
  if (!FieldValue(head.fields, "host").has_value()) {
    absl::StrAppend(&out, "Host: ", UrlAuthority(target.host, target.port), "\r\n");
  }
  AppendFields(head.fields, upgrading, &out);
  for (const auto& [name, value] : extra) absl::StrAppend(&out, name, ": ", value, "\r\n");
  if (upgrading) out += "Connection: Upgrade\r\n";
  out += "\r\n";
  return out;
}

std::string ClientResponseHead(const ResponseHead& head, bool keep_alive) {
  const bool upgrading = head.status == 101;
  std::string out = absl::StrCat("HTTP/1.1 ", head.status, " ", head.reason, "\r\n");
  AppendFields(head.fields, upgrading, &out);
  if (upgrading) {
    out += "Connection: Upgrade\r\n";
  } else if (!keep_alive) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  return out;
}

absl::StatusOr<size_t> ChunkedScanner::Scan(std::string_view data) {
  size_t used = 0;
  while (used < data.size() && state_ != State::kDone) {
    const char c = data[used];
    switch (state_) {
      case State::kSize: {
        const int digit = std::isxdigit(static_cast<unsigned char>(c))
                              ? (std::isdigit(static_cast<unsigned char>(c))
                                     ? c - '0'
                                     : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                              : -1;
        if (digit >= 0) {
          if (++size_digits_ > 15) return Malformed("a chunk size too large");
          remaining_ = remaining_ * 16 + digit;
        } else if (size_digits_ == 0) {
          return Malformed("a chunk without a size");
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::kExtension;
        } else {
          return Malformed("a bad chunk size");
        }
        ++used;
        break;
      }
      case State::kExtension:
        if (c == '\n') return Malformed("a chunk line without CR");
        if (c == '\r') state_ = State::kSizeLf;
        ++used;
        break;
      case State::kSizeLf:
        if (c != '\n') return Malformed("a chunk line without LF");
        ++used;
        state_ = remaining_ == 0 ? State::kTrailerStart : State::kData;
        break;
      case State::kData: {
        const size_t take = std::min<uint64_t>(remaining_, data.size() - used);
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        if (c != '\r') return Malformed("chunk data longer than its size");
        ++used;
        state_ = State::kDataLf;
        break;
      case State::kDataLf:
        if (c != '\n') return Malformed("chunk data without CRLF");
        ++used;
        state_ = State::kSize;
        size_digits_ = 0;
        break;
      case State::kTrailerStart:
        ++used;
        state_ = c == '\r' ? State::kEndLf : State::kTrailerLine;
        if (c == '\n') return Malformed("a trailer line without CR");
        break;
      case State::kTrailerLine:
        if (c == '\n') return Malformed("a trailer line without CR");
        if (c == '\r') state_ = State::kTrailerLf;
        ++used;
        break;
      case State::kTrailerLf:
        if (c != '\n') return Malformed("a trailer line without LF");
        ++used;
        state_ = State::kTrailerStart;
        break;
      case State::kEndLf:
        if (c != '\n') return Malformed("a chunked body without its last CRLF");
        ++used;
        state_ = State::kDone;
        break;
      case State::kDone:
        break;
    }
  }
  return used;
}

}  // namespace k27::web_render::egress
