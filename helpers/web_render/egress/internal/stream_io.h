// One end of a proxied connection: a GIOStream with the bytes read from it and not used yet, the
// reads and writes the egress point makes on it (a head, more bytes, all of a buffer), and the
// relay of a message's body from one end to the other, byte for byte, up to where it ends.
//
//   auto engine = std::make_shared<BufferedStream>(std::move(accepted));
//   engine->ReadHead(cancellable, [](absl::StatusOr<std::string> head) { … });
//   RelayBody(engine, origin, framing, cancellable, [](absl::Status status) { … });
//
// At most one read and one write are under way on an end at a time; a BufferedStream stays alive
// while one is, through the reference its completion holds.
//
// Thread-safety: the loop's thread only.

#ifndef HELPERS_WEB_RENDER_EGRESS_INTERNAL_STREAM_IO_H_
#define HELPERS_WEB_RENDER_EGRESS_INTERNAL_STREAM_IO_H_

#include <gio/gio.h>

#include <array>
#include <memory>
#include <string>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "helpers/web_render/egress/internal/gio_async.h"
#include "helpers/web_render/egress/internal/http_head.h"

namespace k27::web_render::egress {

// kReadBytes is the most one read takes.
inline constexpr size_t kReadBytes = 64 * 1024;

class BufferedStream : public std::enable_shared_from_this<BufferedStream> {
 public:
  // Turns off Nagle's delay on a socket's stream: the egress point writes a head and then its
  // body as they come, and each piece must go at once.
  explicit BufferedStream(GRef<GIOStream> stream);
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  GIOStream* stream() const { return stream_.get(); }
  // buffer holds the bytes read and not used yet; a user takes them out as it uses them.
  std::string& buffer() { return buffer_; }
  // eof says whether the stream has ended (what is left is in buffer()).
  bool eof() const { return eof_; }

  // ReadMore reads what comes next into buffer(); at the end of the stream it completes OK with
  // eof() set.
  void ReadMore(GCancellable* cancellable, absl::AnyInvocable<void(absl::Status)> done);
  // ReadHead reads until buffer() starts with a whole head (http_head.h), then completes with it,
  // taken out of buffer(). OUT_OF_RANGE when the stream ended before any byte of one,
  // INVALID_ARGUMENT when it ended inside one, RESOURCE_EXHAUSTED past kMaxHeadBytes.
  void ReadHead(GCancellable* cancellable,
                absl::AnyInvocable<void(absl::StatusOr<std::string>)> done);
  // Write writes all of `data`.
  void Write(std::string data, GCancellable* cancellable,
             absl::AnyInvocable<void(absl::Status)> done);

 private:
  GRef<GIOStream> stream_;
  std::string buffer_;
  bool eof_ = false;
  std::array<char, kReadBytes> chunk_;
};

// RelayBody writes `head` to `to`, then passes the body that `framing` delimits from `from`,
// starting with what `from`'s buffer holds (in the same write as the head when it can), and
// leaves what follows the body in that buffer. A body that ends with its connection ends OK at
// the end of `from`; any other body cut short is UNAVAILABLE.
void RelayBody(std::string head, std::shared_ptr<BufferedStream> from,
               std::shared_ptr<BufferedStream> to, Framing framing, GCancellable* cancellable,
               absl::AnyInvocable<void(absl::Status)> done);

}  // namespace k27::web_render::egress

#endif  // HELPERS_WEB_RENDER_EGRESS_INTERNAL_STREAM_IO_H_
