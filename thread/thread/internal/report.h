// The pieces of the fiber report that do not depend on the live registry or the clock, so that
// their exact output can be checked against snapshots built by hand.
//
// Thread-safety: pure functions, callable from any thread.

#ifndef THREAD_THREAD_INTERNAL_REPORT_H_
#define THREAD_THREAD_INTERNAL_REPORT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "thread/thread/introspect.h"

namespace thread::internal {

// kReportLinesPerMessage bounds a report's log message, which keeps each one readable and below
// the size at which log collectors cut lines.
inline constexpr size_t kReportLinesPerMessage = 40;

// kReportLogFile is the source unit that report messages are attributed to.
inline constexpr std::string_view kReportLogFile = "thread/thread/introspect.cc";

// FormatFiberReportText renders `snapshots` (as `SnapshotFibers` returns them) under `options`,
// with the banner's time and the time left to each deadline taken at `now`.
std::string FormatFiberReportText(const std::vector<FiberSnapshot>& snapshots,
                                  const FiberReportOptions& options, absl::Time now);

// SplitReportMessages cuts `text` at every "\n" into lines, keeping empty ones (a final line end
// yields an empty last line), and joins each run of kReportLinesPerMessage lines with "\n": a text
// of L lines gives ceil(L / 40) messages.
std::vector<std::string> SplitReportMessages(std::string_view text);

}  // namespace thread::internal

#endif  // THREAD_THREAD_INTERNAL_REPORT_H_
