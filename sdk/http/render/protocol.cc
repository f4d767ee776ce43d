/*
 * Sends and receives length-prefixed frames over a file descriptor. A frame is a four-byte length,
 * high byte first, then one byte for its kind, then the payload; the length counts the kind byte
 * as well. Control frames carry JSON and data frames carry raw bytes, each kind with its own size
 * limit, which is checked both before writing and before a payload is read.
 */
#include "sdk/http/render/protocol.h"

#include <cstdint>
#include <string>

#include "k27/status_macros.h"
#include "sdk/http/render/internal/frame_io.h"

namespace k27::sdk::http::render_protocol {
namespace {

constexpr std::string_view kControlLabel = "a web-render control frame";

// 0 stands for an unknown kind, which ReadFrame refuses, so a real kind cannot have a limit of 0.
size_t MaxPayload(uint8_t kind) {
  switch (kind) {
    case static_cast<uint8_t>(FrameKind::kControl):
      return kMaxControlPayload;
    case static_cast<uint8_t>(FrameKind::kData):
      return kMaxDataPayload;
    default:
      return 0;
  }
}

// WriteFrame writes the header and then the payload, each until complete, straight to `fd`. A
// payload over `max_payload` fails with RESOURCE_EXHAUSTED before anything is written.
absl::Status WriteFrame(int fd, FrameKind kind, std::string_view payload, size_t max_payload) {
  if (payload.size() > max_payload) {
    return absl::ResourceExhaustedError("web-render helper frame is too large");
  }
  const std::array<char, kFrameHeaderSize> header = EncodeFrameHeader(kind, payload.size());
  // Header and payload go out in separate writes, so frames for one `fd` must come from one writer
  // at a time.
  RETURN_IF_ERROR(internal::WriteAll(fd, header.data(), header.size()));
  return internal::WriteAll(fd, payload.data(), payload.size());
}

}  // namespace

std::array<char, kFrameHeaderSize> EncodeFrameHeader(FrameKind kind, size_t payload_size) {
  // The extra 1 is the kind byte: a payload of 258 bytes gives 259, sent as 00 00 01 03. The
  // caller must keep the sum within 32 bits.
  const uint32_t length = static_cast<uint32_t>(payload_size + 1);
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length), static_cast<char>(kind)};
}

// Gives the bytes of a frame as one string; the kind's size limit is left to the caller.
std::string EncodeFrame(FrameKind kind, std::string_view payload) {
  const std::array<char, kFrameHeaderSize> header = EncodeFrameHeader(kind, payload.size());
  std::string frame;
  frame.reserve(header.size() + payload.size());
  frame.append(header.data(), header.size());
  frame.append(payload);
  return frame;
}

absl::Status WriteControl(int fd, const Json& message) {
  // Serialising comes first, so a message that cannot be written as JSON fails before any byte is
  // sent.
  ASSIGN_OR_RETURN(const std::string text, DumpJson(message, kControlLabel));
  return WriteFrame(fd, FrameKind::kControl, text, kMaxControlPayload);
}

absl::Status WriteData(int fd, std::string_view bytes) {
  return WriteFrame(fd, FrameKind::kData, bytes, kMaxDataPayload);
}

absl::StatusOr<Frame> ReadFrame(int fd, absl::Time deadline) {
  // Unsigned, so that bytes from 0x80 up are not sign-extended when the length is put together.
  unsigned char header[kFrameHeaderSize];
  RETURN_IF_ERROR(
      internal::ReadExact(fd, reinterpret_cast<char*>(header), sizeof(header), deadline));
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                          (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  // Even an empty payload has length 1. Refusing 0 also keeps `length - 1` below from wrapping
  // round to 4294967295.
  if (length == 0) return absl::InvalidArgumentError("web-render helper sent an empty frame");
  const uint8_t kind = header[4];
  const size_t max_payload = MaxPayload(kind);
  // Checked before the buffer is allocated, so the received length cannot ask for more memory than
  // its kind allows.
  if (max_payload == 0 || length - 1 > max_payload) {
    return absl::InvalidArgumentError("web-render helper sent an invalid frame header");
  }
  Frame frame;
  frame.kind = static_cast<FrameKind>(kind);
  frame.payload.assign(length - 1, '\0');
  // The same absolute deadline serves both reads, so it bounds the frame as a whole.
  RETURN_IF_ERROR(internal::ReadExact(fd, frame.payload.data(), frame.payload.size(), deadline));
  return frame;
}

absl::StatusOr<Json> ParseControl(const Frame& frame) {
  if (frame.kind != FrameKind::kControl) {
    return absl::InvalidArgumentError("expected a web-render control frame");
  }
  return ParseJson(frame.payload, kControlLabel);
}

}  // namespace k27::sdk::http::render_protocol
