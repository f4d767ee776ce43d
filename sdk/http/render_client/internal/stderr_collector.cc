#include "sdk/http/render_client/internal/stderr_collector.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "k27/mutex.h"

namespace k27::sdk::http::render_client::internal {

struct StderrTail::Source {
  Source(int fd, size_t tail_bytes) : fd(fd), tail_bytes(tail_bytes) {}

  // ReadAvailable reads until the pipe is empty; false at its end or on an error, after which
  // there is nothing more to wait for.
  bool ReadAvailable() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    char buffer[8192];
    for (;;) {
      ssize_t r = read(fd, buffer, sizeof(buffer));
      if (r > 0) {
        Append(absl::string_view(buffer, static_cast<size_t>(r)));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  void Append(absl::string_view bytes) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    tail.append(bytes.data(), bytes.size());
    // Trimming only once the buffer holds twice the tail keeps the copying linear.
    if (tail.size() > 2 * tail_bytes) tail.erase(0, tail.size() - tail_bytes);
  }

  // mu guards everything below; the collector thread holds it while it reads, so `Finish` never
  // closes the descriptor under a read. The locks here are k27::Mutex over std::mutex, which
  // ThreadSanitizer sees, unlike the system's uninstrumented Abseil; none is held across a fiber
  // switch.
  mutable Mutex mu;
  // fd is -1 once closed.
  int fd ABSL_GUARDED_BY(mu);
  // watched: still registered with the collector's epoll set.
  bool watched ABSL_GUARDED_BY(mu) = true;
  const size_t tail_bytes;
  std::string tail ABSL_GUARDED_BY(mu);
};

namespace {

// Collector is the process's one reader of helper standard errors. Events carry a source's id,
// never a pointer, so that an event already taken from epoll for a source that has since
// finished finds nothing instead of a dangling object or a reused descriptor.
class Collector {
 public:
  using Source = StderrTail::Source;

  static absl::StatusOr<Collector*> Get() {
    static const absl::StatusOr<Collector*>* const instance =
        new absl::StatusOr<Collector*>(Create());
    return *instance;
  }

  // Watch registers `source`, which reads `fd`.
  absl::StatusOr<uint64_t> Watch(std::shared_ptr<Source> source, int fd) {
    MutexLock lock(&mu_);
    uint64_t id = next_id_++;
    sources_[id] = std::move(source);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      int error = errno;
      sources_.erase(id);
      return absl::InternalError(
          absl::StrCat("cannot watch the web-render helper's standard error: ", strerror(error)));
    }
    return id;
  }

  // Unwatch forgets `id` and takes its descriptor out of the epoll set; the caller holds the
  // source's lock, so no read of the collector is under way.
  void Unwatch(uint64_t id, Source& source) ABSL_EXCLUSIVE_LOCKS_REQUIRED(source.mu) {
    {
      MutexLock lock(&mu_);
      sources_.erase(id);
    }
    if (source.watched && source.fd >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, source.fd, nullptr);
    source.watched = false;
  }

 private:
  explicit Collector(int epoll_fd) : epoll_fd_(epoll_fd) {}

  static absl::StatusOr<Collector*> Create() {
    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
      return absl::InternalError(absl::StrCat(
          "cannot start the web-render helpers' standard-error reader: ", strerror(errno)));
    }
    auto* collector = new Collector(epoll_fd);
    // The thread inherits a full signal mask, so process-directed signals go to the program's
    // own threads as before.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    absl::Status started;
    try {
      std::thread([collector] { collector->Run(); }).detach();
    } catch (const std::system_error& e) {
      started = absl::InternalError(
          absl::StrCat("cannot start the web-render helpers' standard-error reader: ", e.what()));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started.ok()) {
      close(epoll_fd);
      delete collector;
      return started;
    }
    return collector;
  }

  void Run() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epoll_fd_, events, 64, -1);
      if (n < 0) continue;  // EINTR; nothing else can fail on a valid epoll descriptor
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<Source> source;
        {
          MutexLock lock(&mu_);
          auto it = sources_.find(events[i].data.u64);
          if (it == sources_.end()) continue;
          source = it->second;
        }
        MutexLock lock(&source->mu);
        if (!source->watched || source->fd < 0) continue;
        if (!source->ReadAvailable()) {
          // At its end a pipe stays readable for ever: stop looking at it.
          epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, source->fd, nullptr);
          source->watched = false;
        }
      }
    }
  }

  const int epoll_fd_;
  // mu_ guards the registry. No source's lock is ever taken while it is held.
  Mutex mu_;
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  absl::flat_hash_map<uint64_t, std::shared_ptr<Source>> sources_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

absl::StatusOr<std::unique_ptr<StderrTail>> StderrTail::Collect(int fd, size_t tail_bytes) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    absl::Status status = absl::InternalError(
        absl::StrCat("cannot configure the web-render helper's standard error: ", strerror(errno)));
    close(fd);
    return status;
  }
  absl::StatusOr<Collector*> collector = Collector::Get();
  if (!collector.ok()) {
    close(fd);
    return collector.status();
  }
  auto source = std::make_shared<Source>(fd, tail_bytes);
  absl::StatusOr<uint64_t> id = (*collector)->Watch(source, fd);
  if (!id.ok()) {
    close(fd);
    return id.status();
  }
  return std::unique_ptr<StderrTail>(new StderrTail(*id, std::move(source)));
}

StderrTail::~StderrTail() { Finish(); }

void StderrTail::Finish() {
  MutexLock lock(&source_->mu);
  if (source_->fd < 0) return;
  // The collector exists: this tail was made through it.
  (*Collector::Get())->Unwatch(id_, *source_);
  source_->ReadAvailable();
  close(source_->fd);
  source_->fd = -1;
}

std::string StderrTail::Tail() const {
  MutexLock lock(&source_->mu);
  size_t size = source_->tail.size();
  size_t keep = source_->tail_bytes;
  return size <= keep ? source_->tail : source_->tail.substr(size - keep);
}

void StderrTail::Restart() {
  MutexLock lock(&source_->mu);
  source_->tail.clear();
}

}  // namespace k27::sdk::http::render_client::internal
