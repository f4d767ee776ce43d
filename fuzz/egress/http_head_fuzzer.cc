// Request and response heads and chunked bodies of any bytes. A refusal is INVALID_ARGUMENT; a
// head that parses is written on (the origin's request, the engine's response) as a head that
// parses again to the same start line and the same fields but this hop's, and writing that again
// gives the same bytes; a chunked body is scanned the same whole and cut in two.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "helpers/web_render/egress/internal/http_head.h"

namespace egress = k27::web_render::egress;

namespace {

void Fail(std::string_view what) {
  std::cerr << "http_head_fuzzer: " << what << "\n";
  std::abort();
}

template <typename T>
void ExpectRefusalCode(const absl::StatusOr<T>& result) {
  if (!result.ok() && !absl::IsInvalidArgument(result.status())) Fail("a refusal of another code");
}

void CheckRequest(std::string_view head) {
  absl::StatusOr<egress::RequestHead> request = egress::ParseRequestHead(head);
  ExpectRefusalCode(request);
  if (!request.ok()) return;
  absl::StatusOr<egress::ProxyTarget> target = egress::ParseProxyTarget(*request);
  ExpectRefusalCode(target);
  ExpectRefusalCode(egress::RequestFraming(*request));
  if (!target.ok() || target->tunnel) return;
  const std::string written = egress::OriginRequestHead(*request, *target, "", {});
  if (egress::FindHeadEnd(written) != written.size()) Fail("a written request head does not end");
  absl::StatusOr<egress::RequestHead> again = egress::ParseRequestHead(written);
  if (!again.ok()) Fail("a written request head does not parse");
  if (again->method != request->method || again->target != target->path) {
    Fail("a written request line differs");
  }
  for (std::string_view hop : {"proxy-authorization", "proxy-connection", "keep-alive", "te"}) {
    if (egress::FieldValue(again->fields, hop).has_value()) Fail("a field of this hop went on");
  }
  // The head written for the origin, read as a request to a proxy again, is written the same.
  egress::RequestHead absolute = *again;
  absolute.target = request->target;
  if (egress::OriginRequestHead(absolute, *target, "", {}) != written) {
    Fail("writing a written request head again changes it");
  }
}

void CheckResponse(std::string_view head) {
  absl::StatusOr<egress::ResponseHead> response = egress::ParseResponseHead(head);
  ExpectRefusalCode(response);
  if (!response.ok()) return;
  ExpectRefusalCode(egress::ResponseFraming(*response, "GET"));
  for (bool keep_alive : {false, true}) {
    const std::string written = egress::ClientResponseHead(*response, keep_alive);
    absl::StatusOr<egress::ResponseHead> again = egress::ParseResponseHead(written);
    if (!again.ok()) Fail("a written response head does not parse");
    if (again->status != response->status || again->reason != response->reason) {
      Fail("a written status line differs");
    }
    if (egress::ClientResponseHead(*again, keep_alive) != written) {
      Fail("writing a written response head again changes it");
    }
  }
}

void CheckChunked(std::string_view body) {
  egress::ChunkedScanner whole;
  absl::StatusOr<size_t> at_once = whole.Scan(body);
  ExpectRefusalCode(at_once);
  if (body.empty()) return;
  const size_t cut = static_cast<unsigned char>(body[0]) % body.size();
  egress::ChunkedScanner pieces;
  absl::StatusOr<size_t> first = pieces.Scan(body.substr(0, cut));
  absl::StatusOr<size_t> total = first;
  if (first.ok() && !pieces.done()) {
    absl::StatusOr<size_t> second = pieces.Scan(body.substr(cut));
    total = second.ok() ? absl::StatusOr<size_t>(*first + *second) : second;
  }
  if (at_once.ok() != total.ok()) Fail("a cut body is refused differently");
  if (at_once.ok() && (*at_once != *total || whole.done() != pieces.done())) {
    Fail("a cut body ends elsewhere");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t end = egress::FindHeadEnd(input);
  if (end > input.size()) Fail("a head longer than its input");
  const std::string_view head = end > 0 ? input.substr(0, end) : input;
  CheckRequest(head);
  CheckResponse(head);
  CheckChunked(input);
  return 0;
}
