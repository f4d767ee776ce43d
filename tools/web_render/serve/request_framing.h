// Where a request's body ends, decided from its head before a byte of the body is read: a
// Content-Length of digits within the limit, or the chunked framing, whose data bytes are counted
// as they go by. The HTTP library decodes the body itself; this unit says whether it may, so that
// an oversized or malformed request is answered at once instead of at its read deadline.
//
//   absl::StatusOr<BodyFraming> framing = FramingOf(request.headers, max_body_bytes);
//   if (!framing.ok()) ...   // 413 for RESOURCE_EXHAUSTED, 400 for INVALID_ARGUMENT
//   ChunkedBodyMeter meter(max_body_bytes);
//   RETURN_IF_ERROR(meter.Take(bytes_as_they_arrive));
//
// Thread-safety: `FramingOf` is a plain function; a `ChunkedBodyMeter` is used by one thread.

#ifndef TOOLS_WEB_RENDER_SERVE_REQUEST_FRAMING_H_
#define TOOLS_WEB_RENDER_SERVE_REQUEST_FRAMING_H_

#include <httplib.h>

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace k27::tools::web_render {

// kMaxFramingLine bounds one line of the chunked framing (a chunk's size with its extensions, or a
// trailer field): no honest client writes one this long, and the library would buffer it whole.
inline constexpr size_t kMaxFramingLine = 4096;
// kMaxTrailerBytes bounds the trailer fields after the last chunk, as the head is bounded.
inline constexpr size_t kMaxTrailerBytes = 64 * 1024;

struct BodyFraming {
  // chunked: the body is chunked, of a length known only at its end; otherwise it is `length`
  // bytes (0 for a request that names no length, which by HTTP/1.1 has no body).
  bool chunked = false;
  uint64_t length = 0;
};

// FramingOf reads a request's framing from its header fields. INVALID_ARGUMENT for a
// Content-Length that is not one number of bytes (digits only, the same in every field), for a
// Transfer-Encoding other than "chunked", and for both at once (two readers could then see two
// different bodies); RESOURCE_EXHAUSTED for a Content-Length above `max_body_bytes`.
absl::StatusOr<BodyFraming> FramingOf(const httplib::Headers& headers, uint64_t max_body_bytes);

// ChunkedBodyMeter follows a chunked body's framing over its bytes, in pieces of any size, and
// counts its data bytes: what the body holds once decoded, the measure of the limit.
class ChunkedBodyMeter {
 public:
  explicit ChunkedBodyMeter(uint64_t max_body_bytes) : max_body_bytes_(max_body_bytes) {}

  // Take follows the next `bytes` of the body. RESOURCE_EXHAUSTED once the data exceed the
  // limit; INVALID_ARGUMENT for a chunk size that is not hexadecimal or too large to be real, a
  // framing line over kMaxFramingLine or trailers over kMaxTrailerBytes. After the body's end
  // (the last chunk and the trailers) it takes nothing more and says OK.
  absl::Status Take(absl::string_view bytes);

  uint64_t data_bytes() const { return data_bytes_; }
  // done tells whether the body's end has gone by.
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSizeLine, kData, kDataEnd, kTrailers, kDone };

  absl::Status TakeFramingByte(char c);

  const uint64_t max_body_bytes_;
  State state_ = State::kSizeLine;
  // In kSizeLine: the size read so far, whether a hex digit came, and whether the digits have
  // ended (at an extension, white space or the line's end). In kData: the data left.
  uint64_t chunk_size_ = 0;
  bool size_digits_ = false;
  bool size_ended_ = false;
  size_t line_bytes_ = 0;
  size_t trailer_bytes_ = 0;
  // trailer_cr_: the trailer byte before was a CR.
  bool trailer_cr_ = false;
  uint64_t data_bytes_ = 0;
};

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_SERVE_REQUEST_FRAMING_H_
