#include "helpers/web_render/pdf_fonts.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gtest/gtest.h"

namespace k27::web_render {
namespace {

// Pdf is a file of `objects` (each "N 0 obj ... endobj\n", numbered from 1) with a classic table.
std::string Pdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const size_t xref = out.size();
  absl::StrAppend(&out, "xref\n0 ", objects.size() + 1, "\n0000000000 65535 f \n");
  for (size_t offset : offsets) absl::StrAppend(&out, absl::StrFormat("%010d 00000 n \n", offset));
  absl::StrAppend(&out, "trailer\n<</Size ", objects.size() + 1, " /Root 1 0 R>>\nstartxref\n",
                  xref, "\n%%EOF\n");
  return out;
}

TEST(SubsetPdfFonts, WhatItCannotReadOrCutStaysAsItIs) {
  const std::string font_file =
      "3 0 obj\n<</Length1 4\n/Filter /FlateDecode\n/Length 4>> stream\nnope\nendstream\nendobj\n";
  const std::vector<std::string> cases = {
      "",
      "not a pdf at all",
      "%PDF-1.4\nstartxref\n999999\n%%EOF\n",
      Pdf({"1 0 obj\n<</Type /Catalog>>\nendobj\n"}),
      // A font whose stream does not inflate.
      Pdf({"1 0 obj\n<</Type /Font /Subtype /CIDFontType2 /CIDToGIDMap /Identity "
           "/FontDescriptor 2 0 R /W [0 [500]]>>\nendobj\n",
           "2 0 obj\n<</Type /FontDescriptor /FontFile2 3 0 R>>\nendobj\n", font_file}),
      // A font whose glyphs go by a map of their own.
      Pdf({"1 0 obj\n<</Type /Font /Subtype /CIDFontType2 /CIDToGIDMap 4 0 R "
           "/FontDescriptor 2 0 R /W [0 [500]]>>\nendobj\n",
           "2 0 obj\n<</Type /FontDescriptor /FontFile2 3 0 R>>\nendobj\n", font_file}),
  };
  for (const std::string& pdf : cases) {
    SCOPED_TRACE(pdf.substr(0, 60));
    EXPECT_EQ(SubsetPdfFonts(pdf), pdf);
  }
  // An incremental update (a second table) is not this unit's to rewrite.
  const std::string updated = Pdf({"1 0 obj\n<<>>\nendobj\n"}) + "xref\n0 1\n/Prev 9\n";
  EXPECT_EQ(SubsetPdfFonts(updated), updated);
}

}  // namespace
}  // namespace k27::web_render
