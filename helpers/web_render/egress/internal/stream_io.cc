/*
 * Moves bytes between the two ends of a proxied connection with GIO's asynchronous calls. What a
 * BufferedStream reads collects in buffer_, from which ReadHead cuts a head and a Relay cuts body
 * pieces, so bytes that arrive early wait there for the next user. RelayBody starts a Relay whose
 * Next writes what Take finds in the source's buffer, or reads more when there is nothing to
 * write, until the framing says the body has ended. A failure at any step goes as a status to the
 * caller's `done`.
 */
#include "helpers/web_render/egress/internal/stream_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <utility>

namespace k27::web_render::egress {
namespace {

// Relay is one body under way from one end to the other.
struct Relay : std::enable_shared_from_this<Relay> {
  std::shared_ptr<BufferedStream> from;
  std::shared_ptr<BufferedStream> to;
  std::string head;  // written with the first piece of the body
  Framing framing;
  uint64_t remaining = 0;  // for Body::kLength
  ChunkedScanner chunks;
  GRef<GCancellable> cancellable;
  absl::AnyInvocable<void(absl::Status)> done;

  // Starts one write, starts one read, or finishes through `done`; the completion of a write or
  // read calls Next again unless the relay is over. Those completions hold the reference that
  // keeps the Relay alive between steps.
  void Next();
  // Take is how much of from's buffer belongs to the body; sets `ended` when the body ends there.
  absl::StatusOr<size_t> Take(bool* ended);
};

absl::StatusOr<size_t> Relay::Take(bool* ended) {
  std::string& buffer = from->buffer();
  switch (framing.body) {
    case Body::kNone:
      *ended = true;
      return 0;
    case Body::kLength: {
      // With 10 bytes remaining and 4 buffered it takes 4 and leaves 6 to come; with 6 remaining
      // and 9 buffered it takes 6, and the other 3 stay in the buffer as the start of what
      // follows.
      const size_t take = std::min<uint64_t>(remaining, buffer.size());
      remaining -= take;
      *ended = remaining == 0;
      return take;
    }
    case Body::kChunked: {
      // The scanner lives as long as the relay because a chunk may span several reads, and Next
      // erases the bytes taken before the following Scan.
      absl::StatusOr<size_t> take = chunks.Scan(buffer);
      *ended = chunks.done();
      return take;
    }
    case Body::kUntilClose:
      *ended = from->eof();
      return buffer.size();
  }
  return 0;
}

void Relay::Next() {
  bool ended = false;
  absl::StatusOr<size_t> take = Take(&ended);
  if (!take.ok()) {
    std::move(done)(take.status());
    return;
  }
  // A waiting head is enough reason to write, so it goes out even when no body byte has arrived
  // yet.
  if (*take > 0 || !head.empty()) {
    std::string piece = std::move(head);
    // A moved-from string has an unspecified value; unless it is cleared, the next pass could take
    // it for a head still to be written.
    head.clear();
    piece.append(from->buffer(), 0, *take);
    from->buffer().erase(0, *take);
    to->Write(std::move(piece), cancellable.get(),
              [self = shared_from_this(), ended](absl::Status written) {
                if (!written.ok() || ended) {
                  std::move(self->done)(written);
                } else {
                  self->Next();
                }
              });
    return;
  }
  if (ended) {
    std::move(done)(absl::OkStatus());
    return;
  }
  // Nothing is left to write and the body has not ended, so at eof it was cut short.
  // Body::kUntilClose does not get here at eof, since Take has then set `ended`.
  if (from->eof()) {
    std::move(done)(absl::UnavailableError("the connection ended inside a body"));
    return;
  }
  from->ReadMore(cancellable.get(), [self = shared_from_this()](absl::Status read) {
    if (!read.ok()) {
      std::move(self->done)(read);
    } else {
      self->Next();
    }
  });
}

}  // namespace

BufferedStream::BufferedStream(GRef<GIOStream> stream) : stream_(std::move(stream)) {
  if (G_IS_SOCKET_CONNECTION(stream_.get())) {
    g_socket_set_option(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream_.get())),
                        IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  }
}

void BufferedStream::ReadMore(GCancellable* cancellable,
                              absl::AnyInvocable<void(absl::Status)> done) {
  // The bytes land in chunk_, a member, so the completion's `self` also keeps the target of the
  // read alive, and a second read at the same time would overwrite it.
  g_input_stream_read_async(g_io_stream_get_input_stream(stream_.get()), chunk_.data(),
                            chunk_.size(), G_PRIORITY_DEFAULT, cancellable, FinishPending,
                            Pending([self = shared_from_this(), done = std::move(done)](
                                        GObject* source, GAsyncResult* result) mutable {
                              GError* error = nullptr;
                              const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source),
                                                                            result, &error);
                              if (got < 0) {
                                std::move(done)(FromGError(error, "read"));
                                return;
                              }
                              if (got == 0) self->eof_ = true;
                              self->buffer_.append(self->chunk_.data(), static_cast<size_t>(got));
                              std::move(done)(absl::OkStatus());
                            }));
}

void BufferedStream::ReadHead(GCancellable* cancellable,
                              absl::AnyInvocable<void(absl::StatusOr<std::string>)> done) {
  // Looked for before the eof check, so a whole head that came just before the stream ended is
  // still delivered. In this case `done` runs before ReadHead returns.
  if (const size_t end = FindHeadEnd(buffer_); end > 0) {
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end);
    std::move(done)(std::move(head));
    return;
  }
  if (buffer_.size() > kMaxHeadBytes) {
    std::move(done)(absl::ResourceExhaustedError("a head longer than 64 KiB"));
    return;
  }
  if (eof_) {
    std::move(done)(buffer_.empty() ? absl::OutOfRangeError("the connection ended")
                                    : absl::InvalidArgumentError("the connection ended in a head"));
    return;
  }
  // The caller's pointer is needed again after the read, for the next round, so a reference is
  // held until then.
  GRef<GCancellable> keep = GRef<GCancellable>::Ref(cancellable);
  ReadMore(cancellable,
           [self = shared_from_this(), keep, done = std::move(done)](absl::Status read) mutable {
             if (!read.ok()) {
               std::move(done)(read);
               return;
             }
             self->ReadHead(keep.get(), std::move(done));
           });
}

void BufferedStream::Write(std::string data, GCancellable* cancellable,
                           absl::AnyInvocable<void(absl::Status)> done) {
  // GIO does not copy the data, so the completion shares ownership of it. The string sits on the
  // heap because a short one keeps its characters inside the object, and moving it with the lambda
  // would change their address.
  auto bytes = std::make_shared<std::string>(std::move(data));
  g_output_stream_write_all_async(
      g_io_stream_get_output_stream(stream_.get()), bytes->data(), bytes->size(),
      G_PRIORITY_DEFAULT, cancellable, FinishPending,
      Pending([self = shared_from_this(), bytes, done = std::move(done)](
                  GObject* source, GAsyncResult* result) mutable {
        GError* error = nullptr;
        if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error)) {
          std::move(done)(FromGError(error, "write"));
          return;
        }
        std::move(done)(absl::OkStatus());
      }));
}

void RelayBody(std::string head, std::shared_ptr<BufferedStream> from,
               std::shared_ptr<BufferedStream> to, Framing framing, GCancellable* cancellable,
               absl::AnyInvocable<void(absl::Status)> done) {
  auto relay = std::make_shared<Relay>();
  relay->head = std::move(head);
  relay->from = std::move(from);
  relay->to = std::move(to);
  relay->framing = framing;
  relay->remaining = framing.length;
  relay->cancellable = GRef<GCancellable>::Ref(cancellable);
  relay->done = std::move(done);
  // The first step runs within this call, so with no head and no body `done` is called before
  // RelayBody returns.
  relay->Next();
}

}  // namespace k27::web_render::egress
