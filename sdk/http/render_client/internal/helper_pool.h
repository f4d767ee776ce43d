// Helpers started ahead of their renders: a render takes one that has already started (and, with
// the real helper, made its engine) instead of waiting for a start.
//
//   HelperPool pool(path, env, 16384, /*size=*/4);   // starts 4 helpers
//   std::unique_ptr<HelperProcess> helper = pool.Take();   // null when none is ready
//   pool.Fill();                                           // starts one in its place
//
// A waiting helper that has died by the time it would be taken is reaped and passed over, and
// `Fill` starts another. Every helper still waiting is killed (its process group with it) and
// reaped when the pool is destroyed.
//
// Thread-safety: `Take` and `Fill` may be called from any number of threads and fibers at once;
// the lock is held only to move a helper in or out, never across a start or a wait.

#ifndef SDK_HTTP_RENDER_CLIENT_INTERNAL_HELPER_POOL_H_
#define SDK_HTTP_RENDER_CLIENT_INTERNAL_HELPER_POOL_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "k27/mutex.h"
#include "sdk/http/render_client/internal/helper_process.h"

namespace k27::sdk::http::render_client::internal {

class HelperPool {
 public:
  // The pool starts `size` helpers of `path` with the environment `env` at once.
  HelperPool(std::string path, std::vector<std::string> env, size_t stderr_tail_bytes, size_t size);
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;
  // The destructor kills and reaps every helper still waiting.
  ~HelperPool();

  // Take hands over the oldest waiting helper that is still running, or null when there is none.
  std::unique_ptr<HelperProcess> Take();

  // Fill starts helpers until `size` wait or are being started. A helper that cannot be started
  // is not tried again until the next call.
  void Fill();

 private:
  const std::string path_;
  const std::vector<std::string> env_;
  const size_t stderr_tail_bytes_;
  const size_t size_;

  // mu_ is a plain thread lock (which ThreadSanitizer sees, unlike the system's uninstrumented
  // Abseil); it is never held across a fiber switch.
  k27::Mutex mu_;
  // waiting_ are the started helpers, oldest first.
  std::deque<std::unique_ptr<HelperProcess>> waiting_ ABSL_GUARDED_BY(mu_);
  // starting_ counts the helpers being started outside the lock, so that two fills at once do not
  // start more than `size_` between them.
  size_t starting_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace k27::sdk::http::render_client::internal

#endif  // SDK_HTTP_RENDER_CLIENT_INTERNAL_HELPER_POOL_H_
