// Runs the real web-render helper binary as a child process, the way a parent does: pipes on its
// standard input and output, one command frame in, frames read back until the end of its output.
//
//   HelperProcess helper(HelperProcess::DefaultEnvironment());
//   helper.SendCommand({{"type", "render"}, {"url", server.Url("/page")}});
//   ASSERT_TRUE(helper.ReadUntil("response"));
//   HelperResult result = helper.Finish();
//   EXPECT_THAT(result.Types(), ElementsAre("hello", "response", ...));
//
// Every process seen below the helper while it ran is remembered, so that a test can check that
// none of them outlives it.
//
// Thread-safety: one test thread.

#ifndef TESTS_WEB_RENDER_HELPER_HELPER_PROCESS_H_
#define TESTS_WEB_RENDER_HELPER_HELPER_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "k27/json_codec.h"
#include "sdk/http/render/testing/recorded_frames.h"

namespace k27::testing {

using HelperFrame = ::k27::sdk::http::render_protocol::testing::RecordedFrame;

// HelperResult is the helper's exit and its frames, with the views of recorded_frames.h.
struct HelperResult {
  int exit_status = -1;  // -1 when the helper did not exit normally
  std::vector<HelperFrame> frames;

  // Types lists the `type` of each control frame, "data" for each data frame.
  std::vector<std::string> Types() const {
    return ::k27::sdk::http::render_protocol::testing::FrameTypes(frames);
  }
  // Find returns the first control message of `type`, or null.
  const Json* Find(const std::string& type) const {
    return ::k27::sdk::http::render_protocol::testing::FindMessage(frames, type);
  }
  // Artifact returns the payload of the artifact with `role`, or nullopt.
  std::optional<std::string> Artifact(const std::string& role) const {
    return ::k27::sdk::http::render_protocol::testing::ArtifactBytes(frames, role);
  }
  // Begin returns the `artifact_begin` of `role`, or null.
  const Json* Begin(const std::string& role) const {
    return ::k27::sdk::http::render_protocol::testing::FindArtifactBegin(frames, role);
  }
};

class HelperProcess {
 public:
  using Environment = std::map<std::string, std::string>;

  // DefaultEnvironment is this process's environment with DISPLAY set to the shared test display.
  static Environment DefaultEnvironment();

  // Starts the helper binary with `environment`, and TMPDIR naming a folder of its own that the
  // destructor removes, as the render client does; with a `launcher`, that command runs it, the
  // helper's path its last argument (a launcher must exec it, so that the helper keeps its pid).
  explicit HelperProcess(const Environment& environment,
                         const std::vector<std::string>& launcher = {});
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  // Kills the helper if it still runs.
  ~HelperProcess();

  pid_t pid() const { return pid_; }
  // folder is the helper's TMPDIR.
  const std::string& folder() const { return folder_; }

  // SendCommand writes one control frame; SendRaw writes bytes as they are; CloseInput closes the
  // helper's standard input.
  void SendCommand(const Json& command);
  void SendRaw(const std::string& bytes);
  void CloseInput();

  // ReadUntil reads frames until one of `type` arrives (true) or the output ends or a generous
  // bound passes (false).
  bool ReadUntil(const std::string& type);

  // Finish reads the rest of the output, closes the input, and waits for the exit.
  HelperResult Finish();

  // Kill sends SIGKILL and reaps the helper.
  void Kill();

  // Descendants are the processes seen below the helper so far, by pid, with their command names.
  const std::map<pid_t, std::string>& descendants() const { return descendants_; }
  // ScanDescendants looks for them now.
  void ScanDescendants();

 private:
  bool ReadOne();

  pid_t pid_ = -1;
  std::string folder_;
  int in_ = -1;
  int out_ = -1;
  bool output_ended_ = false;
  HelperResult result_;
  std::map<pid_t, std::string> descendants_;
};

// ProcessEnds waits up to `limit_ms` for process `pid` to end; true when it has.
bool ProcessEnds(pid_t pid, int limit_ms);

// Render is a `render` command for `url` with the members of `extra` added.
Json Render(const std::string& url, Json extra = Json::object());

// RunHelper renders one command with a helper of `environment` and checks what every run must
// hold: `hello` first, and no process the helper started outlives it.
HelperResult RunHelper(const Json& command,
                       HelperProcess::Environment environment = HelperProcess::DefaultEnvironment(),
                       const std::vector<std::string>& launcher = {});

// Error is the `error` message of `result` as text, "(none)" without one, for failure messages.
std::string Error(const HelperResult& result);

}  // namespace k27::testing

#endif  // TESTS_WEB_RENDER_HELPER_HELPER_PROCESS_H_
