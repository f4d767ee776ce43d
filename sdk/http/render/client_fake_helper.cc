// A stand-in for web-render-helper that plays back a script, so that the client's tests can make
// a helper misbehave in every way one can. The script comes in K27_FAKE_HELPER_SCRIPT, one step
// per line (or separated by ';'):
//
//   hello                  the hello of protocol k27.web-render-helper/v1
//   hello-protocol P       a hello of protocol P
//   read [FILE]            read the request frame (its payload into FILE); exit 3 on failure
//   response               a 200 response for http://127.0.0.1/
//   artifact ROLE N [SIZE] artifact_begin with size SIZE (default N), N bytes, artifact_end
//   control JSON           a control frame with JSON as its payload
//   data N                 a data frame of N bytes
//   raw HEX                bytes as they are
//   complete               {"type":"complete"}
//   error CODE MESSAGE     an error message
//   stderr N               N bytes of lines on standard error, then a last line
//   stderr-hex HEX         the bytes HEX spells, and a newline, on standard error
//   close-stdin            close descriptor 0
//   close-stdout           close descriptor 1
//   fds FILE               the numbers of the open descriptors, one a line, into FILE
//   env FILE NAME          the value of NAME (or "<unset>") into FILE
//   spawn-child FILE       a child in the same process group that waits for ever, without the
//                          helper's standard input and output; its pid into FILE
//   mark FILE              the helper's own pid into FILE (written whole, through a rename)
//   hang                   wait for ever
//   exit N                 exit with status N
//
// Reaching the end of the script exits with status 0. Frames are written with a small encoder of
// its own so that the stand-in does not share the client's code.

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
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

namespace {

void WriteAll(int fd, absl::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) _exit(5);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Frame(uint8_t kind, absl::string_view payload) {
  uint32_t length = static_cast<uint32_t>(payload.size() + 1);
  char header[5] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length),
                    static_cast<char>(kind)};
  WriteAll(1, absl::string_view(header, 5));
  WriteAll(1, payload);
}

void Control(absl::string_view json) { Frame(1, json); }

bool ReadExact(char* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(0, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void WriteFile(const std::string& path, absl::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

size_t Number(absl::string_view text) {
  size_t n = 0;
  if (!absl::SimpleAtoi(text, &n)) _exit(6);
  return n;
}

void Step(absl::string_view line) {
  std::vector<absl::string_view> words = absl::StrSplit(line, ' ', absl::SkipEmpty());
  if (words.empty()) return;
  absl::string_view op = words[0];
  auto arg = [&](size_t i) -> absl::string_view { return i < words.size() ? words[i] : ""; };
  if (op == "hello" || op == "hello-protocol") {
    std::string protocol = op == "hello" ? "k27.web-render-helper/v1" : std::string(arg(1));
    Control(absl::StrCat(R"({"engine_version":"Fake 1.0","features":["html","text",)",
                         R"("snapshot-png","artifacts-v1"],"implementation":"fake","protocol":")",
                         protocol, R"(","type":"hello"})"));
  } else if (op == "read") {
    char header[5];
    if (!ReadExact(header, 5)) _exit(3);
    uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(header[0])) << 24) |
                      (static_cast<uint32_t>(static_cast<uint8_t>(header[1])) << 16) |
                      (static_cast<uint32_t>(static_cast<uint8_t>(header[2])) << 8) |
                      static_cast<uint32_t>(static_cast<uint8_t>(header[3]));
    if (length == 0 || length > (1 << 20) + 1 || header[4] != 1) _exit(3);
    std::string payload(length - 1, '\0');
    if (!ReadExact(payload.data(), payload.size())) _exit(3);
    if (!arg(1).empty()) WriteFile(std::string(arg(1)), payload);
  } else if (op == "response") {
    Control(R"({"final_url":"http://127.0.0.1/","headers":[["content-type","text/html"]],)"
            R"("redirect_count":0,"status_code":200,"type":"response"})");
  } else if (op == "artifact") {
    std::string role(arg(1));
    size_t n = Number(arg(2));
    size_t size = arg(3).empty() ? n : Number(arg(3));
    std::string extra =
        role == "snapshot" ? R"("height":720,"pixel_scale":1,"tile_count":1,"width":1280,)" : "";
    Control(absl::StrCat("{", extra, R"("mimetype":"text/plain","role":")", role, R"(","size":)",
                         size, R"(,"type":"artifact_begin"})"));
    std::string piece(65536, role[0]);
    for (size_t sent = 0; sent < n; sent += 65536) {
      Frame(2, absl::string_view(piece).substr(0, std::min<size_t>(65536, n - sent)));
    }
    Control(absl::StrCat(R"({"role":")", role, R"(","type":"artifact_end"})"));
  } else if (op == "control") {
    Control(absl::StripPrefix(line, "control "));
  } else if (op == "data") {
    Frame(2, std::string(Number(arg(1)), 'd'));
  } else if (op == "raw") {
    std::string bytes;
    absl::string_view hex = arg(1);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    WriteAll(1, bytes);
  } else if (op == "complete") {
    Control(R"({"type":"complete"})");
  } else if (op == "error") {
    absl::string_view message = line.substr(std::min(line.size(), 7 + arg(1).size()));
    message = absl::StripLeadingAsciiWhitespace(message);
    Control(
        absl::StrCat(R"({"code":")", arg(1), R"(","message":")", message, R"(","type":"error"})"));
  } else if (op == "stderr") {
    size_t n = Number(arg(1));
    std::string chunk;
    for (size_t i = 0; chunk.size() < 65536; ++i) absl::StrAppend(&chunk, "stderr line ", i, "\n");
    for (size_t sent = 0; sent < n; sent += chunk.size()) {
      WriteAll(2, absl::string_view(chunk).substr(0, std::min(chunk.size(), n - sent)));
    }
    WriteAll(2, "last words of the stand-in\n");
  } else if (op == "stderr-hex") {
    std::string line;
    for (size_t i = 0; i + 1 < arg(1).size(); i += 2) {
      line.push_back(static_cast<char>(std::stoi(std::string(arg(1).substr(i, 2)), nullptr, 16)));
    }
    WriteAll(2, line + "\n");
  } else if (op == "close-stdin") {
    close(0);
  } else if (op == "close-stdout") {
    close(1);
  } else if (op == "fds") {
    std::string list;
    DIR* dir = opendir("/proc/self/fd");
    int own = dir == nullptr ? -1 : dirfd(dir);
    while (dirent* entry = dir == nullptr ? nullptr : readdir(dir)) {
      int fd;
      if (absl::SimpleAtoi(entry->d_name, &fd) && fd != own) absl::StrAppend(&list, fd, "\n");
    }
    if (dir != nullptr) closedir(dir);
    WriteFile(std::string(arg(1)), list);
  } else if (op == "env") {
    const char* value = getenv(std::string(arg(2)).c_str());
    WriteFile(std::string(arg(1)), value == nullptr ? "<unset>" : value);
  } else if (op == "spawn-child") {
    pid_t child = fork();
    if (child == 0) {
      // Like an engine process, it does not hold on to the protocol's pipes.
      close(0);
      close(1);
      for (;;) pause();
    }
    WriteFile(std::string(arg(1)), absl::StrCat(child));
  } else if (op == "mark") {
    std::string path(arg(1));
    WriteFile(path + ".tmp", absl::StrCat(getpid()));
    if (rename((path + ".tmp").c_str(), path.c_str()) != 0) _exit(9);
  } else if (op == "hang") {
    for (;;) pause();
  } else if (op == "exit") {
    _exit(static_cast<int>(Number(arg(1))));
  } else {
    fprintf(stderr, "fake helper: unknown step %s\n", std::string(op).c_str());
    _exit(7);
  }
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
