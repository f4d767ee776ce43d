/*
 * Runs one consumer of the queue, from the read of an entry to the write of its end. ReadLoop
 * passes each delivery to Take, which records it in in_hand_ and either starts a RunJob fiber
 * under root_ or, when there is nothing to render, posts a Task straight away. Every RunJob path
 * also finishes with a Post, and WriteLoop takes the tasks in order, has Perform write them to
 * Redis, and only then drops the entry from in_hand_. That erase frees room for the reader, so
 * in_hand_ both limits the load and tells when a stopping worker is idle. Start must create root_
 * before the threads; shutdown goes BeginStop, WaitIdle, Join, with Abandon to cut it short.
 */
#include "tools/web_render/queue/worker.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "k27/json_codec.h"
#include "tools/web_render/page_outcome.h"
#include "tools/web_render/retry.h"

namespace k27::tools::web_render::queue {
namespace {

// The reader's longest wait in XREADGROUP BLOCK: how long a stop may wait for it to notice.
constexpr absl::Duration kReadBlock = absl::Seconds(1);
// kClaimPeriod is how often the reader looks for jobs left idle while it has room.
constexpr absl::Duration kClaimPeriod = absl::Seconds(1);
// kCountsPeriod is how often the writer reads the queue's counts for /metrics.
constexpr absl::Duration kCountsPeriod = absl::Seconds(5);
// The back-off after a connection fault: doubling from the first to the longest.
constexpr absl::Duration kFirstPause = absl::Milliseconds(100);
constexpr absl::Duration kLongestPause = absl::Seconds(5);

std::string StatusText(const absl::Status& status) {
  return absl::StrCat(absl::StatusCodeToString(status.code()), ": ", status.message());
}

}  // namespace

std::string DefaultConsumerName() {
  char host[256] = {};
  // The size passed is one less than the zero-filled buffer, so a name cut short is still
  // terminated. A failed or empty lookup falls back to "host": pid 412 then gives "host-412".
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') snprintf(host, 5, "host");
  return absl::StrCat(host, "-", getpid());
}

// keys_ is built from options_, not from the parameter, which has been moved from by then. This
// relies on options_ being declared before keys_ in the class.
Worker::Worker(WorkerOptions options, const render_client::RenderClient& client, FILE* log)
    : options_(std::move(options)),
      keys_(KeysFor(options_.stream, options_.group)),
      client_(client),
      log_(log) {}

// Covers an owner that did not call Join. The wait can be unbounded because Abandon cancels the
// renders and ends the writer's retries. After a Join, or a Start that returned an error, all
// three tests are false and nothing is done.
Worker::~Worker() {
  if (reader_.joinable() || writer_.joinable() || root_ != nullptr) {
    BeginStop();
    Abandon();
    WaitIdle(absl::InfiniteFuture());
    Join();
  }
}

// log_mu_ keeps lines from the reader, the writer and the job fibers from mixing. Callers release
// mu_ first, so a slow log does not hold up the queue's state.
void Worker::Say(const std::string& line) {
  k27::MutexLock lock(&log_mu_);
  fprintf(log_, "web-render worker: %s\n", line.c_str());
  fflush(log_);
}

// Counts each call but prints only when the text differs from the last one noted for `who`: five
// failures in a row with the same message add 5 to faults_ and write one line.
void Worker::Fault(const char* who, const absl::Status& status) {
  faults_.fetch_add(1, std::memory_order_relaxed);
  const std::string text(status.message());
  {
    k27::MutexLock lock(&mu_);
    auto [it, fresh] = faulty_.emplace(who, text);
    if (!fresh && it->second == text) return;
    it->second = text;
  }
  Say(absl::StrCat(text, "; the ", who, " tries again"));
}

void Worker::Recovered(const char* who) {
  {
    k27::MutexLock lock(&mu_);
    // Nothing was noted for `who`, so there is no outage to declare over. This lets the loops call
    // Recovered after each success without filling the log.
    if (faulty_.erase(who) == 0) return;
  }
  Say(absl::StrCat("the ", who, " reached redis at ", options_.redis.Display(), " again"));
}

absl::Status Worker::Start() {
  // One look before anything starts, so that a wrong password or address type fails the
  // command at once; an unreachable Redis is waited for by the reader like any later outage.
  {
    RedisConnection redis(options_.redis);
    QueueStore store(&redis, keys_, options_.consumer);
    absl::Status status = store.EnsureGroup();
    if (!status.ok() && !IsConnectionFault(status)) return status;
    // Noted under the reader's name, so the reader's first failure with the same text is not
    // printed again, and its first success prints the recovery.
    if (!status.ok()) Fault("reader", status);
  }
  root_ = std::make_unique<thread::Fiber>(
      thread::Fiber::Unstarted{},
      [this] {
        thread::MutexLock lock(&root_mu_);
        while (!release_root_) root_cv_.Wait(&root_mu_);
      },
      thread::TreeOptions{.name = "web-render-worker"});
  // The root must exist before the reader does, since Take passes root_ as the parent of every job
  // fiber.
  root_->Start();
  reader_ = std::thread([this] { ReadLoop(); });
  writer_ = std::thread([this] { WriteLoop(); });
  Say(absl::StrCat(options_.consumer, " reads ", options_.stream, " at ", options_.redis.Display(),
                   " as group ", options_.group, ", ", options_.tool.jobs, " jobs at once, into ",
                   options_.tool.out_dir));
  return absl::OkStatus();
}

// Wakes a reader that waits for room or backs off; one inside a blocking read sees the flag when
// the read returns. idle_cv_ needs no signal here, because Idle also needs reader_done_, and the
// reader signals when it sets that.
void Worker::BeginStop() {
  k27::MutexLock lock(&mu_);
  stopping_ = true;
  room_cv_.notify_all();
  writer_cv_.notify_all();
}

void Worker::Abandon() {
  {
    k27::MutexLock lock(&mu_);
    // Set here too, so that Abandon works without an earlier BeginStop: otherwise the reader would
    // go on taking jobs.
    stopping_ = true;
    abandoned_ = true;
    room_cv_.notify_all();
    writer_cv_.notify_all();
  }
  // The exchange lets only the first call cancel. It runs with mu_ released, as the job fibers
  // need mu_ to post their ends.
  if (root_ != nullptr && !root_cancelled_.exchange(true)) root_->Cancel();
}

bool Worker::WaitIdle(absl::Time deadline) {
  k27::MutexLock lock(&mu_);
  while (!Idle()) {
    if (deadline == absl::InfiniteFuture()) {
      mu_.Wait(idle_cv_);
    } else if (mu_.WaitUntil(idle_cv_, absl::ToChronoTime(deadline)) == std::cv_status::timeout) {
      // Looks once more after the timeout, so a last job that ended right at the deadline still
      // counts as idle.
      return Idle();
    }
  }
  return true;
}

size_t Worker::in_hand() const {
  k27::MutexLock lock(&mu_);
  return in_hand_.size();
}

void Worker::Join() {
  // The reader goes first because it alone starts job fibers: once it has ended, root_ gets no new
  // children.
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  if (root_ != nullptr) {
    {
      thread::MutexLock lock(&root_mu_);
      // Without this flag the root fiber would wait forever and root_->Join() would not return.
      // The reset below then makes a second Join, and the destructor, do nothing.
      release_root_ = true;
      root_cv_.SignalAll();
    }
    root_->Join();
    root_.reset();
  }
}

bool Worker::Pause(std::condition_variable& cv, absl::Duration pause, bool reader) {
  // A fixed end time keeps other signals on the same condition from stretching or cutting the
  // wait: a writer one second into a 5 s pause that is woken by a Post waits the remaining 4 s.
  const absl::Time until = absl::Now() + pause;
  k27::MutexLock lock(&mu_);
  while (!abandoned_ && !(reader && stopping_) && absl::Now() < until) {
    mu_.WaitUntil(cv, absl::ToChronoTime(until));
  }
  return !abandoned_ && !(reader && stopping_);
}

// Each pass makes at most one kind of fetch, in this order: this consumer's own pending entries
// while `history` holds, a claim of idle ones when it is due, then a blocking read of new ones.
// `joined` is false until the group is known to exist, and nothing is fetched before that.
void Worker::ReadLoop() {
  RedisConnection redis(options_.redis, kReadBlock + absl::Seconds(10));
  QueueStore store(&redis, keys_, options_.consumer);
  bool joined = false;
  bool history = true;
  absl::Time next_claim = absl::Now();
  absl::Duration pause = kFirstPause;
  for (;;) {
    size_t room = 0;
    {
      k27::MutexLock lock(&mu_);
      while (!stopping_ && in_hand_.size() >= static_cast<size_t>(options_.tool.jobs)) {
        mu_.Wait(room_cv_);
      }
      if (stopping_) break;
      // Cannot wrap below zero, as the wait above ends only with fewer in hand than jobs, or with
      // a stop. Only this thread adds to in_hand_, so the room can only grow during the fetch.
      // With 4 jobs and 3 in hand, at most 1 is asked for.
      room = static_cast<size_t>(options_.tool.jobs) - in_hand_.size();
    }
    absl::StatusOr<std::vector<Delivery>> got;
    bool from_history = false;
    if (!joined) {
      absl::Status status = store.EnsureGroup();
      joined = status.ok();
      if (!joined) got = status;
    }
    if (joined && history) {
      absl::flat_hash_set<std::string> in_hand;
      {
        k27::MutexLock lock(&mu_);
        // The ids are copied so that the Redis call runs without mu_. They let the store tell
        // entries already being worked on from those this worker does not hold.
        for (const auto& [entry, job] : in_hand_) in_hand.insert(entry);
      }
      got = store.ReadOwnPending(static_cast<int>(room), in_hand);
      from_history = true;
    } else if (joined && absl::Now() >= next_claim) {
      got = store.ClaimIdle(options_.claim_after, static_cast<int>(room));
      next_claim = absl::Now() + kClaimPeriod;
      if (got.ok()) claimed_.fetch_add(got->size(), std::memory_order_relaxed);
    } else if (joined) {
      got = store.ReadNew(static_cast<int>(room), kReadBlock);
      // Nothing new: jobs handed back wait to be claimed; look at once.
      if (got.ok() && got->empty()) next_claim = absl::Now();
    }
    if (!got.ok()) {
      if (absl::StrContains(got.status().message(), "NOGROUP")) {
        // Redis lost the group (restarted without its data): make it again.
        joined = false;
      } else {
        Fault("reader", got.status());
      }
      // A call that failed may still have delivered entries whose reply was lost. They are pending
      // under this consumer, and a read for new entries would not return them, so its own list is
      // read again first.
      history = true;
      if (!Pause(room_cv_, pause, /*reader=*/true)) break;
      // With the constants above the pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms.
      // Any successful fetch, even an empty one, starts them over.
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    Recovered("reader");
    pause = kFirstPause;
    // A full batch may have more behind it: with room for 4, getting 4 means reading the history
    // again, while getting 3 means it is used up.
    if (from_history && got->size() < room) history = false;
    for (Delivery& job : *got) Take(std::move(job));
  }
  k27::MutexLock lock(&mu_);
  // Set only after the last batch has gone through Take, so Idle cannot turn true while a fetched
  // job is not yet in in_hand_.
  reader_done_ = true;
  writer_cv_.notify_all();
  idle_cv_.notify_all();
}

void Worker::Take(Delivery job) {
  bool stopping;
  {
    k27::MutexLock lock(&mu_);
    // The entry is already being worked on here. Starting it again would render it twice and post
    // two ends for one in_hand_ entry.
    if (in_hand_.contains(job.entry)) return;
    in_hand_.emplace(job.entry, job);
    stopping = stopping_;
  }
  if (stopping) {
    // A read or a claim that was under way when the stop began: the job is not started, and goes
    // back at once for another worker.
    Post({End::kHandBack, std::move(job), "the worker stopped before the render started", false});
    return;
  }
  // With a limit of 5 the fifth delivery is still rendered and the sixth goes to the dead-letter
  // stream. This stops a job that keeps taking its worker down from going round forever.
  if (job.deliveries > options_.max_deliveries) {
    Post({End::kDeadLetter, std::move(job), "", false});
    return;
  }
  // The fiber owns its copy of the delivery, so RunJob's reference stays valid after Take returns.
  // Having root_ as parent is what lets Abandon cancel it.
  auto fiber = std::make_unique<thread::Fiber>(
      thread::Fiber::Unstarted{}, [this, job = std::move(job)] { RunJob(job); }, root_.get());
  thread::Fiber::StartDetached(std::move(fiber));
}

void Worker::RunJob(const Delivery& delivery) {
  absl::StatusOr<Job> job = DecodeJob(delivery.fields);
  // PrepareJob runs only on a job that decoded. Either failure lies in the entry itself, so it is
  // dead-lettered with the reason and not tried again.
  absl::StatusOr<PreparedJob> ready =
      job.ok() ? PrepareJob(options_.tool, *job) : absl::StatusOr<PreparedJob>(job.status());
  if (!ready.ok()) {
    Say(absl::StrCat("entry ", delivery.entry, " goes to ", keys_.dead, ": ",
                     ready.status().message()));
    Post({End::kDeadLetter, delivery, std::string(ready.status().message()), false});
    return;
  }
  const RetryPolicy retry = RetryPolicyFor(options_.tool.retries);
  rendering_.fetch_add(1, std::memory_order_relaxed);
  // The measured time covers all tries and the pauses between them, and a job is recorded once
  // however many tries it took.
  const absl::Time started = absl::Now();
  Tries tried = RenderWithRetries(client_, ready->request, retry);
  rendering_.fetch_sub(1, std::memory_order_relaxed);
  const render_client::RenderResult& result = tried.result;
  render_metrics_.RecordRender(result.status.code(), absl::Now() - started, result.exit.signal,
                               result.exit.max_rss_kib);
  thread::Fiber* fiber = thread::GetCurrentFiberPtr();
  const bool cancelled = fiber != nullptr && thread::IsFiberCancelled(fiber);
  // A render that succeeded is kept even if the cancellation came meanwhile. IsRetryable is wider
  // than the default local policy: without --retries a network failure is tried once here and then
  // handed back. Other failures go on and are committed as failed pages.
  if (!result.status.ok() && (cancelled || IsRetryable(result))) {
    // Not this page's fault, or not its end: the next worker (or this one) tries again.
    const std::string why =
        cancelled ? "the worker stopped before the render ended" : StatusText(result.status);
    Say(absl::StrCat("hands back ", job->id, " (", job->url, "): ", why));
    Post({End::kHandBack, delivery, why, false});
    return;
  }
  PageOutcome outcome =
      FinishPage(ready->options, {job->url, job->url, job->id}, ready->request, tried);
  if (!outcome.written.ok()) {
    const std::string why =
        absl::StrCat("cannot write the page's files: ", StatusText(outcome.written));
    Say(absl::StrCat("hands back ", job->id, ": ", why));
    Post({End::kHandBack, delivery, why, false});
    return;
  }
  Json record = std::move(outcome.record);
  record["worker"] = options_.consumer;
  record["job"] = job->id;
  record["deliveries"] = delivery.deliveries;
  absl::StatusOr<std::string> text = DumpJson(record, "a job's record");
  if (!text.ok()) {
    Post({End::kHandBack, delivery, StatusText(text.status()), false});
    return;
  }
  // Taken from the page's verdict, not from the render's status. Both outcomes are committed with
  // a record; `ok` tells the store and the counters which it was.
  const bool ok = outcome.verdict.status.ok();
  if (!ok || !options_.quiet) {
    Say(absl::StrCat(
        ok ? "done " : "failed ", job->id, " ", job->url,
        ok ? "" : absl::StrCat(": ", StatusText(outcome.verdict.status)),
        outcome.verdict.hint.empty() ? "" : absl::StrCat(" (", outcome.verdict.hint, ")")));
  }
  Post({End::kCommit, delivery, *std::move(text), ok});
}

// The writer is still there to take the task: it leaves only when in_hand_ is empty, and a posted
// job stays in in_hand_ until its task has been dealt with.
void Worker::Post(Task task) {
  k27::MutexLock lock(&mu_);
  tasks_.push_back(std::move(task));
  writer_cv_.notify_all();
}

absl::Status Worker::Perform(QueueStore& store, const Task& task) {
  switch (task.end) {
    case End::kCommit: {
      // An error returns before any counter moves, so a commit repeated after a lost connection is
      // counted once. False means that the entry is no longer this worker's to end.
      absl::StatusOr<bool> mine = store.Commit(task.job, task.text, task.ok);
      if (!mine.ok()) return mine.status();
      if (*mine) {
        (task.ok ? done_ : failed_).fetch_add(1, std::memory_order_relaxed);
      } else {
        lost_.fetch_add(1, std::memory_order_relaxed);
        Say(absl::StrCat("entry ", task.job.entry,
                         " was claimed by another worker or ended already: its record is dropped"));
      }
      return absl::OkStatus();
    }
    case End::kDeadLetter: {
      absl::StatusOr<bool> mine = store.DeadLetter(task.job, task.text);
      if (!mine.ok()) return mine.status();
      if (*mine) {
        dead_lettered_.fetch_add(1, std::memory_order_relaxed);
        Say(absl::StrCat("entry ", task.job.entry, " went to ", keys_.dead, " after ",
                         task.job.deliveries, " deliveries"));
      }
      return absl::OkStatus();
    }
    case End::kHandBack:
      handed_back_.fetch_add(1, std::memory_order_relaxed);
      return store.HandBack(task.job, task.text);
  }
  return absl::OkStatus();
}

void Worker::WriteLoop() {
  RedisConnection redis(options_.redis);
  QueueStore store(&redis, keys_, options_.consumer);
  // A live worker refreshes its jobs well within --claim-after.
  const absl::Duration refresh_period =
      std::clamp(options_.claim_after / 4, absl::Milliseconds(200), absl::Seconds(15));
  absl::Time next_refresh = absl::Now() + refresh_period;
  // An infinite time is never due, so without keep_counts only the refresh sets how long the
  // writer sleeps.
  absl::Time next_counts = options_.keep_counts ? absl::Now() : absl::InfiniteFuture();
  for (;;) {
    std::optional<Task> task;
    std::vector<std::string> held;
    bool refresh = false;
    bool counts = false;
    {
      k27::MutexLock lock(&mu_);
      for (;;) {
        if (reader_done_ && in_hand_.empty()) break;
        const absl::Time now = absl::Now();
        if (!tasks_.empty()) break;
        if (now >= next_refresh || now >= next_counts) break;
        mu_.WaitUntil(writer_cv_, absl::ToChronoTime(std::min(next_refresh, next_counts)));
      }
      if (tasks_.empty() && reader_done_ && in_hand_.empty()) break;
      const absl::Time now = absl::Now();
      // Ends go before refreshes, and refreshes before counts, one kind per pass. The choice is
      // made under mu_ and the Redis call after it is released.
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      } else if (now >= next_refresh) {
        refresh = true;
        for (const auto& [entry, job] : in_hand_) held.push_back(entry);
      } else {
        counts = true;
      }
    }
    if (refresh) {
      // Moved on before the call, so a failed refresh waits a full period and does not spin on a
      // broken connection.
      next_refresh = absl::Now() + refresh_period;
      absl::Status status = store.Refresh(held);
      if (!status.ok()) Fault("writer", status);
      continue;
    }
    if (counts) {
      next_counts = absl::Now() + kCountsPeriod;
      absl::StatusOr<QueueCounts> read = ReadCounts(redis, keys_);
      // A failed read is dropped without a fault: Metrics goes on showing the earlier counts, or
      // none if there were none yet.
      if (read.ok()) {
        k27::MutexLock lock(&mu_);
        last_counts_ = *std::move(read);
        have_counts_ = true;
      }
      continue;
    }
    // The job stays in hand until its end is written, or given up when the worker is abandoned:
    // its files are kept, and it stays pending for another consumer.
    absl::Duration pause = kFirstPause;
    for (;;) {
      absl::Status status = Perform(store, *task);
      if (status.ok()) {
        Recovered("writer");
        break;
      }
      // Redis answered and refused, so repeating the same call would not help. The job is let go,
      // which keeps one bad entry from blocking the tasks behind it.
      if (!IsConnectionFault(status)) {
        Say(absl::StrCat("cannot end entry ", task->job.entry, ": ", status.message()));
        break;
      }
      Fault("writer", status);
      if (!Pause(writer_cv_, pause, /*reader=*/false)) break;
      pause = std::min(pause * 2, kLongestPause);
    }
    k27::MutexLock lock(&mu_);
    // Reached whether the end was written, refused or given up. From here the entry is no longer
    // refreshed, so if it is still pending another consumer can claim it once it has been idle
    // long enough.
    in_hand_.erase(task->job.entry);
    room_cv_.notify_all();
    idle_cv_.notify_all();
  }
  absl::Status left = store.Leave();
  (void)left;  // a consumer left in the group is only a name in queue-status
}

// The counters are atomics read one after another while jobs go on, so they need not agree with
// each other to the last job. Only in_hand_ and the stored counts are read under mu_.
std::string Worker::Metrics() const {
  std::string out = render_metrics_.Exposition(rendering_.load(std::memory_order_relaxed), 0);
  absl::StrAppend(&out,
                  "# HELP web_render_queue_jobs_total Jobs this worker ended, by how.\n"
                  "# TYPE web_render_queue_jobs_total counter\n");
  const std::pair<const char*, const std::atomic<uint64_t>*> ends[] = {
      {"done", &done_},
      {"failed", &failed_},
      {"handed_back", &handed_back_},
      {"dead", &dead_lettered_},
      {"lost", &lost_}};
  for (const auto& [name, count] : ends) {
    absl::StrAppend(&out, "web_render_queue_jobs_total{end=\"", name, "\"} ",
                    count->load(std::memory_order_relaxed), "\n");
  }
  absl::StrAppend(&out,
                  "# HELP web_render_queue_claimed_total Jobs this worker claimed from others.\n"
                  "# TYPE web_render_queue_claimed_total counter\nweb_render_queue_claimed_total ",
                  claimed_.load(std::memory_order_relaxed),
                  "\n# HELP web_render_queue_redis_faults_total Redis calls that met a broken "
                  "connection.\n# TYPE web_render_queue_redis_faults_total counter\n"
                  "web_render_queue_redis_faults_total ",
                  faults_.load(std::memory_order_relaxed), "\n");
  k27::MutexLock lock(&mu_);
  absl::StrAppend(&out,
                  "# HELP web_render_queue_in_hand Jobs this worker holds.\n"
                  "# TYPE web_render_queue_in_hand gauge\nweb_render_queue_in_hand ",
                  in_hand_.size(), "\n");
  if (have_counts_) {
    absl::StrAppend(&out,
                    "# HELP web_render_queue_jobs The queue's jobs as last read, by state.\n"
                    "# TYPE web_render_queue_jobs gauge\n");
    const std::pair<const char*, int64_t> states[] = {
        {"waiting", last_counts_.waiting.value_or(-1)},
        {"pending", last_counts_.pending},
        {"done", last_counts_.done},
        {"failed", last_counts_.failed},
        {"dead", last_counts_.dead}};
    for (const auto& [name, value] : states) {
      if (value >= 0)
        absl::StrAppend(&out, "web_render_queue_jobs{state=\"", name, "\"} ", value, "\n");
    }
  }
  return out;
}

}  // namespace k27::tools::web_render::queue
