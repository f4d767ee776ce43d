// Printing a web view to PDF bytes: a `WebKitPrintOperation` on GTK's "Print to File" printer,
// which writes the PDF into a private temporary folder that this unit reads and removes.
//
//   auto print = std::make_unique<PdfPrint>();
//   absl::Status started = print->Start(view, options, [](absl::StatusOr<std::string> pdf) {...});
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

  PdfPrint() = default;
  PdfPrint(const PdfPrint&) = delete;
  PdfPrint& operator=(const PdfPrint&) = delete;
  // The destructor abandons a print still running: `done` is dropped, the files removed.
  ~PdfPrint();

  // Start prints `view`, which must outlive the print or its destruction. On success `done` is
  // called once, later, from the loop, with the PDF or INTERNAL; a print that cannot even start
  // (no temporary folder) gives INTERNAL here, and `done` is dropped. Call once.
  absl::Status Start(WebKitWebView* view, const sdk::http::render_protocol::PdfOptions& options,
                     Done done);

  // finished is true once `done` has run.
  bool finished() const { return finished_; }

 private:
  static void OnFailed(WebKitPrintOperation*, GError* error, gpointer self);
  static void OnFinished(WebKitPrintOperation*, gpointer self);
  // Release lets the operation go and removes the temporary file and folder.
  void Release();

  WebKitPrintOperation* operation_ = nullptr;
  std::string folder_;
  std::string file_;
  // failure is the engine's account of a failed print, reported before `finished`.
  std::optional<std::string> failure_;
  Done done_;
  bool finished_ = false;
};

}  // namespace k27::web_render::webkitgtk

#endif  // HELPERS_WEB_RENDER_WEBKITGTK_PRINT_TO_PDF_H_
