/*
 * Turns three signals into reads from a signalfd: the constructor opens it, Next polls it and
 * reads one record, the destructor closes it.
 */
#include "tools/web_render/signal_source.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace k27::tools::web_render {

SignalSource::SignalSource() {
  sigemptyset(&set_);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, signal);
  fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
}

SignalSource::~SignalSource() {
  if (fd_ >= 0) close(fd_);
}

int SignalSource::Next(absl::Duration timeout) {
  pollfd entry = {fd_, POLLIN, 0};
  // poll takes -1 as no limit and whole milliseconds otherwise, so 0.5 ms becomes 0 and does not
  // wait.
  const int ms = timeout == absl::InfiniteDuration()
                     ? -1
                     : static_cast<int>(absl::ToInt64Milliseconds(timeout));
  if (poll(&entry, 1, ms) <= 0) return 0;
  signalfd_siginfo info;
  if (read(fd_, &info, sizeof(info)) != sizeof(info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

}  // namespace k27::tools::web_render
