/*
 * Checks the PDF settings' reader and writer against each other: defaults, round trips, and a
 * table of values that must be refused. Round trips compare typed fields, not JSON text, because
 * encoding fills in members the input left out. Page ranges are also tested directly through
 * ParsePageRanges.
 */
#include "sdk/http/render/pdf_options.h"

#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace k27::sdk::http::render_protocol {
namespace {

// An empty object is accepted just like null, as no key is required.
TEST(ReadPdfOptions, NullIsTheDefaults) {
  std::optional<PdfOptions> options = ReadPdfOptions(nullptr);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->paper, Paper::kA4);
  EXPECT_FALSE(options->landscape);
  EXPECT_FALSE(options->print_background);
  EXPECT_EQ(options->margins_mm, 10);
  EXPECT_TRUE(ReadPdfOptions(Json::object()).has_value());
}

// The samples include both ends of the margin range, 0 and kLargestPdfMarginMm, which must be
// accepted.
TEST(ReadPdfOptions, WhatEncodeWritesReadsBack) {
  for (const PdfOptions& options :
       std::vector<PdfOptions>{{},
                               {.paper = Paper::kLetter, .landscape = true},
                               {.print_background = true, .margins_mm = 0},
                               {.paper = Paper::kLetter, .margins_mm = kLargestPdfMarginMm}}) {
    const Json encoded = EncodePdfOptions(options);
    SCOPED_TRACE(encoded.dump());
    std::optional<PdfOptions> read = ReadPdfOptions(encoded);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->paper, options.paper);
    EXPECT_EQ(read->landscape, options.landscape);
    EXPECT_EQ(read->print_background, options.print_background);
    EXPECT_EQ(read->margins_mm, options.margins_mm);
  }
  EXPECT_EQ(EncodePdfOptions({.paper = Paper::kLetter})["paper"], "Letter");
  EXPECT_FALSE(EncodePdfOptions({}).contains("scale")) << "the first options' bytes, unchanged";
  EXPECT_FALSE(EncodePdfOptions({}).contains("page_ranges"));
  // A margin need not be a whole number of millimetres.
  EXPECT_EQ(ReadPdfOptions({{"margins_mm", 12.5}})->margins_mm, 12.5);
}

// Reads, encodes and reads again. The text may change on the way while the value does not: "1-3,
// 5,7-" is written as "1-3,5,7-1000000".
TEST(ReadPdfOptions, PapersRangesAndScaleReadBack) {
  for (const char* text : {R"({"paper": "Legal"})", R"({"paper": "A3", "scale": 0.5})",
                           R"({"paper": "A5", "page_ranges": "1-3, 5,7-"})",
                           R"({"paper_width_mm": 100, "paper_height_mm": 150.5})"}) {
    SCOPED_TRACE(text);
    std::optional<PdfOptions> options = ReadPdfOptions(Json::parse(text));
    ASSERT_TRUE(options.has_value());
    std::optional<PdfOptions> again = ReadPdfOptions(EncodePdfOptions(*options));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->paper, options->paper);
    EXPECT_EQ(again->paper_width_mm, options->paper_width_mm);
    EXPECT_EQ(again->paper_height_mm, options->paper_height_mm);
    EXPECT_EQ(again->page_ranges, options->page_ranges);
    EXPECT_EQ(again->scale, options->scale);
  }
  // Giving both sides is enough to select the custom sheet; no key names it.
  EXPECT_EQ(
      ReadPdfOptions(Json::parse(R"({"paper_width_mm": 100, "paper_height_mm": 150})"))->paper,
      Paper::kCustom);
  EXPECT_EQ(ParsePageRanges("1-3, 5,7-"), (std::vector<PageRange>{{1, 3}, {5, 5}, {7, kLastPage}}));
}

// Numeric cases lie just outside their limits, such as 49 and 2001 for a sheet's side or 0.09 and
// 2.01 for the scale. Others show that paper names are case-sensitive, that 1 is no boolean, and
// that an explicit null is not the same as an absent key.
TEST(ReadPdfOptions, RefusesAnythingElse) {
  const std::vector<Json> refused = {
      "A4",
      Json::array({"A4"}),
      {{"paper", "B5"}},
      {{"paper", "A4"}, {"paper_width_mm", 100}, {"paper_height_mm", 100}},
      {{"paper_width_mm", 100}},
      {{"paper_width_mm", 49}, {"paper_height_mm", 100}},
      {{"paper_width_mm", 100}, {"paper_height_mm", 2001}},
      {{"page_ranges", ""}},
      {{"page_ranges", "0"}},
      {{"page_ranges", "3-2"}},
      {{"page_ranges", "1,,2"}},
      {{"page_ranges", "a"}},
      {{"page_ranges", 1}},
      {{"scale", 0.09}},
      {{"scale", 2.01}},
      {{"paper", "letter"}},
      {{"paper", nullptr}},
      {{"landscape", 1}},
      {{"print_background", "true"}},
      {{"margins_mm", -0.1}},
      {{"margins_mm", kLargestPdfMarginMm + 0.1}},
      {{"margins_mm", std::numeric_limits<double>::infinity()}},
      {{"margins_mm", true}},
      {{"paper", "A4"}, {"orientation", "landscape"}},
  };
  for (const Json& value : refused) {
    SCOPED_TRACE(value.dump());
    // An expectation and not an assertion, so the remaining values are still tried after a
    // failure.
    EXPECT_FALSE(ReadPdfOptions(value).has_value());
  }
}

}  // namespace
}  // namespace k27::sdk::http::render_protocol
