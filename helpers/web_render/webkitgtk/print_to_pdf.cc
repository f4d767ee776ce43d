/*
 * Prints a web view to page.pdf in a fresh temporary folder, reads the file back and hands the
 * bytes or an error to a callback. The constructor calls Start; if that succeeds, the operation's
 * "finished" signal leads to Finish, and if not, an idle source does. A print that fails midway
 * first reaches OnFailed, which only stores the message for OnFinished to report. Finish and the
 * destructor both go through Release, which disconnects the signals and deletes the files, so no
 * signal reaches a destroyed PdfPrint.
 */
#include "helpers/web_render/webkitgtk/print_to_pdf.h"

#include <errno.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "k27/utf8.h"

namespace k27::web_render::webkitgtk {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;

// PaperSizeOf is GTK's sheet for `options`.
GtkPaperSize* PaperSizeOf(const render_protocol::PdfOptions& options) {
  // A4 leaves the switch to share the final return, so a value outside the listed cases prints on
  // A4 too. The caller owns the result and frees it with gtk_paper_size_free.
  switch (options.paper) {
    case render_protocol::Paper::kLetter:
      return gtk_paper_size_new(GTK_PAPER_NAME_LETTER);
    case render_protocol::Paper::kLegal:
      return gtk_paper_size_new(GTK_PAPER_NAME_LEGAL);
    case render_protocol::Paper::kA3:
      return gtk_paper_size_new(GTK_PAPER_NAME_A3);
    case render_protocol::Paper::kA5:
      return gtk_paper_size_new(GTK_PAPER_NAME_A5);
    case render_protocol::Paper::kCustom:
      return gtk_paper_size_new_custom("k27-custom", "Custom", options.paper_width_mm,
                                       options.paper_height_mm, GTK_UNIT_MM);
    case render_protocol::Paper::kA4:
      break;
  }
  return gtk_paper_size_new(GTK_PAPER_NAME_A4);
}

// RealPath is `path` with its links resolved, or empty when it does not exist.
std::string RealPath(const char* path) {
  if (path == nullptr || path[0] == '\0') return "";
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return "";
  std::string out = resolved;
  free(resolved);
  return out;
}

// ReadWhole reads the file at `path`, or nullopt when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  // Built with the length because a PDF may contain NUL bytes, at which a plain C string would
  // end.
  std::string bytes(contents, length);
  g_free(contents);
  return bytes;
}

}  // namespace

std::string TemporaryBase(const char* tmpdir, const char* home) {
  const std::string base = RealPath(tmpdir);
  // Both paths are resolved first, so a TMPDIR that links into HOME is still recognised. The slash
  // added below keeps siblings apart: with HOME /home/u, /home/u/tmp is replaced by /tmp while
  // /home/u2 is kept. A HOME that does not resolve, or is "/", turns the check off.
  const std::string home_path = RealPath(home);
  if (base.empty()) return "/tmp";
  // HOME's contents are the user's, which a render leaves alone.
  if (!home_path.empty() && home_path != "/" &&
      (base == home_path || absl::StartsWith(base, absl::StrCat(home_path, "/")))) {
    return "/tmp";
  }
  return base;
}

PdfPrint::PdfPrint(WebKitWebView* view, const render_protocol::PdfOptions& options, Done done)
    : done_(std::move(done)) {
  start_failure_ = Start(view, options);
  if (start_failure_.ok()) return;
  // Completions come from the loop, never from inside the call that started them.
  idle_ = g_idle_add(
      [](gpointer self) -> gboolean {
        auto* print = static_cast<PdfPrint*>(self);
        // Returning G_SOURCE_REMOVE ends this source, so its id is cleared before Finish runs the
        // callback. Otherwise the destructor would try to remove a source that is already gone or
        // being dispatched.
        print->idle_ = 0;
        print->Finish(print->start_failure_);
        return G_SOURCE_REMOVE;
      },
      this);
}

PdfPrint::~PdfPrint() {
  if (idle_ != 0) g_source_remove(idle_);
  Release();
}

absl::Status PdfPrint::Start(WebKitWebView* view, const render_protocol::PdfOptions& options) {
  std::string folder =
      absl::StrCat(TemporaryBase(std::getenv("TMPDIR"), std::getenv("HOME")), "/k27-print-XXXXXX");
  if (mkdtemp(folder.data()) == nullptr) {
    return absl::InternalError(
        absl::StrCat("Cannot print the page: no folder to print into: ", strerror(errno)));
  }
  // mkdtemp has filled in the X's in place. folder_ is set only now, so Release never tries to
  // remove a folder that was not made.
  folder_ = std::move(folder);
  file_ = absl::StrCat(folder_, "/page.pdf");
  gchar* uri = g_filename_to_uri(file_.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    Release();
    return absl::InternalError("Cannot print the page: no name for the file to print into");
  }

  // The file printer is named in GTK's own language; its catalogue gives the name it goes by.
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);

  GtkPaperSize* paper = PaperSizeOf(options);
  // GTK takes the scale as a percentage: 0.5 becomes 50.
  if (options.scale != 1) gtk_print_settings_set_scale(settings, options.scale * 100);
  if (!options.page_ranges.empty()) {
    // GTK counts pages from 0; a range to the end stops at the last page there is.
    std::vector<GtkPageRange> ranges;
    // Both ends are inclusive before and after the shift: pages 2 to 4 become {1, 3}.
    for (const render_protocol::PageRange& range : options.page_ranges) {
      ranges.push_back({range.first - 1, range.last - 1});
    }
    gtk_print_settings_set_print_pages(settings, GTK_PRINT_PAGES_RANGES);
    gtk_print_settings_set_page_ranges(settings, ranges.data(), static_cast<int>(ranges.size()));
  }
  const GtkPageOrientation orientation =
      options.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT;
  gtk_print_settings_set_paper_size(settings, paper);
  gtk_print_settings_set_orientation(settings, orientation);
  GtkPageSetup* setup = gtk_page_setup_new();
  gtk_page_setup_set_paper_size(setup, paper);
  gtk_page_setup_set_orientation(setup, orientation);
  gtk_page_setup_set_top_margin(setup, options.margins_mm, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup, options.margins_mm, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup, options.margins_mm, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup, options.margins_mm, GTK_UNIT_MM);
  gtk_paper_size_free(paper);

  webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(view),
                                        options.print_background);
  operation_ = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(operation_, settings);
  webkit_print_operation_set_page_setup(operation_, setup);
  g_object_unref(settings);
  g_object_unref(setup);
  g_signal_connect(operation_, "failed", G_CALLBACK(OnFailed), this);
  g_signal_connect(operation_, "finished", G_CALLBACK(OnFinished), this);
  webkit_print_operation_print(operation_);
  return absl::OkStatus();
}

void PdfPrint::OnFailed(WebKitPrintOperation*, GError* error, gpointer self) {
  auto* print = static_cast<PdfPrint*>(self);
  // Nothing is reported here, because WebKit emits "finished" after "failed". Calling Finish here
  // would disconnect that signal and run the callback inside this one.
  print->failure_ = error != nullptr && error->message != nullptr && error->message[0] != '\0'
                        ? ReplaceInvalidUtf8(error->message)
                        : "the print failed";
}

void PdfPrint::OnFinished(WebKitPrintOperation*, gpointer self) {
  auto* print = static_cast<PdfPrint*>(self);
  absl::StatusOr<std::string> outcome;
  // A stored failure wins over the file, so a partly written PDF is not returned as a result.
  if (print->failure_.has_value()) {
    outcome = absl::InternalError(absl::StrCat("Cannot print the page: ", *print->failure_));
  } else if (std::optional<std::string> pdf = ReadWhole(print->file_); pdf.has_value()) {
    outcome = *std::move(pdf);
  } else {
    outcome = absl::InternalError("Cannot print the page: the printer wrote no PDF");
  }
  print->Finish(std::move(outcome));
}

void PdfPrint::Finish(absl::StatusOr<std::string> outcome) {
  // The files go before the bytes are handed on, so that nothing is left whatever `done` does.
  Release();
  finished_ = true;
  // The callback is moved to a local because it may destroy this PdfPrint; the callable then
  // survives its own call, and no member is touched after it. finished_ is already true while it
  // runs.
  Done done = std::move(done_);
  if (done) done(std::move(outcome));
}

void PdfPrint::Release() {
  if (operation_ != nullptr) {
    g_signal_handlers_disconnect_by_data(operation_, this);
    g_object_unref(operation_);
    operation_ = nullptr;
  }
  // The file goes first, since rmdir removes only an empty folder. Clearing both names makes a
  // second Release, from the destructor after Finish, do nothing.
  if (!file_.empty()) unlink(file_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
  file_.clear();
  folder_.clear();
}

}  // namespace k27::web_render::webkitgtk
