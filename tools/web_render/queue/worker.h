// The queue's worker: takes jobs from a Redis stream through a consumer group, renders each with
// the local pool and every local default of the command (its options, retries, prestarted
// helpers), writes the page's files by job id and ends the job (queue_store.h) once they are
// written.
//
// Three kinds of context, so that no blocking Redis call holds a pool worker thread:
//
//   - the reader, a thread of its own with its own connection, takes jobs while fewer than `-j`
//     are in hand: its own pending ones after each (re)connection, jobs other consumers left
//     idle for --claim-after, new ones (XREADGROUP BLOCK);
//   - each job runs on a fiber of the pool under one root fiber: render, files, record; it then
//     hands its end to the writer and returns;
//   - the writer, a thread of its own with its own connection, ends jobs (commit, hand back,
//     dead letter), retrying a lost connection with back-off while the job stays in hand, and
//     refreshes the idle time of the jobs in hand so that no one claims them from a live worker.
//
// Blocking calls on threads of their own rather than hiredis' non-blocking API through
// thread/thread/fd_wait.h: a consumer's XREADGROUP BLOCK holds its connection for its whole wait,
// and a commit is WATCH ... EXEC on one connection with nothing between; two connections, each
// used by one thread in order, give both without an event loop adapter for hiredis, at a few
// round trips per page against renders of a second.
//
//   Worker worker(options, client, stderr);
//   RETURN_IF_ERROR(worker.Start());
//   ... on SIGTERM: worker.BeginStop(); worker.WaitIdle(deadline); worker.Abandon(); ...
//   worker.Join();
//
// Thread-safety: `Start` and `Join` are called by the thread that owns the worker, which must not
// be a pool worker; the other members from any thread.

#ifndef TOOLS_WEB_RENDER_QUEUE_WORKER_H_
#define TOOLS_WEB_RENDER_QUEUE_WORKER_H_

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "k27/mutex.h"
#include "sdk/http/render_client/client.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"
#include "tools/web_render/options.h"
#include "tools/web_render/queue/job.h"
#include "tools/web_render/queue/queue_store.h"
#include "tools/web_render/queue/redis_target.h"
#include "tools/web_render/serve/metrics.h"

namespace k27::tools::web_render::queue {

struct WorkerOptions {
  // tool holds the render options, -j, -o, --retries and --prestart: the local defaults of
  // every job.
  ToolOptions tool;
  RedisTarget redis;
  std::string stream;
  std::string group = std::string(kDefaultGroup);
  // consumer is the worker's name in the group.
  std::string consumer;
  // claim_after is how long a job stays pending with a consumer that does not refresh it before
  // another claims it.
  absl::Duration claim_after = absl::Seconds(60);
  // max_deliveries: a job delivered more often goes to the dead-letter stream unrendered.
  int max_deliveries = 5;
  // quiet keeps only the lines of failures and of Redis' faults.
  bool quiet = false;
  // keep_counts reads the queue's counts every few seconds for `Metrics`.
  bool keep_counts = false;
};

class Worker {
 public:
  // `client` and `log` must outlive the worker.
  Worker(WorkerOptions options, const render_client::RenderClient& client, FILE* log);
  ~Worker();

  // Start joins the group (making it if missing) and starts reading. Redis' refusal (a wrong
  // password, a key of another type) is returned; a Redis that cannot be reached is waited for.
  absl::Status Start();

  // BeginStop stops taking jobs; the jobs in hand go on.
  void BeginStop();
  // Abandon cancels the renders in hand, whose jobs are handed back, and stops waiting for a
  // lost Redis: a job whose end cannot be written stays pending for another consumer.
  void Abandon();

  // WaitIdle waits until nothing is in hand after `BeginStop`, or `deadline`; true when idle.
  bool WaitIdle(absl::Time deadline);
  // in_hand counts the jobs taken and not yet ended.
  size_t in_hand() const;

  // Join waits for the reader, the writer and the job fibers; call it after `WaitIdle` returned
  // true (so after `BeginStop`).
  void Join();

  // Metrics is the text of /metrics: the renders' counters in the service's format, this
  // worker's jobs, and the queue's counts as last read.
  std::string Metrics() const;

 private:
  enum class End { kCommit, kHandBack, kDeadLetter };
  struct Task {
    End end;
    Delivery job;
    // text is the record's JSON for a commit, the error otherwise.
    std::string text;
    bool ok = false;
  };

  void ReadLoop();
  void WriteLoop();
  void Take(Delivery job) ABSL_LOCKS_EXCLUDED(mu_);
  // Idle is whether the stop has begun, the reader is done (what a read or a claim under way
  // brings in is in hand too) and nothing is in hand.
  bool Idle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return stopping_ && reader_done_ && in_hand_.empty();
  }
  void RunJob(const Delivery& job);
  void Post(Task task) ABSL_LOCKS_EXCLUDED(mu_);
  absl::Status Perform(QueueStore& store, const Task& task);
  // Pause waits `pause` on the writer's or the reader's condition, or until the worker is
  // abandoned (or, for the reader, stopped); false when it was.
  bool Pause(std::condition_variable& cv, absl::Duration pause, bool reader)
      ABSL_LOCKS_EXCLUDED(mu_);
  void Say(const std::string& line) ABSL_LOCKS_EXCLUDED(log_mu_);
  void Fault(const char* who, const absl::Status& status) ABSL_LOCKS_EXCLUDED(mu_);
  void Recovered(const char* who) ABSL_LOCKS_EXCLUDED(mu_);

  const WorkerOptions options_;
  const QueueKeys keys_;
  const render_client::RenderClient& client_;
  FILE* const log_;

  // mu_ guards what the reader, the writer, the job fibers and the owner share. A std::mutex:
  // the reader, the writer and the owner are plain threads that wait on std condition variables
  // (a plain thread must not wait on the pool's, then end); fibers only hold it for a moment.
  mutable k27::Mutex mu_;
  std::condition_variable room_cv_;    // the reader waits for room in hand
  std::condition_variable writer_cv_;  // the writer waits for tasks
  std::condition_variable idle_cv_;    // the owner waits for nothing in hand
  // in_hand_ are the jobs taken and not yet ended, by entry id.
  std::map<std::string, Delivery> in_hand_ ABSL_GUARDED_BY(mu_);
  std::deque<Task> tasks_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool abandoned_ ABSL_GUARDED_BY(mu_) = false;
  bool reader_done_ ABSL_GUARDED_BY(mu_) = false;
  // faulty_ names the threads that met a connection fault and have not got through since, so
  // that an outage is told once and its end once.
  std::map<std::string, std::string> faulty_ ABSL_GUARDED_BY(mu_);
  QueueCounts last_counts_ ABSL_GUARDED_BY(mu_);
  bool have_counts_ ABSL_GUARDED_BY(mu_) = false;

  k27::Mutex log_mu_;

  // The job fibers are detached children of root_, which waits on release_ until `Join`:
  // cancelling it reaches every render in hand.
  thread::Mutex root_mu_;
  thread::CondVar root_cv_;
  bool release_root_ ABSL_GUARDED_BY(root_mu_) = false;
  std::unique_ptr<thread::Fiber> root_;
  std::atomic<bool> root_cancelled_{false};

  std::thread reader_;
  std::thread writer_;

  ServiceMetrics render_metrics_;
  std::atomic<int> rendering_{0};
  std::atomic<uint64_t> done_{0}, failed_{0}, handed_back_{0}, dead_lettered_{0}, lost_{0},
      claimed_{0}, faults_{0};
};

// DefaultConsumerName is "HOST-PID": distinct for every worker process of the machine.
std::string DefaultConsumerName();

}  // namespace k27::tools::web_render::queue

#endif  // TOOLS_WEB_RENDER_QUEUE_WORKER_H_
