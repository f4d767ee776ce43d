// A stand-in for web-render-helper that plays back a script, so that the client's tests can make
// a helper misbehave in every way one can. The script comes in K27_FAKE_HELPER_SCRIPT, one step
// per line (or separated by ';'):
//
//   hello                  the hello of protocol k27.web-render-helper/v1
//   hello-protocol P       a hello of protocol P
//   read [FILE]            read the request frame (its payload into FILE); exit 3 on failure
//   next [FILE]            read the next request frame (its payload appended to FILE, a line);
//                          at the end of the input exit 0, as a helper that was kept does
//   response               a 200 response for http://127.0.0.1/
//   artifact ROLE N [SIZE] artifact_begin with size SIZE (default N), N bytes, artifact_end
//   control JSON           a control frame with JSON as its payload
//   data N                 a data frame of N bytes
//   raw HEX                bytes as they are
//   complete               {"type":"complete"}
//   complete-then JSON     complete and a control frame of JSON, in one write
//   error CODE MESSAGE     an error message
//   retiring               the next complete or error says that the helper retires
//   earlier-id             the frames from here on carry the render_id of the request before
//   stderr N               N bytes of lines on standard error, then a last line
//   stderr-hex HEX         the bytes HEX spells, and a newline, on standard error
//   close-stdin            close descriptor 0
//   close-stdout           close descriptor 1
//   fds FILE               the numbers of the open descriptors, one a line, into FILE
//   env FILE NAME          the value of NAME (or "<unset>") into FILE
//   spawn-child FILE       a child in the same process group that waits for ever, without the
//                          helper's standard input and output; its pid into FILE
//   drained                wait until the parent has read all that was written on standard
//                          output (the pipe holds no unread byte)
//   mark FILE              the helper's own pid into FILE (written whole, through a rename)
//   log FILE               the helper's own pid and a newline, appended to FILE
//   log-child FILE         a child as spawn-child makes it; its pid and a newline appended to FILE
//   count FILE             this run's number: one more than the number in FILE (0 when there is
//                          none), written back to FILE
//   before-run N STEP      STEP (the rest of the line) only while this run's number is below N
//   allocate MIB           MIB MiB of memory taken and written to, kept to the end
//   allocate-child MIB     a child as spawn-child makes it, that takes MIB MiB first
//   write-tmp              a file, and a folder made read-only holding one, in TMPDIR
//   hang                   wait for ever
//   exit N                 exit with status N
//
// Reaching the end of the script exits with status 0. Frames and messages come from the protocol's
// own encoders (protocol.h, messages.h), as the real helper's do; nothing of the client's reading
// side is shared, so the client's checks are tried against bytes it did not make. As the real
// helper does, `response`, `artifact`, `complete` and `error` carry the `render_id` of the last
// request read, when it has one.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "k27/json_codec.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/protocol.h"

namespace {

namespace protocol = ::k27::sdk::http::render_protocol;
using ::k27::Json;

void WriteAll(int fd, absl::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) _exit(5);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Frame(protocol::FrameKind kind, absl::string_view payload) {
  WriteAll(1, protocol::EncodeFrame(kind, std::string_view(payload.data(), payload.size())));
}

void Control(absl::string_view json) { Frame(protocol::FrameKind::kControl, json); }

void Control(const Json& message) {
  absl::StatusOr<std::string> text = ::k27::DumpJson(message, "a fake helper message");
  if (!text.ok()) _exit(10);
  Control(absl::string_view(*text));
}

void WriteFile(const std::string& path, absl::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// AppendLine adds "PID\n" to `path` in one write, so that helpers logging at once do not mix.
void AppendLine(const std::string& path, pid_t pid) {
  const std::string line = absl::StrCat(pid, "\n");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(11);
  close(fd);
}

size_t Number(absl::string_view text) {
  size_t n = 0;
  if (!absl::SimpleAtoi(text, &n)) _exit(6);
  return n;
}

// run_number is this run's number, as `count` set it.
size_t run_number = 0;

// The render_id of the requests read, the last one last; what the frames carry.
std::vector<int64_t> request_ids;
bool stamp_earlier_id = false;
// retire_next: the next complete or error says `retiring`.
bool retire_next = false;

// Stamped is `message` with the render_id it carries, as the script has it.
Json Stamped(Json message) {
  size_t back = stamp_earlier_id ? 2 : 1;
  if (request_ids.size() >= back) {
    protocol::StampRenderId(request_ids[request_ids.size() - back], message);
  }
  return message;
}

// Last is the page's last frame `message`, stamped, and `retiring` when the script said so.
Json Last(Json message) {
  message = Stamped(std::move(message));
  if (retire_next) message[std::string(protocol::kRetiringMember)] = true;
  retire_next = false;
  return message;
}

// Args are the words of one step; `args[0]` is the step's name, a word past the end is empty.
struct Args {
  absl::string_view line;
  std::vector<absl::string_view> words;

  absl::string_view operator[](size_t i) const { return i < words.size() ? words[i] : ""; }
  std::string Path(size_t i) const { return std::string((*this)[i]); }
};

std::string FromHex(absl::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

void Step(absl::string_view line);

// The steps that write the protocol.

void SendHello(const Args& args) {
  protocol::Hello hello = protocol::HelloFrom("fake", "Fake 1.0");
  if (args[0] == "hello-protocol") hello.protocol = std::string(args[1]);
  Control(protocol::EncodeHello(hello));
}

// Keep notes the render_id of the request `payload`.
void Keep(const std::string& payload) {
  absl::StatusOr<Json> request = ::k27::ParseJson(payload, "a fake helper's request");
  int64_t id = 0;
  if (request.ok() && request->is_object()) id = protocol::RenderIdOf(*request).value_or(0);
  request_ids.push_back(id);
}

void ReadRequest(const Args& args) {
  absl::StatusOr<protocol::Frame> frame = protocol::ReadFrame(0, absl::InfiniteFuture());
  if (!frame.ok() || frame->kind != protocol::FrameKind::kControl) _exit(3);
  Keep(frame->payload);
  if (!args[1].empty()) WriteFile(args.Path(1), frame->payload);
}

void ReadNext(const Args& args) {
  absl::StatusOr<protocol::Frame> frame = protocol::ReadFrame(0, absl::InfiniteFuture());
  if (!frame.ok()) _exit(0);
  if (frame->kind != protocol::FrameKind::kControl) _exit(3);
  Keep(frame->payload);
  if (!args[1].empty()) {
    std::ofstream(args.Path(1), std::ios::binary | std::ios::app) << frame->payload << "\n";
  }
}

void SendResponse(const Args&) {
  Control(Stamped(protocol::EncodeResponse({.final_url = "http://127.0.0.1/",
                                            .status_code = 200,
                                            .headers = {{"content-type", "text/html"}},
                                            .redirect_count = 0})));
}

void SendArtifact(const Args& args) {
  std::string role(args[1]);
  size_t n = Number(args[2]);
  size_t size = args[3].empty() ? n : Number(args[3]);
  Json metadata =
      role == protocol::kSnapshotRole
          ? Json{{"height", 720}, {"pixel_scale", 1}, {"tile_count", 1}, {"width", 1280}}
          : Json(nullptr);
  Control(Stamped(protocol::EncodeArtifactBegin(role, "text/plain", size, metadata)));
  const size_t piece_size = protocol::kMaxDataPayload;
  std::string piece(piece_size, role[0]);
  for (size_t sent = 0; sent < n; sent += piece_size) {
    Frame(protocol::FrameKind::kData,
          absl::string_view(piece).substr(0, std::min(piece_size, n - sent)));
  }
  Control(protocol::EncodeArtifactEnd(role));
}

void SendControl(const Args& args) { Control(absl::StripPrefix(args.line, "control ")); }

void SendData(const Args& args) {
  Frame(protocol::FrameKind::kData, std::string(Number(args[1]), 'd'));
}

void SendRaw(const Args& args) { WriteAll(1, FromHex(args[1])); }

void SendComplete(const Args&) { Control(Last(protocol::EncodeComplete())); }

void SendCompleteThen(const Args& args) {
  absl::StatusOr<std::string> complete =
      ::k27::DumpJson(Last(protocol::EncodeComplete()), "a fake helper message");
  if (!complete.ok()) _exit(10);
  const absl::string_view then = absl::StripPrefix(args.line, "complete-then ");
  WriteAll(1, protocol::EncodeFrame(protocol::FrameKind::kControl, *complete) +
                  protocol::EncodeFrame(protocol::FrameKind::kControl,
                                        std::string_view(then.data(), then.size())));
}

void Retiring(const Args&) { retire_next = true; }

void EarlierId(const Args&) { stamp_earlier_id = true; }

void SendError(const Args& args) {
  absl::string_view message = args.line.substr(std::min(args.line.size(), 7 + args[1].size()));
  message = absl::StripLeadingAsciiWhitespace(message);
  // The code goes out as written, so that a script can send one no status has.
  Json error = protocol::EncodeError(absl::UnknownError(message));
  error["code"] = std::string(args[1]);
  Control(Last(std::move(error)));
}

// The steps of the process around the protocol.

void WriteStderr(const Args& args) {
  size_t n = Number(args[1]);
  std::string chunk;
  for (size_t i = 0; chunk.size() < 65536; ++i) absl::StrAppend(&chunk, "stderr line ", i, "\n");
  for (size_t sent = 0; sent < n; sent += chunk.size()) {
    WriteAll(2, absl::string_view(chunk).substr(0, std::min(chunk.size(), n - sent)));
  }
  WriteAll(2, "last words of the stand-in\n");
}

void WriteStderrHex(const Args& args) { WriteAll(2, FromHex(args[1]) + "\n"); }

void CloseStdin(const Args&) { close(0); }

void CloseStdout(const Args&) { close(1); }

void ListFds(const Args& args) {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  int own = dir == nullptr ? -1 : dirfd(dir);
  while (dirent* entry = dir == nullptr ? nullptr : readdir(dir)) {
    int fd;
    if (absl::SimpleAtoi(entry->d_name, &fd) && fd != own) absl::StrAppend(&list, fd, "\n");
  }
  if (dir != nullptr) closedir(dir);
  WriteFile(args.Path(1), list);
}

void SaveEnv(const Args& args) {
  const char* value = getenv(args.Path(2).c_str());
  WriteFile(args.Path(1), value == nullptr ? "<unset>" : value);
}

void SpawnChild(const Args& args) {
  pid_t child = fork();
  if (child == 0) {
    // Like an engine process, it does not hold on to the protocol's pipes.
    close(0);
    close(1);
    for (;;) pause();
  }
  if (args[0] == "spawn-child") {
    WriteFile(args.Path(1), absl::StrCat(child));
  } else {
    AppendLine(args.Path(1), child);
  }
}

// kept holds what Allocate took: memory written and never reachable again is memory an
// optimizer may leave out altogether (clang does).
std::vector<char*>* kept = new std::vector<char*>();

// Allocate takes `mib` MiB and writes every page of it, so that it counts as resident.
void Allocate(size_t mib) {
  for (size_t i = 0; i < mib; ++i) {
    char* block = static_cast<char*>(malloc(1 << 20));
    if (block == nullptr) _exit(12);
    memset(block, static_cast<int>(i + 1), 1 << 20);
    kept->push_back(block);
  }
}

void AllocateHere(const Args& args) { Allocate(Number(args[1])); }

void AllocateInChild(const Args& args) {
  const size_t mib = Number(args[1]);
  if (fork() == 0) {
    close(0);
    close(1);
    Allocate(mib);
    for (;;) pause();
  }
}

void WriteTemporaryFiles(const Args&) {
  const char* tmpdir = getenv("TMPDIR");
  if (tmpdir == nullptr) _exit(13);
  const std::string folder = absl::StrCat(tmpdir, "/locked");
  WriteFile(absl::StrCat(tmpdir, "/left"), "left behind");
  if (mkdir(folder.c_str(), 0700) != 0) _exit(13);
  WriteFile(folder + "/inside", "inside");
  chmod(folder.c_str(), 0500);
}

void LogPid(const Args& args) { AppendLine(args.Path(1), getpid()); }

void WaitDrained(const Args&) {
  // A test that acts once the parent has seen the frames waits for the mark that follows; the
  // pipe's count of unread bytes tells when the parent has taken them.
  for (int unread = 1; ioctl(1, FIONREAD, &unread) == 0 && unread > 0;) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void Mark(const Args& args) {
  std::string path = args.Path(1);
  WriteFile(path + ".tmp", absl::StrCat(getpid()));
  if (rename((path + ".tmp").c_str(), path.c_str()) != 0) _exit(9);
}

void Count(const Args& args) {
  std::ifstream in{args.Path(1)};
  size_t before = 0;
  in >> before;
  run_number = before + 1;
  WriteFile(args.Path(1), absl::StrCat(run_number));
}

void BeforeRun(const Args& args) {
  if (run_number < Number(args[1])) {
    absl::string_view rest = absl::StripPrefix(args.line, "before-run ");
    Step(absl::StripLeadingAsciiWhitespace(rest.substr(std::min(rest.size(), args[1].size()))));
  }
}

void Hang(const Args&) {
  for (;;) pause();
}

void Exit(const Args& args) { _exit(static_cast<int>(Number(args[1]))); }

// kSteps are the steps of a script by name, as the comment at the top lists them.
struct StepKind {
  absl::string_view name;
  void (*run)(const Args& args);
};
constexpr StepKind kSteps[] = {
    {"hello", &SendHello},
    {"hello-protocol", &SendHello},
    {"read", &ReadRequest},
    {"next", &ReadNext},
    {"response", &SendResponse},
    {"artifact", &SendArtifact},
    {"control", &SendControl},
    {"data", &SendData},
    {"raw", &SendRaw},
    {"complete", &SendComplete},
    {"complete-then", &SendCompleteThen},
    {"retiring", &Retiring},
    {"earlier-id", &EarlierId},
    {"error", &SendError},
    {"stderr", &WriteStderr},
    {"stderr-hex", &WriteStderrHex},
    {"close-stdin", &CloseStdin},
    {"close-stdout", &CloseStdout},
    {"fds", &ListFds},
    {"env", &SaveEnv},
    {"spawn-child", &SpawnChild},
    {"log-child", &SpawnChild},
    {"log", &LogPid},
    {"drained", &WaitDrained},
    {"mark", &Mark},
    {"count", &Count},
    {"before-run", &BeforeRun},
    {"allocate", &AllocateHere},
    {"allocate-child", &AllocateInChild},
    {"write-tmp", &WriteTemporaryFiles},
    {"hang", &Hang},
    {"exit", &Exit},
};

void Step(absl::string_view line) {
  Args args{.line = line, .words = absl::StrSplit(line, ' ', absl::SkipEmpty())};
  if (args.words.empty()) return;
  for (const StepKind& step : kSteps) {
    if (step.name == args[0]) return step.run(args);
  }
  fprintf(stderr, "fake helper: unknown step %s\n", std::string(args[0]).c_str());
  _exit(7);
}

}  // namespace

int main() {
  const char* script = getenv("K27_FAKE_HELPER_SCRIPT");
  if (script == nullptr) return 8;
  for (absl::string_view line : absl::StrSplit(script, absl::ByAnyChar("\n;"))) {
    Step(absl::StripAsciiWhitespace(line));
  }
  return 0;
}
