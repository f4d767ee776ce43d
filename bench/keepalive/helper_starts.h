// One-page helpers started one after the other, each timed from its start to its exit with the
// CPU of its whole tree: by exec of a new executable, or by fork() of this process before GTK or
// any thread has started, so that the loader's work is done once for all of them.
//
//   StartHelpers(10, /*fork_only=*/true, {}, [] { return RenderOnePage(); });
//
// Prints one JSON line per helper. Thread-safety: call it before any thread exists (fork()).

#ifndef BENCH_KEEPALIVE_HELPER_STARTS_H_
#define BENCH_KEEPALIVE_HELPER_STARTS_H_

#include <functional>
#include <string>
#include <vector>

namespace k27::bench::keepalive {

// Starts `count` helpers: forks running `render_in_child` (its result is the child's exit
// status), or with `fork_only` false, execs /proc/self/exe with `exec_args` (argv[1] on). Returns
// 0, or 1 when a start failed.
int StartHelpers(int count, bool fork_only, const std::vector<std::string>& exec_args,
                 const std::function<int()>& render_in_child);

}  // namespace k27::bench::keepalive

#endif  // BENCH_KEEPALIVE_HELPER_STARTS_H_
