// One page in a process of its own, with the engine set up as the helper sets it up (its
// environment, a private home, the sandbox's trial and switch, the view's settings), for the
// sandbox's test and the benchmarks of the page limits: the child loads a URL and tells its
// parent what happened and when: the load finished, a web process extension sent a message, the
// engine's web process ended and why.
//
//   PageProcessOptions options;
//   options.url = server.Url("/page");
//   options.sandbox = true;
//   ASSIGN_OR_RETURN(std::unique_ptr<PageProcess> page, PageProcess::Start(options));
//   std::vector<PageEvent> events = page->Wait();
//
// Thread-safety: a `PageProcess` belongs to one thread. `Start` forks: call it before the caller
// starts threads of its own that hold locks, and never after GTK was initialised in the caller.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_TESTING_PAGE_PROCESS_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_TESTING_PAGE_PROCESS_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace k27::web_render::webkitgtk {

struct PageProcessOptions {
  std::string url = "about:blank";
  // display is the X display the child uses.
  std::string display;
  bool sandbox = false;
  // home is HOME as the child starts with it (the user's), before the private home replaces it;
  // empty: the caller's.
  std::string home;
  // uid: the child becomes this user (and its group) first, when it is not the caller's.
  uid_t uid = geteuid();
  // extensions_dir, when not empty, is a folder of web process extensions loaded with
  // `extension_data` (a string) as their initialization data.
  std::string extensions_dir;
  std::string extension_data;
  // engine_memory_limit_mib, when above 0, is the engine's own memory limit of its web process,
  // with its kill threshold (a fraction of the limit) and its poll interval in seconds.
  int64_t engine_memory_limit_mib = 0;
  double engine_kill_threshold = 0;
  double engine_poll_seconds = 0;
  // The child ends `stay` after the load finished, or at the first message when
  // `end_on_message`, or at `timeout` in any case; and whenever the web process ended.
  absl::Duration stay = absl::ZeroDuration();
  bool end_on_message = false;
  absl::Duration timeout = absl::Seconds(90);
};

// PageEvent is one thing the child saw, at the time it saw it.
struct PageEvent {
  enum class Kind {
    kLoaded,           // the main load finished
    kMessage,          // an extension's message: `text`
    kWebProcessEnded,  // `text`: "crashed", "exceeded-memory-limit" or "terminated-by-api"
    kFailed,           // the child could not set up: `text` says why
  };
  Kind kind;
  absl::Time at;
  std::string text;
};

class PageProcess {
 public:
  static absl::StatusOr<std::unique_ptr<PageProcess>> Start(const PageProcessOptions& options);

  PageProcess(const PageProcess&) = delete;
  PageProcess& operator=(const PageProcess&) = delete;
  // The destructor kills a child still running, reaps it, and removes what it left.
  ~PageProcess();

  pid_t pid() const { return pid_; }
  absl::Time started() const { return started_; }

  // Wait reads the child's events until it ends, reaps it and returns them in order.
  std::vector<PageEvent> Wait();
  // ended is when Wait saw the child gone; set once Wait returned.
  absl::Time ended() const { return ended_; }

 private:
  PageProcess() = default;

  pid_t pid_ = -1;
  int events_fd_ = -1;
  // scratch_ is the folder of the child's private home, removed with this object.
  std::string scratch_;
  absl::Time started_;
  absl::Time ended_;
};

// Find returns the first event of `kind`, if any.
std::optional<PageEvent> Find(const std::vector<PageEvent>& events, PageEvent::Kind kind);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_TESTING_PAGE_PROCESS_H_
