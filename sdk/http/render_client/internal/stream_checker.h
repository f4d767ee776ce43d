// The client's model of a well-behaved helper's output: it takes the frames one by one, checks
// each against everything that may come at that point, and files what they carry into a
// `RenderResult`. It does no I/O, so every way a stream can go wrong is testable without a
// process.
//
//   StreamChecker checker(request, &result);
//   while (!checker.finished()) {
//     ASSIGN_OR_RETURN(Frame frame, ReadFrame(fd, deadline));
//     RETURN_IF_ERROR(checker.Accept(frame, absl::Now()));
//   }
//   result.status = checker.outcome();
//
// A helper that renders many pages gets a checker per page. For a page after its first, the
// checker starts after `hello` (the helper's earlier announcement stands), and when the helper
// announced `keep-alive` every frame that starts or ends a part of the page must carry the
// request's `render_id`: a frame of another page (one that came late) breaks the protocol.
//
// Thread-safety: not thread-safe; one checker per render.

#ifndef SDK_HTTP_RENDER_CLIENT_INTERNAL_STREAM_CHECKER_H_
#define SDK_HTTP_RENDER_CLIENT_INTERNAL_STREAM_CHECKER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/protocol.h"
#include "sdk/http/render_client/render_result.h"

namespace k27::sdk::http::render_client::internal {

class StreamChecker {
 public:
  // `request` bounds the artifacts and must outlive the checker, which keeps a reference to it
  // (a temporary is refused); `result` receives what the stream carries and must outlive
  // the checker. `result->times.start` must be set: phase times are measured from it. With
  // `hello`, the helper announced itself before this page, and the stream starts after `hello`.
  StreamChecker(const render_protocol::RenderRequest& request, RenderResult* result,
                const std::optional<HelloInfo>& hello = std::nullopt);
  StreamChecker(render_protocol::RenderRequest&& request, RenderResult* result,
                const std::optional<HelloInfo>& hello = std::nullopt) = delete;

  // Accept takes the next frame, seen at `now`. A frame that a conforming helper cannot send at
  // this point gives INTERNAL ("web-render helper broke the protocol: ..."), a `hello` of another
  // protocol FAILED_PRECONDITION; the stream is unusable after any error. Must not be called
  // once `finished()`.
  absl::Status Accept(const render_protocol::Frame& frame, absl::Time now);

  // finished is true once `complete` or `error` has been accepted.
  bool finished() const { return state_ == State::kFinished; }

  // outcome is OK after `complete`, the helper's own status after `error`.
  const absl::Status& outcome() const { return outcome_; }

  // helper_kind is the kind of failure the helper's `error` named, when it named one this build
  // knows (render_failure's kErrorKindMember); an unknown kind reads as none.
  std::optional<FailureKind> helper_kind() const { return helper_kind_; }
  // retiring: the page's last frame said that the helper reads no further command.
  bool retiring() const { return retiring_; }

  // page_started: a frame of this page (not `hello`) has been accepted.
  bool page_started() const { return page_started_; }

  // Describe says where in the stream the checker is, for messages about a stream that ended.
  std::string Describe() const;

 private:
  enum class State { kHello, kMessages, kArtifact, kFinished };
  enum Role {
    kHtml = 0,
    kText = 1,
    kSnapshot = 2,
    kPdf = 3,
    kNetwork = 4,
    kConsole = 5,
    kCookies = 6,
    kScriptResults = 7,
    kStorageState = 8,
    kRoleCount = 9
  };

  absl::Status AcceptControl(const Json& message, absl::Time now);
  absl::Status AcceptHello(const Json& message, absl::Time now);
  absl::Status AcceptResponse(const Json& message, absl::Time now);
  absl::Status AcceptArtifactBegin(const Json& message);
  absl::Status AcceptArtifactEnd(const Json& message, absl::Time now);
  absl::Status AcceptComplete(const Json& message, absl::Time now);
  absl::Status AcceptError(const Json& message, absl::Time now);
  // CheckRenderId checks the render_id of a frame that starts or ends a part of the page.
  absl::Status CheckRenderId(const Json& message) const;
  // AcceptLast checks what the page's last frame says of the helper's next page.
  absl::Status AcceptLast(const Json& message);

  const render_protocol::RenderRequest& request_;
  RenderResult* result_;
  State state_ = State::kHello;
  bool seen_[kRoleCount] = {};
  // The artifact being received: its role, announced size and bytes so far.
  Role role_ = kHtml;
  uint64_t size_ = 0;
  std::string bytes_;
  Json snapshot_metadata_;
  Json html_metadata_;
  absl::Status outcome_;
  std::optional<FailureKind> helper_kind_;
  // expect_id_: the request has a render_id and the helper announced `keep-alive`.
  bool expect_id_ = false;
  bool retiring_ = false;
  bool page_started_ = false;
};

}  // namespace k27::sdk::http::render_client::internal

#endif  // SDK_HTTP_RENDER_CLIENT_INTERNAL_STREAM_CHECKER_H_
