// What a page did, as `web-render` reports it: the counts that NAME.json and the --json line carry
// when the run asked for the "network" or "console" artifact.
//
//   PageActivity activity = CountActivity(result);
//   if (activity.exceptions > 0 && options.fail_on_js_error) ...
//   AddActivity(activity, &record);   // "network": {requests, failed, blocked}, "console": {...}
//
// Thread-safety: plain functions and values.

#ifndef TOOLS_WEB_RENDER_PAGE_ACTIVITY_H_
#define TOOLS_WEB_RENDER_PAGE_ACTIVITY_H_

#include <cstdint>
#include <string>

#include "k27/json_codec.h"
#include "sdk/http/render_client/client.h"

namespace k27::tools::web_render {

struct PageActivity {
  // has_network: the render brought a network artifact that could be read; the counts follow.
  bool has_network = false;
  int64_t requests = 0;
  // failed are the requests that failed other than by blocking; blocked those the filter stopped.
  int64_t failed = 0;
  int64_t blocked = 0;
  // has_console: likewise for the console artifact.
  bool has_console = false;
  // console_errors are the console.error messages; exceptions the uncaught exceptions.
  int64_t console_errors = 0;
  int64_t exceptions = 0;
  // first_exception is the text of the first uncaught exception, "" without one.
  std::string first_exception;
};

// CountActivity reads the artifacts of `result`. An artifact that is not the JSON the helper sends
// counts as absent.
PageActivity CountActivity(const ::k27::sdk::http::render_client::RenderResult& result);

// AddActivity puts the counts the page has into `record`: "network" {requests, failed, blocked}
// and "console" {errors, exceptions}.
void AddActivity(const PageActivity& activity, Json* record);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_PAGE_ACTIVITY_H_
