// The helpers a client keeps waiting for a render: helpers started ahead of their renders, so that
// a render takes one that has already started (and, with the real helper, made its engine) instead
// of waiting for a start; and helpers that rendered a page, were asked to stay, and wait for their
// next one. Both are kept by the environment they were started with, which holds their start-time
// options: a render takes only a helper started as it would start its own.
//
//   HelperPool pool(path, env, 16384, /*prestarted=*/4);   // starts 4 helpers
//   std::optional<HelperPool::Helper> helper = pool.Take(env);   // nullopt when none waits
//   pool.Fill();                                           // starts one in the taken one's place
//   … a page on it, which asked it to stay …
//   pool.Keep(*std::move(helper));                         // for the next render of `env`
//   … its last page …
//   pool.StartReplacement();                               // ready when the helper has ended
//
// A waiting helper that has died, or (a kept one) written anything since its page's last frame, by
// the time it would be taken is reaped and passed over; `Fill` starts another in place of a
// started one. Every helper still waiting is ended when the pool is destroyed: the kept ones by
// the end of their input, then all of them killed with their process groups and reaped.
//
// Thread-safety: `Take`, `Keep` and `Fill` may be called from any number of threads and fibers at
// once; the lock is held only to move a helper in or out, never across a start or a wait.

#ifndef SDK_HTTP_RENDER_CLIENT_INTERNAL_HELPER_POOL_H_
#define SDK_HTTP_RENDER_CLIENT_INTERNAL_HELPER_POOL_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "k27/mutex.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render_client/internal/helper_process.h"

namespace k27::sdk::http::render_client::internal {

class HelperPool {
 public:
  // Helper is a helper process with what its parent knows of it.
  struct Helper {
    std::unique_ptr<HelperProcess> process;
    // env is the environment it was started with.
    std::vector<std::string> env;
    // hello is what it announced, once its parent has read it.
    std::optional<render_protocol::Hello> hello;
    // pages counts the pages it has rendered.
    size_t pages = 0;
  };

  // The pool starts `prestarted` helpers of `path` with the environment `env` at once.
  HelperPool(std::string path, std::vector<std::string> env, size_t stderr_tail_bytes,
             size_t prestarted);
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;
  // The destructor ends and reaps every helper still waiting.
  ~HelperPool();

  // Take hands over the kept helper of `env` that waited least, or else, for the pool's own
  // environment, the oldest started helper that still runs; nullopt when there is none.
  std::optional<Helper> Take(const std::vector<std::string>& env);

  // Keep takes back `helper`, whose page ended and which was asked to stay, for a later Take.
  void Keep(Helper helper);

  // Fill starts helpers until `prestarted` wait or are being started. A helper that cannot be
  // started is not tried again until the next call.
  void Fill();

  // StartReplacement starts one helper more, whatever `prestarted` says, for the render that will
  // need one once a kept helper has rendered its last page: it starts while that page renders.
  void StartReplacement();

  // kept counts the kept helpers waiting.
  size_t kept() const;

 private:
  const std::string path_;
  const std::vector<std::string> env_;
  const size_t stderr_tail_bytes_;
  const size_t prestarted_;

  // mu_ is a plain thread lock (which ThreadSanitizer sees, unlike the system's uninstrumented
  // Abseil); it is never held across a fiber switch.
  mutable k27::Mutex mu_;
  // waiting_ are the started helpers, oldest first.
  std::deque<std::unique_ptr<HelperProcess>> waiting_ ABSL_GUARDED_BY(mu_);
  // starting_ counts the helpers being started outside the lock, so that two fills at once do not
  // start more than `prestarted_` between them.
  size_t starting_ ABSL_GUARDED_BY(mu_) = 0;
  // kept_ are the helpers waiting for their next page, the most recently kept last.
  std::vector<Helper> kept_ ABSL_GUARDED_BY(mu_);
};

}  // namespace k27::sdk::http::render_client::internal

#endif  // SDK_HTTP_RENDER_CLIENT_INTERNAL_HELPER_POOL_H_
