// The system-call layer under the frame protocol (sdk/http/render/protocol.h), open to the
// protocol's own tests and to the fiber runtime's tests of the reader on a real fiber. Nothing here
// is part of the installed interface.
//
// Thread-safety: as for the protocol; no state is kept.

#ifndef SDK_HTTP_RENDER_INTERNAL_FRAME_IO_H_
#define SDK_HTTP_RENDER_INTERNAL_FRAME_IO_H_

#include <cstddef>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "sdk/http/render/protocol.h"

namespace k27::sdk::http::render_protocol::internal {

// WriteFrame writes the header and then the payload, each until complete, straight to `fd`. A
// payload over `max_payload` fails with RESOURCE_EXHAUSTED before anything is written.
absl::Status WriteFrame(int fd, FrameKind kind, std::string_view payload, size_t max_payload);

// IoError returns INTERNAL with `what` + ": " + the text of the current `errno`. Call it right
// after the failing system call, before anything can change `errno`.
absl::Status IoError(std::string_view what);

// ReadExact fills `data[0, size)` from `fd`, waiting with `WaitReadable` before every `read`, so
// the deadline and the fiber's cancellation are tested between pieces. A `size` of 0 returns OK
// without waiting or reading.
absl::Status ReadExact(int fd, char* data, size_t size, absl::Time deadline);

// WaitReadable returns OK once `fd` has something to read (or reports hang-up or an error, which
// the following `read` tells apart), DEADLINE_EXCEEDED once `deadline` has passed, CANCELLED when
// the current fiber's cancellation was requested. It waits with `thread::WaitForDescriptor`
// (thread/thread/fd_wait.h): off a fiber it blocks in `poll`; on a fiber it polls without waiting
// and sleeps the fiber for at most `thread::kFdWaitSlice` (10 ms) between looks.
absl::Status WaitReadable(int fd, absl::Time deadline);

}  // namespace k27::sdk::http::render_protocol::internal

#endif  // SDK_HTTP_RENDER_INTERNAL_FRAME_IO_H_
