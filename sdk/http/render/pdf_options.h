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
#include <string_view>

#include "k27/json_codec.h"

namespace k27::sdk::http::render_protocol {

// Paper is a sheet the PDF is laid out on: A4 (210 × 297 mm) or US Letter (8.5 × 11 in).
enum class Paper { kA4, kLetter };

// kLargestPdfMarginMm bounds the margins: wider ones would leave too little of a sheet to print on.
inline constexpr double kLargestPdfMarginMm = 50;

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
};

// PaperName is the wire's name of `paper`: "A4" or "Letter".
std::string_view PaperName(Paper paper);

// ReadPdfOptions reads a `pdf_options` value: null gives the defaults; an object may hold any of
// "paper", "landscape", "print_background" and "margins_mm", each of its type and range, and
// nothing else (a misspelt key would otherwise be a setting silently lost). nullopt for anything
// else.
std::optional<PdfOptions> ReadPdfOptions(const Json& value);

// EncodePdfOptions is the object `ReadPdfOptions` reads back as `options`, every key spelt out.
Json EncodePdfOptions(const PdfOptions& options);

}  // namespace k27::sdk::http::render_protocol

#endif  // SDK_HTTP_RENDER_PDF_OPTIONS_H_
