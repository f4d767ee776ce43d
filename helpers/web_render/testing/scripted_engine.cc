/*
 * Stands in for a browser by noting each call in member fields and parking its completion in a
 * queue, so nothing completes inside the call that asked for it. Session, cookie and input calls
 * share one event queue, while scripts, snapshots and prints each have their own, and delayed
 * tasks sit in a map keyed by fake time. `RunLoopStep` or the Finish methods then take work from
 * the front of these. CHECKs enforce the call order: headers, then session, then load, and no page
 * work after teardown. The platform at the end hands prepared engines over to the caller.
 */
#include "helpers/web_render/testing/scripted_engine.h"

#include "k27/logging.h"

namespace k27::web_render::testing {

ScriptResult ScriptedEngine::String(std::string text) {
  ScriptResult result;
  result.kind = ScriptResult::Kind::kString;
  result.string_value = std::move(text);
  return result;
}

ScriptResult ScriptedEngine::Number(double value) {
  ScriptResult result;
  result.kind = ScriptResult::Kind::kNumber;
  result.number_value = value;
  return result;
}

ScriptResult ScriptedEngine::Error(std::optional<std::string> description) {
  ScriptResult result;
  result.kind = ScriptResult::Kind::kError;
  result.error_description = std::move(description);
  return result;
}

SnapshotResult ScriptedEngine::Image(RgbaImage image) {
  SnapshotResult result;
  result.image.emplace(std::move(image));
  return result;
}

// Leaves `image` unset, which is what marks the snapshot as failed; the description may be
// nullopt.
SnapshotResult ScriptedEngine::SnapshotError(std::optional<std::string> description) {
  SnapshotResult result;
  result.error_description = std::move(description);
  return result;
}

void ScriptedEngine::SetCustomUserAgent(std::string_view user_agent) {
  user_agent_ = std::string(user_agent);
}

void ScriptedEngine::SetUpSession(const SessionSettings& settings,
                                  absl::AnyInvocable<void(absl::Status)> done) {
  CHECK(!session_.has_value()) << "session set up twice";
  CHECK(!request_.has_value()) << "session set up after the load";
  session_ = settings;
  // `session_result` is read when the event runs, not here, so a test may still change it between
  // this call and the next loop step.
  Queue([done = std::move(done)](ScriptedEngine& engine) mutable { done(engine.session_result); });
}

void ScriptedEngine::GetCookies(
    absl::AnyInvocable<void(absl::StatusOr<std::vector<SessionCookie>>)> done) {
  CHECK(!torn_down_) << "cookies read after teardown";
  ++cookie_reads_;
  Queue([done = std::move(done)](ScriptedEngine& engine) mutable { done(engine.stored_cookies); });
}

void ScriptedEngine::LoadRequest(const HttpRequest& request) {
  request_ = request;
  // Remembering the count is enough to tell early sheets from late ones, because sheets are only
  // ever appended: with 2 sheets now and 3 at the end, the last came after the load.
  style_sheets_before_load_ = style_sheets_.size();
}

absl::Status ScriptedEngine::UseSandbox(bool sandbox) {
  CHECK(!request_.has_value()) << "the sandbox chosen after the load started";
  sandboxed_ = sandbox;
  // `sandbox_status` matters only for a wish of true; declining the sandbox succeeds even when
  // that status is an error.
  return sandbox ? sandbox_status : absl::OkStatus();
}

absl::Status ScriptedEngine::UseHeadersEverywhere(const HeaderList& headers,
                                                  bool block_private_networks) {
  CHECK(!request_.has_value()) << "headers set for every request after the load started";
  // It may make the store anew: a session set up before would be lost.
  CHECK(!session_.has_value()) << "headers set for every request after the session was set up";
  headers_everywhere_ = headers;
  private_networks_blocked_ = block_private_networks;
  return headers_everywhere_status;
}

void ScriptedEngine::EvaluateJavaScript(std::string_view script,
                                        absl::AnyInvocable<void(ScriptResult)> done) {
  CHECK(!torn_down_) << "script evaluated after teardown";
  script_log_.emplace_back(script);
  // The log keeps the text for good, while this entry goes away once the script is answered, so
  // `scripts()` and `pending_scripts()` can differ.
  scripts_.push_back({std::string(script), std::move(done)});
}

void ScriptedEngine::CallAsyncJavaScript(std::string_view body,
                                         absl::AnyInvocable<void(ScriptResult)> done) {
  CHECK(!torn_down_) << "script called after teardown";
  async_log_.emplace_back(body);
  // Passing through EvaluateJavaScript puts the body in both logs but makes one pending entry, so
  // a single FinishScript answers it.
  EvaluateJavaScript(body, std::move(done));
}

void ScriptedEngine::SendInput(const InputEvent& event,
                               absl::AnyInvocable<void(absl::Status)> done) {
  CHECK(!torn_down_) << "input sent after teardown";
  inputs_.push_back(event);
  Queue([done = std::move(done)](ScriptedEngine& engine) mutable { done(engine.input_result); });
}

void ScriptedEngine::TakeSnapshot(absl::AnyInvocable<void(SnapshotResult)> done) {
  CHECK(!torn_down_) << "snapshot taken after teardown";
  ++snapshot_count_;
  snapshots_.push_back(std::move(done));
}

void ScriptedEngine::PrintToPdf(const ::k27::sdk::http::render_protocol::PdfOptions& options,
                                absl::AnyInvocable<void(absl::StatusOr<std::string>)> done) {
  CHECK(!torn_down_) << "printed after teardown";
  print_log_.push_back(options);
  prints_.push_back(std::move(done));
}

void ScriptedEngine::FinishPrint(absl::StatusOr<std::string> result) {
  CHECK(!prints_.empty()) << "no print is pending";
  auto done = std::move(prints_.front());
  // The entry leaves the queue before its completion runs, since the completion may ask for
  // another print or tear the engine down, and both change `prints_`.
  prints_.pop_front();
  done(std::move(result));
}

void ScriptedEngine::PostDelayed(absl::Duration delay, absl::AnyInvocable<void()> task) {
  // An infinite delay is dropped rather than stored; otherwise RunLoopStep would find a task to
  // run and jump the clock to infinity instead of reporting a stuck render.
  if (delay == absl::InfiniteDuration()) return;
  tasks_.emplace(now_ + delay, std::move(task));
}

void ScriptedEngine::FinishScript(ScriptResult result) {
  CHECK(!scripts_.empty()) << "no script is pending";
  PendingScript pending = std::move(scripts_.front());
  scripts_.pop_front();
  pending.done(std::move(result));
}

void ScriptedEngine::FinishSnapshot(SnapshotResult result) {
  CHECK(!snapshots_.empty()) << "no snapshot is pending";
  auto done = std::move(snapshots_.front());
  snapshots_.pop_front();
  done(std::move(result));
}

std::optional<absl::Duration> ScriptedEngine::next_task_delay() const {
  if (tasks_.empty()) return std::nullopt;
  return tasks_.begin()->first - now_;
}

void ScriptedEngine::AdvanceTime(absl::Duration delta) {
  const absl::Duration until = now_ + delta;
  while (!tasks_.empty() && tasks_.begin()->first <= until) {
    auto it = tasks_.begin();
    // The clock stands at the task's due time while it runs, so a delay it posts counts from
    // there. From 0, AdvanceTime(200 ms) runs a task due at 100 ms; if that posts one for 50 ms
    // later, it runs at 150 ms in the same call, and the clock ends at 200 ms.
    now_ = it->first;
    auto task = std::move(it->second);
    // Erased before the call, as the task may post more tasks or clear the map through Teardown.
    tasks_.erase(it);
    task();
  }
  now_ = until;
}

void ScriptedEngine::RunLoopStep() {
  CHECK(!torn_down_) << "loop stepped after teardown";
  if (!events_.empty()) {
    auto event = std::move(events_.front());
    events_.pop_front();
    event(*this);
    return;
  }
  if (!scripts_.empty() && script_responder) {
    // Only the oldest script is offered. On nullopt it stays at the front, holding back those
    // behind it, and the step goes on to snapshots and tasks.
    if (std::optional<ScriptResult> result = script_responder(scripts_.front().script)) {
      FinishScript(std::move(*result));
      return;
    }
  }
  if (!snapshots_.empty() && snapshot_responder) {
    if (std::optional<SnapshotResult> result = snapshot_responder()) {
      FinishSnapshot(std::move(*result));
      return;
    }
  }
  if (!tasks_.empty()) {
    // Runs all tasks due at that instant, not just the first: at 200 ms with tasks due at 500, 500
    // and 700 ms, the clock moves by 300 ms, both at 500 run and the third waits.
    AdvanceTime(tasks_.begin()->first - now_);
    return;
  }
  // Scripts and snapshots left unanswered, and pending prints, do not count as work here; the test
  // has to finish them itself before stepping again.
  LOG(FATAL) << "the scripted engine has nothing left to do, and the render is not done";
}

void ScriptedEngine::WaitForInput(int fd) {
  waited_for_ = fd;
  if (input_waiter) input_waiter(fd);
}

void ScriptedEngine::Teardown() {
  // The hook runs before anything is cleared, so it can still see the pending counts, and a
  // repeated Teardown does not call it again.
  if (!torn_down_ && on_teardown) on_teardown(*this);
  torn_down_ = true;
  // Pending completions are destroyed without being called, as the WebEngine contract asks.
  events_.clear();
  scripts_.clear();
  snapshots_.clear();
  prints_.clear();
  tasks_.clear();
}

absl::StatusOr<std::unique_ptr<WebEngine>> ScriptedPlatform::CreateEngine(
    const StartSettings& settings) {
  ++engines_created_;
  created_with_.push_back(settings);
  // The request has been counted and its settings kept even when it fails. `failure_` must not be
  // OK, because a StatusOr cannot be built from an OK status.
  if (engines_.empty()) return failure_;
  std::unique_ptr<WebEngine> engine = std::move(engines_.front());
  engines_.pop_front();
  return engine;
}

}  // namespace k27::web_render::testing
