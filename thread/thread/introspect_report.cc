// The fiber report: snapshots rendered as text for a person debugging a hung program, and logged
// in bounded messages.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/container/flat_hash_map.h"
#include "absl/debugging/symbolize.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "k27/logging.h"
#include "thread/thread/internal/report.h"
#include "thread/thread/introspect.h"

namespace thread {
namespace {

// Turns a snapshot of all fibers into report text and logs it in pieces. FormatFiberReport takes
// the snapshot, then passes it with the current time to FormatFiberReportText, which writes the
// census, the wait cycles and the listed fibers, longest wait first. DumpFiberReport splits that
// text into messages and logs them in order. Code addresses go through DescribeProgramCounter,
// which sets up the process-wide symbolizer on first use, so callers need no set-up of their own.
constexpr int kSymbolBufferSize = 1024;
// Sizes the census array and bounds its loop, so it must grow with WaitKind; a kind at or beyond
// it is left out of the census line.
constexpr int kKindsInCensus = 7;  // RUNNING .. OS_THREAD

// ExecutablePath reads the /proc/self/exe link, growing the buffer until the whole path fits;
// empty when it cannot be read.
std::string ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::string();
    // readlink cuts a long path short without an error, so a result that fills the buffer may be
    // incomplete. A path of 255 bytes is accepted at once; one of 256 is read again with 512.
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string FiberLabel(const FiberSnapshot& s) {
  std::string label = absl::StrCat("F#", s.id);
  if (!s.name.empty()) absl::StrAppend(&label, " \"", s.name, "\"");
  return label;
}

void AppendWaitDescription(const FiberSnapshot& s, absl::Time now, std::string* out) {
  absl::StrAppend(out, WaitKindName(s.kind));
  if (s.object != nullptr) absl::StrAppendFormat(out, "(%p)", s.object);
  if (s.held_by != 0) absl::StrAppend(out, " held-by=F#", s.held_by);
  absl::StrAppend(out, " waited=", absl::FormatDuration(s.waited));
  if (s.deadline != absl::InfiniteFuture()) {
    // Relative to now, so a deadline that has already passed prints as a negative duration.
    absl::StrAppend(out, " deadline=in ", absl::FormatDuration(s.deadline - now));
  }
}

// GroupKey is what fibers waiting together share: a select's first selectable, else the object.
const void* GroupKey(const FiberSnapshot& s) {
  // A select's object is its private state, which no other fiber shares, so grouping by it would
  // never show two selects waiting on the same thing.
  return s.selectables.empty() ? s.object : s.selectables.front();
}

}  // namespace

namespace internal {

// The time is a parameter rather than read here, so the header and the deadlines all refer to one
// instant.
std::string FormatFiberReportText(const std::vector<FiberSnapshot>& snapshots,
                                  const FiberReportOptions& options, absl::Time now) {
  const std::vector<std::vector<uint64_t>> cycles = FindWaitCycles(snapshots);
  absl::flat_hash_map<uint64_t, const FiberSnapshot*> by_id;
  by_id.reserve(snapshots.size());
  size_t kind_counts[kKindsInCensus] = {};
  for (const FiberSnapshot& s : snapshots) {
    // The map points into snapshots, which must not change while it is in use.
    by_id.emplace(s.id, &s);
    const size_t kind = static_cast<size_t>(s.kind);
    if (kind < kKindsInCensus) ++kind_counts[kind];
  }

  std::string out = absl::StrFormat("=== K27 fiber dump: %zu live fibers at %s\n", snapshots.size(),
                                    absl::FormatTime(absl::RFC3339_full, now, absl::UTCTimeZone()));
  out += "census:";
  for (int kind = 0; kind < kKindsInCensus; ++kind) {
    if (kind_counts[kind] == 0) continue;
    absl::StrAppend(&out, " ", WaitKindName(static_cast<WaitKind>(kind)), "=", kind_counts[kind]);
  }
  out += "\n";

  // Cycles are found among all snapshots, so a deadlock is shown even when min_wait keeps its
  // fibers out of the list below.
  for (const std::vector<uint64_t>& cycle : cycles) {
    absl::StrAppendFormat(&out, "\n--- deadlock: wait cycle of %zu fibers ---\n", cycle.size());
    for (const uint64_t id : cycle) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      absl::StrAppend(&out, "  ", FiberLabel(*it->second), " waits ");
      AppendWaitDescription(*it->second, now, &out);
      out += "\n";
    }
  }

  std::vector<const FiberSnapshot*> selected;
  absl::flat_hash_map<const void*, size_t> group_sizes;
  for (const FiberSnapshot& s : snapshots) {
    // An OS thread's root fiber at rest still carries the fields of its last wait, which would
    // read as a current one. It appears in the census only.
    if (s.kind == WaitKind::OS_THREAD) continue;
    if (s.kind == WaitKind::RUNNING && !options.include_running) continue;
    // A running fiber has waited zero, so any positive min_wait drops it even with include_running
    // set.
    if (s.waited < options.min_wait) continue;
    selected.push_back(&s);
    // Counted after the filters, so the group size printed below covers listed fibers only.
    ++group_sizes[GroupKey(s)];
  }
  // Stable, so that equal waits keep registry order and the same snapshots give the same text.
  std::stable_sort(
      selected.begin(), selected.end(),
      [](const FiberSnapshot* a, const FiberSnapshot* b) { return a->waited > b->waited; });

  absl::StrAppendFormat(&out, "\n--- %zu fibers waiting at least %s ---\n", selected.size(),
                        absl::FormatDuration(options.min_wait));
  for (const FiberSnapshot* s : selected) {
    const void* key = GroupKey(*s);
    // Fibers without an object, such as sleeping or running ones, all share the null key but do
    // not wait together, so they get no group note.
    if (key != nullptr) {
      const size_t group = group_sizes[key];
      if (group >= 2) absl::StrAppendFormat(&out, "[%zu fibers wait on %p] ", group, key);
    }
    out += FiberLabel(*s);
    if (s->parent_id != 0) absl::StrAppend(&out, "  parent=F#", s->parent_id);
    if (s->created_at != nullptr) {
      absl::StrAppend(&out, "  created-at ", DescribeProgramCounter(s->created_at));
    }
    out += "\n     ";
    AppendWaitDescription(*s, now, &out);
    out += "\n";
    for (const void* selectable : s->selectables) {
      absl::StrAppendFormat(&out, "     case %p\n", selectable);
    }
    // Tested before the empty case, because a discarded walk leaves no frames either and would
    // otherwise be reported as a failed one.
    if (s->frames_discarded) {
      out += "     (woke while its stack was read; frames discarded)\n";
    } else if (s->frames.empty()) {
      out += FramePointerWalkSupported()
                 ? "     (no frames recovered)\n"
                 : "     (frame-pointer walk unsupported on this architecture)\n";
    } else {
      for (size_t i = 0; i < s->frames.size(); ++i) {
        absl::StrAppendFormat(&out, "     #%-2zu %s\n", i, DescribeProgramCounter(s->frames[i]));
      }
    }
  }
  return out;
}

// Newlines inside a message are kept, and the one between two messages is dropped. With 40 lines
// per message, 85 lines without a final newline become messages of 40, 40 and 5.
std::vector<std::string> SplitReportMessages(std::string_view text) {
  std::vector<std::string> messages;
  size_t lines = 0;
  std::string message;
  for (size_t begin = 0;;) {
    const size_t end = text.find('\n', begin);
    const std::string_view line =
        text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    // Tests the line count, not whether message is empty, so that a blank line at the start of a
    // message is kept.
    if (lines > 0) message += '\n';
    message.append(line);
    if (++lines == kReportLinesPerMessage) {
      messages.push_back(std::move(message));
      // A moved-from string has an unspecified value; clearing it makes the next message start
      // empty.
      message.clear();
      lines = 0;
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  if (lines > 0) messages.push_back(std::move(message));
  return messages;
}

}  // namespace internal

void InitializeSymbolizerOnce() {
  static absl::once_flag once;
  absl::call_once(once, [] {
    // Never freed, so the pointer given to the symbolizer stays valid until the process ends. The
    // path is empty when the link could not be read.
    static const std::string* path = new std::string(ExecutablePath());
    absl::InitializeSymbolizer(path->c_str());
  });
}

std::string DescribeProgramCounter(const void* pc) {
  if (pc == nullptr) return "(null)";
  InitializeSymbolizerOnce();
  char symbol[kSymbolBufferSize];
  if (absl::Symbolize(pc, symbol, sizeof(symbol))) return absl::StrFormat("%s (%p)", symbol, pc);
  return absl::StrFormat("(unsymbolized) (%p)", pc);
}

std::string FormatFiberReport(const FiberReportOptions& options) {
  // SnapshotFibers has released the registry lock by the time it returns, so the slow symbolizing
  // and formatting do not hold up fibers being created or destroyed.
  std::vector<FiberSnapshot> snapshots = SnapshotFibers(options.max_frames);
  return internal::FormatFiberReportText(snapshots, options, absl::Now());
}

void DumpFiberReport(const FiberReportOptions& options) {
  for (const std::string& message : internal::SplitReportMessages(FormatFiberReport(options))) {
    LOG(ERROR).AtLocation(internal::kReportLogFile, __LINE__) << message;
  }
}

}  // namespace thread
