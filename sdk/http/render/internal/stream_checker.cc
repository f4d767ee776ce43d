/*
 * Checks a render helper's output frame by frame and builds the render result from it. Accept
 * handles data frames itself and passes control messages to a handler chosen by the current state:
 * hello first, then the response and the artifacts, then complete or error. Artifact bytes gather
 * in one buffer and move into the result once artifact_end agrees with the announced role and
 * size. A returned error means that the stream itself is unacceptable, while a failure the helper
 * reports is kept in outcome_ and Accept returns OK. Times are measured from result_->times.start,
 * which has to be set before the first frame.
 */
#include "sdk/http/render/internal/stream_checker.h"

#include <algorithm>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "k27/status_macros.h"

namespace k27::sdk::http::render_client::internal {
namespace {

namespace protocol = ::k27::sdk::http::render_protocol;

// Indexed by Role. AcceptArtifactBegin turns a name's position into the enum value, so the order
// here must stay that of kHtml, kText and kSnapshot.
constexpr absl::string_view kRoleNames[] = {"html", "text", "snapshot"};

// No artifact buffer is reserved beyond this up front: a size is only a claim until the bytes
// arrive.
constexpr uint64_t kMaxReserve = 1 << 20;

// Violations are INTERNAL; a helper that speaks another protocol gets FAILED_PRECONDITION from
// AcceptHello instead.
absl::Status Broke(absl::string_view what) {
  return absl::InternalError(absl::StrCat("web-render helper broke the protocol: ", what));
}

// StringMember reads `key` of `message` as a string; a member of another type is a violation,
// an absent one is `absent_ok` or a violation.
absl::Status StringMember(const Json& message, absl::string_view key, std::string* out,
                          bool absent_ok = false) {
  auto it = message.find(key);
  if (it == message.end()) {
    if (absent_ok) return absl::OkStatus();
    return Broke(absl::StrCat(message.value("type", ""), " has no ", key));
  }
  if (!it->is_string())
    return Broke(absl::StrCat(message.value("type", ""), " ", key, " is not a string"));
  *out = it->get<std::string>();
  return absl::OkStatus();
}

// Follows the rules of StringMember above. When the member is absent and may be, or is refused,
// `out` keeps its value, so the caller's default stands.
absl::Status IntegerMember(const Json& message, absl::string_view key, int64_t* out,
                           bool absent_ok = false) {
  auto it = message.find(key);
  if (it == message.end()) {
    if (absent_ok) return absl::OkStatus();
    return Broke(absl::StrCat(message.value("type", ""), " has no ", key));
  }
  if (!it->is_number_integer()) {
    return Broke(absl::StrCat(message.value("type", ""), " ", key, " is not an integer"));
  }
  *out = it->get<int64_t>();
  return absl::OkStatus();
}

bool StatusCodeFromName(absl::string_view name, absl::StatusCode* code) {
  // Starts at 1 to leave out OK, so an error message with the code "OK" is refused and cannot pass
  // for a success. "NOT_FOUND", for example, matches at 5.
  for (int i = 1; i <= 16; ++i) {
    auto candidate = static_cast<absl::StatusCode>(i);
    if (absl::StatusCodeToString(candidate) == name) {
      *code = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

// `result` is filled in as frames arrive, so it must outlive their checking. After a violation it
// still holds the parts accepted before it.
StreamChecker::StreamChecker(const RenderRequest& request, RenderResult* result)
    : request_(request), result_(result) {}

// Words for where the stream stands, used to complete violation messages, as in "a data frame
// before hello" or "inside the html artifact (100 of 250 bytes)".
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
  // Both complete and error lead to this state, so a frame of either kind after them is refused.
  if (state_ == State::kFinished) return Broke("a frame after the end");
  if (frame.kind == protocol::FrameKind::kData) {
    if (state_ != State::kArtifact) return Broke(absl::StrCat("a data frame ", Describe()));
    // The subtraction cannot wrap, because bytes_ starts empty and this check keeps it within
    // size_. With a size of 100 and 70 bytes held, a frame of 30 is taken and one of 31 is refused
    // before anything is appended.
    if (frame.payload.size() > size_ - bytes_.size()) {
      return Broke(
          absl::StrCat("the ", kRoleNames[role_], " artifact is longer than its size ", size_));
    }
    bytes_.append(frame.payload);
    return absl::OkStatus();
  }
  absl::StatusOr<Json> message = protocol::ParseControl(frame);
  // Only the parser's words are kept; its status code gives way to that of a violation.
  if (!message.ok()) return Broke(message.status().message());
  return AcceptControl(*message, now);
}

absl::Status StreamChecker::AcceptControl(const Json& message, absl::Time now) {
  if (!message.is_object()) return Broke("a control message that is not an object");
  auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) {
    return Broke("a control message without a type");
  }
  const std::string& type = type_it->get_ref<const std::string&>();
  if (state_ == State::kHello) {
    if (type != "hello") return Broke(absl::StrCat("\"", type, "\" before hello"));
    return AcceptHello(message, now);
  }
  // Inside an artifact the only control message taken is its end. Even an error message is a
  // violation here, so a helper has to finish the artifact before it can report a failure.
  if (state_ == State::kArtifact) {
    if (type != "artifact_end") {
      return Broke(absl::StrCat("\"", type, "\" ", Describe()));
    }
    return AcceptArtifactEnd(message, now);
  }
  if (type == "response") return AcceptResponse(message, now);
  if (type == "artifact_begin") return AcceptArtifactBegin(message);
  if (type == "complete") return AcceptComplete(now);
  if (type == "error") return AcceptError(message, now);
  if (type == "hello") return Broke("a second hello");
  if (type == "artifact_end") return Broke("artifact_end without artifact_begin");
  return Broke(absl::StrCat("an unknown message \"", type, "\""));
}

absl::Status StreamChecker::AcceptHello(const Json& message, absl::Time now) {
  HelloInfo hello;
  RETURN_IF_ERROR(StringMember(message, "protocol", &hello.protocol));
  const std::string expected(protocol::kVersion);
  // Compared before the remaining members are read, so a helper of another protocol is reported as
  // such and not for the shape of its other members.
  if (hello.protocol != expected) {
    return absl::FailedPreconditionError(absl::StrCat(
        "web-render helper speaks protocol \"", hello.protocol, "\", expected \"", expected, "\""));
  }
  RETURN_IF_ERROR(StringMember(message, "implementation", &hello.implementation, true));
  RETURN_IF_ERROR(StringMember(message, "engine_version", &hello.engine_version, true));
  // Without this member the feature list stays empty; when present, it must be an array of strings
  // throughout.
  if (auto it = message.find("features"); it != message.end()) {
    if (!it->is_array()) return Broke("hello features is not an array");
    for (const Json& feature : *it) {
      if (!feature.is_string()) return Broke("hello features holds a non-string");
      hello.features.push_back(feature.get<std::string>());
    }
  }
  // Stored only after the whole message has passed, so a refused hello leaves the result without
  // half-read values.
  result_->hello = std::move(hello);
  result_->times.hello = now - result_->times.start;
  state_ = State::kMessages;
  return absl::OkStatus();
}

absl::Status StreamChecker::AcceptResponse(const Json& message, absl::Time now) {
  if (result_->response.has_value()) return Broke("a second response");
  // The response has to come before the artifacts. Since AcceptComplete also demands one, a stream
  // that begins an artifact without a response can only finish with an error message.
  if (seen_[kHtml] || seen_[kText] || seen_[kSnapshot])
    return Broke("a response after an artifact");
  ResponseInfo response;
  RETURN_IF_ERROR(StringMember(message, "final_url", &response.final_url));
  RETURN_IF_ERROR(IntegerMember(message, "status_code", &response.status_code));
  RETURN_IF_ERROR(IntegerMember(message, "redirect_count", &response.redirect_count));
  auto it = message.find("headers");
  if (it == message.end() || !it->is_array()) return Broke("response headers is not an array");
  for (const Json& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return Broke("response headers holds something other than a [name, value] pair");
    }
    // Kept as a list of pairs, so repeated header names and their order survive.
    response.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  result_->response = std::move(response);
  result_->times.response = now - result_->times.start;
  return absl::OkStatus();
}

absl::Status StreamChecker::AcceptArtifactBegin(const Json& message) {
  std::string role;
  RETURN_IF_ERROR(StringMember(message, "role", &role));
  auto found = std::find(std::begin(kRoleNames), std::end(kRoleNames), role);
  if (found == std::end(kRoleNames))
    return Broke(absl::StrCat("an unknown artifact \"", role, "\""));
  Role index = static_cast<Role>(found - std::begin(kRoleNames));
  if (seen_[index]) return Broke(absl::StrCat("a second ", role, " artifact"));
  if (index == kSnapshot && !request_.include_image) return Broke("a snapshot nobody asked for");
  std::string mimetype;
  RETURN_IF_ERROR(StringMember(message, "mimetype", &mimetype));
  auto size_it = message.find("size");
  // Non-negative integers are parsed as unsigned and pass without the sign test, which would
  // misread values above the int64_t maximum. So 0 and 5 are valid, while -1 and 5.0 are not.
  if (size_it == message.end() || !size_it->is_number_integer() ||
      (size_it->is_number_integer() && !size_it->is_number_unsigned() &&
       size_it->get<int64_t>() < 0)) {
    return Broke(absl::StrCat("the ", role, " artifact has no valid size"));
  }
  uint64_t size = size_it->get<uint64_t>();
  // The html and text artifacts are each held to max_body_bytes on their own, not to a shared
  // total. A size equal to the limit is allowed, and a larger one is refused before any of its
  // bytes are buffered.
  uint64_t limit = index == kSnapshot ? request_.max_image_bytes : request_.max_body_bytes;
  if (size > limit) {
    return Broke(absl::StrCat("the ", role, " artifact of ", size,
                              " bytes exceeds the request's limit of ", limit));
  }
  // The dimensions come with this message, but the snapshot is built only at artifact_end, so the
  // message is kept until then.
  if (index == kSnapshot) snapshot_metadata_ = message;
  // Set at the beginning, yet AcceptComplete can read it as "received in full": no complete is
  // accepted until artifact_end has closed the artifact.
  seen_[index] = true;
  role_ = index;
  size_ = size;
  bytes_.clear();
  // An announced size of 5 MiB reserves 1 MiB, and the buffer grows from there as data arrives.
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
  // Only a shortfall can show up here, since Accept has already refused any excess.
  if (bytes_.size() != size_) {
    return Broke(absl::StrCat("the ", role, " artifact ended after ", bytes_.size(), " of ", size_,
                              " bytes"));
  }
  absl::Duration at = now - result_->times.start;
  switch (role_) {
    case kHtml:
      result_->html = std::move(bytes_);
      result_->times.html = at;
      break;
    case kText:
      result_->text = std::move(bytes_);
      result_->times.text = at;
      break;
    case kSnapshot: {
      Snapshot snapshot;
      snapshot.png = std::move(bytes_);
      // These four members are optional, and an absent one leaves the field's initial value. One
      // of the wrong type is found only now, after the image bytes, and its message names
      // artifact_begin, where the member came from. The snapshot then never reaches the result.
      RETURN_IF_ERROR(IntegerMember(snapshot_metadata_, "width", &snapshot.width, true));
      RETURN_IF_ERROR(IntegerMember(snapshot_metadata_, "height", &snapshot.height, true));
      RETURN_IF_ERROR(IntegerMember(snapshot_metadata_, "tile_count", &snapshot.tile_count, true));
      RETURN_IF_ERROR(
          IntegerMember(snapshot_metadata_, "pixel_scale", &snapshot.pixel_scale, true));
      result_->snapshot = std::move(snapshot);
      result_->times.snapshot = at;
      break;
    }
    case kRoleCount:
      break;
  }
  // A moved-from string has unspecified contents, so the buffer is replaced to make it surely
  // empty.
  bytes_ = std::string();
  state_ = State::kMessages;
  return absl::OkStatus();
}

absl::Status StreamChecker::AcceptComplete(absl::Time now) {
  // A successful render has all its parts: callers may rely on them after an OK status.
  if (!result_->response.has_value()) return Broke("complete without a response");
  if (!seen_[kHtml]) return Broke("complete without the html artifact");
  if (!seen_[kText]) return Broke("complete without the text artifact");
  // Required only when asked for; otherwise AcceptArtifactBegin has refused any snapshot already.
  if (request_.include_image && !seen_[kSnapshot]) return Broke("complete without the snapshot");
  result_->times.complete = now - result_->times.start;
  outcome_ = absl::OkStatus();
  state_ = State::kFinished;
  return absl::OkStatus();
}

// Taken at any point between hello and the end except inside an artifact, with no demand for the
// parts that AcceptComplete insists on. Parts received earlier stay in the result.
absl::Status StreamChecker::AcceptError(const Json& message, absl::Time now) {
  std::string code_name;
  std::string text;
  RETURN_IF_ERROR(StringMember(message, "code", &code_name));
  RETURN_IF_ERROR(StringMember(message, "message", &text));
  absl::StatusCode code;
  if (!StatusCodeFromName(code_name, &code)) {
    return Broke(absl::StrCat("an error with the unknown code \"", code_name, "\""));
  }
  // The time of the end is recorded for a failed render too.
  result_->times.complete = now - result_->times.start;
  // The helper's code and text become the outcome unchanged, without the words of a protocol
  // violation. The return value stays OK because the stream itself was well formed.
  outcome_ = absl::Status(code, text);
  state_ = State::kFinished;
  return absl::OkStatus();
}

}  // namespace k27::sdk::http::render_client::internal
