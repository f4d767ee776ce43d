// keepalive_probe: renders a list of pages in one process, each the way one of the ways of
// keeping a WebKitGTK process for many pages would, and says per page what it cost and what the
// page could see of the pages before it. It is the measuring half of bench/keepalive/; run.py
// serves the pages, runs it and sets the figures side by side.
//
//   keepalive_probe --mode view [--ahead] [--settle 500] [--screens 3] [--extension DIR] STEPS
//
// STEPS is a file of JSON objects, one a line, each a page: {"url": …} and optionally what that
// page's view gets before its load ("tls_ignore", "proxy", "credential" [user, password],
// "allow_certificate" [PEM file, host], "script", "style", "block" (content-filter rules as JSON
// text), "extension_data" (what the web process extension is given at the process's start)) and
// "eval", the body of an async JavaScript function whose result (JSON.stringify'd) is
// the page's "result". Without "eval" the page is read as the helper reads it: its HTML and its
// visible text. One JSON line per page goes to standard output.
//
// How each page gets its view (--mode):
//   context  a new ephemeral WebKitWebContext and a view in it, both dropped after the page
//   view     one context for the process (not ephemeral, its data in a private temporary folder
//            that no view uses) and a new `is-ephemeral` view, with its own ephemeral website
//            data manager, per page
//   reuse    one view for the whole run, navigated from page to page (no isolation at all)
//   ephview  the same as view, but in an ephemeral context: its views share its one session
//   related  a new view per page made with `related-view` set to the previous one
// --ahead makes the next page's view, and starts its web process, while the current page loads.
// --process-swap turns on the context's process swap on cross-site navigation. --gap MS pauses
// after each page (a service between two requests); --memory adds the RSS and
// PSS of this process and of its network process to each line; --context-data DIR puts the one
// context's own data there ("/dev/null/x": nowhere); --web-egl off leaves the web processes
// without an EGL vendor; --save-tile PNG writes each page's first screen there, for a look.
//
// Two more modes start helpers rather than pages, to price a pre-forked start:
//   keepalive_probe --spawn N STEPS   runs `keepalive_probe --mode context STEPS` N times, one
//                                     after the other, each a new executable (exec)
//   keepalive_probe --zygote N STEPS  the same, but each is a fork() of this process, made before
//                                     GTK or any thread started, so the loader's work is done once
// and prints, per helper, the wall time from the start to its exit and the CPU of its whole tree.
//
// Thread-safety: single-threaded, on the GLib main loop, as GTK wants.

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/keepalive/helper_starts.h"
#include "bench/keepalive/process_tree.h"
#include "helpers/web_render/webkitgtk/engine_tuning.h"

namespace {

using k27::bench::keepalive::Children;
using k27::bench::keepalive::ListChildren;
using k27::bench::keepalive::TreeCpuMs;

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the default main context until `done` is true or `seconds` have passed; false on the
// time-out. The loop wakes at least every 50 ms (RenderPages keeps a timer for it), so the
// deadline is seen even when nothing else happens.
bool RunUntil(const bool& done, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

void Pause(int ms) {
  if (ms <= 0) return;
  bool done = false;
  g_timeout_add(
      ms,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &done);
  RunUntil(done, ms / 1000.0 + 30);
}

struct Options {
  std::string mode = "view";
  bool ahead = false;
  int settle_ms = 500;
  int screens = 0;
  std::string extension_dir;
  std::string steps_file;
  int spawn = 0;
  int zygote = 0;
  bool web_egl_off = false;
  std::string context_data;
  bool memory = false;
  int gap_ms = 0;                 // a pause after each page
  gboolean process_swap = FALSE;  // the one context swaps web processes on cross-site loads  //
                                  // each line also gives the memory of the UI and network processes
  std::string save_tile;  // the first tile of each page is written here as a PNG, for a look
};

// One page's view in its offscreen window, and what its signals said.
struct Page {
  WebKitWebContext* context = nullptr;  // owned when `owns_context`
  bool owns_context = false;
  WebKitWebView* view = nullptr;  // owned by window
  GtkWidget* window = nullptr;
  bool finished = false;
  bool failed = false;
  std::string error;
  bool tls_failed = false;
  int challenges = 0;
  std::optional<std::pair<std::string, std::string>> credential;
};

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* page = static_cast<Page*>(data);
  page->failed = true;
  if (error != nullptr) page->error = error->message;
  return TRUE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Page*>(data)->finished = true;
}

gboolean OnTlsFailed(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags,
                     gpointer data) {
  static_cast<Page*>(data)->tls_failed = true;
  return FALSE;  // let load-failed report it too
}

gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
  auto* page = static_cast<Page*>(data);
  ++page->challenges;
  if (page->credential.has_value()) {
    WebKitCredential* credential =
        webkit_credential_new(page->credential->first.c_str(), page->credential->second.c_str(),
                              WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
  } else {
    webkit_authentication_request_authenticate(request, nullptr);
  }
  return TRUE;
}

class Prober {
 public:
  explicit Prober(const Options& options) : options_(options) {}

  void Start() {
    if (options_.mode == "ephview") {
      // The same as "view" but in an ephemeral context: does a view still get a session of its own?
      shared_context_ = webkit_web_context_new_ephemeral();
      ConfigureContext(shared_context_);
    } else if (options_.mode == "view" || options_.mode == "reuse" || options_.mode == "related") {
      // Never used for a page's data: every view is ephemeral with a manager of its own (or, for
      // "reuse" and "related", shares the first one's). The folder keeps anything the context
      // writes out of the home folder.
      // --context-data: where that context keeps what it writes (it writes salts, an empty HSTS
      // database and a cache folder at start); "/dev/null/…" is a folder that cannot be made.
      const char* base = nullptr;
      if (options_.context_data.empty()) {
        data_dir_ = g_dir_make_tmp("k27-keepalive-probe-XXXXXX", nullptr);
        base = data_dir_;
      } else {
        base = options_.context_data.c_str();
      }
      WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
          g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base,
                       "base-cache-directory", base, nullptr));
      shared_context_ = WEBKIT_WEB_CONTEXT(g_object_new(
          WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
          "process-swap-on-cross-site-navigation-enabled", options_.process_swap, nullptr));
      g_object_unref(manager);
      if (options_.mode == "reuse" || options_.mode == "related") {
        // One ephemeral session for the whole run.
      }
      ConfigureContext(shared_context_);
    }
  }

  void ConfigureContext(WebKitWebContext* context) {
    if (!options_.extension_dir.empty()) {
      webkit_web_context_set_web_extensions_directory(context, options_.extension_dir.c_str());
      // Emitted before each new web process starts: the process gets the settings of the page
      // that is about to load, even though every page shares the context.
      g_signal_connect(context, "initialize-web-extensions",
                       G_CALLBACK(+[](WebKitWebContext* context, gpointer self) {
                         const std::string& data = static_cast<Prober*>(self)->extension_data_;
                         webkit_web_context_set_web_extensions_initialization_user_data(
                             context, g_variant_new_string(data.c_str()));
                       }),
                       this);
    }
  }

  Page* MakePage() {
    auto* page = new Page;
    if (options_.mode == "context") {
      page->context = webkit_web_context_new_ephemeral();
      page->owns_context = true;
      ConfigureContext(page->context);
      page->view = WEBKIT_WEB_VIEW(
          g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page->context, nullptr));
    } else if (options_.mode == "view" || options_.mode == "ephview") {
      page->context = shared_context_;
      page->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page->context,
                                                "is-ephemeral", TRUE, nullptr));
    } else if (options_.mode == "related" && previous_view_ != nullptr) {
      page->context = shared_context_;
      page->view = WEBKIT_WEB_VIEW(
          g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", previous_view_, nullptr));
    } else {
      page->context = shared_context_;
      page->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page->context,
                                                "is-ephemeral", TRUE, nullptr));
    }
    k27::web_render::webkitgtk::TuneViewSettings(webkit_web_view_get_settings(page->view));
    g_signal_connect(page->view, "load-changed", G_CALLBACK(OnLoadChanged), page);
    g_signal_connect(page->view, "load-failed", G_CALLBACK(OnLoadFailed), page);
    g_signal_connect(page->view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsFailed), page);
    g_signal_connect(page->view, "authenticate", G_CALLBACK(OnAuthenticate), page);
    page->window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(page->window), 1280, 720);
    gtk_widget_set_size_request(GTK_WIDGET(page->view), 1280, 720);
    gtk_container_add(GTK_CONTAINER(page->window), GTK_WIDGET(page->view));
    gtk_widget_show_all(page->window);
    return page;
  }

  // As the helper does: a script in the empty first document has WebKit start the web process.
  static void StartWebProcess(Page* page) {
    webkit_web_view_evaluate_javascript(
        page->view, "0", 1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value != nullptr) g_object_unref(value);
        },
        nullptr);
  }

  // Ends the page's view and its web process; a reused view only when the run is over.
  void DropPage(Page* page, bool run_over = false) {
    if (options_.mode == "reuse" && !run_over) return;
    g_signal_handlers_disconnect_by_data(page->view, page);
    webkit_web_view_stop_loading(page->view);
    if (options_.mode != "related") webkit_web_view_terminate_web_process(page->view);
    gtk_widget_destroy(page->window);
    if (page->owns_context) g_object_unref(page->context);
    delete page;
  }

  // Applies what the step asks of the page's session and content; false if it could not.
  bool Prepare(Page* page, const Json& step, std::string* error) {
    extension_data_ = step.value("extension_data", "");
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(page->view);
    if (step.value("tls_ignore", false)) {
      webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    }
    if (step.contains("proxy")) {
      WebKitNetworkProxySettings* proxy =
          webkit_network_proxy_settings_new(step["proxy"].get<std::string>().c_str(), nullptr);
      webkit_website_data_manager_set_network_proxy_settings(
          manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
      webkit_network_proxy_settings_free(proxy);
    }
    if (step.contains("credential")) {
      page->credential = std::make_pair(step["credential"][0].get<std::string>(),
                                        step["credential"][1].get<std::string>());
    }
    if (step.contains("allow_certificate")) {
      GError* e = nullptr;
      GTlsCertificate* certificate = g_tls_certificate_new_from_file(
          step["allow_certificate"][0].get<std::string>().c_str(), &e);
      if (certificate == nullptr) {
        *error = e->message;
        g_error_free(e);
        return false;
      }
      webkit_web_context_allow_tls_certificate_for_host(
          page->context, certificate, step["allow_certificate"][1].get<std::string>().c_str());
      g_object_unref(certificate);
    }
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(page->view);
    if (step.contains("script")) {
      WebKitUserScript* script = webkit_user_script_new(
          step["script"].get<std::string>().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    if (step.contains("style")) {
      WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
          step["style"].get<std::string>().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(content, sheet);
      webkit_user_style_sheet_unref(sheet);
    }
    if (step.contains("block")) {
      if (filter_dir_ == nullptr) filter_dir_ = g_dir_make_tmp("k27-probe-filter-XXXXXX", nullptr);
      WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(filter_dir_);
      const std::string rules = step["block"].get<std::string>();
      GBytes* source = g_bytes_new(rules.data(), rules.size());
      struct Saved {
        WebKitUserContentFilter* filter = nullptr;
        bool done = false;
      } saved;
      webkit_user_content_filter_store_save(
          store, "probe", source, nullptr,
          [](GObject* store, GAsyncResult* result, gpointer data) {
            auto* saved = static_cast<Saved*>(data);
            saved->filter = webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(store), result, nullptr);
            saved->done = true;
          },
          &saved);
      RunUntil(saved.done, 30);
      g_bytes_unref(source);
      g_object_unref(store);
      if (saved.filter == nullptr) {
        *error = "the block rules did not compile";
        return false;
      }
      webkit_user_content_manager_add_filter(content, saved.filter);
      webkit_user_content_filter_unref(saved.filter);
    }
    return true;
  }

  // The result of an async function body, JSON.stringify'd in the page; nullopt on a failure.
  static std::optional<std::string> CallAsync(Page* page, const std::string& body,
                                              std::string* error) {
    struct Call {
      std::optional<std::string> value;
      std::string error;
      bool done = false;
    } call;
    const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    webkit_web_view_call_async_javascript_function(
        page->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GError* e = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &e);
          if (value != nullptr && jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            call->value = text;
            g_free(text);
          } else if (e != nullptr) {
            call->error = e->message;
          }
          if (value != nullptr) g_object_unref(value);
          if (e != nullptr) g_error_free(e);
          call->done = true;
        },
        &call);
    if (!RunUntil(call.done, 30)) *error = "the script did not finish in 30 s";
    if (!call.error.empty()) *error = call.error;
    return call.value;
  }

  // What the helper reads of a page: its HTML and its visible text, each copied out as a string.
  static size_t ReadAsTheHelperDoes(Page* page) {
    size_t bytes = 0;
    for (const char* script : {"document.documentElement.outerHTML", "document.body.innerText"}) {
      struct Read {
        size_t bytes = 0;
        bool done = false;
      } read;
      webkit_web_view_evaluate_javascript(
          page->view, script, -1, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* read = static_cast<Read*>(data);
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                         result, nullptr);
            if (value != nullptr) {
              char* text = jsc_value_to_string(value);
              std::string copy = text != nullptr ? text : "";
              read->bytes = copy.size();
              g_free(text);
              g_object_unref(value);
            }
            read->done = true;
          },
          &read);
      RunUntil(read.done, 30);
      bytes += read.bytes;
    }
    return bytes;
  }

  // Photographs `screens` viewports from the top, as the helper's tiles are taken (the pixels are
  // only read, not encoded: encoding costs the same in every variant).
  static int Photograph(Page* page, int screens, const std::string& save_tile) {
    int tiles = 0;
    for (int i = 0; i < screens; ++i) {
      std::string scroll = "window.scrollTo(0, " + std::to_string(i * 720) + "); 0";
      std::string ignored;
      CallAsync(page, scroll, &ignored);
      Pause(50);
      struct Shot {
        bool ok = false;
        bool done = false;
        std::string save;
      } shot;
      if (i == 0) shot.save = save_tile;
      webkit_web_view_get_snapshot(
          page->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* shot = static_cast<Shot*>(data);
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (surface != nullptr) {
              shot->ok = true;
              if (!shot->save.empty()) cairo_surface_write_to_png(surface, shot->save.c_str());
              cairo_surface_destroy(surface);
            }
            shot->done = true;
          },
          &shot);
      RunUntil(shot.done, 30);
      tiles += shot.ok ? 1 : 0;
    }
    return tiles;
  }

  int Run(const std::vector<Json>& steps) {
    const auto run_start = Clock::now();
    Page* next = nullptr;
    int failures = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Json& step = steps[i];
      const double cpu_before = TreeCpuMs();
      const auto start = Clock::now();
      Page* page = nullptr;
      if (options_.mode == "reuse" && reused_ != nullptr) {
        page = reused_;
        page->finished = page->failed = page->tls_failed = false;
        page->error.clear();
        page->challenges = 0;
      } else if (next != nullptr) {
        page = next;
        next = nullptr;
      } else {
        page = MakePage();
      }
      if (options_.mode == "reuse") reused_ = page;
      Json line = {{"i", i}, {"url", step["url"]}, {"mode", options_.mode}};
      std::string error;
      if (!Prepare(page, step, &error)) {
        line["error"] = error;
      } else {
        webkit_web_view_load_uri(page->view, step["url"].get<std::string>().c_str());
        if (options_.ahead && options_.mode != "reuse" && i + 1 < steps.size()) {
          next = MakePage();
          StartWebProcess(next);
        }
        const bool loaded = RunUntil(page->finished, 60);
        line["load_ms"] = MsSince(start);
        if (!loaded) line["error"] = "no load in 60 s";
        if (page->failed) line["error"] = page->error;
        line["tls_failed"] = page->tls_failed;
        line["challenges"] = page->challenges;
        const char* uri = webkit_web_view_get_uri(page->view);
        line["final_uri"] = uri != nullptr ? uri : "";
        Pause(options_.settle_ms);
        if (step.contains("eval")) {
          std::optional<std::string> result =
              CallAsync(page, step["eval"].get<std::string>(), &error);
          if (result.has_value()) line["result"] = Json::parse(*result, nullptr, false);
          if (!error.empty()) line["eval_error"] = error;
        } else if (!page->failed) {
          line["bytes"] = ReadAsTheHelperDoes(page);
          if (options_.screens > 0)
            line["tiles"] = Photograph(page, options_.screens, options_.save_tile);
        }
      }
      line["page_ms"] = MsSince(start);
      const Children children = ListChildren();
      line["web_pids"] = k27::bench::keepalive::PidList(children.web);
      line["network_pids"] = k27::bench::keepalive::PidList(children.network);
      if (options_.memory) {
        line["ui_kib"] = k27::bench::keepalive::Memory(getpid());
        if (!children.network.empty())
          line["network_kib"] = k27::bench::keepalive::Memory(*children.network.rbegin());
      }
      if (options_.mode == "related") previous_view_ = page->view;
      if (options_.mode != "related") DropPage(page);
      line["total_ms"] = MsSince(start);
      line["cpu_ms"] = TreeCpuMs() - cpu_before;
      line["t_ms"] = MsSince(run_start);
      if (line.contains("error")) ++failures;
      printf("%s\n", line.dump().c_str());
      fflush(stdout);
      // --gap: the idle time between two commands of a lightly loaded service.
      Pause(options_.gap_ms);
    }
    if (next != nullptr) DropPage(next, true);
    if (reused_ != nullptr) DropPage(reused_, true);
    return failures == 0 ? 0 : 1;
  }

  ~Prober() {
    if (shared_context_ != nullptr) g_object_unref(shared_context_);
    for (char* dir : {data_dir_, filter_dir_}) {
      if (dir == nullptr) continue;
      const std::string command = std::string("rm -rf '") + dir + "'";
      if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir);
      g_free(dir);
    }
  }

 private:
  Options options_;
  WebKitWebContext* shared_context_ = nullptr;
  WebKitWebView* previous_view_ = nullptr;
  Page* reused_ = nullptr;
  char* data_dir_ = nullptr;
  char* filter_dir_ = nullptr;
  std::string extension_data_;  // for the next web process that starts
};

std::vector<Json> ReadSteps(const std::string& file) {
  std::vector<Json> steps;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    steps.push_back(Json::parse(line));
  }
  return steps;
}

int RenderPages(const Options& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const std::vector<Json> steps = ReadSteps(options.steps_file);
  int status;
  {
    Prober prober(options);
    prober.Start();
    status = prober.Run(steps);
  }
  // The last web processes end before the process does, so that their CPU is counted.
  for (int i = 0; i < 200 && !ListChildren().web.empty(); ++i) Pause(20);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", arg.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (arg == "--mode") {
      options.mode = value();
    } else if (arg == "--ahead") {
      options.ahead = true;
    } else if (arg == "--settle") {
      options.settle_ms = std::stoi(value());
    } else if (arg == "--screens") {
      options.screens = std::stoi(value());
    } else if (arg == "--extension") {
      options.extension_dir = value();
    } else if (arg == "--spawn") {
      options.spawn = std::stoi(value());
    } else if (arg == "--web-egl") {
      options.web_egl_off = value() == "off";
    } else if (arg == "--process-swap") {
      options.process_swap = TRUE;
    } else if (arg == "--gap") {
      options.gap_ms = std::stoi(value());
    } else if (arg == "--memory") {
      options.memory = true;
    } else if (arg == "--context-data") {
      options.context_data = value();
    } else if (arg == "--save-tile") {
      options.save_tile = value();
    } else if (arg == "--zygote") {
      options.zygote = std::stoi(value());
    } else if (arg[0] == '-') {
      fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    } else {
      options.steps_file = arg;
    }
  }
  if (options.steps_file.empty()) {
    fprintf(stderr,
            "usage: %s [--mode context|view|ephview|reuse|related] [--ahead] [--settle MS] "
            "[--screens N] [--extension DIR] [--web-egl off] [--save-tile PNG] [--context-data "
            "DIR] [--memory] [--gap MS] [--process-swap] "
            "[--spawn N | --zygote N] STEPS\n",
            argv[0]);
    return 2;
  }
  // The helper's own environment, so that a page here costs what it costs there.
  k27::web_render::webkitgtk::SetEngineEnvironment();
  // --web-egl off: the web processes too find no EGL vendor (what that saves, and whether the
  // pixels stay the same).
  if (options.web_egl_off) setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/none.json", 1);
  if (options.spawn > 0 || options.zygote > 0) {
    const bool fork_only = options.zygote > 0;
    Options child = options;
    child.mode = "context";
    child.spawn = child.zygote = 0;
    return k27::bench::keepalive::StartHelpers(
        fork_only ? options.zygote : options.spawn, fork_only,
        {"--mode", "context", "--settle", std::to_string(options.settle_ms), options.steps_file},
        [&child] { return RenderPages(child); });
  }
  return RenderPages(options);
}
