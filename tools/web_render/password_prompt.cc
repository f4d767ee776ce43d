#include "tools/web_render/password_prompt.h"

#include <errno.h>
#include <termios.h>
#include <unistd.h>

namespace k27::tools::web_render {
namespace {

void WriteAll(int fd, absl::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

absl::StatusOr<std::string> AskPassword(int in_fd, int out_fd, absl::string_view prompt) {
  termios saved;
  if (!isatty(in_fd) || tcgetattr(in_fd, &saved) != 0) {
    return absl::FailedPreconditionError("standard input is not a terminal");
  }
  termios quiet = saved;
  // No echo, and each key as it comes: Ctrl-C then arrives as a character, so that the terminal
  // is restored before the program decides to end, and the erase key is handled here.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG | ICANON);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (tcsetattr(in_fd, TCSANOW, &quiet) != 0) {
    return absl::FailedPreconditionError("cannot turn the terminal's echo off");
  }
  WriteAll(out_fd, prompt);
  std::string line;
  bool ended = false;
  bool cancelled = false;
  for (;;) {
    char c;
    const ssize_t n = read(in_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n' || c == '\r') {
      ended = true;
      break;
    }
    if (c == saved.c_cc[VINTR] || c == saved.c_cc[VEOF]) {
      cancelled = true;
      break;
    }
    if (c == saved.c_cc[VERASE] || c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line.push_back(c);
  }
  tcsetattr(in_fd, TCSANOW, &saved);
  WriteAll(out_fd, "\n");
  if (cancelled || !ended) return absl::CancelledError("no password was typed");
  return line;
}

}  // namespace k27::tools::web_render
