#include "sdk/http/render_memory/tree_memory.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::sdk::http::render_memory {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;

// FakeProc is a proc file system in a temporary folder: each process a status file with its
// parent and memory, and its threads' children lists, as far as the test writes them.
class FakeProc {
 public:
  FakeProc() {
    std::string base = absl::StrCat(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp",
                                    "/k27-fake-proc-XXXXXX");
    root_ = mkdtemp(base.data()) != nullptr ? base : "";
  }
  ~FakeProc() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }

  // Process writes `pid`'s status; a zombie's has no memory lines, as the kernel's.
  void Process(pid_t pid, pid_t parent, int64_t anon_kib, int64_t shmem_kib, bool zombie = false) {
    std::string status = absl::StrCat("Name:\tp", pid, "\nState:\t", zombie ? "Z (zombie)" : "S",
                                      "\nPPid:\t", parent, "\n");
    if (!zombie) {
      absl::StrAppend(&status, "VmRSS:\t  ", anon_kib + shmem_kib + 5000, " kB\nRssAnon:\t  ",
                      anon_kib, " kB\nRssFile:\t  5000 kB\nRssShmem:\t  ", shmem_kib, " kB\n");
    }
    Write(absl::StrCat(pid, "/status"), status);
    std::filesystem::create_directories(absl::StrCat(root_, "/", pid, "/task/", pid));
  }
  // Children writes the children list of thread `tid` of `pid`.
  void Children(pid_t pid, pid_t tid, const std::vector<pid_t>& children) {
    Write(absl::StrCat(pid, "/task/", tid, "/children"),
          children.empty() ? "" : absl::StrCat(absl::StrJoin(children, " "), " "));
  }

 private:
  void Write(const std::string& relative, const std::string& text) {
    const std::string path = absl::StrCat(root_, "/", relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    fputs(text.c_str(), file);
    fclose(file);
  }

  std::string root_;
};

struct TreeCase {
  std::string name;
  // build writes the fake processes; the tree read is always that of process 100.
  void (*build)(FakeProc&);
  int64_t want_kib;
  std::vector<pid_t> want_pids;
};

TEST(ReadTreeMemoryTest, SumsTheAnonymousAndSharedMemoryOfTheWholeTree) {
  const std::vector<TreeCase> cases = {
      {"root alone",
       [](FakeProc& p) {
         p.Process(100, 1, 1000, 24);
         p.Children(100, 100, {});
       },
       1024,
       {100}},
      {"children and grandchildren, breadth first",
       [](FakeProc& p) {
         p.Process(100, 1, 100, 0);
         p.Children(100, 100, {101, 102});
         p.Process(101, 100, 10, 1);
         p.Children(101, 101, {});
         p.Process(102, 100, 20, 2);
         p.Children(102, 102, {103});
         p.Process(103, 102, 300, 30);
         p.Children(103, 103, {});
       },
       463,
       {100, 101, 102, 103}},
      {"a child forked by another thread",
       [](FakeProc& p) {
         p.Process(100, 1, 100, 0);
         p.Children(100, 100, {});
         p.Children(100, 107, {101});
         p.Process(101, 100, 50, 0);
         p.Children(101, 101, {});
       },
       150,
       {100, 101}},
      {"a child that ended after it was listed, and one listed twice",
       [](FakeProc& p) {
         p.Process(100, 1, 100, 0);
         p.Children(100, 100, {101, 999});
         p.Children(100, 107, {101});
         p.Process(101, 100, 50, 0);
         p.Children(101, 101, {});
       },
       150,
       {100, 101}},
      {"a zombie child holds nothing",
       [](FakeProc& p) {
         p.Process(100, 1, 100, 0);
         p.Children(100, 100, {101});
         p.Process(101, 100, 0, 0, /*zombie=*/true);
       },
       100,
       {100, 101}},
      {"a kernel without children lists: found by their parents",
       [](FakeProc& p) {
         p.Process(100, 1, 100, 0);
         p.Process(101, 100, 10, 0);
         p.Process(102, 101, 1, 0);
         p.Process(200, 1, 7000, 0);  // not of the tree
       },
       111,
       {100, 101, 102}},
      {"the root is gone", [](FakeProc& p) { p.Process(200, 1, 7000, 0); }, 0, {}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    ASSERT_FALSE(proc.root().empty());
    c.build(proc);
    TreeMemory tree = ReadTreeMemory(100, proc.root());
    EXPECT_EQ(tree.bytes, c.want_kib * 1024);
    EXPECT_THAT(tree.pids, ElementsAreArray(c.want_pids));
  }
}

// The real proc file system: a child that touches 64 MiB is counted with it.
TEST(ReadTreeMemoryTest, CountsWhatAChildProcessTouched) {
  constexpr size_t kBytes = size_t{64} << 20;
  int ready[2];
  int hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(hold[1]);
    // Written through a volatile pointer, page by page, so that no compiler drops the block.
    volatile char* block = static_cast<volatile char*>(malloc(kBytes));
    if (block == nullptr) _exit(1);
    for (size_t i = 0; i < kBytes; i += 4096) block[i] = 1;
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    // Held until the test closes its end.
    while (read(hold[0], &c, 1) > 0) {
    }
    _exit(block[0] == 1 ? 0 : 1);
  }
  close(ready[1]);
  close(hold[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  EXPECT_GE(ProcessMemory(child), static_cast<int64_t>(kBytes));
  TreeMemory tree = ReadTreeMemory(getpid());
  EXPECT_THAT(tree.pids, Contains(child));
  EXPECT_GE(tree.bytes, ProcessMemory(getpid()) + static_cast<int64_t>(kBytes));

  close(hold[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
}

}  // namespace
}  // namespace k27::sdk::http::render_memory
