// The system-call layer under the frame protocol (sdk/http/render/protocol.h): whole writes, whole
// reads against a deadline, and the errno texts of their failures. It knows nothing of frames, so
// the protocol sits on it and nothing here points back. Nothing here is part of the installed
// interface.
//
// Thread-safety: as for the protocol; no state is kept.

#ifndef SDK_HTTP_RENDER_INTERNAL_FRAME_IO_H_
#define SDK_HTTP_RENDER_INTERNAL_FRAME_IO_H_

#include <cstddef>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace k27::sdk::http::render_protocol::internal {

// IoError returns INTERNAL with `what` + ": " + the text of the current `errno`. Call it right
// after the failing system call, before anything can change `errno`.
absl::Status IoError(std::string_view what);

// WriteAll writes `data[0, size)` straight to `fd`, continuing after short writes and interrupted
// calls; any other failure gives INTERNAL "cannot write web-render helper input: " + the system's
// text, with part of the bytes perhaps written.
absl::Status WriteAll(int fd, const char* data, size_t size);

// ReadExact fills `data[0, size)` from `fd`, waiting with `WaitReadable` before every `read`, so
// the deadline and the fiber's cancellation are tested between pieces. A `size` of 0 returns OK
// without waiting or reading. The end of the stream, even after part of the bytes, gives
// UNAVAILABLE "web-render helper closed its output".
absl::Status ReadExact(int fd, char* data, size_t size, absl::Time deadline);

// WaitReadable returns OK once `fd` has something to read (or reports hang-up or an error, which
// the following `read` tells apart), DEADLINE_EXCEEDED once `deadline` has passed, CANCELLED when
// the current fiber's cancellation was requested. It waits with `thread::WaitForDescriptor`
// (thread/thread/fd_wait.h): off a fiber it blocks in `poll`; on a fiber it polls without waiting
// and sleeps the fiber for at most `thread::kFdWaitSlice` (10 ms) between looks.
absl::Status WaitReadable(int fd, absl::Time deadline);

}  // namespace k27::sdk::http::render_protocol::internal

#endif  // SDK_HTTP_RENDER_INTERNAL_FRAME_IO_H_
