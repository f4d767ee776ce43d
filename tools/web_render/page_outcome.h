// What becomes of one rendered page: its verdict, its files written whole under the output folder
// and its record (NAME.json, the --json line). The batch command and the queue's worker both end
// each page here, so that a page's files and record are the same whichever of them rendered it.
//
//   Tries tried = RenderWithRetries(client, request, retry);
//   PageOutcome outcome = FinishPage(options, {input, url, name}, request, tried);
//   if (options.json) Print(outcome.record_text);
//
// Thread-safety: a plain function; pages of different names may be finished at once.

#ifndef TOOLS_WEB_RENDER_PAGE_OUTCOME_H_
#define TOOLS_WEB_RENDER_PAGE_OUTCOME_H_

#include <string>

#include "absl/status/status.h"
#include "k27/json_codec.h"
#include "sdk/http/render_client/client.h"
#include "tools/web_render/options.h"
#include "tools/web_render/retry.h"
#include "tools/web_render/verdict.h"

namespace k27::tools::web_render {

// PageTarget is one page as the run names it.
struct PageTarget {
  // input is the argument, line or job that named the page; url what was rendered; name the stem
  // of its files in the output folder (a plain file name).
  std::string input;
  std::string url;
  std::string name;
};

struct PageOutcome {
  // verdict is the page's: the render's own, or the failure to write its files or record.
  PageVerdict verdict;
  // written is OK when every file of the page and NAME.json were written; else the first failure.
  absl::Status written;
  // record is the page's record; record_text its JSON line without the newline, "" when it did
  // not print (then `written` says so).
  Json record;
  std::string record_text;
};

// FinishPage judges the render `tried` of `request` for `page` by the options of the run, writes
// its files into `options.out_dir` (each through a rename; files of an earlier run of the same name
// that this render did not make are removed) and NAME.json last, and returns the outcome.
PageOutcome FinishPage(const ToolOptions& options, const PageTarget& page,
                       const render_client::RenderRequest& request, const Tries& tried);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_PAGE_OUTCOME_H_
