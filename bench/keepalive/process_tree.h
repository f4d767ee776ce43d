// What the kernel says of the keepalive probe's process tree: the WebKit processes below it, and
// the CPU time and memory of each, read from /proc.
//
//   const double before = TreeCpuMs();  …  const double page_ms = TreeCpuMs() - before;
//
// Thread-safety: any thread; each call reads /proc anew.

#ifndef BENCH_KEEPALIVE_PROCESS_TREE_H_
#define BENCH_KEEPALIVE_PROCESS_TREE_H_

#include <nlohmann/json.hpp>
#include <set>

namespace k27::bench::keepalive {

// The processes whose parent is this one, by kind, as the kernel names them (15 characters).
struct Children {
  std::set<int> web, network, other;
};

Children ListChildren();

// The user and system CPU time of RUSAGE_SELF or RUSAGE_CHILDREN (ended children), in ms.
double RusageMs(int who);

// The CPU so far of this process, of its children that have ended, and of those still running.
double TreeCpuMs();

// {"Rss": KiB, "Pss": KiB} of a process, or null when it is gone.
nlohmann::json Memory(int pid);

// A JSON array of the ids.
nlohmann::json PidList(const std::set<int>& pids);

}  // namespace k27::bench::keepalive

#endif  // BENCH_KEEPALIVE_PROCESS_TREE_H_
