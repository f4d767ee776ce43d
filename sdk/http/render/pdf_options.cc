/*
 * Reads PDF settings from a JSON object into a typed value and writes them back. ReadPdfOptions
 * starts from the defaults and overwrites them key by key; one unknown key, wrong type or value
 * out of range discards the whole result. Page ranges travel as text, which ParsePageRanges and
 * PageRangesText translate. The encoder emits only combinations of paper keys that the reader
 * accepts.
 */
#include "sdk/http/render/pdf_options.h"

#include <cmath>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"

namespace k27::sdk::http::render_protocol {
namespace {

// kCustom is left out because its name is "": listed here, it would make an empty `paper` string
// match. It is chosen by giving the two sides instead.
constexpr Paper kNamedPapers[] = {Paper::kA4, Paper::kLetter, Paper::kLegal, Paper::kA3,
                                  Paper::kA5};

// Both ends are included. The type is tested first, so a string or a boolean is refused before any
// conversion.
bool InRange(const Json& value, double low, double high) {
  // NaN fails both comparisons.
  return value.is_number() && value.get<double>() >= low && value.get<double>() <= high;
}

}  // namespace

std::string_view PaperName(Paper paper) {
  // There is no default label, so a compiler can warn when a new Paper has no case.
  switch (paper) {
    case Paper::kA4:
      return "A4";
    case Paper::kLetter:
      return "Letter";
    case Paper::kLegal:
      return "Legal";
    case Paper::kA3:
      return "A3";
    case Paper::kA5:
      return "A5";
    case Paper::kCustom:
      break;
  }
  return "";
}

// Splits at commas and reads each part by itself: "1-3, 5,7-" gives 1 to 3, 5 to 5 and 7 to
// kLastPage. Ranges keep their order and may overlap or repeat, as nothing here merges them.
std::optional<std::vector<PageRange>> ParsePageRanges(std::string_view text) {
  std::vector<PageRange> ranges;
  for (absl::string_view part : absl::StrSplit(absl::string_view(text.data(), text.size()), ',')) {
    part = absl::StripAsciiWhitespace(part);
    const size_t dash = part.find('-');
    PageRange range;
    // Without a dash, `dash` is npos and substr takes the whole part. An empty part, as in "1,,2",
    // and a part that starts with the dash both fail as numbers. A start equal to kLastPage is
    // refused, so an open range never looks like a single page.
    if (!absl::SimpleAtoi(absl::StripAsciiWhitespace(part.substr(0, dash)), &range.first) ||
        range.first < 1 || range.first >= kLastPage) {
      return std::nullopt;
    }
    if (dash == absl::string_view::npos) {
      range.last = range.first;
    } else {
      const absl::string_view end = absl::StripAsciiWhitespace(part.substr(dash + 1));
      if (end.empty()) {
        range.last = kLastPage;
      } else if (!absl::SimpleAtoi(end, &range.last) || range.last < range.first ||
                 range.last > kLastPage) {
        return std::nullopt;
      }
    }
    ranges.push_back(range);
  }
  if (ranges.empty()) return std::nullopt;
  return ranges;
}

// An open end comes out as a number, "7-1000000", which ParsePageRanges reads back as the same
// range because it allows an end equal to kLastPage.
std::string PageRangesText(const std::vector<PageRange>& ranges) {
  return absl::StrJoin(ranges, ",", [](std::string* out, const PageRange& range) {
    absl::StrAppend(out, range.first);
    if (range.last != range.first) absl::StrAppend(out, "-", range.last);
  });
}

std::optional<PdfOptions> ReadPdfOptions(const Json& value) {
  PdfOptions options;
  if (value.is_null()) return options;
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    if (key == "paper") {
      if (!member.is_string()) return std::nullopt;
      const std::string& name = member.get_ref<const std::string&>();
      bool known = false;
      for (Paper paper : kNamedPapers) {
        if (name == PaperName(paper)) {
          options.paper = paper;
          known = true;
        }
      }
      if (!known) return std::nullopt;
    } else if (key == "landscape" || key == "print_background") {
      if (!member.is_boolean()) return std::nullopt;
      (key == "landscape" ? options.landscape : options.print_background) = member.get<bool>();
    } else if (key == "margins_mm") {
      if (!InRange(member, 0, kLargestPdfMarginMm)) return std::nullopt;
      options.margins_mm = member.get<double>();
    } else if (key == "paper_width_mm" || key == "paper_height_mm") {
      if (!InRange(member, kSmallestPaperMm, kLargestPaperMm)) return std::nullopt;
      (key == "paper_width_mm" ? options.paper_width_mm : options.paper_height_mm) =
          member.get<double>();
    } else if (key == "page_ranges") {
      if (!member.is_string()) return std::nullopt;
      std::optional<std::vector<PageRange>> ranges = ParsePageRanges(member.get<std::string>());
      if (!ranges.has_value()) return std::nullopt;
      options.page_ranges = *std::move(ranges);
    } else if (key == "scale") {
      if (!InRange(member, kSmallestPdfScale, kLargestPdfScale)) return std::nullopt;
      options.scale = member.get<double>();
    } else {
      return std::nullopt;
    }
  }
  // A custom sheet has both sides and no name; a named one neither.
  const bool custom = value.contains("paper_width_mm") || value.contains("paper_height_mm");
  // Which keys occur together can only be judged on the whole object, hence after the loop. A
  // width of 100 without a height is refused, as is either side next to `paper`.
  if (custom) {
    if (value.contains("paper") || !value.contains("paper_width_mm") ||
        !value.contains("paper_height_mm")) {
      return std::nullopt;
    }
    options.paper = Paper::kCustom;
  }
  return options;
}

Json EncodePdfOptions(const PdfOptions& options) {
  Json json = {{"landscape", options.landscape},
               {"print_background", options.print_background},
               {"margins_mm", options.margins_mm}};
  // Only one form is written: sides set alongside a named paper are dropped, since the reader
  // refuses both together.
  if (options.paper == Paper::kCustom) {
    json["paper_width_mm"] = options.paper_width_mm;
    json["paper_height_mm"] = options.paper_height_mm;
  } else {
    json["paper"] = std::string(PaperName(options.paper));
  }
  // Left out at their defaults, so that a request of the first options is the bytes it was.
  if (!options.page_ranges.empty()) json["page_ranges"] = PageRangesText(options.page_ranges);
  if (options.scale != 1) json["scale"] = options.scale;
  return json;
}

}  // namespace k27::sdk::http::render_protocol
