/*
 * Turns the settings of a printed page into a JSON object and back. The reader starts from the
 * defaults and overwrites them key by key, and the first key or value it does not accept ends the
 * reading, so a caller gets complete settings or none. Both directions take the paper's spelling
 * from PaperName, which keeps them in step.
 */
#include "sdk/http/render/pdf_options.h"

#include <string>

namespace k27::sdk::http::render_protocol {

std::string_view PaperName(Paper paper) { return paper == Paper::kLetter ? "Letter" : "A4"; }

std::optional<PdfOptions> ReadPdfOptions(const Json& value) {
  PdfOptions options;
  if (value.is_null()) return options;
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    if (key == "paper") {
      if (!member.is_string()) return std::nullopt;
      const std::string& name = member.get_ref<const std::string&>();
      if (name == PaperName(Paper::kA4)) {
        options.paper = Paper::kA4;
      } else if (name == PaperName(Paper::kLetter)) {
        options.paper = Paper::kLetter;
      } else {
        return std::nullopt;
      }
    } else if (key == "landscape" || key == "print_background") {
      if (!member.is_boolean()) return std::nullopt;
      (key == "landscape" ? options.landscape : options.print_background) = member.get<bool>();
    } else if (key == "margins_mm") {
      if (!member.is_number()) return std::nullopt;
      // Whole numbers and fractions both arrive here, but a boolean does not count as a number, so
      // true never becomes 1 mm.
      const double mm = member.get<double>();
      // NaN fails both comparisons.
      if (!(mm >= 0 && mm <= kLargestPdfMarginMm)) return std::nullopt;
      options.margins_mm = mm;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

Json EncodePdfOptions(const PdfOptions& options) {
  return {{"paper", std::string(PaperName(options.paper))},
          {"landscape", options.landscape},
          {"print_background", options.print_background},
          {"margins_mm", options.margins_mm}};
}

}  // namespace k27::sdk::http::render_protocol
