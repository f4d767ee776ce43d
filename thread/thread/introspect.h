// Fiber diagnostics: what every fiber is waiting for, kept where another thread can read it.
//
// Each `Fiber` carries one `FiberDiagnostics` record, linked into a process-wide registry while the
// fiber lives. A blocking primitive opens a `WaitScope` just before it blocks; the scope writes the
// kind of wait, the object, the start time, the deadline and the frame to walk into the current
// record, and returns the record to rest when it closes:
//
//   void CondVar::Wait(Mutex* mu) {
//     WaitScope scope(WaitKind::CONDVAR, this, __builtin_frame_address(0), 0);
//     ... block ...
//   }
//
// Recording takes no lock, allocates nothing and does constant work. Reports, deadlock detection
// and the watchdog read the records from other threads while the fibers keep running: they hold the
// registry lock (which keeps every registered record alive) and use `wait_seq` to tell whether a
// wait began or ended while they read.
//
// Also here: the fiber creation census, which counts the call stacks that start fibers; snapshots
// of all fibers with their waiting stacks and the wait cycles (deadlocks) among them; the fiber
// report built from a snapshot; and its triggers, the dump signal and the watchdog, which the
// worker pool installs from the environment once per process.
//
// Thread-safety: every function may be called from any thread or fiber. The wait fields of a record
// are written only by the thread running the record's fiber.

#ifndef THREAD_THREAD_INTROSPECT_H_
#define THREAD_THREAD_INTROSPECT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/time/time.h"

namespace thread {

// WaitKind is what a record is doing. RUNNING and OS_THREAD are the two rest states.
enum class WaitKind : uint8_t {
  RUNNING = 0,    // not waiting; rest state of a fiber
  CONDVAR = 1,    // CondVar::Wait / WaitWithDeadline, and a scheduler's idle wait
  MUTEX = 2,      // locking a Mutex that another context holds
  SELECT = 3,     // SelectUntil
  SLEEP = 4,      // SleepFor
  JOIN = 5,       // joining a child fiber
  OS_THREAD = 6,  // rest state of an OS thread's root fiber
};

// WaitKindName returns "running", "condvar", "mutex", "select", "sleep", "join", "os-thread", or
// "unknown" for any other value.
const char* WaitKindName(WaitKind kind);

// FiberDiagnostics is one fiber's record. It is a member of its `Fiber` and lives exactly as long;
// the registry links records but never owns them.
//
// The wait fields (`wait_kind` through `num_selectables`) are meaningful while `wait_kind` is
// neither RUNNING nor OS_THREAD, and keep their last values after a wait ends (`wait_owner` is
// cleared only when the next wait begins). They are written by the fiber's own thread with relaxed
// atomic stores and read by other threads in the same way; `wait_seq` tells a reader whether what
// it read belongs to one and the same wait.
struct FiberDiagnostics {
  FiberDiagnostics() = default;
  FiberDiagnostics(const FiberDiagnostics&) = delete;
  FiberDiagnostics& operator=(const FiberDiagnostics&) = delete;

  // id is the fiber's id from `NextFiberId`; 0 stands for no fiber.
  uint64_t id = 0;
  // parent_id is the parent fiber's id; 0 for a root fiber.
  uint64_t parent_id = 0;
  // context is the Boost.Fiber context that runs the fiber, written when the fiber is started; null
  // before that and for OS-thread root fibers. A Mutex names its holder by this same value.
  std::atomic<const void*> context{nullptr};
  // stack_lo, stack_hi bound the fiber's own stack, written when its body first runs; null until
  // then and for OS-thread root fibers.
  std::atomic<const void*> stack_lo{nullptr};
  std::atomic<const void*> stack_hi{nullptr};
  // created_at is a return address into the code that constructed the fiber; null for OS-thread
  // root fibers.
  const void* created_at = nullptr;
  // name is NUL-terminated, at most 47 bytes of text; all zero when unnamed.
  char name[48] = {};
  // wait_seq is odd exactly while a wait is recorded: incremented (a full barrier) when a wait
  // begins, after the wait fields are written, and again when it ends.
  std::atomic<uint32_t> wait_seq{0};
  std::atomic<WaitKind> wait_kind{WaitKind::RUNNING};
  // wait_object is the object waited on: the CondVar, the Mutex, the select's private state, null
  // for a sleep, the joined fiber's record for a join, the algorithm for a scheduler's idle wait.
  std::atomic<const void*> wait_object{nullptr};
  // wait_owner is the `context` of the holder of a contended mutex; null otherwise.
  std::atomic<const void*> wait_owner{nullptr};
  // wait_frame is the frame address of the function that opened the scope; a stack walk from here
  // finds that function's caller first.
  std::atomic<void*> wait_frame{nullptr};
  // wait_start_ns is the wall-clock start of the wait, in Unix nanoseconds.
  std::atomic<int64_t> wait_start_ns{0};
  // wait_deadline_ns is the deadline in Unix nanoseconds; INT64_MAX means none.
  std::atomic<int64_t> wait_deadline_ns{0};
  // selectables holds the first `num_selectables` (at most 4) selectables of a select wait.
  std::atomic<const void*> selectables[4] = {};
  std::atomic<uint32_t> num_selectables{0};
  // completed_waits counts the recorded waits that have ended.
  std::atomic<uint64_t> completed_waits{0};
  // next, prev link the record's shard of the registry (newest first); both null while
  // unregistered. Guarded by that shard's lock.
  FiberDiagnostics* next = nullptr;
  FiberDiagnostics* prev = nullptr;
  // registry_shard is the shard of the registry the record was registered in.
  uint32_t registry_shard = 0;
};

// NextFiberId returns a new fiber id; the first is 1 and ids are never reused.
uint64_t NextFiberId();

// RegisterFiberDiagnostics adds `record` to the registry, whose walks list the newest (highest
// id) first. `record` must stay alive until `UnregisterFiberDiagnostics(record)`.
void RegisterFiberDiagnostics(FiberDiagnostics* record);

// UnregisterFiberDiagnostics unlinks `record` if it is registered; otherwise it changes nothing.
void UnregisterFiberDiagnostics(FiberDiagnostics* record);

// RegisteredFiberCount is the number of registered records, read without the registry lock.
size_t RegisteredFiberCount();

// CurrentFiberDiagnostics returns the record of the fiber scheduled on the calling thread, or null
// when the thread is not running a started fiber.
FiberDiagnostics* CurrentFiberDiagnostics();

// CurrentWaitDiagnostics is `CurrentFiberDiagnostics()`, or else the record of the calling thread's
// root fiber if the thread has one (it is never created here), or else null.
FiberDiagnostics* CurrentWaitDiagnostics();

// SetWaitOwnerContext stores `owner` as the holder of what `record` waits for.
void SetWaitOwnerContext(FiberDiagnostics* record, const void* owner);

// OwnerTrackingEnabled tells whether Mutex records its holder. Read once from
// K27_FIBER_OWNER_TRACKING: unset or any value but exactly "0" means on.
bool OwnerTrackingEnabled();

// DeadlineNanos returns INT64_MAX for `absl::InfiniteFuture()`, else `deadline` in Unix
// nanoseconds, rounded down.
int64_t DeadlineNanos(absl::Time deadline);

// TotalCompletedWaits sums `completed_waits` over the registered records, under the registry lock.
uint64_t TotalCompletedWaits();

// CurrentFiberId is the id of `CurrentFiberDiagnostics()`, 0 when there is none.
uint64_t CurrentFiberId();

// SetCurrentFiberName names the scheduled fiber: the first 47 bytes of `name`, the rest of the 48
// zero-filled. Does nothing off a started fiber. A snapshot taken at that moment may see a mix.
void SetCurrentFiberName(std::string_view name);

// WaitScope records one wait on the calling context's record for as long as it lives.
//
// `frame` is the frame address of the waiting function itself (`__builtin_frame_address(0)`);
// `deadline_ns` is 0 for no deadline or `DeadlineNanos(deadline)`. A scope opened while the record
// already shows a wait (the select inside a join, a primitive used by another) is inactive and
// leaves the outer wait untouched; so is one opened where there is no record. Open it just before
// blocking and close it right after waking, on the same context.
class WaitScope {
 public:
  WaitScope(WaitKind kind, const void* object, void* frame, int64_t deadline_ns);
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
  ~WaitScope();

  // RecordSelectables stores the first min(count, 4) of `selectables`; an inactive scope or a null
  // `selectables` leaves the record alone.
  void RecordSelectables(const void* const* selectables, size_t count);

  // record is the record this scope writes, null when the scope is inactive.
  FiberDiagnostics* record() const { return record_; }

 private:
  FiberDiagnostics* record_;
  bool was_os_thread_;
};

// FiberCensusRequested tells whether fiber starts are counted by call site. Read once from
// K27_FIBER_CENSUS: on when its first character is '1'.
bool FiberCensusRequested();

// RecordFiberCreation counts one fiber start at its caller's caller's call stack (seven frames).
// Called by `Fiber::Start` when the census is on.
void RecordFiberCreation();

// ReportFiberCensus prints the twelve busiest creation sites to standard error, if the census is
// on.
void ReportFiberCensus();

// InstallFiberDiagnosticsFromEnvironment installs the dump signal and the watchdog that
// K27_FIBER_DUMP_SIGNAL and K27_FIBER_WATCHDOG ask for. Called once per process by the worker
// pool's first use.
void InstallFiberDiagnosticsFromEnvironment();

// ---------------------------------------------------------------------------------------------
// Snapshots and wait cycles
//
// A snapshot copies every registered record into a plain value that can be examined at leisure,
// with the return addresses of each waiting fiber's stack:
//
//   for (const std::vector<uint64_t>& cycle : thread::FindWaitCycles()) {
//     // cycle[0] waits for something held by cycle[1], ..., the last waits for cycle[0].
//   }
//
// Snapshots are taken while the fibers keep running. The registry lock keeps every record alive
// meanwhile; a stack is read only inside the fiber's recorded bounds, and what was read is kept
// only when the fiber was in one and the same wait before and after the walk.

// kMaxSnapshotFrames caps the frames read per fiber, whatever a caller asks for.
inline constexpr size_t kMaxSnapshotFrames = 128;

// kMaxUnboundedFrameStep is how far a frame pointer may rise above the previous one when a stack
// has no recorded bounds.
inline constexpr uintptr_t kMaxUnboundedFrameStep = 0xffffff;

// FiberSnapshot is one registered record as `SnapshotFibers` read it. A record of an OS thread's
// root fiber at rest (OS_THREAD) keeps the wait fields of its last wait.
struct FiberSnapshot {
  uint64_t id = 0;
  uint64_t parent_id = 0;
  // name is the record's name up to its first NUL byte.
  std::string name;
  WaitKind kind = WaitKind::RUNNING;
  // object is what the fiber waits on; null when `kind` is RUNNING.
  const void* object = nullptr;
  // held_by is the id of the fiber holding what this one waits for: the holder of a contended
  // mutex, or the fiber being joined. 0 when there is none or it cannot be told, and always for a
  // record at rest (RUNNING or OS_THREAD), whatever it last waited for.
  uint64_t held_by = 0;
  // waited is how long the wait had lasted when the snapshot was taken; zero when RUNNING.
  absl::Duration waited = absl::ZeroDuration();
  // deadline is `absl::InfiniteFuture()` when the wait has none or `kind` is RUNNING.
  absl::Time deadline = absl::InfiniteFuture();
  const void* created_at = nullptr;
  const void* stack_lo = nullptr;
  const void* stack_hi = nullptr;
  // frames are the return addresses of the waiting stack, innermost first; the first lies in the
  // caller of the waiting primitive. Empty for a stack without recorded bounds (an OS thread's).
  absl::InlinedVector<const void*, 32> frames;
  // frames_discarded tells that the record was not in one and the same wait throughout the read
  // (a wait beginning or ending meanwhile, or an OS_THREAD record at rest), so nothing read was
  // kept. Always false for a RUNNING record.
  bool frames_discarded = false;
  // selectables are the first (at most four) selectables of a select wait.
  absl::InlinedVector<const void*, 4> selectables;
  uint64_t completed_waits = 0;
};

// SnapshotFibers returns one snapshot per registered record, most recently registered first,
// each with at most min(max_frames, kMaxSnapshotFrames) frames. Holds the registry lock while it
// reads, so fibers being created or destroyed wait for it meanwhile.
std::vector<FiberSnapshot> SnapshotFibers(size_t max_frames);
std::vector<FiberSnapshot> SnapshotFibers();  // with kMaxSnapshotFrames

// FindWaitCycles returns the cycles among `snapshots` of fibers each waiting for something held
// by the next (by `held_by`), each cycle once, in wait order; where a cycle starts is
// unspecified. Fibers on a chain that leads into a cycle are not part of it.
std::vector<std::vector<uint64_t>> FindWaitCycles(const std::vector<FiberSnapshot>& snapshots);
std::vector<std::vector<uint64_t>> FindWaitCycles();  // over SnapshotFibers()

// WalkFramePointers follows the chain of saved frame pointers from `frame`, writing at most
// min(max, kMaxSnapshotFrames) return addresses to `out`, innermost first, and returns how many
// it wrote. The chain must rise strictly and stay aligned; with bounds (either non-null) every
// frame record must lie inside [stack_lo, stack_hi), and without them no step may exceed
// kMaxUnboundedFrameStep, which no first frame of a real stack passes. A null return address ends
// the walk. Returns 0 where `FramePointerWalkSupported()` is false.
size_t WalkFramePointers(void* frame, const void* stack_lo, const void* stack_hi, const void** out,
                         size_t max);

// FramePointerWalkSupported tells whether this processor's frame records can be walked (x86-64).
bool FramePointerWalkSupported();

// ---------------------------------------------------------------------------------------------
// Reports
//
// A report names every fiber that has waited at least a given time, what it waits for, who holds
// that, and where in the code it waits; wait cycles come first:
//
//   thread::DumpFiberReport({.min_wait = absl::Seconds(1), .max_frames = 24});
//
// Code addresses are printed with their symbols where the symbolizer finds them.

// FiberReportOptions choose what a report lists. The defaults are those of a dump request.
struct FiberReportOptions {
  // min_wait: a fiber is listed only if it has waited at least this long.
  absl::Duration min_wait = absl::ZeroDuration();
  // max_frames is the number of frames read and printed per fiber (at most kMaxSnapshotFrames).
  size_t max_frames = 24;
  // include_running lists fibers that are not waiting as well.
  bool include_running = true;
};

// FormatFiberReport snapshots all fibers and returns the report text, every line ending in "\n".
std::string FormatFiberReport(const FiberReportOptions& options);

// DumpFiberReport logs `FormatFiberReport(options)` at ERROR in messages of at most 40 lines each,
// in order. Two calls at the same time may interleave their messages.
void DumpFiberReport(const FiberReportOptions& options);

// DescribeProgramCounter returns "symbol (0x...)" for a code address, "(unsymbolized) (0x...)"
// when no symbol is found, and "(null)" for null.
std::string DescribeProgramCounter(const void* pc);

// InitializeSymbolizerOnce hands the running executable's path to the symbolizer, once per
// process; later calls return at once.
void InitializeSymbolizerOnce();

// ---------------------------------------------------------------------------------------------
// Dump triggers and the watchdog
//
// One background OS thread, the introspection thread, wakes four times a second. It writes a full
// report when a dump was requested (by `RequestFiberDump` or the dump signal) and, with a
// watchdog period set, a report of the fibers stuck in a wait for at least that period, once per
// stall episode; optionally it then aborts the process:
//
//   thread::InstallFiberDumpSignalHandler(SIGUSR2);           // kill -USR2 <pid> dumps all fibers
//   thread::InstallFiberWatchdog(absl::Seconds(5), false);    // report fibers stuck for 5 s
//
// The environment can ask for both (K27_FIBER_DUMP_SIGNAL, K27_FIBER_WATCHDOG,
// K27_FIBER_WATCHDOG_ABORT); the worker pool reads it once, on its first use, through
// `InstallFiberDiagnosticsFromEnvironment` above.
//
// Thread-safety: the installers may be called from any thread, at any time, concurrently; there is
// never more than one introspection thread, and once started it runs until the process ends.

// RequestFiberDump asks for a full report, written by the introspection thread within about a
// quarter of a second once it runs; requests made before it is served are served together. It
// does not start the thread. Async-signal-safe.
void RequestFiberDump();

// InstallFiberDumpSignalHandler makes `signal` request a dump, and starts the introspection
// thread. A `signal` of 0 takes K27_FIBER_DUMP_SIGNAL (SIGUSR2 when unset) and returns false,
// starting nothing, when it is not a positive number. Returns whether the handler was installed;
// for an invalid signal it is not, but the thread has been started.
bool InstallFiberDumpSignalHandler(int signal);

// InstallFiberWatchdog sets the watchdog period and whether a stall aborts the process after its
// report, replacing earlier values, and starts the introspection thread. A period of zero or less
// leaves the watchdog idle.
void InstallFiberWatchdog(absl::Duration period, bool abort_on_stall);

// EnsureIntrospectionThread starts the introspection thread unless it runs. Throws the
// `std::system_error` of `std::thread` when no thread can be created; a later call tries again.
void EnsureIntrospectionThread();

}  // namespace thread

#endif  // THREAD_THREAD_INTROSPECT_H_
