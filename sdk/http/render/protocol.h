// The frame protocol between a parent process and its web-render helper: both ends write and read
// the same frames over a pair of pipes.
//
// Wire layout of one frame (all numbers big-endian, no padding, no magic, no checksum):
//
//   +----------------+------+--------------------+
//   | length: uint32 | kind | payload            |
//   +----------------+------+--------------------+
//     4 bytes          1      length - 1 bytes
//
// `length` counts the kind byte and the payload, so it is never 0; a length of 1 carries an empty
// payload. A control frame (kind 1) holds the compact UTF-8 text of one JSON value, at most
// `kMaxControlPayload` bytes; a data frame (kind 2) holds raw bytes, at most `kMaxDataPayload`. The
// writer refuses a larger payload and the reader refuses a header that announces one, so a broken
// or hostile peer can make the reader allocate at most 1 MiB for one frame.
//
//   RETURN_IF_ERROR(WriteControl(1, {{"type", "complete"}}));
//
//   ASSIGN_OR_RETURN(Frame frame, ReadFrame(fd, absl::Now() + absl::Seconds(30)));
//   ASSIGN_OR_RETURN(Json message, ParseControl(frame));
//
// The messages speak from the parent's side of the pipe ("web-render helper output" is what the
// parent reads); the helper uses the same functions unchanged.
//
// Thread-safety: the functions keep no state and may be called from any thread or fiber on distinct
// descriptors. Two writers on one descriptor may interleave their bytes. On a fiber of the fiber
// runtime the reader never blocks its worker thread: it looks with a non-waiting poll and sleeps
// the fiber in slices of at most 10 ms, and it gives up when the fiber is cancelled.

#ifndef SDK_HTTP_RENDER_PROTOCOL_H_
#define SDK_HTTP_RENDER_PROTOCOL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "k27/json_codec.h"

namespace k27::sdk::http::render_protocol {

// kFrameHeaderSize is the 4 length bytes and the kind byte.
inline constexpr size_t kFrameHeaderSize = 5;
// kMaxControlPayload bounds the JSON text of a control frame (1 MiB; exactly this much is allowed).
inline constexpr size_t kMaxControlPayload = 1048576;
// kMaxDataPayload bounds the bytes of a data frame (64 KiB); longer data goes out in pieces.
inline constexpr size_t kMaxDataPayload = 65536;

// kVersion names this frame protocol and its message vocabulary; the helper announces it as
// `protocol` in its `hello` message.
inline constexpr std::string_view kVersion = "k27.web-render-helper/v1";

// FrameKind is the kind byte of a frame. Every other byte value is invalid on the wire.
enum class FrameKind : uint8_t {
  kControl = 1,
  kData = 2,
};

// Frame is one decoded frame.
struct Frame {
  // kind is the kind byte as read.
  FrameKind kind = FrameKind::kControl;
  // payload is exactly the frame's length - 1 bytes, any byte values.
  std::string payload;
};

// EncodeFrameHeader is the header of a frame of `kind` carrying `payload_size` bytes. The caller
// keeps `payload_size` within the kind's limit; nothing here checks it.
std::array<char, kFrameHeaderSize> EncodeFrameHeader(FrameKind kind, size_t payload_size);

// EncodeFrame is one whole frame, header and payload, for writers that send it in one piece (a
// non-blocking socket, a test's raw bytes). It checks no limit either.
std::string EncodeFrame(FrameKind kind, std::string_view payload);

// WriteControl writes `message` as one control frame of compact JSON text. A message that JSON text
// cannot spell (a string that is not UTF-8) fails with the codec's INVALID_ARGUMENT, text longer
// than `kMaxControlPayload` with RESOURCE_EXHAUSTED; neither writes anything. A failing `write`
// gives INTERNAL "cannot write web-render helper input: " + the system's text, and may leave part
// of the frame on the stream, which is then unusable. EINTR is retried.
absl::Status WriteControl(int fd, const Json& message);

// WriteData writes `bytes` as one data frame. More than `kMaxDataPayload` bytes fail with
// RESOURCE_EXHAUSTED and write nothing; callers cut longer data into pieces. Write failures as for
// `WriteControl`.
absl::Status WriteData(int fd, std::string_view bytes);

// ReadFrame reads one whole frame from `fd` before `deadline` (`absl::InfiniteFuture()` waits
// without limit), which covers the header and the payload alike. Failures:
//   DEADLINE_EXCEEDED "web-render helper timed out" when the deadline passes first, also when it
//   has
//     passed already and the bytes are waiting;
//   CANCELLED "web-render helper wait cancelled" when the calling fiber's cancellation is
//   requested; UNAVAILABLE "web-render helper closed its output" at the end of the stream, even
//   mid-frame; INVALID_ARGUMENT "web-render helper sent an empty frame" for a length of 0, and
//     "web-render helper sent an invalid frame header" for an unknown kind or a payload over the
//     kind's limit (nothing of the payload is read);
//   INTERNAL "cannot wait for web-render helper output: ..." or "cannot read web-render helper
//     output: ..." with the system's text when `poll` or `read` fail.
// Nothing is read past the frame. After a failure the position in the stream is unknown, and the
// stream should be treated as finished.
absl::StatusOr<Frame> ReadFrame(int fd, absl::Time deadline);

// ParseControl parses a control frame's payload as JSON. A data frame fails with INVALID_ARGUMENT
// "expected a web-render control frame"; text that is not JSON with the codec's INVALID_ARGUMENT
// ("Failed to parse a web-render control frame: ..."). Any JSON value is returned, not only
// objects.
absl::StatusOr<Json> ParseControl(const Frame& frame);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_PROTOCOL_H_
