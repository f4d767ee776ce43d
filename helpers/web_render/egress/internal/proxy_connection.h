// One connection of the engine to the egress point, from its first request to its end. Each
// request is read, its target dialed (dialer.h), its head written on and its bodies relayed, one
// request after another while both ends keep the connection open; a tunnel (CONNECT) and a
// switch of protocols (a WebSocket's 101) splice the two ends until either closes.
//
// A request that is refused or cannot be made ends the connection without an answer, so that the
// engine sees it fail as a network error, never as a page; a tunnel is answered 403 (refused) or
// 502 (unreachable). The Dialer keeps why, for the helper to report.
//
// Thread-safety: the loop's thread only. Completions hold the connection alive; `on_end` runs
// once, when it has ended.

#ifndef HELPERS_WEB_RENDER_EGRESS_INTERNAL_PROXY_CONNECTION_H_
#define HELPERS_WEB_RENDER_EGRESS_INTERNAL_PROXY_CONNECTION_H_

#include <gio/gio.h>

#include <memory>
#include <string>

#include "absl/functional/any_invocable.h"
#include "absl/status/statusor.h"
#include "helpers/web_render/egress/internal/dialer.h"
#include "helpers/web_render/egress/internal/gio_async.h"
#include "helpers/web_render/egress/internal/http_head.h"
#include "helpers/web_render/egress/internal/stream_io.h"

namespace k27::web_render::egress {

class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
 public:
  ProxyConnection(GRef<GIOStream> engine, std::shared_ptr<Dialer> dialer,
                  absl::AnyInvocable<void(ProxyConnection*)> on_end);
  ProxyConnection(const ProxyConnection&) = delete;
  ProxyConnection& operator=(const ProxyConnection&) = delete;

  // Start reads the first request.
  void Start();
  // Cancel ends the connection at its next step, whatever it waits for.
  void Cancel();

 private:
  // The steps of one exchange, each with its completion next to it.
  void ReadRequest();
  void OnRequest(absl::StatusOr<std::string> head);
  void OnTunnel(absl::StatusOr<Dialed> way);
  void OnOrigin(absl::StatusOr<Dialed> way);
  void SendRequest();
  void ReadResponse();
  void OnResponse(absl::StatusOr<std::string> head);
  void OnRequestBodyDone(absl::Status status);
  void OnResponseBodyDone(absl::Status status);
  // Splice joins both ends after what each holds already has gone to the other.
  void Splice();
  // Answer writes a whole answer of the egress point's own, then ends.
  void Answer(std::string answer);
  void End();

  std::shared_ptr<BufferedStream> engine_;
  std::shared_ptr<Dialer> dialer_;
  absl::AnyInvocable<void(ProxyConnection*)> on_end_;
  GRef<GCancellable> cancellable_;

  // The origin's end and the way it was reached, kept for the next request to the same place.
  std::shared_ptr<BufferedStream> origin_;
  std::string origin_key_;
  Dialed way_;

  // The exchange under way.
  RequestHead request_;
  ProxyTarget target_;
  Framing request_framing_;
  bool request_body_done_ = false;
  bool response_done_ = false;
  bool engine_keeps_ = false;  // the engine's end stays open after this exchange
  bool origin_keeps_ = false;  // so does the origin's
  bool ended_ = false;
};

}  // namespace k27::web_render::egress

#endif  // HELPERS_WEB_RENDER_EGRESS_INTERNAL_PROXY_CONNECTION_H_
