#include "sdk/http/render_client/internal/helper_pool.h"

#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace k27::sdk::http::render_client::internal {
namespace {

// kIdleEndGrace is how long kept helpers get to end on their own at the end of their input before
// they are killed: they only take their empty view down.
constexpr absl::Duration kIdleEndGrace = absl::Seconds(2);

// StillWaiting tells, without waiting, whether a helper that waits can be given a render: it runs
// and, when it has rendered a page already, has written nothing since that page's last frame.
bool StillWaiting(HelperProcess& helper, bool kept) {
  // A wait that ends at once only looks: has the helper exited?
  if (helper.WaitForExit(absl::InfinitePast()) == HelperProcess::Wait::kExited) return false;
  return !kept || !helper.OutputPending();
}

}  // namespace

HelperPool::HelperPool(std::string path, std::vector<std::string> env, size_t stderr_tail_bytes,
                       size_t prestarted)
    : path_(std::move(path)),
      env_(std::move(env)),
      stderr_tail_bytes_(stderr_tail_bytes),
      prestarted_(prestarted) {
  Fill();
}

HelperPool::~HelperPool() {
  std::deque<std::unique_ptr<HelperProcess>> waiting;
  std::vector<Helper> kept;
  {
    k27::MutexLock lock(&mu_);
    waiting.swap(waiting_);
    kept.swap(kept_);
  }
  // All at once, so that no helper waits for another's end: a kept helper ends at the end of its
  // input; the rest are killed.
  for (Helper& helper : kept) helper.process->CloseInput();
  for (auto& helper : waiting) helper->Kill();
  const absl::Time grace = absl::Now() + kIdleEndGrace;
  for (Helper& helper : kept) {
    if (helper.process->WaitForExit(grace) != HelperProcess::Wait::kExited) helper.process->Kill();
  }
  for (Helper& helper : kept) helper.process->Reap();
  for (auto& helper : waiting) helper->Reap();
}

std::optional<HelperPool::Helper> HelperPool::Take(const std::vector<std::string>& env) {
  for (;;) {
    Helper helper;
    {
      k27::MutexLock lock(&mu_);
      for (size_t i = kept_.size(); i-- > 0;) {
        if (kept_[i].env == env) {
          helper = std::move(kept_[i]);
          kept_.erase(kept_.begin() + static_cast<ptrdiff_t>(i));
          break;
        }
      }
      if (helper.process == nullptr && env == env_ && !waiting_.empty()) {
        helper.process = std::move(waiting_.front());
        helper.env = env_;
        waiting_.pop_front();
      }
    }
    if (helper.process == nullptr) return std::nullopt;
    if (StillWaiting(*helper.process, helper.pages > 0)) return helper;
    helper.process->Reap();
  }
}

void HelperPool::Keep(Helper helper) {
  k27::MutexLock lock(&mu_);
  kept_.push_back(std::move(helper));
}

size_t HelperPool::kept() const {
  k27::MutexLock lock(&mu_);
  return kept_.size();
}

void HelperPool::StartReplacement() {
  absl::StatusOr<std::unique_ptr<HelperProcess>> spawned =
      HelperProcess::Spawn(path_, env_, stderr_tail_bytes_);
  if (!spawned.ok()) return;  // the render that needs a helper starts its own, and says why
  k27::MutexLock lock(&mu_);
  waiting_.push_back(*std::move(spawned));
}

void HelperPool::Fill() {
  size_t wanted;
  {
    k27::MutexLock lock(&mu_);
    const size_t have = waiting_.size() + starting_;
    wanted = have < prestarted_ ? prestarted_ - have : 0;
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
