// Printing a web view to PDF bytes: a `WebKitPrintOperation` on GTK's "Print to File" printer,
// which writes the PDF into a private temporary folder that this unit reads and removes.
//
//   auto print = std::make_unique<PdfPrint>(view, options, [](absl::StatusOr<std::string> pdf) {
//     ...
//   });
//   ... the GLib loop runs; `done` comes from it once ...
//   print.reset();   // at any time: `done` is then never called, and no file is left
//
// The page is laid out with its print media styles on the options' paper, orientation and margins,
// and its backgrounds printed or not (the view's print-backgrounds setting). No dialog is shown.
// The temporary folder is made with mkdtemp (mode 0700) under TMPDIR, or /tmp when TMPDIR is unset,
// empty or inside HOME: a render writes nothing under HOME. It is removed when the print ends,
// whichever way, and when the print is destroyed before that.
//
// Thread-safety: main thread only, like GTK; `done` runs from the GLib loop of that thread.

#ifndef HELPERS_WEB_RENDER_WEBKITGTK_PRINT_TO_PDF_H_
#define HELPERS_WEB_RENDER_WEBKITGTK_PRINT_TO_PDF_H_

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sdk/http/render/pdf_options.h"

namespace k27::web_render::webkitgtk {

class PdfPrint {
 public:
  using Done = absl::AnyInvocable<void(absl::StatusOr<std::string>)>;

  // PdfPrint starts printing `view`, which must outlive the print. `done` is called once, later,
  // from the loop, with the PDF or INTERNAL (also for a print that could not start: no temporary
  // folder).
  PdfPrint(WebKitWebView* view, const sdk::http::render_protocol::PdfOptions& options, Done done);
  PdfPrint(const PdfPrint&) = delete;
  PdfPrint& operator=(const PdfPrint&) = delete;
  // The destructor abandons a print still running: `done` is dropped, the files removed.
  ~PdfPrint();

  // finished is true once `done` has run.
  bool finished() const { return finished_; }

 private:
  // Start makes the folder and starts the operation.
  absl::Status Start(WebKitWebView* view, const sdk::http::render_protocol::PdfOptions& options);
  static void OnFailed(WebKitPrintOperation*, GError* error, gpointer self);
  static void OnFinished(WebKitPrintOperation*, gpointer self);
  // Finish releases everything and hands `outcome` to `done`.
  void Finish(absl::StatusOr<std::string> outcome);
  // Release lets the operation go and removes the temporary file and folder.
  void Release();

  WebKitPrintOperation* operation_ = nullptr;
  std::string folder_;
  std::string file_;
  // failure is the engine's account of a failed print, reported before `finished`.
  std::optional<std::string> failure_;
  Done done_;
  // idle_ is the loop source that reports a print that could not start, or 0.
  guint idle_ = 0;
  absl::Status start_failure_;
  bool finished_ = false;
};

// TemporaryBase is the folder a print's own folder is made in: `tmpdir` (TMPDIR's value) with its
// links resolved, unless it is null, empty, missing, or `home` (HOME's value) or inside it; else
// "/tmp".
std::string TemporaryBase(const char* tmpdir, const char* home);

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_PRINT_TO_PDF_H_
