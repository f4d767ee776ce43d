/*
 * Moves length-prefixed frames over file descriptors. Writing goes from WriteControl or WriteData
 * through a size check to a loop that pushes out the header and then the payload. Reading collects
 * the five header bytes, checks them, and only then allocates and fills the payload, waiting for
 * the descriptor before each read. One absolute deadline serves the whole frame, so a peer that
 * sends slowly cannot extend it.
 */
#include "sdk/http/render/protocol.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "k27/status_macros.h"
#include "sdk/http/render/internal/frame_io.h"
#include "thread/thread/fd_wait.h"

namespace k27::sdk::http::render_protocol {
namespace internal {
namespace {

constexpr std::string_view kControlLabel = "a web-render control frame";

absl::Status TimedOut() { return absl::DeadlineExceededError("web-render helper timed out"); }

// WriteAll writes `size` bytes, continuing after short writes and interrupted calls.
absl::Status WriteAll(int fd, const char* data, size_t size) {
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    // A short write moves `written` forward and the loop sends the rest; an interrupted call wrote
    // nothing and is simply repeated.
    if (n >= 0) {
      written += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return IoError("cannot write web-render helper input");
    }
  }
  return absl::OkStatus();
}

// Takes the raw byte from the wire, before it is known to be a FrameKind. 0 stands for an unknown
// kind, which works because both real limits are above 0.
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

}  // namespace

absl::Status IoError(std::string_view what) {
  // Saved first, because building the message may itself change errno. For the same reason callers
  // must call IoError straight after the failing call.
  const int error = errno;
  char buffer[256];
  // The GNU strerror_r returns the text, in `buffer` or in static storage.
  const char* text = strerror_r(error, buffer, sizeof(buffer));
  std::string message(what);
  message.append(": ");
  if (text != nullptr) message.append(text);
  return absl::InternalError(message);
}

absl::Status WriteFrame(int fd, FrameKind kind, std::string_view payload, size_t max_payload) {
  // Checked before the header goes out, so a refused payload leaves the stream intact.
  if (payload.size() > max_payload) {
    return absl::ResourceExhaustedError("web-render helper frame is too large");
  }
  const std::array<char, kFrameHeaderSize> header = EncodeFrameHeader(kind, payload.size());
  RETURN_IF_ERROR(WriteAll(fd, header.data(), header.size()));
  return WriteAll(fd, payload.data(), payload.size());
}

absl::Status WaitReadable(int fd, absl::Time deadline) {
  switch (thread::WaitForDescriptor(fd, thread::FdEvent::kReadable, deadline)) {
    case thread::FdWaitResult::kReady:
      return absl::OkStatus();
    case thread::FdWaitResult::kTimedOut:
      return TimedOut();
    case thread::FdWaitResult::kCancelled:
      return absl::CancelledError("web-render helper wait cancelled");
    case thread::FdWaitResult::kFailed:
      break;
  }
  return IoError("cannot wait for web-render helper output");
}

// Fills `data` completely or fails. With size 0 it returns at once without waiting, so a frame
// with an empty payload needs no byte beyond its header.
absl::Status ReadExact(int fd, char* data, size_t size, absl::Time deadline) {
  size_t offset = 0;
  while (offset < size) {
    RETURN_IF_ERROR(WaitReadable(fd, deadline));
    const ssize_t r = ::read(fd, data + offset, size - offset);
    // A read of 0 bytes means the writing end is closed, whether or not part of a frame has
    // arrived.
    if (r == 0) return absl::UnavailableError("web-render helper closed its output");
    if (r < 0) {
      if (errno == EINTR) continue;
      return IoError("cannot read web-render helper output");
    }
    offset += static_cast<size_t>(r);
  }
  return absl::OkStatus();
}

}  // namespace internal

std::array<char, kFrameHeaderSize> EncodeFrameHeader(FrameKind kind, size_t payload_size) {
  // The 1 is the kind byte. A payload of 258 bytes gives 259, or 0x103, and so the bytes 0, 0, 1,
  // 3.
  const uint32_t length = static_cast<uint32_t>(payload_size + 1);
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length), static_cast<char>(kind)};
}

std::string EncodeFrame(FrameKind kind, std::string_view payload) {
  const std::array<char, kFrameHeaderSize> header = EncodeFrameHeader(kind, payload.size());
  std::string frame;
  frame.reserve(header.size() + payload.size());
  frame.append(header.data(), header.size());
  frame.append(payload);
  return frame;
}

absl::Status WriteControl(int fd, const Json& message) {
  // The text is complete before anything is written, so a message that cannot be encoded puts
  // nothing on the stream.
  ASSIGN_OR_RETURN(const std::string text, DumpJson(message, internal::kControlLabel));
  return internal::WriteFrame(fd, FrameKind::kControl, text, kMaxControlPayload);
}

absl::Status WriteData(int fd, std::string_view bytes) {
  return internal::WriteFrame(fd, FrameKind::kData, bytes, kMaxDataPayload);
}

absl::StatusOr<Frame> ReadFrame(int fd, absl::Time deadline) {
  // Unsigned, so that a byte of 0x80 or more is not sign-extended when it is widened below.
  unsigned char header[kFrameHeaderSize];
  RETURN_IF_ERROR(
      internal::ReadExact(fd, reinterpret_cast<char*>(header), sizeof(header), deadline));
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                          (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  // This has to come before `length - 1`, which would wrap round to 4294967295 for a length of 0.
  if (length == 0) return absl::InvalidArgumentError("web-render helper sent an empty frame");
  const uint8_t kind = header[4];
  const size_t max_payload = internal::MaxPayload(kind);
  // For a data frame, length 65537 means 65536 payload bytes and passes; 65538 is refused before
  // any memory is set aside for it.
  if (max_payload == 0 || length - 1 > max_payload) {
    return absl::InvalidArgumentError("web-render helper sent an invalid frame header");
  }
  Frame frame;
  frame.kind = static_cast<FrameKind>(kind);
  frame.payload.assign(length - 1, '\0');
  RETURN_IF_ERROR(internal::ReadExact(fd, frame.payload.data(), frame.payload.size(), deadline));
  return frame;
}

absl::StatusOr<Json> ParseControl(const Frame& frame) {
  if (frame.kind != FrameKind::kControl) {
    return absl::InvalidArgumentError("expected a web-render control frame");
  }
  return ParseJson(frame.payload, internal::kControlLabel);
}

}  // namespace k27::sdk::http::render_protocol
