/*
 * Serves one client connection as a series of asynchronous steps. A request head is read and
 * checked, its target dialed unless the kept origin fits, and its body relayed while the response
 * is read; when both directions are done, the next request is read. Tunnels and protocol switches
 * leave this loop for Splice. The ways out meet in End, which cancels what is pending and reports
 * once.
 */
#include "helpers/web_render/egress/internal/proxy_connection.h"

#include <utility>

#include "absl/strings/str_cat.h"

namespace k27::web_render::egress {
namespace {

std::string Plain(int status, std::string_view reason, std::string_view body) {
  return absl::StrCat("HTTP/1.1 ", status, " ", std::string(reason),
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ",
                      body.size(), "\r\nConnection: close\r\n\r\n", std::string(body));
}

}  // namespace

ProxyConnection::ProxyConnection(GRef<GIOStream> engine, std::shared_ptr<Dialer> dialer,
                                 absl::AnyInvocable<void(ProxyConnection*)> on_end)
    : engine_(std::make_shared<BufferedStream>(std::move(engine))),
      dialer_(std::move(dialer)),
      on_end_(std::move(on_end)),
      cancellable_(g_cancellable_new()) {}

// Reading cannot begin in the constructor: ReadRequest calls shared_from_this, which needs a
// shared_ptr that already owns the object.
void ProxyConnection::Start() { ReadRequest(); }

// This does not call End itself; the pending operation completes with an error, and its completion
// does.
void ProxyConnection::Cancel() { g_cancellable_cancel(cancellable_.get()); }

void ProxyConnection::ReadRequest() {
  engine_->ReadHead(cancellable_.get(),
                    [self = shared_from_this()](absl::StatusOr<std::string> head) {
                      self->OnRequest(std::move(head));
                    });
}

void ProxyConnection::OnRequest(absl::StatusOr<std::string> head) {
  if (!head.ok()) {
    // The engine closed a connection it kept open (OUT_OF_RANGE), or sent no head.
    if (absl::IsOutOfRange(head.status()) || absl::IsCancelled(head.status()) ||
        absl::IsUnavailable(head.status())) {
      End();
    } else {
      Answer(Plain(400, "Bad Request", std::string(head.status().message())));
    }
    return;
  }
  // Each parse runs only if the one before succeeded, and otherwise passes on its error. A good
  // framing thus means that request and target are good too, and one check covers all three.
  absl::StatusOr<RequestHead> request = ParseRequestHead(*head);
  absl::StatusOr<ProxyTarget> target =
      request.ok() ? ParseProxyTarget(*request) : absl::StatusOr<ProxyTarget>(request.status());
  absl::StatusOr<Framing> framing =
      target.ok() ? RequestFraming(*request) : absl::StatusOr<Framing>(target.status());
  if (!framing.ok()) {
    Answer(Plain(400, "Bad Request", std::string(framing.status().message())));
    return;
  }
  request_ = *std::move(request);
  target_ = *std::move(target);
  request_framing_ = *framing;
  auto self = shared_from_this();
  if (target_.tunnel) {
    dialer_->Dial(target_, /*forward=*/false, cancellable_.get(),
                  [self](absl::StatusOr<Dialed> way) { self->OnTunnel(std::move(way)); });
    return;
  }
  const bool forward = target_.scheme == "http" && !AsksUpgrade(request_);
  // The kind of way is part of the key, so "forward a.test:80" and "upgrade a.test:80" never share
  // a connection although host and port agree.
  std::string key =
      absl::StrCat(forward ? "forward " : "upgrade ", Authority(target_.host, target_.port));
  // On reuse way_ still holds what the earlier dial returned, and SendRequest takes the authority
  // and proxy fields from it.
  if (origin_ && key == origin_key_) {
    SendRequest();
    return;
  }
  origin_.reset();
  origin_key_ = std::move(key);
  dialer_->Dial(target_, forward, cancellable_.get(),
                [self](absl::StatusOr<Dialed> way) { self->OnOrigin(std::move(way)); });
}

void ProxyConnection::OnTunnel(absl::StatusOr<Dialed> way) {
  if (!way.ok()) {
    // No answer either, as for a plain request: libsoup takes a proxy's refusal of a tunnel (a
    // 403 or a 502) for the origin's own response, and the engine would show an https page of
    // that status; a closed connection is the network error it is. The Dialer has kept why.
    End();
    return;
  }
  origin_ = way->stream;
  engine_->Write("HTTP/1.1 200 Connection established\r\n\r\n", cancellable_.get(),
                 [self = shared_from_this()](absl::Status written) {
                   if (!written.ok()) {
                     self->End();
                   } else {
                     self->Splice();
                   }
                 });
}

void ProxyConnection::OnOrigin(absl::StatusOr<Dialed> way) {
  if (!way.ok()) {
    // No answer: the engine's request fails as a network error, and the Dialer has kept why.
    End();
    return;
  }
  way_ = *std::move(way);
  origin_ = way_.stream;
  SendRequest();
}

void ProxyConnection::SendRequest() {
  // Both flags are still true from the exchange before. They must fall before the relay starts, or
  // the first direction to finish would take the other for done.
  request_body_done_ = false;
  response_done_ = false;
  engine_keeps_ = KeepsAlive(request_.version, request_.fields);
  auto self = shared_from_this();
  // The response may come before the request's body has all gone (an early refusal, a 100
  // Continue): the two go on at once.
  RelayBody(OriginRequestHead(request_, target_, way_.absolute_authority, way_.proxy_fields),
            engine_, origin_, request_framing_, cancellable_.get(),
            [self](absl::Status relayed) { self->OnRequestBodyDone(relayed); });
  ReadResponse();
}

void ProxyConnection::ReadResponse() {
  origin_->ReadHead(cancellable_.get(),
                    [self = shared_from_this()](absl::StatusOr<std::string> head) {
                      self->OnResponse(std::move(head));
                    });
}

void ProxyConnection::OnResponse(absl::StatusOr<std::string> head) {
  absl::StatusOr<ResponseHead> response =
      head.ok() ? ParseResponseHead(*head) : absl::StatusOr<ResponseHead>(head.status());
  // The request's relay may have failed and ended the connection while this head was on its way;
  // origin_ is then already null.
  if (!response.ok() || ended_) {
    End();
    return;
  }
  auto self = shared_from_this();
  if (response->status == 101) {
    if (!AsksUpgrade(request_)) {
      End();
      return;
    }
    engine_->Write(ClientResponseHead(*response, false), cancellable_.get(),
                   [self](absl::Status written) {
                     if (!written.ok()) {
                       self->End();
                     } else {
                       self->Splice();
                     }
                   });
    return;
  }
  // An interim response such as 100 is passed on and the next head read, until the final one
  // comes. The 101 had to be handled above, being below 200 as well.
  if (response->status < 200) {
    engine_->Write(ClientResponseHead(*response, true), cancellable_.get(),
                   [self](absl::Status written) {
                     if (!written.ok()) {
                       self->End();
                     } else {
                       self->ReadResponse();
                     }
                   });
    return;
  }
  absl::StatusOr<Framing> framing = ResponseFraming(*response, request_.method);
  if (!framing.ok()) {
    End();
    return;
  }
  // A body that runs until the origin closes has no other end to show the engine, so the engine's
  // connection must close after it too. This is settled before the head is written, which then
  // says close.
  const bool delimited = framing->body != Body::kUntilClose;
  engine_keeps_ = engine_keeps_ && delimited;
  origin_keeps_ = delimited && KeepsAlive(response->version, response->fields);
  RelayBody(ClientResponseHead(*response, engine_keeps_), origin_, engine_, *framing,
            cancellable_.get(),
            [self](absl::Status relayed) { self->OnResponseBodyDone(relayed); });
}

void ProxyConnection::OnRequestBodyDone(absl::Status status) {
  if (!status.ok()) {
    End();
    return;
  }
  request_body_done_ = true;
  if (response_done_) OnResponseBodyDone(absl::OkStatus());
}

void ProxyConnection::OnResponseBodyDone(absl::Status status) {
  if (!status.ok() || ended_) {
    End();
    return;
  }
  response_done_ = true;
  // The direction that finishes last goes on from here; OnRequestBodyDone calls this method again
  // if that is the request.
  if (!request_body_done_) return;
  // Bytes left over after a complete response answer no request and would be read as the head of
  // the next one, so such a connection is dropped and the next request dials anew.
  if (!origin_keeps_ || !origin_->buffer().empty()) origin_.reset();
  if (!engine_keeps_) {
    End();
    return;
  }
  ReadRequest();
}

void ProxyConnection::Splice() {
  auto self = shared_from_this();
  // What one end sent ahead of the splice (a TLS hello right after CONNECT, a WebSocket's first
  // frame after its 101) goes to the other first.
  if (!engine_->buffer().empty() || !origin_->buffer().empty()) {
    const bool from_engine = !engine_->buffer().empty();
    std::shared_ptr<BufferedStream> from = from_engine ? engine_ : origin_;
    std::shared_ptr<BufferedStream> to = from_engine ? origin_ : engine_;
    std::string ahead = std::move(from->buffer());
    // A moved-from string need not be empty, and Splice runs again until both buffers are. If both
    // ends hold bytes, the engine's go first and the origin's in the second round.
    from->buffer().clear();
    to->Write(std::move(ahead), cancellable_.get(), [self](absl::Status written) {
      if (!written.ok()) {
        self->End();
      } else {
        self->Splice();
      }
    });
    return;
  }
  // The splice works on the streams beneath the buffers and would miss bytes held there. Without
  // the flag to wait for both directions, it completes as soon as one of them ends.
  g_io_stream_splice_async(engine_->stream(), origin_->stream(), G_IO_STREAM_SPLICE_NONE,
                           G_PRIORITY_DEFAULT, cancellable_.get(), FinishPending,
                           Pending([self](GObject*, GAsyncResult* result) {
                             g_io_stream_splice_finish(result, nullptr);
                             self->End();
                           }));
}

void ProxyConnection::Answer(std::string answer) {
  // End waits for the write to complete, since it cancels the cancellable that the write uses.
  engine_->Write(std::move(answer), cancellable_.get(),
                 [self = shared_from_this()](absl::Status) { self->End(); });
}

void ProxyConnection::End() {
  if (ended_) return;
  // Set before the cancelling, so that completions which call End in turn find it done and on_end_
  // runs only once.
  ended_ = true;
  // Whatever still waits completes, cancelled; each end closes when its last reference goes, the
  // engine's with this connection.
  g_cancellable_cancel(cancellable_.get());
  origin_.reset();
  if (on_end_) std::move(on_end_)(this);
}

}  // namespace k27::web_render::egress
