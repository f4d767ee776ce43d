/*
 * Checks, frame by frame, that what a helper sends for one render follows the protocol, and moves
 * what it accepts into the caller's RenderResult. Accept is the entry point: data frames grow the
 * current artifact's buffer, while control frames are parsed and sent to the handler that the
 * current state allows. The states run from hello to messages, into an artifact and back for each
 * one, and end at finished after a complete or an error. A non-OK status from Accept means a
 * broken protocol or a refused hello; how the render itself ended is kept apart in outcome_. Times
 * are stored as offsets from result_->times.start, so that must be set before the first frame.
 */
#include "sdk/http/render_client/internal/stream_checker.h"

#include <algorithm>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "k27/status_macros.h"
#include "sdk/http/render/internal/message_members.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render_failure/failure_kind.h"

namespace k27::sdk::http::render_client::internal {
namespace {

namespace protocol = ::k27::sdk::http::render_protocol;
namespace render_failure = ::k27::sdk::http::render_failure;

// AbslView: this abseil's string_view is its own type, which StrCat takes and std's is not.
constexpr absl::string_view AbslView(std::string_view text) { return {text.data(), text.size()}; }

// Indexed by Role: AcceptArtifactBegin turns a position in this table into a Role, and messages
// look names up by role_. The order here must therefore match the enumeration, or bytes would land
// in another artifact's field.
constexpr absl::string_view kRoleNames[] = {
    AbslView(protocol::kHtmlRole),        AbslView(protocol::kTextRole),
    AbslView(protocol::kSnapshotRole),    AbslView(protocol::kPdfRole),
    AbslView(protocol::kNetworkRole),     AbslView(protocol::kConsoleRole),
    AbslView(protocol::kCookiesRole),     AbslView(protocol::kScriptResultsRole),
    AbslView(protocol::kStorageStateRole)};

// No artifact buffer is reserved beyond this up front: a size is only a claim until the bytes
// arrive.
constexpr uint64_t kMaxReserve = 1 << 20;

absl::Status Broke(absl::string_view what) {
  return absl::InternalError(absl::StrCat("web-render helper broke the protocol: ", what));
}

// Broken restates a reader's complaint about a message as a broken protocol; a refusal of another
// code (a `hello` of another protocol) stays as it is.
absl::Status Broken(const absl::Status& status) {
  // An OK status is not InvalidArgument either, so it passes through unchanged and callers can
  // wrap any result without testing it first.
  if (!absl::IsInvalidArgument(status)) return status;
  return Broke(status.message());
}

absl::Status StringMember(const Json& message, std::string_view key, std::string* out,
                          bool absent_ok = false) {
  return Broken(protocol::internal::StringMember(message, key, out, absent_ok));
}

absl::Status IntegerMember(const Json& message, std::string_view key, int64_t* out,
                           bool absent_ok = false) {
  return Broken(protocol::internal::IntegerMember(message, key, out, absent_ok));
}

}  // namespace

// With a `hello` already in hand, the checker starts in kMessages, so a further hello on the
// stream counts as a second one. Without it, the first control message must be the hello. `result`
// is kept as a pointer and written by later calls, so it must stay valid as long as frames are
// accepted.
StreamChecker::StreamChecker(const protocol::RenderRequest& request, RenderResult* result,
                             const std::optional<HelloInfo>& hello)
    : request_(request), result_(result) {
  if (!hello.has_value()) return;
  result_->hello = *hello;
  // Ids are expected only when the request carries a nonzero one and the helper announced the
  // keep-alive feature. AcceptHello applies the same rule to a hello that arrives on the stream,
  // and the two must agree.
  expect_id_ = request_.render_id != 0 && protocol::HasFeature(*hello, protocol::kKeepAliveFeature);
  state_ = State::kMessages;
}

// Words the current position for error messages; after 3 bytes of a 10-byte artifact the text ends
// in "(3 of 10 bytes)".
std::string StreamChecker::Describe() const {
  switch (state_) {
    case State::kHello:
      return "before hello";
    case State::kMessages:
      if (!result_->response.has_value()) return "after hello, before the response";
      return "after the response";
    case State::kArtifact:
      return absl::StrCat("inside the ", kRoleNames[role_], " artifact (", bytes_.size(), " of ",
                          size_, " bytes)");
    case State::kFinished:
      return "after the end";
  }
  return "";
}

absl::Status StreamChecker::Accept(const protocol::Frame& frame, absl::Time now) {
  if (state_ == State::kFinished) return Broke("a frame after the end");
  if (frame.kind == protocol::FrameKind::kData) {
    if (state_ != State::kArtifact) return Broke(absl::StrCat("a data frame ", Describe()));
    // bytes_ never grows past size_, so this subtraction cannot wrap, whereas adding the two
    // lengths would need an overflow check. With size_ 10 and 8 bytes held, a payload of 2 fits
    // and one of 3 is refused before anything is appended.
    if (frame.payload.size() > size_ - bytes_.size()) {
      return Broke(
          absl::StrCat("the ", kRoleNames[role_], " artifact is longer than its size ", size_));
    }
    bytes_.append(frame.payload);
    return absl::OkStatus();
  }
  absl::StatusOr<Json> message = protocol::ParseControl(frame);
  if (!message.ok()) return Broke(message.status().message());
  return AcceptControl(*message, now);
}

absl::Status StreamChecker::AcceptControl(const Json& message, absl::Time now) {
  // The lookups by key further on, such as message.value in CheckRenderId, need an object; an
  // array or a bare number is turned away here.
  if (!message.is_object()) return Broke("a control message that is not an object");
  auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) {
    return Broke("a control message without a type");
  }
  const std::string& type = type_it->get_ref<const std::string&>();
  // Set before the message is judged, so even a malformed or unknown message after the hello
  // counts as the page having started. The hello itself does not.
  if (state_ != State::kHello) page_started_ = true;
  if (state_ == State::kHello) {
    if (type != protocol::kHelloType) return Broke(absl::StrCat("\"", type, "\" before hello"));
    return AcceptHello(message, now);
  }
  // Artifacts do not nest or interleave: until artifact_end arrives no other control message is
  // accepted, not even an error.
  if (state_ == State::kArtifact) {
    if (type != protocol::kArtifactEndType) {
      return Broke(absl::StrCat("\"", type, "\" ", Describe()));
    }
    return AcceptArtifactEnd(message, now);
  }
  if (type == protocol::kResponseType || type == protocol::kArtifactBeginType ||
      type == protocol::kCompleteType || type == protocol::kErrorType) {
    // The id is checked before dispatch, so a message belonging to another render changes nothing
    // in result_. Other types skip this and are refused by name below.
    RETURN_IF_ERROR(CheckRenderId(message));
  }
  if (type == protocol::kResponseType) return AcceptResponse(message, now);
  if (type == protocol::kArtifactBeginType) return AcceptArtifactBegin(message);
  if (type == protocol::kCompleteType) return AcceptComplete(message, now);
  if (type == protocol::kErrorType) return AcceptError(message, now);
  if (type == protocol::kHelloType) return Broke("a second hello");
  if (type == protocol::kArtifactEndType) return Broke("artifact_end without artifact_begin");
  return Broke(absl::StrCat("an unknown message \"", type, "\""));
}

// An id of 0 stands for none. When ids are expected, a message must carry exactly the request's;
// when they are not, a nonzero id is itself a violation. For a request with id 7, a message with 6
// is reported as "of render 6 during render 7".
absl::Status StreamChecker::CheckRenderId(const Json& message) const {
  absl::StatusOr<int64_t> id = protocol::RenderIdOf(message);
  if (!id.ok()) return Broken(id.status());
  const std::string type = message.value("type", "");
  if (!expect_id_) {
    if (*id != 0) return Broke(absl::StrCat("a ", type, " with a render_id nobody asked for"));
    return absl::OkStatus();
  }
  if (*id == 0) return Broke(absl::StrCat("a ", type, " without the render_id"));
  if (*id != request_.render_id) {
    return Broke(
        absl::StrCat("a ", type, " of render ", *id, " during render ", request_.render_id));
  }
  return absl::OkStatus();
}

// Shared by complete and error, the two messages that can end a render.
absl::Status StreamChecker::AcceptLast(const Json& message) {
  absl::StatusOr<bool> retiring = protocol::IsRetiring(message);
  if (!retiring.ok()) return Broken(retiring.status());
  // The member's mere presence is refused when keep_alive was not requested, even if its value is
  // false.
  if (message.contains(protocol::kRetiringMember) && !request_.keep_alive) {
    return Broke("retiring, of a helper nobody asked to stay");
  }
  retiring_ = *retiring;
  return absl::OkStatus();
}

absl::Status StreamChecker::AcceptHello(const Json& message, absl::Time now) {
  absl::StatusOr<HelloInfo> hello = protocol::DecodeHello(message);
  if (!hello.ok()) return Broken(hello.status());
  // Must come before the next statement, which moves the hello's contents away.
  expect_id_ = request_.render_id != 0 && protocol::HasFeature(*hello, protocol::kKeepAliveFeature);
  result_->hello = *std::move(hello);
  result_->times.hello = now - result_->times.start;
  state_ = State::kMessages;
  return absl::OkStatus();
}

absl::Status StreamChecker::AcceptResponse(const Json& message, absl::Time now) {
  if (result_->response.has_value()) return Broke("a second response");
  if (seen_[kHtml] || seen_[kText] || seen_[kSnapshot] || seen_[kCookies])
    return Broke("a response after an artifact");
  // Decoded into a local first, so a malformed response leaves result_->response empty.
  absl::StatusOr<ResponseInfo> response = protocol::DecodeResponse(message);
  if (!response.ok()) return Broken(response.status());
  result_->response = *std::move(response);
  result_->times.response = now - result_->times.start;
  return absl::OkStatus();
}

// Checks the announcement against the request and prepares the buffer for the data frames. The
// seen_ mark and the artifact state are set only after every check has passed.
absl::Status StreamChecker::AcceptArtifactBegin(const Json& message) {
  std::string role;
  RETURN_IF_ERROR(StringMember(message, "role", &role));
  auto found = std::find(std::begin(kRoleNames), std::end(kRoleNames), role);
  if (found == std::end(kRoleNames))
    return Broke(absl::StrCat("an unknown artifact \"", role, "\""));
  Role index = static_cast<Role>(found - std::begin(kRoleNames));
  if (seen_[index]) return Broke(absl::StrCat("a second ", role, " artifact"));
  // The optional artifacts are each tied to a request flag. Html and text have no such test
  // because AcceptComplete demands them of every successful render.
  if (index == kSnapshot && !request_.include_image) return Broke("a snapshot nobody asked for");
  if (index == kPdf && !request_.pdf) return Broke("a pdf nobody asked for");
  if (index == kNetwork && !request_.capture_network) {
    return Broke("a network log nobody asked for");
  }
  if (index == kConsole && !request_.capture_console) {
    return Broke("a console log nobody asked for");
  }
  if (index == kCookies && !request_.return_cookies) return Broke("cookies nobody asked for");
  if (index == kStorageState && !request_.return_storage_state) {
    return Broke("a storage state nobody asked for");
  }
  if (index == kScriptResults && !request_.return_script_results) {
    return Broke("script results nobody asked for");
  }
  // The evidence of a page that failed: sent as far as it went, before the `error`.
  if (auto incomplete = message.find(protocol::kIncompleteMember); incomplete != message.end()) {
    if (!incomplete->is_boolean()) return Broke("an artifact's incomplete is not a boolean");
    // One entry here rules out a later complete, so such a render can only end in an error. An
    // explicit false adds nothing.
    if (incomplete->get<bool>()) result_->incomplete_artifacts.push_back(role);
  }
  std::string mimetype;
  RETURN_IF_ERROR(StringMember(message, "mimetype", &mimetype));
  auto size_it = message.find("size");
  // Both signed and unsigned integers pass is_number_integer, so negatives are excluded
  // separately: converted to uint64_t, -1 would become 18446744073709551615. Zero is valid, and a
  // fractional number is not.
  if (size_it == message.end() || !size_it->is_number_integer() ||
      (size_it->is_number_integer() && !size_it->is_number_unsigned() &&
       size_it->get<int64_t>() < 0)) {
    return Broke(absl::StrCat("the ", role, " artifact has no valid size"));
  }
  uint64_t size = size_it->get<uint64_t>();
  uint64_t limit =
      index == kSnapshot || index == kPdf ? request_.max_image_bytes : request_.max_body_bytes;
  // Checked on the claimed size, before any byte is buffered; a size equal to the limit passes.
  if (size > limit) {
    return Broke(absl::StrCat("the ", role, " artifact of ", size,
                              " bytes exceeds the request's limit of ", limit));
  }
  // The begin message is kept whole because its extra members are read only in AcceptArtifactEnd,
  // once all the bytes are there.
  if (index == kSnapshot) snapshot_metadata_ = message;
  if (index == kHtml) html_metadata_ = message;
  seen_[index] = true;
  role_ = index;
  size_ = size;
  bytes_.clear();
  // A claim of 5000000 bytes reserves 1048576; the string grows beyond that only as data arrives.
  bytes_.reserve(std::min(size, kMaxReserve));
  state_ = State::kArtifact;
  return absl::OkStatus();
}

absl::Status StreamChecker::AcceptArtifactEnd(const Json& message, absl::Time now) {
  std::string role;
  RETURN_IF_ERROR(StringMember(message, "role", &role));
  if (role != kRoleNames[role_]) {
    return Broke(
        absl::StrCat("artifact_end of \"", role, "\" inside the ", kRoleNames[role_], " artifact"));
  }
  // Accept has already refused any excess, so a mismatch here means too few bytes. An artifact of
  // size 0 may end without a data frame.
  if (bytes_.size() != size_) {
    return Broke(absl::StrCat("the ", role, " artifact ended after ", bytes_.size(), " of ", size_,
                              " bytes"));
  }
  absl::Duration at = now - result_->times.start;
  switch (role_) {
    case kHtml:
      result_->html = std::move(bytes_);
      result_->times.html = at;
      // Both html members are optional; when one is absent, its field in the result is left as it
      // was.
      if (html_metadata_.contains("document_url")) {
        std::string url;
        RETURN_IF_ERROR(StringMember(html_metadata_, "document_url", &url));
        result_->document_url = std::move(url);
      }
      if (html_metadata_.contains("navigating")) {
        if (!html_metadata_["navigating"].is_boolean()) {
          return Broke("an html artifact whose navigating is not a boolean");
        }
        result_->still_navigating = html_metadata_["navigating"].get<bool>();
      }
      break;
    case kText:
      result_->text = std::move(bytes_);
      result_->times.text = at;
      break;
    case kSnapshot: {
      Snapshot snapshot;
      snapshot.png = std::move(bytes_);
      // The trailing true lets the dimensions and the tile count be absent. The mimetype below is
      // required, as it already was at the artifact's begin.
      RETURN_IF_ERROR(IntegerMember(snapshot_metadata_, "width", &snapshot.width, true));
      RETURN_IF_ERROR(IntegerMember(snapshot_metadata_, "height", &snapshot.height, true));
      RETURN_IF_ERROR(IntegerMember(snapshot_metadata_, "tile_count", &snapshot.tile_count, true));
      RETURN_IF_ERROR(StringMember(snapshot_metadata_, "mimetype", &snapshot.mimetype));
      // A fractional device scale factor gives a fractional scale.
      if (auto scale = snapshot_metadata_.find("pixel_scale"); scale != snapshot_metadata_.end()) {
        if (!scale->is_number()) return Broke("the snapshot's pixel_scale is not a number");
        snapshot.pixel_scale = scale->get<double>();
      }
      result_->snapshot = std::move(snapshot);
      result_->times.snapshot = at;
      break;
    }
    case kPdf:
      result_->pdf = std::move(bytes_);
      result_->times.pdf = at;
      break;
    case kNetwork:
      result_->network = std::move(bytes_);
      break;
    case kConsole:
      result_->console = std::move(bytes_);
      break;
    case kCookies:
      result_->cookies = std::move(bytes_);
      break;
    case kScriptResults:
      result_->script_results = std::move(bytes_);
      break;
    case kStorageState:
      result_->storage_state = std::move(bytes_);
      break;
    // role_ comes from a position in kRoleNames, so this case is not reached; it completes the
    // switch.
    case kRoleCount:
      break;
  }
  // A moved-from string has unspecified contents, so the buffer is replaced by one known to be
  // empty.
  bytes_ = std::string();
  state_ = State::kMessages;
  return absl::OkStatus();
}

absl::Status StreamChecker::AcceptComplete(const Json& message, absl::Time now) {
  // A successful render has all its parts: callers may rely on them after an OK status.
  if (!result_->response.has_value()) return Broke("complete without a response");
  if (!seen_[kHtml]) return Broke("complete without the html artifact");
  if (!seen_[kText]) return Broke("complete without the text artifact");
  if (request_.include_image && !seen_[kSnapshot]) return Broke("complete without the snapshot");
  if (request_.capture_network && !seen_[kNetwork]) {
    return Broke("complete without the network log");
  }
  if (request_.capture_console && !seen_[kConsole]) {
    return Broke("complete without the console log");
  }
  if (request_.pdf && !seen_[kPdf]) return Broke("complete without the pdf");
  absl::StatusOr<bool> timed_out = protocol::CompleteTimedOut(message);
  if (!timed_out.ok()) return Broken(timed_out.status());
  // A render cut off by its time-out counts as complete only if the request chose "capture";
  // otherwise the helper has to report it another way.
  if (*timed_out && request_.on_timeout != "capture") {
    return Broke("a complete at the time-out, which the request did not ask to capture");
  }
  result_->timed_out = *timed_out;
  if (request_.return_cookies && !seen_[kCookies]) return Broke("complete without the cookies");
  if (request_.return_storage_state && !seen_[kStorageState]) {
    return Broke("complete without the storage state");
  }
  if (request_.return_script_results && !seen_[kScriptResults]) {
    return Broke("complete without the script results");
  }
  if (!result_->incomplete_artifacts.empty()) {
    return Broke("complete after an incomplete artifact, which only a failed page has");
  }
  // Without ignore_tls_errors the member is passed over rather than refused, whatever its type.
  // When it is read, an empty array is fine but one non-string element breaks the protocol.
  if (auto errors = message.find(protocol::kCertificateErrorsMember);
      request_.ignore_tls_errors && errors != message.end()) {
    if (!errors->is_array() ||
        !std::all_of(errors->begin(), errors->end(), [](const Json& e) { return e.is_string(); })) {
      return Broke("complete certificate_errors is not an array of strings");
    }
    result_->certificate_errors = errors->get<std::vector<std::string>>();
  }
  // The last check that can fail: outcome_ and kFinished are set only once the whole message has
  // been accepted.
  RETURN_IF_ERROR(AcceptLast(message));
  result_->times.complete = now - result_->times.start;
  outcome_ = absl::OkStatus();
  state_ = State::kFinished;
  return absl::OkStatus();
}

// Returns OK for a well-formed error, since the helper kept to the protocol; the failure it
// reports goes into outcome_. Unlike a complete, it may come without a response or any artifact.
absl::Status StreamChecker::AcceptError(const Json& message, absl::Time now) {
  absl::Status carried;
  RETURN_IF_ERROR(Broken(protocol::DecodeError(message, &carried)));
  // The kind is optional detail: if it is missing or not a string, helper_kind_ stays as it was
  // and the error still counts.
  if (auto kind = message.find(render_failure::kErrorKindMember);
      kind != message.end() && kind->is_string()) {
    helper_kind_ = render_failure::ParseFailureKind(kind->get_ref<const std::string&>());
  }
  RETURN_IF_ERROR(AcceptLast(message));
  result_->times.complete = now - result_->times.start;
  outcome_ = std::move(carried);
  state_ = State::kFinished;
  return absl::OkStatus();
}

}  // namespace k27::sdk::http::render_client::internal
