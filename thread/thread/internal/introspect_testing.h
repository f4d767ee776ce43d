// Test helpers for the fiber snapshots, reports and triggers: registered records set up by hand in
// any state a fiber can leave them in, a stack of frame records between inaccessible guard pages,
// and a log sink that a test can wait on.
//
// Thread-safety: a FakeFiber is changed by one test thread; other threads may snapshot it. The
// sink may be read and waited on from any thread.

#ifndef THREAD_THREAD_INTERNAL_INTROSPECT_TESTING_H_
#define THREAD_THREAD_INTERNAL_INTROSPECT_TESTING_H_

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "k27/logging.h"
#include "thread/thread/boost_primitives.h"
#include "thread/thread/fiber.h"
#include "thread/thread/introspect.h"
#include "thread/thread/select.h"

namespace thread::testing {

// FakeFiber is a registered record with a fresh id, unregistered when destroyed.
class FakeFiber {
 public:
  explicit FakeFiber(std::string_view name = "", uint64_t parent_id = 0,
                     const void* created_at = nullptr, const void* context = nullptr) {
    record_.id = NextFiberId();
    record_.parent_id = parent_id;
    record_.created_at = created_at;
    record_.context.store(context);
    std::memcpy(record_.name, name.data(), std::min(name.size(), sizeof(record_.name) - 1));
    RegisterFiberDiagnostics(&record_);
  }
  FakeFiber(const FakeFiber&) = delete;
  FakeFiber& operator=(const FakeFiber&) = delete;
  ~FakeFiber() { UnregisterFiberDiagnostics(&record_); }

  uint64_t id() const { return record_.id; }
  FiberDiagnostics& record() { return record_; }

  // Wait records a wait of `kind` on `object` that began `ago` before now, as an open WaitScope
  // leaves the record.
  void Wait(WaitKind kind, const void* object, absl::Duration ago,
            absl::Time deadline = absl::InfiniteFuture(), void* frame = nullptr,
            const void* owner = nullptr) {
    record_.wait_object.store(object);
    record_.wait_frame.store(frame);
    record_.wait_start_ns.store(absl::ToUnixNanos(absl::Now() - ago));
    record_.wait_deadline_ns.store(DeadlineNanos(deadline));
    record_.wait_owner.store(owner);
    record_.num_selectables.store(0);
    record_.wait_kind.store(kind);
    if (record_.wait_seq.load() % 2 == 0) record_.wait_seq.fetch_add(1);
  }

  // SetSelectables records the selectables of a select wait.
  void SetSelectables(std::initializer_list<const void*> selectables) {
    uint32_t n = 0;
    for (const void* s : selectables) record_.selectables[n++].store(s);
    record_.num_selectables.store(n);
  }

  // Rest ends the wait as a closing WaitScope does, leaving the wait fields as they were.
  void Rest(WaitKind rest = WaitKind::RUNNING) {
    record_.wait_kind.store(rest);
    if (record_.wait_seq.load() % 2 == 1) {
      record_.completed_waits.fetch_add(1);
      record_.wait_seq.fetch_add(1);
    }
  }

 private:
  FiberDiagnostics record_;
};

// GuardedStack is `pages` of writable memory between two inaccessible pages, so that a read
// outside [lo, hi) ends the test with a fault.
class GuardedStack {
 public:
  explicit GuardedStack(size_t pages) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    size_ = pages * page_;
    void* base = mmap(nullptr, size_ + 2 * page_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(base != MAP_FAILED);
    base_ = static_cast<char*>(base);
    CHECK_EQ(mprotect(base_, page_, PROT_NONE), 0);
    CHECK_EQ(mprotect(base_ + page_ + size_, page_, PROT_NONE), 0);
  }
  GuardedStack(const GuardedStack&) = delete;
  GuardedStack& operator=(const GuardedStack&) = delete;
  ~GuardedStack() { munmap(base_, size_ + 2 * page_); }

  char* lo() const { return base_ + page_; }
  char* hi() const { return base_ + page_ + size_; }

  // Put writes a frame record at `at`: the caller's frame pointer `next` and the return address
  // `ret`.
  static void Put(char* at, const void* next, const void* ret) {
    std::memcpy(at, &next, sizeof(next));
    std::memcpy(at + sizeof(next), &ret, sizeof(ret));
  }

  // Chain writes `n` frame records, 32 bytes apart from `lo() + 64` upwards, whose return
  // addresses are `first_ret`, `first_ret + 1`, ..., and a last record with a null return
  // address. Returns the innermost frame.
  char* Chain(size_t n, uintptr_t first_ret) {
    char* at = lo() + 64;
    for (size_t i = 0; i < n; ++i) {
      Put(at, at + 32, reinterpret_cast<const void*>(first_ret + i));
      at += 32;
    }
    Put(at, nullptr, nullptr);
    return lo() + 64;
  }

 private:
  size_t page_;
  size_t size_;
  char* base_;
};

// AwaitSnapshots takes snapshots (without frames unless `max_frames` asks for them) until `done`
// holds for one, and returns it; fatal after a generous minute.
inline std::vector<FiberSnapshot> AwaitSnapshots(
    const std::function<bool(const std::vector<FiberSnapshot>&)>& done, size_t max_frames = 0) {
  const absl::Time give_up = absl::Now() + absl::Minutes(1);
  for (;;) {
    std::vector<FiberSnapshot> snapshots = SnapshotFibers(max_frames);
    if (done(snapshots)) return snapshots;
    CHECK(absl::Now() < give_up) << "the fibers never reached the state awaited";
    std::this_thread::yield();
  }
}

// Named returns the snapshot of the fiber named `name`, or null.
inline const FiberSnapshot* Named(const std::vector<FiberSnapshot>& snapshots,
                                  std::string_view name) {
  for (const FiberSnapshot& s : snapshots) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// NamedWaiting tells whether the fiber named `name` is in a wait of `kind`.
inline bool NamedWaiting(const std::vector<FiberSnapshot>& snapshots, std::string_view name,
                         WaitKind kind) {
  const FiberSnapshot* s = Named(snapshots, name);
  return s != nullptr && s->kind == kind;
}

// LockBoth locks `first`, tells `mine`, waits for `other`, then locks `second`: two fibers calling
// it with the mutexes swapped deadlock. The frames of the waiting fiber start here.
__attribute__((noinline)) inline void LockBoth(Mutex* first, Mutex* second, PermanentEvent* mine,
                                               PermanentEvent* other) {
  first->Lock();
  mine->Notify();
  SelectUntil(absl::InfiniteFuture(), {Case{other}});
  second->Lock();
  second->Unlock();
  first->Unlock();
}

// StartCrossedLocks starts a root fiber "parent" whose children "a" and "b" lock two mutexes in
// opposite orders through `LockBoth`, and, with `third_waiter`, a child "c" that then waits for
// a's first mutex too. Returns once all of them wait. They never finish: only for a process that
// ends without joining them (a death-test child).
inline void StartCrossedLocks(bool third_waiter) {
  auto* m = new Mutex;
  auto* n = new Mutex;
  auto* a_holds = new PermanentEvent;
  auto* b_holds = new PermanentEvent;
  auto* parent = new Fiber(
      Fiber::Unstarted{},
      [=] {
        Fiber a(
            Fiber::Unstarted{},
            [=] {
              SetCurrentFiberName("a");
              LockBoth(m, n, a_holds, b_holds);
            },
            Fiber::Current());
        Fiber b(
            Fiber::Unstarted{},
            [=] {
              SetCurrentFiberName("b");
              LockBoth(n, m, b_holds, a_holds);
            },
            Fiber::Current());
        Fiber c(
            Fiber::Unstarted{},
            [=] {
              SetCurrentFiberName("c");
              if (!third_waiter) return;
              SelectUntil(absl::InfiniteFuture(), {Case{a_holds}});
              m->Lock();
              m->Unlock();
            },
            Fiber::Current());
        a.Start();
        b.Start();
        c.Start();
        a.Join();
        b.Join();
        c.Join();
      },
      TreeOptions{.name = "parent"});
  parent->Start();
  // A mutex wait records its holder just after it opens: wait for that too.
  const auto blocked = [](const std::vector<FiberSnapshot>& s, std::string_view name) {
    const FiberSnapshot* fiber = Named(s, name);
    return fiber != nullptr && fiber->kind == WaitKind::MUTEX && fiber->held_by != 0;
  };
  AwaitSnapshots([&](const std::vector<FiberSnapshot>& s) {
    return blocked(s, "a") && blocked(s, "b") && (!third_waiter || blocked(s, "c")) &&
           NamedWaiting(s, "parent", WaitKind::JOIN);
  });
}

// CapturingSink keeps every message logged while it lives.
class CapturingSink : public k27::LogSink {
 public:
  struct Message {
    k27::LogSeverity severity;
    std::string file;
    std::string text;
  };

  CapturingSink() { k27::AddLogSink(this); }
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;
  ~CapturingSink() override { k27::RemoveLogSink(this); }

  void Send(const k27::LogEntry& entry) override {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.push_back({entry.log_severity(), std::string(entry.source_filename()),
                         std::string(entry.text_message())});
    cv_.notify_all();
  }

  std::vector<Message> messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

  // Reports returns the messages that begin a fiber report.
  std::vector<std::string> Reports() {
    std::vector<std::string> reports;
    for (const Message& m : messages()) {
      if (m.text.rfind("=== K27 fiber dump: ", 0) == 0) reports.push_back(m.text);
    }
    return reports;
  }

  // WaitFor waits until `done` holds for the messages so far, or `timeout` passes; returns
  // whether it holds.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& done,
               absl::Duration timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, absl::ToChronoNanoseconds(timeout), [&] { return done(messages_); });
  }

  // WaitForReports waits until at least `n` reports have begun.
  bool WaitForReports(size_t n, absl::Duration timeout) {
    return WaitFor(
        [n](const std::vector<Message>& messages) {
          size_t reports = 0;
          for (const Message& m : messages) {
            if (m.text.rfind("=== K27 fiber dump: ", 0) == 0) ++reports;
          }
          return reports >= n;
        },
        timeout);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;  // guarded by mu_
};

}  // namespace thread::testing

#endif  // THREAD_THREAD_INTERNAL_INTROSPECT_TESTING_H_
