// The `pdf_options` member of a `render` request, typed: the paper, its orientation, the margins
// and whether backgrounds are printed. The request carries it as a JSON object so that the table
// of members (messages.h) can take it whole; this unit is the one reader and writer of its shape.
//
//   std::optional<PdfOptions> options = ReadPdfOptions(request.pdf_options);   // null: defaults
//   request.pdf_options = EncodePdfOptions({.paper = Paper::kLetter, .landscape = true});
//
// Thread-safety: plain values and functions without state.

#ifndef SDK_HTTP_RENDER_PDF_OPTIONS_H_
#define SDK_HTTP_RENDER_PDF_OPTIONS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k27/json_codec.h"

namespace k27::sdk::http::render_protocol {

// Paper is a sheet the PDF is laid out on: A4 (210 × 297 mm), US Letter (8.5 × 11 in), US Legal
// (8.5 × 14 in), A3 (297 × 420 mm), A5 (148 × 210 mm), or one of the size of `paper_width_mm` ×
// `paper_height_mm` (kCustom).
enum class Paper { kA4, kLetter, kLegal, kA3, kA5, kCustom };

// kLargestPdfMarginMm bounds the margins: wider ones would leave too little of a sheet to print on.
inline constexpr double kLargestPdfMarginMm = 50;
// A custom sheet is from kSmallestPaperMm to kLargestPaperMm on each side.
inline constexpr double kSmallestPaperMm = 50;
inline constexpr double kLargestPaperMm = 2000;
// The print's scale, from kSmallestPdfScale to kLargestPdfScale (1: as the page lays itself out).
inline constexpr double kSmallestPdfScale = 0.1;
inline constexpr double kLargestPdfScale = 2;

// PageRange is pages `first` to `last` of the print, counted from 1, both included.
struct PageRange {
  int first = 1;
  int last = 1;
  bool operator==(const PageRange&) const = default;
};

// PdfOptions are the settings of the printed page. The initialisers are the defaults of an absent
// member.
struct PdfOptions {
  Paper paper = Paper::kA4;
  // landscape turns the sheet: the long side across.
  bool landscape = false;
  // print_background prints background colours and images, which print media leave out.
  bool print_background = false;
  // margins_mm is the blank border on each of the four sides, in millimetres.
  double margins_mm = 10;
  // The sheet of Paper::kCustom, in millimetres, portrait (`landscape` turns it).
  double paper_width_mm = 0;
  double paper_height_mm = 0;
  // page_ranges are the pages printed, in order; empty: all of them.
  std::vector<PageRange> page_ranges = {};
  // scale enlarges (above 1) or shrinks the page on the sheet.
  double scale = 1;
};

// PaperName is the wire's name of `paper`: "A4", "Letter", "Legal", "A3" or "A5"; "" for kCustom.
std::string_view PaperName(Paper paper);

// ParsePageRanges reads "1-3,5,7-" style ranges ("N", "N-M", "N-" to the end; counted from 1,
// white space allowed around each); nullopt for anything else or a range whose end comes before
// its start.
std::optional<std::vector<PageRange>> ParsePageRanges(std::string_view text);
// PageRangesText spells `ranges` as ParsePageRanges reads them ("1-3,5"); an open end is written
// as the largest page number.
std::string PageRangesText(const std::vector<PageRange>& ranges);
// kLastPage stands for "to the end" in a PageRange.
inline constexpr int kLastPage = 1000000;

// ReadPdfOptions reads a `pdf_options` value: null gives the defaults; an object may hold any of
// "paper", "landscape", "print_background", "margins_mm", "paper_width_mm" and "paper_height_mm"
// (together, instead of "paper": a custom sheet), "page_ranges" (a string ParsePageRanges reads)
// and "scale", each of its type and range, and nothing else (a misspelt key would otherwise be a
// setting silently lost). nullopt for anything else.
std::optional<PdfOptions> ReadPdfOptions(const Json& value);

// EncodePdfOptions is the object `ReadPdfOptions` reads back as `options`, every key spelt out.
Json EncodePdfOptions(const PdfOptions& options);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_PDF_OPTIONS_H_
