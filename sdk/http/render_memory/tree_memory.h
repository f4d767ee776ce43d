// How much memory a process and all its descendants hold, read from /proc: the measure the render
// memory cap is kept by, for a helper and the engine processes below it.
//
//   TreeMemory tree = ReadTreeMemory(helper_pid);
//   if (tree.bytes > cap_bytes) KillTree(tree);
//
// A process counts with its resident anonymous and shared memory (RssAnon + RssShmem of
// /proc/PID/status): what a page's scripts, canvases and WebAssembly memories take, and what the
// kernel charges to the tree when it is limited. Its resident size (RSS) would count the engine's
// shared libraries once in each process, some 300 MiB for a helper's tree; its proportional size
// (PSS) needs a walk of the page tables, 17 ms per read of a 1.5 GiB process, with its memory map
// locked. A status file reads in microseconds, so the tree can be read every few milliseconds.
//
// The descendants are found through the kernel's lists of each thread's children
// (/proc/PID/task/TID/children); on a kernel without them, by the parent of every process.
//
// Thread-safety: plain functions.

#ifndef SDK_HTTP_RENDER_MEMORY_TREE_MEMORY_H_
#define SDK_HTTP_RENDER_MEMORY_TREE_MEMORY_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace k27::sdk::http::render_memory {

// TreeMemory is one reading of a process tree.
struct TreeMemory {
  // bytes is the sum over `pids` of each process's resident anonymous and shared memory.
  int64_t bytes = 0;
  // pids holds the root first, then every descendant found, each once. Empty when the root is
  // gone.
  std::vector<pid_t> pids;
};

// ReadTreeMemory reads the tree of `root` from the proc file system mounted at `proc_root`. A
// process that ends while it is read counts with what could be read of it, or not at all; a
// zombie holds no memory.
TreeMemory ReadTreeMemory(pid_t root, const std::string& proc_root = "/proc");

// ProcessMemory is the resident anonymous and shared memory of `pid` alone, in bytes; 0 when it
// is gone or is a zombie.
int64_t ProcessMemory(pid_t pid, const std::string& proc_root = "/proc");

}  // namespace k27::sdk::http::render_memory

#endif  // SDK_HTTP_RENDER_MEMORY_TREE_MEMORY_H_
