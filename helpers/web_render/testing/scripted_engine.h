// A scripted `WebEngine` for the Renderer's and the command cycle's tests: no browser, a fake
// clock, and completions that the test delivers in whatever order it wants to try.
//
//   ScriptedEngine engine;
//   Renderer renderer(&engine, &sink);
//   engine.SetClient(&renderer);
//   renderer.SetUp("http://127.0.0.1/", options);
//   engine.client()->didFinishNavigation();
//   engine.AdvanceTime(absl::Milliseconds(500));         // runs serializeDocument
//   engine.FinishScript(ScriptedEngine::String(R"({"html":"","text":"","height":720})"));
//
// Every call of the Renderer is recorded. Script evaluations and snapshots stay pending until the
// test finishes them (first in, first out), or until a responder set by the test answers them from
// `RunLoopStep`. Delayed tasks run when the fake clock passes their time.
//
// Thread-safety: single-threaded, like every engine.

#ifndef HELPERS_WEB_RENDER_TESTING_SCRIPTED_ENGINE_H_
#define HELPERS_WEB_RENDER_TESTING_SCRIPTED_ENGINE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"
#include "helpers/web_render/web_engine.h"

namespace k27::web_render::testing {

class ScriptedEngine : public WebEngine {
 public:
  ScriptedEngine() = default;
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  // Results to finish completions with.
  static ScriptResult String(std::string text);
  static ScriptResult Number(double value);
  static ScriptResult Error(std::optional<std::string> description);
  static SnapshotResult Image(RgbaImage image);
  static SnapshotResult SnapshotError(std::optional<std::string> description);

  // WebEngine.
  void SetClient(WebEngineClient* client) override { client_ = client; }
  void SetCustomUserAgent(std::string_view user_agent) override;
  void SetViewport(const Viewport& viewport) override { viewport_ = viewport; }
  void AddStyleSheet(std::string_view css) override { style_sheets_.emplace_back(css); }
  void SetEmulation(const PageEmulation& emulation) override { emulation_ = emulation; }
  void AddFirstLoadScript(std::string_view source) override {
    first_load_scripts_.emplace_back(source);
  }
  // SetUpSession and GetCookies record the call and answer from the next RunLoopStep with
  // `session_result` and `stored_cookies`.
  void SetUpSession(const SessionSettings& settings,
                    absl::AnyInvocable<void(absl::Status)> done) override;
  void GetCookies(
      absl::AnyInvocable<void(absl::StatusOr<std::vector<SessionCookie>>)> done) override;
  TlsState MainResourceTls() override { return tls_state; }
  void LoadRequest(const HttpRequest& request) override;
  void StopLoading() override { ++stop_count_; }
  void EvaluateJavaScript(std::string_view script,
                          absl::AnyInvocable<void(ScriptResult)> done) override;
  // CallAsyncJavaScript queues `body` with the evaluations (the responder and FinishScript answer
  // both alike) and records it in `async_scripts` as well.
  void CallAsyncJavaScript(std::string_view body,
                           absl::AnyInvocable<void(ScriptResult)> done) override;
  // SendInput records the event and answers from the next RunLoopStep with `input_result`.
  void SendInput(const InputEvent& event, absl::AnyInvocable<void(absl::Status)> done) override;
  void TakeSnapshot(absl::AnyInvocable<void(SnapshotResult)> done) override;
  void PrintToPdf(const ::k27::sdk::http::render_protocol::PdfOptions& options,
                  absl::AnyInvocable<void(absl::StatusOr<std::string>)> done) override;
  void PostDelayed(absl::Duration delay, absl::AnyInvocable<void()> task) override;
  // RunLoopStep does one thing: the next queued event; else a pending script or snapshot that a
  // responder answers; else the earliest delayed task, moving the clock to its time. With nothing
  // to do it stops the process: the render under test is stuck.
  void RunLoopStep() override;
  // WaitForInput calls `input_waiter` (which may, say, send the command the cycle waits for) and
  // records the descriptor; it runs nothing else.
  void WaitForInput(int fd) override;
  void Teardown() override;
  // UseSandbox records the wish and answers `sandbox_status` when the sandbox is asked for.
  absl::Status UseSandbox(bool sandbox) override;
  absl::Status UseHeadersEverywhere(const HeaderList& headers,
                                    bool block_private_networks) override;
  void CaptureNetwork(NetworkLog* log) override { network_log_ = log; }
  void CaptureConsole(ConsoleLog* log) override { console_log_ = log; }
  // InstallContentFilter keeps the rules; the test finishes it with FinishContentFilter.
  void InstallContentFilter(std::string rules,
                            absl::AnyInvocable<void(absl::Status)> done) override {
    content_filter_ = std::move(rules);
    content_filter_done_ = std::move(done);
  }

  WebEngineClient* client() const { return client_; }

  // Queue puts an event that RunLoopStep will run, in order, before anything else.
  void Queue(absl::AnyInvocable<void(ScriptedEngine&)> event) {
    events_.push_back(std::move(event));
  }

  // input_waiter is called by WaitForInput with its descriptor; on_teardown by Teardown with the
  // engine as the render left it, since a cycle under test destroys its engine.
  std::function<void(int fd)> input_waiter;
  std::function<void(const ScriptedEngine&)> on_teardown;

  // What the session calls answer.
  absl::Status session_result;
  absl::StatusOr<std::vector<SessionCookie>> stored_cookies = std::vector<SessionCookie>{};
  TlsState tls_state;
  absl::Status input_result;

  // Responders answer pending work from RunLoopStep; nullopt leaves it pending.
  std::function<std::optional<ScriptResult>(std::string_view script)> script_responder;
  std::function<std::optional<SnapshotResult>()> snapshot_responder;

  // FinishScript and FinishSnapshot complete the oldest pending evaluation or snapshot; the test
  // must know that one is pending.
  void FinishScript(ScriptResult result);
  void FinishSnapshot(SnapshotResult result);
  size_t pending_scripts() const { return scripts_.size(); }
  size_t pending_snapshots() const { return snapshots_.size(); }
  // FinishPrint completes the oldest pending print; printed_with are the options of every print
  // asked for, in order.
  void FinishPrint(absl::StatusOr<std::string> result);
  size_t pending_prints() const { return prints_.size(); }
  const std::vector<::k27::sdk::http::render_protocol::PdfOptions>& printed_with() const {
    return print_log_;
  }

  // AdvanceTime moves the fake clock forward and runs, in time order, every task that falls due.
  void AdvanceTime(absl::Duration delta);
  absl::Duration now() const { return now_; }
  // next_task_delay is how long until the next pending task, or nullopt when there is none.
  std::optional<absl::Duration> next_task_delay() const;

  // What the Renderer did.
  const std::optional<HttpRequest>& loaded_request() const { return request_; }
  const std::optional<std::string>& user_agent() const { return user_agent_; }
  // viewport is the last size set, the engine's own until then.
  const Viewport& viewport() const { return viewport_; }
  // style_sheets are the sheets added, in order; style_sheets_before_load those added before the
  // main navigation started.
  const std::vector<std::string>& style_sheets() const { return style_sheets_; }
  // emulation is what SetEmulation was last given, when it was called.
  const std::optional<PageEmulation>& emulation() const { return emulation_; }
  size_t style_sheets_before_load() const { return style_sheets_before_load_; }
  // first_load_scripts are the scripts of AddFirstLoadScript, in order.
  const std::vector<std::string>& first_load_scripts() const { return first_load_scripts_; }
  const std::optional<SessionSettings>& session() const { return session_; }
  int cookie_reads() const { return cookie_reads_; }
  int stop_count() const { return stop_count_; }
  // scripts are all scripts evaluated, in order.
  const std::vector<std::string>& scripts() const { return script_log_; }
  // async_scripts are the bodies of CallAsyncJavaScript, in order (also in `scripts`).
  const std::vector<std::string>& async_scripts() const { return async_log_; }
  // inputs are the events of SendInput, in order.
  const std::vector<InputEvent>& inputs() const { return inputs_; }
  int snapshot_count() const { return snapshot_count_; }
  bool torn_down() const { return torn_down_; }
  // waited_for is the descriptor of the last WaitForInput, or -1.
  int waited_for() const { return waited_for_; }
  // headers_everywhere are the headers of `UseHeadersEverywhere`, when it was called.
  const std::optional<HeaderList>& headers_everywhere() const { return headers_everywhere_; }
  // private_networks_blocked_everywhere: `UseHeadersEverywhere` was asked to block them.
  bool private_networks_blocked_everywhere() const { return private_networks_blocked_; }
  // sandboxed is the last wish of `UseSandbox`, nullopt before it; sandbox_status what it answers
  // a wish for the sandbox (a machine that cannot start it).
  const std::optional<bool>& sandboxed() const { return sandboxed_; }
  absl::Status sandbox_status;
  // headers_everywhere_status is what `UseHeadersEverywhere` answers.
  absl::Status headers_everywhere_status;
  // network_log is the log of `CaptureNetwork`, for the test to record into; null without.
  NetworkLog* network_log() const { return network_log_; }
  ConsoleLog* console_log() const { return console_log_; }
  // content_filter is the rules of InstallContentFilter, when it was called; FinishContentFilter
  // answers it.
  const std::optional<std::string>& content_filter() const { return content_filter_; }
  void FinishContentFilter(absl::Status status) { std::move(content_filter_done_)(status); }

 private:
  struct PendingScript {
    std::string script;
    absl::AnyInvocable<void(ScriptResult)> done;
  };

  WebEngineClient* client_ = nullptr;
  std::deque<absl::AnyInvocable<void(ScriptedEngine&)>> events_;
  std::deque<PendingScript> scripts_;
  std::deque<absl::AnyInvocable<void(SnapshotResult)>> snapshots_;
  std::deque<absl::AnyInvocable<void(absl::StatusOr<std::string>)>> prints_;
  std::vector<::k27::sdk::http::render_protocol::PdfOptions> print_log_;
  // Delayed tasks by due time; tasks due at the same time keep the order they were posted in.
  std::multimap<absl::Duration, absl::AnyInvocable<void()>> tasks_;
  absl::Duration now_ = absl::ZeroDuration();

  std::optional<HttpRequest> request_;
  std::optional<std::string> user_agent_;
  Viewport viewport_;
  std::vector<std::string> style_sheets_;
  std::optional<PageEmulation> emulation_;
  std::vector<std::string> first_load_scripts_;
  size_t style_sheets_before_load_ = 0;
  std::optional<SessionSettings> session_;
  int cookie_reads_ = 0;
  int stop_count_ = 0;
  std::vector<std::string> script_log_;
  std::vector<std::string> async_log_;
  std::vector<InputEvent> inputs_;
  int snapshot_count_ = 0;
  bool torn_down_ = false;
  int waited_for_ = -1;
  std::optional<HeaderList> headers_everywhere_;
  bool private_networks_blocked_ = false;
  std::optional<bool> sandboxed_;
  NetworkLog* network_log_ = nullptr;
  ConsoleLog* console_log_ = nullptr;
  std::optional<std::string> content_filter_;
  absl::AnyInvocable<void(absl::Status)> content_filter_done_;
};

// ScriptedPlatform hands out prepared ScriptedEngines (then failures) to the command cycle.
class ScriptedPlatform : public WebPlatform {
 public:
  // `engine` may be null: CreateEngine then fails with `failure`.
  explicit ScriptedPlatform(std::unique_ptr<ScriptedEngine> engine,
                            absl::Status failure = absl::UnavailableError("no scripted engine"))
      : failure_(std::move(failure)) {
    if (engine != nullptr) engines_.push_back(std::move(engine));
  }
  // `engines` are handed out in order, one per CreateEngine; the calls after the last fail with
  // `failure`.
  explicit ScriptedPlatform(std::vector<std::unique_ptr<ScriptedEngine>> engines,
                            absl::Status failure = absl::UnavailableError("no scripted engine"))
      : failure_(std::move(failure)) {
    for (auto& engine : engines) engines_.push_back(std::move(engine));
  }

  std::string Implementation() override { return "scripted"; }
  std::string EngineVersion() override { return "Scripted 1.0"; }
  absl::StatusOr<std::unique_ptr<WebEngine>> CreateEngine(const StartSettings& settings) override;
  // AddEngine prepares one more engine, handed out after those before it.
  void AddEngine(std::unique_ptr<ScriptedEngine> engine) { engines_.push_back(std::move(engine)); }

  int engines_created() const { return engines_created_; }
  // created_with are the start settings of each engine asked for, in order.
  const std::vector<StartSettings>& created_with() const { return created_with_; }

 private:
  std::deque<std::unique_ptr<ScriptedEngine>> engines_;
  std::vector<StartSettings> created_with_;
  absl::Status failure_;
  int engines_created_ = 0;
};

}  // namespace k27::web_render::testing

#endif  // HELPERS_WEB_RENDER_TESTING_SCRIPTED_ENGINE_H_
