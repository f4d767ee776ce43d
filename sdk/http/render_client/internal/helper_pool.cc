#include "sdk/http/render_client/internal/helper_pool.h"

#include <utility>

#include "absl/time/time.h"

namespace k27::sdk::http::render_client::internal {

HelperPool::HelperPool(std::string path, std::vector<std::string> env, size_t stderr_tail_bytes,
                       size_t size)
    : path_(std::move(path)),
      env_(std::move(env)),
      stderr_tail_bytes_(stderr_tail_bytes),
      size_(size) {
  Fill();
}

HelperPool::~HelperPool() {
  std::deque<std::unique_ptr<HelperProcess>> waiting;
  {
    k27::MutexLock lock(&mu_);
    waiting.swap(waiting_);
  }
  // Killed all at once, then reaped: no helper waits for another's end.
  for (auto& helper : waiting) helper->Kill();
  for (auto& helper : waiting) helper->Reap();
}

std::unique_ptr<HelperProcess> HelperPool::Take() {
  for (;;) {
    std::unique_ptr<HelperProcess> helper;
    {
      k27::MutexLock lock(&mu_);
      if (waiting_.empty()) return nullptr;
      helper = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // A wait that ends at once only looks: has the helper exited?
    if (helper->WaitForExit(absl::InfinitePast()) != HelperProcess::Wait::kExited) return helper;
    helper->Reap();
  }
}

void HelperPool::Fill() {
  size_t wanted;
  {
    k27::MutexLock lock(&mu_);
    const size_t have = waiting_.size() + starting_;
    wanted = have < size_ ? size_ - have : 0;
    starting_ += wanted;
  }
  for (size_t i = 0; i < wanted; ++i) {
    absl::StatusOr<std::unique_ptr<HelperProcess>> spawned =
        HelperProcess::Spawn(path_, env_, stderr_tail_bytes_);
    k27::MutexLock lock(&mu_);
    --starting_;
    if (spawned.ok()) waiting_.push_back(*std::move(spawned));
  }
}

}  // namespace k27::sdk::http::render_client::internal
