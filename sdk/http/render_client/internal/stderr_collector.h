// The standard error of the helpers a process runs, kept as bounded tails. One collector thread
// per process reads every helper's pipe as soon as it has bytes, so that a chatty helper never
// blocks on a full pipe whatever its parent is doing (waiting on a fiber, on a thread, or not
// reading at all), and no render needs a thread of its own for it.
//
//   ASSIGN_OR_RETURN(std::unique_ptr<StderrTail> tail, StderrTail::Collect(read_fd, 16384));
//   ... the helper runs and exits ...
//   tail->Finish();                      // takes what is still in the pipe, closes it
//   std::string last_words = tail->Tail();
//
// Thread-safety: `Finish` and `Tail` may be called from any thread or fiber; one object belongs
// to one render. The collector thread is started on first use and never stopped; it blocks every
// signal, so it never takes a signal meant for the program.

#ifndef SDK_HTTP_RENDER_CLIENT_INTERNAL_STDERR_COLLECTOR_H_
#define SDK_HTTP_RENDER_CLIENT_INTERNAL_STDERR_COLLECTOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace k27::sdk::http::render_client::internal {

class StderrTail {
 public:
  // Collect takes ownership of `fd` (the reading end of a pipe) and keeps its last `tail_bytes`
  // bytes. INTERNAL when the collector cannot be started or cannot watch `fd`; `fd` is closed
  // then too.
  static absl::StatusOr<std::unique_ptr<StderrTail>> Collect(int fd, size_t tail_bytes);

  StderrTail(const StderrTail&) = delete;
  StderrTail& operator=(const StderrTail&) = delete;

  // The destructor finishes the tail.
  ~StderrTail();

  // Finish stops collecting: it reads what is already in the pipe, without waiting for more,
  // and closes it. Call it once the writers are gone (the helper reaped, its group killed) to
  // have every byte. Later calls do nothing.
  void Finish();

  // Tail returns the last bytes collected so far, at most `tail_bytes`.
  std::string Tail() const;

  // Restart drops what was collected so far: `Tail` then holds only what comes from now on (a
  // helper's next page).
  void Restart();

  struct Source;

 private:
  StderrTail(uint64_t id, std::shared_ptr<Source> source) : id_(id), source_(std::move(source)) {}

  const uint64_t id_;
  const std::shared_ptr<Source> source_;
};

}  // namespace k27::sdk::http::render_client::internal

#endif  // SDK_HTTP_RENDER_CLIENT_INTERNAL_STDERR_COLLECTOR_H_
