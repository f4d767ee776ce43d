// The page limits measured on the engine as the helper sets it up, each page in a process of its
// own (helpers/web_render/webkitgtk/testing/page_process.h):
//
//   page_limits_bench memory [CAP_MIB] [engine]
//                                        pages that allocate without end, stopped by the memory
//                                        watch (sdk/http/render_memory/memory_watch.h); with
//                                        "engine", also by the engine's own memory limit and kill
//                                        threshold
//   page_limits_bench sandbox [PAGES]    the cost of the web process sandbox per page, against
//                                        the same pages without it, interleaved
//
// The pages are data: URLs, so that no server shares the machine. The display is $DISPLAY, or a
// headless one of the benchmark's own. Every page that allocates runs under a second watch that
// kills it, whatever the arm measured (at the cap plus 1 GiB, 2.5 times the cap for the engine's
// limit, which overshoots further): the machine is shared.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "helpers/web_render/webkitgtk/testing/page_process.h"
#include "sdk/http/render_display/client_display.h"
#include "sdk/http/render_memory/memory_watch.h"
#include "sdk/http/render_memory/tree_memory.h"

namespace {

using k27::sdk::http::render_memory::KillTree;
using k27::sdk::http::render_memory::MemoryWatch;
using k27::sdk::http::render_memory::TreeMemory;
using k27::web_render::webkitgtk::Find;
using k27::web_render::webkitgtk::PageEvent;
using k27::web_render::webkitgtk::PageProcess;
using k27::web_render::webkitgtk::PageProcessOptions;

constexpr int64_t kMiB = int64_t{1} << 20;

// A page that allocates 32 MiB at a time, of one kind, yielding to the engine between steps or
// never.
std::string BombPage(const std::string& kind, bool yields) {
  return absl::StrCat(R"(data:text/html,<!doctype html><script>
const kind = ')",
                      kind, R"(', yields = )", yields ? "true" : "false", R"(;
const keep = []; let total = 0, wasm = null, pages = 0;
function step() {
  const bytes = 32 << 20;
  if (kind === 'typed') { const a = new Uint8Array(bytes); a.fill(7); keep.push(a); }
  if (kind === 'strings') {
    const s = new Array(bytes / 2048).fill(String(total) + 'y'.repeat(1023)).join('');
    s.charCodeAt(s.length - 1); keep.push(s);
  }
  if (kind === 'canvas') {
    const side = Math.floor(Math.sqrt(bytes / 4)), c = document.createElement('canvas');
    c.width = side; c.height = side; const g = c.getContext('2d');
    g.fillStyle = '%23' + (total % 4096).toString(16).padStart(3, '0');
    g.fillRect(0, 0, side, side); g.getImageData(0, 0, 1, 1); keep.push(c);
  }
  if (kind === 'wasm') {
    if (!wasm || pages + 512 >= 65536) { wasm = new WebAssembly.Memory({initial: 1, maximum: 65536}); keep.push(wasm); pages = 0; }
    const at = wasm.grow(512) * 65536; pages += 512; new Uint8Array(wasm.buffer, at, bytes).fill(9);
  }
  total += 32;
}
if (!yields) { for (;;) step(); }
(function tick() { step(); setTimeout(tick, 0); })();
</script>)");
}

// An ordinary page: text, a table, a few thousand elements made by a script.
std::string OrdinaryPage() {
  return R"(data:text/html,<!doctype html><title>ordinary</title><h1>An ordinary page</h1>
<p>Some text.</p><table id=t></table><script>
const t = document.getElementById('t');
for (let i = 0; i < 2000; i++) { const r = t.insertRow(); r.insertCell().textContent = 'row ' + i; r.insertCell().textContent = Math.sqrt(i); }
</script>)";
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Crossing records the first reading above a cap, and kills the tree when asked to.
struct Crossing {
  absl::Mutex mutex;
  std::optional<absl::Time> at ABSL_GUARDED_BY(mutex);
  int64_t bytes ABSL_GUARDED_BY(mutex) = 0;
  std::vector<pid_t> pids ABSL_GUARDED_BY(mutex);
};

// Released tells whether `pid` holds no memory any more: gone, or a zombie.
bool Released(pid_t pid) { return k27::sdk::http::render_memory::ProcessMemory(pid) == 0; }

// WaitReleased waits until every process of `pids` has released its memory and tells when.
absl::Time WaitReleased(const std::vector<pid_t>& pids) {
  const absl::Time bound = absl::Now() + absl::Seconds(30);
  for (;;) {
    bool all = true;
    for (pid_t pid : pids) all = all && Released(pid);
    if (all || absl::Now() > bound) return absl::Now();
    absl::SleepFor(absl::Milliseconds(2));
  }
}

std::unique_ptr<MemoryWatch> Watch(pid_t pid, int64_t cap, Crossing* crossing, bool kill) {
  MemoryWatch::Options options;
  options.cap_bytes = cap;
  options.on_exceeded = [crossing, kill](const TreeMemory& tree) {
    {
      absl::MutexLock lock(&crossing->mutex);
      crossing->at = absl::Now();
      crossing->bytes = tree.bytes;
      crossing->pids = tree.pids;
    }
    if (kill) KillTree(tree);
  };
  return MemoryWatch::Start(pid, std::move(options));
}

struct BombResult {
  std::string arm;
  std::string page;
  int64_t cap_mib = 0;
  int64_t peak_mib = 0;
  // cross_to_end: from the first reading above the cap to the end of the page's process (the
  // engine's report of its web process's end, for the engine's limit); cross_to_released: to
  // the memory of every process of the tree released.
  std::optional<double> cross_to_end_s;
  std::optional<double> cross_to_released_s;
  std::string how;  // what ended it
};

BombResult RunBomb(const std::string& display, const std::string& kind, bool yields, int64_t cap,
                   bool engine_arm) {
  BombResult result;
  result.arm = engine_arm ? "engine limit, kill 1.0, poll 0.05 s" : "watch, 20 ms";
  result.page = absl::StrCat(kind, yields ? ", yields" : ", never yields");
  result.cap_mib = cap / kMiB;
  PageProcessOptions options;
  options.display = display;
  options.url = BombPage(kind, yields);
  options.stay = absl::Seconds(60);
  options.timeout = absl::Seconds(60);
  if (engine_arm) {
    options.engine_memory_limit_mib = cap / kMiB;
    options.engine_kill_threshold = 1.0;
    options.engine_poll_seconds = 0.05;
  }
  absl::StatusOr<std::unique_ptr<PageProcess>> page = PageProcess::Start(options);
  if (!page.ok()) {
    result.how = page.status().ToString();
    return result;
  }
  Crossing crossing;
  Crossing backstop;
  std::unique_ptr<MemoryWatch> watch = Watch((*page)->pid(), cap, &crossing, !engine_arm);
  const int64_t guard_cap = engine_arm ? cap * 5 / 2 : cap + 1024 * kMiB;
  std::unique_ptr<MemoryWatch> guard = Watch((*page)->pid(), guard_cap, &backstop, true);
  std::vector<PageEvent> events = (*page)->Wait();
  std::vector<pid_t> killed;
  {
    absl::MutexLock lock(&crossing.mutex);
    if (!engine_arm) killed = crossing.pids;
  }
  const absl::Time released = WaitReleased(killed);
  watch->Stop();
  guard->Stop();
  result.peak_mib = std::max(watch->peak_bytes(), guard->peak_bytes()) / kMiB;
  std::optional<PageEvent> ended = Find(events, PageEvent::Kind::kWebProcessEnded);
  absl::MutexLock lock(&crossing.mutex);
  absl::MutexLock guard_lock(&backstop.mutex);
  if (backstop.at.has_value()) {
    result.how = absl::StrCat("not ended by the arm: killed at ", guard_cap / kMiB, " MiB");
  } else if (engine_arm) {
    result.how = ended.has_value() ? absl::StrCat("engine: ", ended->text) : "not ended";
  } else {
    result.how = "watch killed the tree";
  }
  const std::optional<absl::Time> end = engine_arm && ended.has_value() && !backstop.at.has_value()
                                            ? std::optional<absl::Time>(ended->at)
                                            : std::optional<absl::Time>((*page)->ended());
  if (crossing.at.has_value() && end.has_value() && !backstop.at.has_value()) {
    result.cross_to_end_s = absl::ToDoubleSeconds(*end - *crossing.at);
    if (!engine_arm) result.cross_to_released_s = absl::ToDoubleSeconds(released - *crossing.at);
  }
  return result;
}

std::string Seconds(const std::optional<double>& seconds) {
  return seconds.has_value() ? absl::StrFormat("%.2f s", *seconds) : "-";
}

int MemoryBench(const std::string& display, int64_t cap_mib, bool with_engine) {
  printf(
      "| mechanism | page | cap | tree's peak | over the cap | above the cap to the end | "
      "to the memory released | ended by |\n");
  printf("|---|---|---|---|---|---|---|---|\n");
  for (bool engine_arm : {false, true}) {
    if (engine_arm && !with_engine) continue;
    for (const char* kind : {"typed", "strings", "canvas", "wasm"}) {
      for (bool yields : {true, false}) {
        BombResult r = RunBomb(display, kind, yields, cap_mib * kMiB, engine_arm);
        printf("| %s | %s | %lld MiB | %lld MiB | %+.1f %% | %s | %s | %s |\n", r.arm.c_str(),
               r.page.c_str(), static_cast<long long>(r.cap_mib),
               static_cast<long long>(r.peak_mib),
               100.0 * (static_cast<double>(r.peak_mib) / static_cast<double>(r.cap_mib) - 1),
               Seconds(r.cross_to_end_s).c_str(), Seconds(r.cross_to_released_s).c_str(),
               r.how.c_str());
        fflush(stdout);
      }
    }
  }
  // An ordinary page under the same watch is left alone.
  PageProcessOptions options;
  options.display = display;
  options.url = OrdinaryPage();
  options.stay = absl::Seconds(1);
  absl::StatusOr<std::unique_ptr<PageProcess>> page = PageProcess::Start(options);
  if (!page.ok()) return 1;
  Crossing crossing;
  std::unique_ptr<MemoryWatch> watch = Watch((*page)->pid(), cap_mib * kMiB, &crossing, true);
  std::vector<PageEvent> events = (*page)->Wait();
  watch->Stop();
  printf("| watch, 20 ms | ordinary page | %lld MiB | %lld MiB | | | | %s |\n",
         static_cast<long long>(cap_mib), static_cast<long long>(watch->peak_bytes() / kMiB),
         watch->exceeded()                                    ? "killed (a fault)"
         : Find(events, PageEvent::Kind::kLoaded).has_value() ? "loaded, not ended"
                                                              : "did not load");
  return 0;
}

int SandboxBench(const std::string& display, int pages) {
  std::vector<double> loaded[2], ended[2], memory[2];
  for (int i = 0; i < pages; ++i) {
    // Interleaved, and in turn which goes first.
    for (int step = 0; step < 2; ++step) {
      const int arm = (i + step) % 2;
      PageProcessOptions options;
      options.display = display;
      options.url = OrdinaryPage();
      options.sandbox = arm == 1;
      absl::StatusOr<std::unique_ptr<PageProcess>> page = PageProcess::Start(options);
      if (!page.ok()) return 1;
      Crossing never;
      std::unique_ptr<MemoryWatch> watch = Watch((*page)->pid(), int64_t{1} << 40, &never, false);
      std::vector<PageEvent> events = (*page)->Wait();
      watch->Stop();
      std::optional<PageEvent> load = Find(events, PageEvent::Kind::kLoaded);
      if (!load.has_value()) {
        std::optional<PageEvent> failed = Find(events, PageEvent::Kind::kFailed);
        fprintf(stderr, "a page did not load: %s\n", failed ? failed->text.c_str() : "?");
        return 1;
      }
      loaded[arm].push_back(absl::ToDoubleMilliseconds(load->at - (*page)->started()));
      ended[arm].push_back(absl::ToDoubleMilliseconds((*page)->ended() - (*page)->started()));
      memory[arm].push_back(static_cast<double>(watch->peak_bytes()) / kMiB);
    }
  }
  printf("| page, medians of %d | start to loaded | start to process gone | tree's peak memory |\n",
         pages);
  printf("|---|---|---|---|\n");
  for (int arm = 0; arm < 2; ++arm) {
    printf("| %s | %.0f ms | %.0f ms | %.0f MiB |\n", arm == 1 ? "sandbox" : "no sandbox",
           Median(loaded[arm]), Median(ended[arm]), Median(memory[arm]));
  }
  printf("| sandbox / none | %.2f | %.2f | %.2f |\n", Median(loaded[1]) / Median(loaded[0]),
         Median(ended[1]) / Median(ended[0]), Median(memory[1]) / Median(memory[0]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int64_t number = 0;
  const bool with_engine = mode == "memory" && argc > 3 && std::string(argv[3]) == "engine";
  if ((mode != "memory" && mode != "sandbox") ||
      (argc > 2 && (!absl::SimpleAtoi(argv[2], &number) || number <= 0)) ||
      argc > (with_engine ? 4 : 3)) {
    fprintf(stderr, "usage: page_limits_bench memory [CAP_MIB [engine]] | sandbox [PAGES]\n");
    return 2;
  }
  std::unique_ptr<k27::sdk::http::render_client::HeadlessDisplay> own_display;
  std::string display = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
  if (display.empty()) {
    auto started = k27::sdk::http::render_client::HeadlessDisplay::Start();
    if (!started.ok()) {
      fprintf(stderr, "%s\n", started.status().ToString().c_str());
      return 1;
    }
    own_display = *std::move(started);
    display = own_display->display();
  }
  if (mode == "memory") return MemoryBench(display, number > 0 ? number : 2048, with_engine);
  return SandboxBench(display, number > 0 ? static_cast<int>(number) : 21);
}
