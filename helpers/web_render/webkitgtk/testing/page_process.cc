/*
 * Forks a child that loads one page in WebKitGTK and reports events as records on a pipe, which
 * the parent parses once the child has ended. In the child, RunChild prepares the user,
 * environment and engine, then runs the GTK loop, where signal handlers write records and decide
 * when to quit. In the parent, Start keeps the pipe's read end, and Wait takes end of file as the
 * sign that the child is gone, so the parent must not hold the write end open.
 */
#include "helpers/web_render/webkitgtk/testing/page_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "helpers/web_render/webkitgtk/engine_tuning.h"
#include "helpers/web_render/webkitgtk/private_home.h"
#include "helpers/web_render/webkitgtk/sandbox_check.h"

namespace k27::web_render::webkitgtk {
namespace {

// An event on the pipe: "KIND NANOS LENGTH\n" and LENGTH bytes of text.
void Emit(int fd, PageEvent::Kind kind, const std::string& text) {
  // A kMessage event with the text "hello" is written as "1 NANOS 5", a newline and "hello". The
  // length in front lets the text itself contain newlines.
  const std::string record = absl::StrCat(
      static_cast<int>(kind), " ", absl::ToUnixNanos(absl::Now()), " ", text.size(), "\n", text);
  size_t done = 0;
  while (done < record.size()) {
    // A write may take only part of the record, so the loop goes on from `done`. An error other
    // than EINTR gives the record up; Wait drops one that was cut short.
    ssize_t n = write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// What the signal handlers share. It lives on RunChild's stack, which outlasts the GTK loop, and
// only borrows the options.
struct Child {
  const PageProcessOptions* options;
  int out;
};

[[noreturn]] void Fail(int out, const std::string& why) {
  Emit(out, PageEvent::Kind::kFailed, why);
  // _exit skips the exit handlers and stdio buffers inherited from the parent, which are not the
  // child's to run or flush.
  _exit(1);
}

gboolean Quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* child = static_cast<Child*>(data);
  // FINISHED also comes after a load that failed, so kLoaded says that loading is over, not that
  // it succeeded.
  if (event != WEBKIT_LOAD_FINISHED) return;
  Emit(child->out, PageEvent::Kind::kLoaded, "");
  if (!child->options->end_on_message) {
    g_timeout_add(static_cast<guint>(absl::ToInt64Milliseconds(child->options->stay)), Quit,
                  nullptr);
  }
}

// A message whose parameters are not a string is still reported, with empty text. Returning TRUE
// tells WebKit that the message was handled.
gboolean OnMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* child = static_cast<Child*>(data);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  std::string text;
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
    text = g_variant_get_string(parameters, nullptr);
  }
  Emit(child->out, PageEvent::Kind::kMessage, text);
  if (child->options->end_on_message) gtk_main_quit();
  return TRUE;
}

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  auto* child = static_cast<Child*>(data);
  // Any reason other than the two named is reported as "crashed".
  const char* name = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded-memory-limit"
                     : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "terminated-by-api"
                                                                        : "crashed";
  Emit(child->out, PageEvent::Kind::kWebProcessEnded, name);
  gtk_main_quit();
}

WebKitWebContext* MakeContext(const PageProcessOptions& options) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context;
  // The memory settings can only be given when the context is constructed, hence the two
  // g_object_new calls. A threshold or poll interval of 0 leaves WebKit's default in place.
  if (options.engine_memory_limit_mib > 0) {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(
        settings, static_cast<guint>(options.engine_memory_limit_mib));
    if (options.engine_kill_threshold > 0) {
      webkit_memory_pressure_settings_set_kill_threshold(settings, options.engine_kill_threshold);
    }
    if (options.engine_poll_seconds > 0) {
      webkit_memory_pressure_settings_set_poll_interval(settings, options.engine_poll_seconds);
    }
    context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                              "memory-pressure-settings", settings, nullptr));
    webkit_memory_pressure_settings_free(settings);
  } else {
    context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  }
  // The context holds its own reference to the data manager.
  g_object_unref(data);
  return context;
}

[[noreturn]] void RunChild(const PageProcessOptions& options, const std::string& scratch, int out) {
  // The order matters: groups and gid can be changed only while the process still has its
  // privileges, so setuid comes last. The first failure stops the chain.
  if (options.uid != geteuid() &&
      (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0)) {
    Fail(out, "cannot become the user");
  }
  // These would point the child at folders and displays of the caller's session. TMPDIR is set
  // anew below.
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                           "XDG_STATE_HOME", "TMPDIR", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
    unsetenv(name);
  }
  if (!options.home.empty()) setenv("HOME", options.home.c_str(), 1);
  // The private home goes into the parent's folder, which the parent removes however the child
  // ends: a child killed at the memory cap removes nothing itself.
  setenv("TMPDIR", scratch.c_str(), 1);
  setenv("DISPLAY", options.display.c_str(), 1);
  // The trial first, so that bwrap runs while GTK starts, as in the helper.
  std::unique_ptr<SandboxTrial> trial = options.sandbox ? SandboxTrial::Start() : nullptr;
  absl::StatusOr<std::unique_ptr<PrivateHome>> home = PrivateHome::Make();
  if (!home.ok()) Fail(out, home.status().ToString());
  (*home)->Apply();
  // GTK and the processes WebKit starts take their environment from this one, so it must be
  // complete before gtk_init_check.
  SetEngineEnvironment();
  if (!gtk_init_check(nullptr, nullptr)) Fail(out, "cannot open the display");

  WebKitWebContext* context = MakeContext(options);
  // The sandbox and the extensions folder belong to the context and must be set before it starts a
  // web process, so both come before the view is made and loads.
  if (trial != nullptr) {
    absl::Status enabled = EnableSandbox(context, *trial);
    if (!enabled.ok()) Fail(out, enabled.ToString());
  }
  if (!options.extensions_dir.empty()) {
    webkit_web_context_set_web_extensions_directory(context, options.extensions_dir.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_string(options.extension_data.c_str()));
  }
  // An offscreen window gives the view a size and lets it draw without appearing on the display.
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  TuneViewSettings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  Child child{&options, out};
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), &child);
  g_signal_connect(view, "user-message-received", G_CALLBACK(OnMessage), &child);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), &child);
  // Started before the load, so it also bounds a page that never finishes. Running out of time
  // emits no event: the parent just finds no kLoaded or kMessage.
  g_timeout_add(static_cast<guint>(absl::ToInt64Milliseconds(options.timeout)), Quit, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(context);
  // _exit runs no destructors, so the private home has to be released by hand.
  home->reset();
  _exit(0);
}

// ReadAll reads `fd` to its end.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed. An error also ends the loop, and the text read so
    // far is kept.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

absl::StatusOr<std::unique_ptr<PageProcess>> PageProcess::Start(const PageProcessOptions& options) {
  int events[2];
  // O_CLOEXEC keeps the write end out of programs the child executes; one that outlived the child
  // would otherwise keep Wait from seeing end of file.
  if (pipe2(events, O_CLOEXEC) != 0) return absl::InternalError("no pipe for the page's events");
  std::unique_ptr<PageProcess> page(new PageProcess());
  std::string scratch = "/tmp/k27-page-process-XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr) {
    close(events[0]);
    close(events[1]);
    return absl::InternalError("cannot make a folder for the page's process");
  }
  // The child may become another user: its private home is made in this folder.
  chmod(scratch.c_str(), 0777);
  // Stored before the fork, so that if it fails, destroying `page` removes the folder.
  // `events_fd_` is not set yet, so the pipe is closed by hand on that path.
  page->scratch_ = scratch;
  page->started_ = absl::Now();
  page->pid_ = fork();
  if (page->pid_ < 0) {
    close(events[0]);
    close(events[1]);
    return absl::InternalError("cannot fork the page's process");
  }
  // RunChild never returns, so the child's copy of `page` is not destroyed and cannot remove the
  // folder the parent owns.
  if (page->pid_ == 0) {
    close(events[0]);
    RunChild(options, scratch, events[1]);
  }
  close(events[1]);
  page->events_fd_ = events[0];
  return page;
}

PageProcess::~PageProcess() {
  // Wait sets `pid_` to -1 after reaping, so a process that later gets the same id is not killed.
  // Reaping before the folder is removed means the child no longer writes there.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (events_fd_ >= 0) close(events_fd_);
  std::error_code ignored;
  if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
}

std::vector<PageEvent> PageProcess::Wait() {
  std::vector<PageEvent> found;
  if (events_fd_ < 0) return found;
  // The pipe is drained before waitpid: a child blocked on a full pipe would never exit. This
  // blocks until the child ends, and a second call returns no events.
  const std::string text = ReadAll(events_fd_);
  close(events_fd_);
  events_fd_ = -1;
  if (pid_ > 0) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ended_ = absl::Now();
  size_t at = 0;
  while (at < text.size()) {
    const size_t line_end = text.find('\n', at);
    if (line_end == std::string::npos) break;
    // For "1 1700 5", a newline and "hello", `line_end` is 8, the text starts at 9 with length 5,
    // and the next record is at 14.
    const std::string head = text.substr(at, line_end - at);
    int kind = 0;
    int64_t nanos = 0;
    size_t length = 0;
    const size_t first = head.find(' ');
    const size_t second = head.find(' ', first + 1);
    // A malformed or cut record, as from a child killed while writing, ends the parsing; the
    // events before it are kept. With no space at all, `first + 1` wraps to 0, and the test on
    // `first` stops before any substr.
    if (first == std::string::npos || second == std::string::npos ||
        !absl::SimpleAtoi(head.substr(0, first), &kind) ||
        !absl::SimpleAtoi(head.substr(first + 1, second - first - 1), &nanos) ||
        !absl::SimpleAtoi(head.substr(second + 1), &length) ||
        line_end + 1 + length > text.size()) {
      break;
    }
    found.push_back({static_cast<PageEvent::Kind>(kind), absl::FromUnixNanos(nanos),
                     text.substr(line_end + 1, length)});
    at = line_end + 1 + length;
  }
  return found;
}

std::optional<PageEvent> Find(const std::vector<PageEvent>& events, PageEvent::Kind kind) {
  for (const PageEvent& event : events) {
    // The event is copied, so the result stays valid after `events` is gone.
    if (event.kind == kind) return event;
  }
  return std::nullopt;
}

}  // namespace k27::web_render::webkitgtk
