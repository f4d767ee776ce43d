// End-to-end tests of the document a render hands over: the page printed as a PDF, the saved HTML
// that says it is UTF-8, and the URL of the document that was serialized. The real helper, real
// WebKit, a local HTTP server on 127.0.0.1 and the shared headless display of the test run.

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "k27/utf8.h"
#include "tests/support/test_http_server.h"
#include "tests/support/test_util.h"
#include "tests/web_render_helper/helper_process.h"

namespace k27::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// After gives, for each place the PDF name `name` ("/Type") stands in `pdf`, the text after it
// from its first character that is not white space.
std::vector<std::string_view> After(std::string_view pdf, std::string_view name) {
  std::vector<std::string_view> rests;
  for (size_t at = pdf.find(name); at != std::string_view::npos; at = pdf.find(name, at + 1)) {
    const size_t end = at + name.size();
    // A longer name ("/Types") is another name.
    if (end < pdf.size() && absl::ascii_isalnum(static_cast<unsigned char>(pdf[end]))) continue;
    std::string_view rest = pdf.substr(end);
    while (!rest.empty() && absl::ascii_isspace(static_cast<unsigned char>(rest[0]))) {
      rest.remove_prefix(1);
    }
    rests.push_back(rest);
  }
  return rests;
}

// PageCount counts the page objects of a PDF ("/Type /Page", not "/Type /Pages").
int PageCount(const std::string& pdf) {
  int pages = 0;
  for (std::string_view rest : After(pdf, "/Type")) {
    if (!After(rest.substr(0, 6), "/Page").empty()) ++pages;
  }
  return pages;
}

// MediaBoxes are the page sizes a PDF declares, "width x height" in points rounded to whole ones.
std::vector<std::string> MediaBoxes(const std::string& pdf) {
  std::vector<std::string> boxes;
  for (std::string_view rest : After(pdf, "/MediaBox")) {
    if (rest.empty() || rest[0] != '[') continue;
    const std::string numbers(rest.substr(1, rest.find(']')));
    std::istringstream in(numbers);
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!(in >> x0 >> y0 >> x1 >> y1)) continue;
    boxes.push_back(absl::StrCat(std::lround(x1 - x0), " x ", std::lround(y1 - y0)));
  }
  return boxes;
}

// Poppler runs one of poppler-utils' programs on `pdf` (as in.pdf, in a scratch folder, with
// `arguments` after the program's name) and returns the file it wrote there as `output`.
std::string Poppler(const std::string& pdf, const std::string& arguments,
                    const std::string& output) {
  char made[] = "/tmp/k27-poppler-XXXXXX";
  EXPECT_NE(mkdtemp(made), nullptr);
  const std::string folder = made;
  {
    std::ofstream file(folder + "/in.pdf", std::ios::binary);
    file << pdf;
  }
  const int status = system(absl::StrCat("cd '", folder, "' && ", arguments).c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arguments << ": " << status;
  std::string bytes = ReadFile(absl::StrCat(folder, "/", output));
  std::filesystem::remove_all(folder);
  return bytes;
}

// PdfText is the text of a PDF as pdftotext reads it.
std::string PdfText(const std::string& pdf) {
  return Poppler(pdf, "pdftotext in.pdf out.txt", "out.txt");
}

// PixelOfFirstPage is the colour, "r g b", of the first page at a point given in fractions of its
// width and height, from pdftoppm's picture of it.
std::string PixelOfFirstPage(const std::string& pdf, double x, double y) {
  const std::string ppm =
      Poppler(pdf, "pdftoppm -r 20 -f 1 -l 1 -singlefile in.pdf out", "out.ppm");
  // A binary PPM: "P6", width, height, 255, each after white space, then RGB bytes.
  std::istringstream header(ppm);
  std::string magic;
  int width = 0, height = 0, largest = 0;
  header >> magic >> width >> height >> largest;
  const size_t pixels = static_cast<size_t>(header.tellg()) + 1;
  if (magic != "P6" || width <= 0 || height <= 0 || ppm.size() < pixels + 3u * width * height) {
    ADD_FAILURE() << "pdftoppm wrote no picture";
    return "";
  }
  const size_t at =
      pixels + 3u * (static_cast<size_t>(y * height) * width + static_cast<size_t>(x * width));
  return absl::StrCat(static_cast<uint8_t>(ppm[at]), " ", static_cast<uint8_t>(ppm[at + 1]), " ",
                      static_cast<uint8_t>(ppm[at + 2]));
}

// A page of three printed pages (each section ends one), with a part that only the screen shows.
constexpr char kThreePages[] = R"(<html><head><title>Three</title><style>
  section { break-after: page; }
  section:last-child { break-after: auto; }
  body { background: rgb(200, 30, 30); }
  @media print { .screen-only { display: none } }
</style></head><body>
<section><p>First printed page</p><p class="screen-only">Only on the screen</p></section>
<section><p>Second printed page</p></section>
<section><p>Third printed page</p></section>
</body></html>)";

class DocumentTest : public ::testing::Test {
 protected:
  TestHttpServer server_;
};

TEST_F(DocumentTest, PrintsThePageOnThePaperAsked) {
  server_.Serve("/three", {.body = kThreePages});
  struct Case {
    std::string name;
    Json options;
    std::string media_box;
    std::string background;  // the colour low on the first page, under no text
  };
  // A4 is 210 × 297 mm, 595 × 842 points; Letter is 8.5 × 11 in, 612 × 792 points, and turned for
  // landscape. The first case also asks for the snapshot, which comes before the PDF. Print styles
  // leave the page's background out unless it is asked for.
  const std::vector<Case> cases = {
      {"A4 by default, with the snapshot",
       {{"include_image", true}, {"pdf", true}},
       "595 x 842",
       "255 255 255"},
      {"Letter, landscape, with backgrounds",
       {{"pdf", true},
        {"pdf_options", {{"paper", "Letter"}, {"landscape", true}, {"print_background", true}}}},
       "792 x 612",
       "200 30 30"},
  };
  // The printer writes into a private folder under TMPDIR, gone when the print is.
  char tmpdir[] = "/tmp/k27-print-tmpdir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpdir), nullptr);
  HelperProcess::Environment environment = HelperProcess::DefaultEnvironment();
  environment["TMPDIR"] = tmpdir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperResult result = RunHelper(Render(server_.Url("/three"), c.options), environment);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir));
    std::vector<std::string> roles;
    for (const HelperFrame& frame : result.frames) {
      if (frame.message.is_object() && frame.message.value("type", "") == "artifact_begin") {
        roles.push_back(frame.message["role"]);
      }
    }
    if (c.options.contains("include_image")) {
      EXPECT_THAT(roles, ElementsAre("html", "text", "snapshot", "pdf"));
    } else {
      EXPECT_THAT(roles, ElementsAre("html", "text", "pdf"));
    }
    ASSERT_EQ(result.Types().back(), "complete") << Error(result);
    const std::string pdf = result.Artifact("pdf").value_or("");
    EXPECT_EQ(result.Begin("pdf")->at("mimetype"), "application/pdf");
    EXPECT_EQ(result.Begin("pdf")->at("size"), pdf.size());
    EXPECT_THAT(pdf, StartsWith("%PDF-"));
    EXPECT_EQ(PageCount(pdf), 3);
    const std::vector<std::string> boxes = MediaBoxes(pdf);
    ASSERT_FALSE(boxes.empty());
    for (const std::string& box : boxes) EXPECT_EQ(box, c.media_box);
    // Print styles apply: what only the screen shows is not printed, but the screen's text has it.
    const std::string text = PdfText(pdf);
    EXPECT_THAT(text, AllOf(HasSubstr("First printed page"), HasSubstr("Third printed page"),
                            Not(HasSubstr("Only on the screen"))));
    EXPECT_THAT(*result.Artifact("text"), HasSubstr("Only on the screen"));
    EXPECT_EQ(PixelOfFirstPage(pdf, 0.5, 0.8), c.background);
  }
  std::filesystem::remove_all(tmpdir);
}

// The engine embeds each font whole (700 KB for a few words); the helper cuts them down to the
// glyphs the page shows, and what is printed still reads as it did.
TEST_F(DocumentTest, PapersPageRangesAndFontsCutToWhatThePageUses) {
  server_.Serve("/three", {.body = kThreePages});
  struct Case {
    std::string name;
    Json pdf_options;
    int pages;
    std::string media_box;
    std::vector<std::string> printed;
  };
  const std::vector<Case> cases = {
      {"all of A4",
       Json::object(),
       3,
       "595 x 842",
       {"First printed page", "Second printed page", "Third printed page"}},
      {"the second page of A5",
       {{"paper", "A5"}, {"page_ranges", "2"}},
       1,
       "420 x 595",
       {"Second printed page"}},
      {"pages 2 to the end of a custom sheet",
       {{"paper_width_mm", 100}, {"paper_height_mm", 150}, {"page_ranges", "2-"}},
       2,
       "283 x 425",
       {"Second printed page", "Third printed page"}},
      {"Legal, landscape",
       {{"paper", "Legal"}, {"landscape", true}},
       3,
       "1008 x 612",
       {"First printed page"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperResult result =
        RunHelper(Render(server_.Url("/three"), {{"pdf", true}, {"pdf_options", c.pdf_options}}));
    ASSERT_EQ(result.Types().back(), "complete") << Error(result);
    const std::string pdf = result.Artifact("pdf").value_or("");
    EXPECT_EQ(PageCount(pdf), c.pages);
    for (const std::string& box : MediaBoxes(pdf)) EXPECT_EQ(box, c.media_box);
    const std::string text = PdfText(pdf);
    for (const std::string& line : c.printed) EXPECT_THAT(text, HasSubstr(line));
    if (c.pages < 3) {
      EXPECT_THAT(text, Not(HasSubstr("First printed page")));
    }
    // A few dozen glyphs of one font: tens of kilobytes at most, where the whole font is 700.
    EXPECT_LT(pdf.size(), 60000u);
    EXPECT_THAT(Poppler(pdf, "pdffonts in.pdf > out.txt", "out.txt"), HasSubstr("yes yes"))
        << "the fonts are embedded, as subsets";
  }
}

TEST_F(DocumentTest, SavedHtmlIsUtf8AndSaysSo) {
  // ISO-8859-1 bytes: é is E9, ü is FC.
  server_.Serve("/latin1", {.body = "<html><head><meta charset=\"iso-8859-1\"><title>caf\xE9"
                                    "</title></head><body><p>caf\xE9 gr\xFC\xDF</p></body></html>",
                            .content_type = "text/html; charset=ISO-8859-1"});
  HelperResult result = RunHelper(Render(server_.Url("/latin1")));
  ASSERT_EQ(result.Types().back(), "complete") << Error(result);
  const std::string html = result.Artifact("html").value_or("");
  EXPECT_TRUE(IsWellFormedUtf8(html));
  EXPECT_THAT(html, AllOf(StartsWith("<html><head><meta charset=\"utf-8\"><title>caf\xC3\xA9"),
                          HasSubstr("caf\xC3\xA9 gr\xC3\xBC\xC3\x9F"), Not(HasSubstr("8859"))));
  EXPECT_EQ(*result.Artifact("text"), "caf\xC3\xA9 gr\xC3\xBC\xC3\x9F");
}

// The saved file keeps every node of the document, the doctype that decides its mode first, and
// names UTF-8 where the page's charset came from the HTTP header alone; served again as a file
// is (text/html, no charset), it reads as the page did, in the same mode.
TEST_F(DocumentTest, SavedHtmlReopensAsThePageRead) {
  const std::string probe =
      "<script>document.body.append(' ' + document.compatMode)</script></body></html>";
  struct Case {
    std::string name, body, saved_start, mode;
  };
  const std::vector<Case> cases = {
      {"html5 doctype, charset in the header only",
       "<!DOCTYPE html><html><head><title>caf\xC3\xA9</title></head><body>caf\xC3\xA9",
       "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>caf\xC3\xA9</title>",
       "CSS1Compat"},
      {"a legacy doctype and a comment before the root",
       "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<!-- kept -->\n"
       "<html><head><meta charset=\"utf-8\"></head><body>caf\xC3\xA9",
       "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><!-- kept --><html><head>"
       "<meta charset=\"utf-8\"></head>",
       "BackCompat"},
      {"no doctype", "<html><head></head><body>caf\xC3\xA9",
       "<html><head><meta charset=\"utf-8\"></head>", "BackCompat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Serve("/page", {.body = c.body + probe, .content_type = "text/html; charset=utf-8"});
    HelperResult first = RunHelper(Render(server_.Url("/page")));
    ASSERT_EQ(first.Types().back(), "complete") << Error(first);
    const std::string saved = first.Artifact("html").value_or("");
    EXPECT_THAT(saved, StartsWith(c.saved_start));
    EXPECT_EQ(*first.Artifact("text"), "caf\xC3\xA9 " + c.mode);

    // The saved bytes, without the script's own addition, as a file server would send them.
    std::string file = saved;
    const std::string added = " " + c.mode + "</body>";
    ASSERT_THAT(file, HasSubstr(added));
    file.replace(file.find(added), added.size(), "</body>");
    server_.Serve("/saved", {.body = file, .content_type = "text/html"});
    HelperResult reopened = RunHelper(Render(server_.Url("/saved")));
    ASSERT_EQ(reopened.Types().back(), "complete") << Error(reopened);
    EXPECT_EQ(*reopened.Artifact("text"), "caf\xC3\xA9 " + c.mode);
  }
}

TEST_F(DocumentTest, DocumentUrlIsThePageThatWasRead) {
  // The page moved to is ISO-8859-1 too: declared by http-equiv, or by the HTTP header alone.
  server_.Serve("/moved-by-script",
                {.body = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                         "charset=windows-1252\"></head><body><p>moved by a script \xE9</p>"
                         "</body></html>",
                 .content_type = "text/html; charset=windows-1252"});
  server_.Serve("/moved-by-refresh", {.body = "<p>moved by a refresh \xE9</p>",
                                      .content_type = "text/html; charset=ISO-8859-1"});
  server_.Serve("/script", {.body = "<p>first</p><script>addEventListener('load', () => "
                                    "location.replace('/moved-by-script'));</script>"});
  server_.Serve("/refresh", {.body = "<html><head><meta http-equiv=\"refresh\" content=\"0; "
                                     "url=/moved-by-refresh\"></head><body><p>first</p></body>"
                                     "</html>"});
  struct Case {
    std::string start, moved_to, text, head;
  };
  const std::vector<Case> cases = {
      {"/script", "/moved-by-script", "moved by a script \xC3\xA9",
       "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"},
      {"/refresh", "/moved-by-refresh", "moved by a refresh \xC3\xA9",
       "<html><head><meta charset=\"utf-8\"></head>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // The move, which a local server serves in milliseconds, has the settle's seconds to happen
    // in, a margin for a loaded machine and the sanitizer builds.
    HelperResult result = RunHelper(Render(server_.Url(c.start), {{"settle_ms", 6000}}));
    ASSERT_EQ(result.Types().back(), "complete") << Error(result);
    EXPECT_EQ(result.Find("response")->at("final_url"), server_.Url(c.start));
    EXPECT_EQ(result.Begin("html")->at("document_url"), server_.Url(c.moved_to));
    EXPECT_EQ(*result.Artifact("text"), c.text);
    EXPECT_THAT(*result.Artifact("html"), StartsWith(c.head));
  }
}

// A navigation the page makes while it still loads (an image that never ends keeps its load
// open) is followed, and the document it lands on is the one read; a page that never stops
// navigating ends like a chain of redirects.
TEST_F(DocumentTest, ThePagesOwnNavigationsAreFollowed) {
  server_.Hang("/endless-image");
  server_.Serve("/landed", {.body = "<p>landed</p>"});
  const std::string still_loading = "<p>first</p><img src='/endless-image'>";
  server_.Serve("/replace",
                {.body = still_loading +
                         "<script>setTimeout(() => location.replace('/landed'), 0)</script>"});
  server_.Serve("/submit",
                {.body = still_loading + "<form action='/landed'><input name='q' value='1'></form>"
                                         "<script>document.forms[0].submit()</script>"});
  // A move of the history within the document is no navigation, but it is the document's URL.
  server_.Serve("/history", {.body = "<p>landed</p><script>history.pushState(null, '', "
                                     "'/pushed')</script>"});
  struct Case {
    std::string start, landed;
  };
  for (const Case& c : std::vector<Case>{
           {"/replace", "/landed"}, {"/submit", "/landed?q=1"}, {"/history", "/pushed"}}) {
    SCOPED_TRACE(c.start);
    HelperResult result = RunHelper(Render(server_.Url(c.start)));
    ASSERT_EQ(result.Types().back(), "complete") << Error(result);
    EXPECT_EQ(result.Find("response")->at("final_url"), server_.Url(c.start));
    EXPECT_EQ(result.Begin("html")->at("document_url"), server_.Url(c.landed));
    EXPECT_EQ(*result.Artifact("text"), "landed");
  }

  server_.Serve("/again", {.body = "<p>again</p><script>location.reload()</script>"});
  HelperResult looping = RunHelper(Render(server_.Url("/again"), {{"max_redirects", 2}}));
  EXPECT_EQ(*looping.Find("error"),
            (Json{{"type", "error"},
                  {"code", "RESOURCE_EXHAUSTED"},
                  {"message", "web-render exceeded options.max_redirects"}}));
  // The first load, the two allowed, and the one stopped as it started.
  EXPECT_LE(server_.RequestsFor("/again").size(), 4u);
}

}  // namespace
}  // namespace k27::testing
