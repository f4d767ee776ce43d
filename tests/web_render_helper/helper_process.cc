/*
 * Runs a helper binary as a child process, talks to it in frames over two pipes, and records what
 * it sent, how it exited and which processes appeared below it. Reading drives the work: each
 * frame received also triggers a scan of /proc, so the record of descendants grows while the
 * output is read. Finish and Kill both reap the child and reset pid_, which tells the destructor
 * whether there is still something to kill. RunHelper joins the steps into one run, then waits for
 * the recorded descendants to end.
 */
#include "tests/web_render_helper/helper_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/protocol.h"
#include "tests/support/test_http_server.h"

extern char** environ;

namespace k27::testing {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;

// A render that is not stuck answers well within this; a stuck one fails the test instead of
// hanging it.
constexpr absl::Duration kReadBound = absl::Seconds(90);

// ParentOf reads the parent pid and the command name of `pid` from /proc.
bool ReadStat(pid_t pid, pid_t* parent, std::string* name) {
  // A process can end between the listing of /proc and this open; the failed read then returns
  // false and the scan moves on.
  std::ifstream in(absl::StrCat("/proc/", pid, "/stat"));
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The command name may itself hold spaces or parentheses, so it runs from the first '(' to the
  // last ')'. For "42 (a) b) S 7" the name is "a) b", and parsing resumes two characters after the
  // last ')', at "S 7", giving parent 7.
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  *name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  char state;
  rest >> state >> *parent;
  return true;
}

}  // namespace

HelperProcess::Environment HelperProcess::DefaultEnvironment() {
  Environment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    const size_t equals = text.find('=');
    // Splits at the first '=' only, so "A=b=c" gives A the value "b=c".
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  std::optional<std::string> display = SharedTestDisplay();
  EXPECT_TRUE(display.has_value()) << "the shared headless display is missing; run the tests "
                                      "through ctest (fixture k27_headless_display)";
  if (display) environment["DISPLAY"] = *display;
  environment.erase("WAYLAND_DISPLAY");
  return environment;
}

HelperProcess::HelperProcess(const Environment& given, const std::vector<std::string>& launcher) {
  // As a parent does: the helper's temporary files go into a folder of ours, which goes after
  // the helper, however it ended.
  char folder[] = "/tmp/k27-t-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable
  // array.
  EXPECT_NE(mkdtemp(folder), nullptr);
  folder_ = folder;
  Environment environment = given;
  environment["TMPDIR"] = folder_;
  int to_helper[2], from_helper[2];
  // Close-on-exec keeps the original pipe ends out of the helper; the dup2 copies on 0 and 1 do
  // not carry the flag. A helper that inherited the write end of its own input would never see
  // that input end.
  EXPECT_EQ(pipe2(to_helper, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(from_helper, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_helper[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_helper[1], 1);
  std::vector<std::string> texts;
  for (const auto& [name, value] : environment) texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once texts is complete, since a later push_back could move the
  // strings.
  for (std::string& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = launcher;
  command.push_back(K27_HELPER_PATH);
  std::vector<char*> argv;
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << "cannot start " << command[0];
  // The parent must drop its copy of the helper's ends: while it held the output's write end,
  // reading would never reach end of file.
  close(to_helper[0]);
  close(from_helper[1]);
  in_ = to_helper[1];
  out_ = from_helper[0];
}

HelperProcess::~HelperProcess() {
  if (pid_ > 0) Kill();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void HelperProcess::SendCommand(const Json& command) {
  EXPECT_TRUE(render_protocol::WriteControl(in_, command).ok());
}

void HelperProcess::SendRaw(const std::string& bytes) {
  EXPECT_EQ(write(in_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void HelperProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  // Marks the descriptor as gone, so the destructor cannot close a number that has since been
  // reused.
  in_ = -1;
}

void HelperProcess::ScanDescendants() {
  if (pid_ <= 0) return;
  // Passes until one finds nothing new, so that grandchildren (the display's server below its
  // keeper) are found by the same scan as their parents.
  size_t known;
  do {
    // The parents are fixed at the start of a pass. With helper 100, child 200 and grandchild 300,
    // the first pass adds 200, the second 300, and the third finds nothing and stops.
    known = descendants_.size();
    std::set<pid_t> parents = {pid_};
    for (const auto& [pid, name] : descendants_) parents.insert(pid);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* entry = readdir(proc)) {
      char* end;
      const long pid = strtol(entry->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      pid_t parent;
      std::string name;
      if (ReadStat(static_cast<pid_t>(pid), &parent, &name) && parents.count(parent)) {
        // Entries are never removed, so a process stays recorded even after its parent dies and it
        // is adopted by another.
        descendants_[static_cast<pid_t>(pid)] = name;
      }
    }
    closedir(proc);
  } while (descendants_.size() != known);
}

bool HelperProcess::ReadOne() {
  if (output_ended_) return false;
  // The deadline is set anew for each frame, so it limits the silence between frames, not the
  // whole run.
  absl::StatusOr<render_protocol::Frame> frame =
      render_protocol::ReadFrame(out_, absl::Now() + kReadBound);
  if (!frame.ok()) {
    output_ended_ = true;
    EXPECT_EQ(frame.status().message(), "web-render helper closed its output") << frame.status();
    return false;
  }
  ScanDescendants();
  absl::StatusOr<HelperFrame> decoded = render_protocol::testing::Record(*std::move(frame));
  EXPECT_TRUE(decoded.ok()) << decoded.status();
  // A control frame that is not JSON is kept as an empty control message, so the sequence stays.
  if (!decoded.ok()) decoded = HelperFrame{.control = true, .message = {}, .data = {}};
  result_.frames.push_back(*std::move(decoded));
  return true;
}

bool HelperProcess::ReadUntil(const std::string& type) {
  while (ReadOne()) {
    const HelperFrame& frame = result_.frames.back();
    if (frame.control && frame.message.value("type", std::string()) == type) return true;
  }
  return false;
}

// Input stays open until the output has ended; for a helper that is to see its input end earlier,
// call CloseInput first.
HelperResult HelperProcess::Finish() {
  while (ReadOne()) {
  }
  CloseInput();
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  result_.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result_;
}

void HelperProcess::Kill() {
  // Needs a child not yet reaped: with pid_ at -1, kill would address every process the caller may
  // signal.
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool ProcessEnds(pid_t pid, int limit_ms) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone, which counts as ended. A pidfd also works for
  // processes that are not our children, which waitpid cannot wait for; it becomes readable when
  // the process ends.
  if (fd < 0) return errno == ESRCH;
  pollfd entry = {fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, limit_ms);
  } while (ready < 0 && errno == EINTR);
  close(fd);
  return ready == 1;
}

Json Render(const std::string& url, Json extra) {
  Json command = {{"type", "render"}, {"url", url}};
  // Members of extra are written last, so they can replace type or url.
  for (auto& [key, value] : extra.items()) command[key] = value;
  return command;
}

HelperResult RunHelper(const Json& command, HelperProcess::Environment environment,
                       const std::vector<std::string>& launcher) {
  HelperProcess helper(environment, launcher);
  helper.SendCommand(command);
  HelperResult result = helper.Finish();
  EXPECT_FALSE(result.frames.empty());
  if (!result.frames.empty()) {
    EXPECT_EQ(result.frames[0].message.value("type", ""), "hello");
  }
  for (const auto& [pid, name] : helper.descendants()) {
    EXPECT_TRUE(ProcessEnds(pid, 20000)) << name << " " << pid << " outlived the helper";
  }
  return result;
}

std::string Error(const HelperResult& result) {
  const Json* error = result.Find("error");
  return error == nullptr ? "(none)" : error->dump();
}

}  // namespace k27::testing
