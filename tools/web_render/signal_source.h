// The interrupt signals (SIGINT, SIGTERM, SIGHUP), read in order from a signalfd by a program's
// main thread while the rest of its threads leave them alone (`BlockInterrupts`, runner.h): the
// service and the queue's worker stop in steps, a second signal cutting the first one's grace.
//
//   SignalSource signals;
//   if (!signals.ok()) return Fail();
//   while (signals.Next(absl::InfiniteDuration()) == 0) {}
//
// Thread-safety: one thread reads a source.

#ifndef TOOLS_WEB_RENDER_SIGNAL_SOURCE_H_
#define TOOLS_WEB_RENDER_SIGNAL_SOURCE_H_

#include <signal.h>

#include "absl/time/time.h"

namespace k27::tools::web_render {

class SignalSource {
 public:
  SignalSource();
  ~SignalSource();
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

  // ok tells whether the signals can be read.
  bool ok() const { return fd_ >= 0; }
  // Next waits up to `timeout` for a signal and returns it, or 0.
  int Next(absl::Duration timeout);

 private:
  sigset_t set_;
  int fd_ = -1;
};

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_SIGNAL_SOURCE_H_
