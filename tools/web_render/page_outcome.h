// What becomes of one rendered page: its verdict, its files under the output folder and its
// record (NAME.json, the --json line). The batch command and the queue's worker both end each page
// here, so that a page's files and record are the same whichever of them rendered it, and both
// keep the rule of page_files.h: a page has its whole set of files with its record, or its record
// alone saying what is missing, or nothing.
//
//   Tries tried = RenderWithRetries(client, request, retry);
//   PageOutcome outcome = FinishPage(options, {input, url, name}, request, tried);
//   if (StopsTheRun(outcome.written)) StopStartingPages();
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
  // verdict is the page's as it is told: the render's own, or the failure to write its files or
  // record, with a hint naming what to do.
  PageVerdict verdict;
  // written is OK when every file of the page and NAME.json were written; else the first failure.
  absl::Status written;
  // record is the page's record; record_text its JSON line with its newline, "" when it does not
  // print (then `written` says so). When the record could not be written, the text is still the
  // record the page would have had, for the --json line.
  Json record;
  std::string record_text;
};

// FinishPage judges the render `tried` of `request` for `page` by the options of the run, writes
// its files into `options.out_dir` (WritePageFiles: each through a rename, NAME.json last; files of
// an earlier run of the same name that this render did not make are removed) and returns the
// outcome.
PageOutcome FinishPage(const ToolOptions& options, const PageTarget& page,
                       const render_client::RenderRequest& request, const Tries& tried);

// WriteHint is what to do about a page whose files could not be written for `write_status`; ""
// when there is nothing the user can change.
std::string WriteHint(const absl::Status& write_status);

}  // namespace k27::tools::web_render

#endif  // TOOLS_WEB_RENDER_PAGE_OUTCOME_H_
