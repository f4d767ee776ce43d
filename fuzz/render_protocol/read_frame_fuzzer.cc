// Frames read from an arbitrary byte stream. Every frame ReadFrame returns is within its kind's
// limit and, written again (WriteData, EncodeFrame), gives back exactly the bytes it was read
// from; reading stops with one of the reader's own failures. A control frame that parses goes out
// again with WriteControl and comes back as the same value.
//
// The stream is a file in memory: poll always finds it readable and its end is a clean end of
// stream, so no run waits.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "sdk/http/render/protocol.h"

namespace rp = k27::sdk::http::render_protocol;

namespace {

void Fail(std::string_view what, std::string_view detail) {
  std::cerr << "read_frame_fuzzer: " << what << ": " << detail << "\n";
  std::abort();
}

std::string_view View(absl::string_view s) { return {s.data(), s.size()}; }

int NewMemFile() {
  const int fd = memfd_create("read_frame_fuzzer", MFD_CLOEXEC);
  if (fd < 0) Fail("memfd_create", "");
  return fd;
}

// Append writes all of `bytes` at the position of `fd`.
void Append(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) Fail("write", "");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reset empties `fd` and fills it with `bytes`, positioned at the start.
void Reset(int fd, std::string_view bytes) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) Fail("reset", "");
  Append(fd, bytes);
  if (lseek(fd, 0, SEEK_SET) != 0) Fail("rewind", "");
}

std::string Contents(int fd) {
  std::string out;
  if (lseek(fd, 0, SEEK_SET) != 0) Fail("rewind", "");
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

bool IsReaderFailure(const absl::Status& status) {
  if (status.code() == absl::StatusCode::kUnavailable) {
    return status.message() == "web-render helper closed its output";
  }
  return status.code() == absl::StatusCode::kInvalidArgument &&
         (status.message() == "web-render helper sent an empty frame" ||
          status.message() == "web-render helper sent an invalid frame header");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int input = NewMemFile();
  static const int output = NewMemFile();
  static const int scratch = NewMemFile();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Reset(input, bytes);
  Reset(output, "");

  size_t consumed = 0;
  while (true) {
    absl::StatusOr<rp::Frame> frame = rp::ReadFrame(input, absl::InfiniteFuture());
    if (!frame.ok()) {
      if (!IsReaderFailure(frame.status())) {
        Fail("unexpected failure", View(frame.status().ToString()));
      }
      break;
    }
    const size_t limit =
        frame->kind == rp::FrameKind::kControl ? rp::kMaxControlPayload : rp::kMaxDataPayload;
    if (frame->kind != rp::FrameKind::kControl && frame->kind != rp::FrameKind::kData) {
      Fail("a frame of an unknown kind", "");
    }
    if (frame->payload.size() > limit) Fail("a payload over the limit", "");
    // Both writers give back the bytes: data frames through the descriptor writer, which also
    // checks the limit, control frames through the one-piece encoder.
    if (frame->kind == rp::FrameKind::kData) {
      if (!rp::WriteData(output, frame->payload).ok()) {
        Fail("a frame that was read cannot be written", "");
      }
    } else {
      Append(output, rp::EncodeFrame(frame->kind, frame->payload));
    }
    consumed += rp::kFrameHeaderSize + frame->payload.size();

    absl::StatusOr<k27::Json> message = rp::ParseControl(*frame);
    if (frame->kind == rp::FrameKind::kData) {
      if (message.ok() || message.status().message() != "expected a web-render control frame") {
        Fail("ParseControl took a data frame", "");
      }
      continue;
    }
    if (!message.ok()) {
      if (message.status().code() != absl::StatusCode::kInvalidArgument ||
          View(message.status().message()).substr(0, 42) !=
              "Failed to parse a web-render control frame") {
        Fail("unexpected parse failure", View(message.status().ToString()));
      }
      continue;
    }
    Reset(scratch, "");
    // The canonical text can be longer than the input (escapes for control characters), so a
    // refusal for size is the one acceptable failure.
    const absl::Status written = rp::WriteControl(scratch, *message);
    if (written.code() == absl::StatusCode::kResourceExhausted) continue;
    if (!written.ok()) Fail("a parsed message cannot be written", View(written.ToString()));
    if (lseek(scratch, 0, SEEK_SET) != 0) Fail("rewind", "");
    absl::StatusOr<rp::Frame> echoed = rp::ReadFrame(scratch, absl::InfiniteFuture());
    if (!echoed.ok()) Fail("a written message cannot be read", View(echoed.status().ToString()));
    absl::StatusOr<k27::Json> echoed_message = rp::ParseControl(*echoed);
    if (!echoed_message.ok() || *echoed_message != *message) {
      Fail("a written message reads back as another value", echoed->payload);
    }
  }
  if (Contents(output) != bytes.substr(0, consumed)) {
    Fail("frames written again differ from the bytes they were read from", "");
  }
  return 0;
}
