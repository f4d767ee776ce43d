/*
 * Moves whole byte ranges over descriptors and turns failed system calls into statuses. Both
 * transfer loops count the bytes moved and resume from that count after a partial transfer. Reads
 * wait before each piece, so a silent peer runs into the deadline; writes have no deadline and
 * last as long as the descriptor blocks.
 */
#include "sdk/http/render/internal/frame_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "k27/status_macros.h"
#include "thread/thread/fd_wait.h"

namespace k27::sdk::http::render_protocol::internal {

absl::Status IoError(std::string_view what) {
  // Saved first, because the library calls below may change errno.
  const int error = errno;
  char buffer[256];
  // The GNU strerror_r returns the text, in `buffer` or in static storage.
  const char* text = strerror_r(error, buffer, sizeof(buffer));
  std::string message(what);
  message.append(": ");
  if (text != nullptr) message.append(text);
  return absl::InternalError(message);
}

absl::Status WriteAll(int fd, const char* data, size_t size) {
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    // A short write only advances the count: with size 10 and a write of 4, the next call starts
    // at data + 4 and asks for 6.
    if (n >= 0) {
      written += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return IoError("cannot write web-render helper input");
    }
  }
  return absl::OkStatus();
}

absl::Status WaitReadable(int fd, absl::Time deadline) {
  switch (thread::WaitForDescriptor(fd, thread::FdEvent::kReadable, deadline)) {
    case thread::FdWaitResult::kReady:
      return absl::OkStatus();
    case thread::FdWaitResult::kTimedOut:
      return absl::DeadlineExceededError("web-render helper timed out");
    case thread::FdWaitResult::kCancelled:
      return absl::CancelledError("web-render helper wait cancelled");
    case thread::FdWaitResult::kFailed:
      break;
  }
  return IoError("cannot wait for web-render helper output");
}

absl::Status ReadExact(int fd, char* data, size_t size, absl::Time deadline) {
  size_t offset = 0;
  while (offset < size) {
    RETURN_IF_ERROR(WaitReadable(fd, deadline));
    const ssize_t r = ::read(fd, data + offset, size - offset);
    if (r == 0) return absl::UnavailableError("web-render helper closed its output");
    if (r < 0) {
      // The deadline is absolute, so waiting again after an interrupted read does not extend the
      // time allowed.
      if (errno == EINTR) continue;
      return IoError("cannot read web-render helper output");
    }
    offset += static_cast<size_t>(r);
  }
  return absl::OkStatus();
}

}  // namespace k27::sdk::http::render_protocol::internal
