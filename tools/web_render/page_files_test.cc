#include "tools/web_render/page_files.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/test_util.h"
#include "tools/web_render/folder_test_util.h"
#include "tools/web_render/output.h"

namespace k27::tools::web_render {
namespace {

using ::k27::testing::ReadFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::List;

class PageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's inside dir_ itself, so in_ and out_ can be derived only after it
    // has run.
    dir_ = absl::StrCat(::testing::TempDir(), "/page_files_test_XXXXXX");
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    in_ = dir_ + "/in";
    out_ = dir_ + "/out";
    ASSERT_EQ(mkdir(in_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  }
  void TearDown() override { ASSERT_EQ(system(absl::StrCat("rm -rf '", dir_, "'").c_str()), 0); }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next step reads or links the file. A failed open is not reported here.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }

  // Record writes the record as a small JSON text of what it is told, for the tests to read.
  static absl::StatusOr<std::string> Record(const Json& files, const absl::Status& status,
                                            const std::vector<std::string>& missing) {
    // Each inner pair starts with a string, which makes the JSON library build an object instead
    // of an array of arrays.
    Json record = {
        {"files", files}, {"code", absl::StatusCodeToString(status.code())}, {"missing", missing}};
    return record.dump();
  }

  std::string dir_;
  std::string in_;
  std::string out_;
};

// Each case links or writes something into the output folder, then asks whether the names given
// would hit an input. Both the device and the inode decide, so equal paths are not needed for a
// refusal and equal contents are not enough for one.
TEST_F(PageFilesTest, RefusesToOverwriteWhatTheRunReadsByIdentity) {
  struct Case {
    std::string name;
    std::string out_dir;
    std::vector<std::string> names;
    std::vector<FileRead> read;
    // Sets the scene in the output folder; `in_` holds page.html and cookies.json.
    std::function<void(const std::string& out)> scene;
    std::string refusal;  // empty: allowed
  };
  const std::string page = in_ + "/page.html";
  const std::string cookies = in_ + "/cookies.json";
  Write(page, "<p>mine</p>");
  Write(cookies, "[]");
  auto nothing = [](const std::string&) {};
  const std::vector<Case> cases = {
      {"the page's own folder",
       in_,
       {"page"},
       {{page, "the page"}},
       nothing,
       "the output would overwrite the page " + page + ": " + page + " is the same name"},
      {"the folder by another spelling",
       in_ + "/.",
       {"page"},
       {{page, "the page"}},
       nothing,
       "is the same file"},
      {"a hard link of the page",
       out_,
       {"page"},
       {{page, "the page"}},
       [&](const std::string& out) {
         // ASSERT_EQ returns from the enclosing function, here only the lambda: a failed link
         // marks the test failed, but the case still goes on to its check.
         ASSERT_EQ(link(page.c_str(), (out + "/page.html").c_str()), 0);
       },
       "is the same file"},
      {"a page file of another kind",
       out_,
       {"notes"},
       {{cookies, "the --cookies file"}},
       [&](const std::string& out) {
         // No page file named notes exists but this one, so the search skips the absent kinds and
         // matches at the cookies suffix.
         ASSERT_EQ(link(cookies.c_str(), (out + "/notes.cookies.json").c_str()), 0);
       },
       "the --cookies file " + cookies},
      {"the record's name",
       out_,
       {"a", "notes"},
       {{cookies, "the --cookies file"}},
       [&](const std::string& out) {
         // Nothing exists for the name "a", so the match comes from the second name and from the
         // record kind, which RefuseOverwrites adds to the kinds it goes through.
         ASSERT_EQ(link(cookies.c_str(), (out + "/notes.json").c_str()), 0);
       },
       "notes.json is the same file"},
      {"the same name, another file",
       out_,
       {"page"},
       {{page, "the page"}},
       [&](const std::string& out) { Write(out + "/page.html", "<p>mine</p>"); },
       ""},
      {"a link to the page, which is replaced",
       out_,
       {"page"},
       {{page, "the page"}},
       [&](const std::string& out) {
         // lstat reports the link's own inode, which differs from the page's, so the link does not
         // count as the input.
         ASSERT_EQ(symlink(page.c_str(), (out + "/page.html").c_str()), 0);
       },
       ""},
      {"a file of the run no page would have",
       out_,
       {"page"},
       {{cookies, "the --cookies file"}},
       [&](const std::string& out) {
         // The cookies kind ends in .cookies.json, so page.cookies is a name RefuseOverwrites
         // never looks up, although it shares the input's inode.
         ASSERT_EQ(link(cookies.c_str(), (out + "/page.cookies").c_str()), 0);
       },
       ""},
      {"an input that is not there",
       out_,
       {"page"},
       {{in_ + "/gone.html", "the page"}},
       nothing,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is made anew because a link left by one case would decide the next. Removing the
    // links leaves the inputs in in_ as they were: a hard link is just one more name, and rm does
    // not follow symbolic links.
    ASSERT_EQ(system(absl::StrCat("rm -rf '", out_, "' && mkdir '", out_, "'").c_str()), 0);
    c.scene(out_);
    // The first two cases pass in_ as the output folder. Spelled with a trailing "/.", the path
    // built is in/./page.html, which differs as text from the input's path but has the same inode,
    // hence "the same file" and not "the same name".
    absl::Status status = RefuseOverwrites(c.out_dir, c.names, c.read);
    if (c.refusal.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(status.message(), HasSubstr(c.refusal));
      EXPECT_THAT(status.message(), HasSubstr("-o DIR"));
    }
  }
}

TEST_F(PageFilesTest, AWholeSetWithItsRecordAndNoEarlierRunsFiles) {
  Write(out_ + "/p.png", "an earlier run's picture");
  // The kinds repeat keys and suffixes of kPageFileKinds. The keys must agree with that table,
  // since the clean-up compares them: under an unknown key, a file with the suffix .html would be
  // removed right after it was written.
  const std::vector<OutputFile> files = {{{"html", ".html"}, "<p>x</p>"}, {{"text", ".txt"}, "x"}};
  PageWrite written = WritePageFiles(out_, "p", files, Record);
  ASSERT_TRUE(written.status.ok()) << written.status;
  EXPECT_TRUE(written.record_written);
  EXPECT_TRUE(written.missing.empty());
  EXPECT_THAT(List(out_), ElementsAre("p.html", "p.json", "p.txt"));
  EXPECT_EQ(ReadFile(out_ + "/p.html"), "<p>x</p>");
  EXPECT_EQ(
      written.files,
      Json({{"html", out_ + "/p.html"}, {"text", out_ + "/p.txt"}, {"json", out_ + "/p.json"}}));
  EXPECT_EQ(ReadFile(out_ + "/p.json"), written.record);
  // The record lists its own path as well, because WritePageFiles adds the "json" entry before it
  // calls the callback.
  EXPECT_EQ(ParseJson(written.record, "record")->at("files"), written.files);
}

// A file that cannot be written takes the page's other files with it: the record alone says what
// is missing. A record that cannot be written takes everything: nothing of the page is left.
TEST_F(PageFilesTest, PartOfAPageIsNeverLeft) {
  struct Case {
    std::string name;
    std::string blocked;  // a folder in the way of this file
    std::vector<std::string> left;
    bool record_written;
  };
  // With p.txt blocked, p.html is written first and then removed again, so only p.json joins the
  // blocking folder. With p.json blocked, both page files are written and then removed. The names
  // in left are in sorted order because they are compared with the listing position by position.
  const std::vector<Case> cases = {
      {"the text cannot be written", "p.txt", {"p.json", "p.txt"}, true},
      {"the first file cannot be written", "p.html", {"p.html", "p.json"}, true},
      {"the record cannot be written", "p.json", {"p.json"}, false},
  };
  const std::vector<OutputFile> files = {{{"html", ".html"}, "<p>x</p>"}, {{"text", ".txt"}, "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(absl::StrCat("rm -rf '", out_, "' && mkdir '", out_, "'").c_str()), 0);
    // No case lists p.png in left: the earlier run's picture has to go even when this run's write
    // fails.
    Write(out_ + "/p.png", "an earlier run's picture");
    // A non-empty folder of the file's name: neither a rename nor a removal replaces it.
    ASSERT_EQ(mkdir((out_ + "/" + c.blocked).c_str(), 0755), 0);
    Write(out_ + "/" + c.blocked + "/keep", "");
    PageWrite written = WritePageFiles(out_, "p", files, Record);
    EXPECT_FALSE(written.status.ok());
    EXPECT_THAT(written.status.message(), HasSubstr(out_ + "/" + c.blocked));
    EXPECT_EQ(written.record_written, c.record_written);
    // Both keys are missing in every case, also the one whose own write succeeded, since that file
    // is taken away again.
    EXPECT_THAT(written.missing, ElementsAre("html", "text"));
    // What is left is the blocking folder and, when it could be written, the record.
    EXPECT_EQ(List(out_), c.left);
    absl::StatusOr<Json> record = ParseJson(written.record, "record");
    ASSERT_TRUE(record.ok()) << record.status();
    EXPECT_EQ((*record)["missing"], Json({"html", "text"}));
    // When p.json is blocked the callback runs twice, first with an OK status and then with the
    // write failure; the text kept is that of the second call, so its code matches the returned
    // status.
    EXPECT_EQ((*record)["code"], absl::StatusCodeToString(written.status.code()));
    // The record names only what is there.
    const Json expected =
        c.record_written ? Json({{"json", out_ + "/p.json"}}) : Json(Json::object());
    EXPECT_EQ((*record)["files"], expected);
    EXPECT_EQ(written.files, expected);
  }
}

// The callback fails on both calls, so the record text stays empty. p.html is already on disk when
// the first call fails, and the empty folder at the end shows that it was removed.
TEST_F(PageFilesTest, ARecordThatDoesNotPrintLeavesNothing) {
  const std::vector<OutputFile> files = {{{"html", ".html"}, "<p>x</p>"}};
  PageWrite written = WritePageFiles(
      out_, "p", files, [](const Json&, const absl::Status&, const std::vector<std::string>&) {
        return absl::StatusOr<std::string>(absl::InvalidArgumentError("bytes that are not UTF-8"));
      });
  EXPECT_EQ(written.status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_FALSE(written.record_written);
  EXPECT_TRUE(written.record.empty());
  EXPECT_THAT(List(out_), ::testing::IsEmpty());
}

// The errors that stop a run concern the folder or its limits and would meet the next page too.
// EISDIR and EIO map to INTERNAL, which StopsTheRun does not match, so the run may go on with
// other pages.
TEST(FileError, TheCodeSaysWhetherTheFolderCanTakeMore) {
  struct Case {
    int error;
    absl::StatusCode code;
    bool stops;
  } cases[] = {
      {ENOSPC, absl::StatusCode::kResourceExhausted, true},
      {EDQUOT, absl::StatusCode::kResourceExhausted, true},
      {EFBIG, absl::StatusCode::kResourceExhausted, true},
      {EROFS, absl::StatusCode::kResourceExhausted, true},
      {EACCES, absl::StatusCode::kPermissionDenied, true},
      {EISDIR, absl::StatusCode::kInternal, false},
      {EIO, absl::StatusCode::kInternal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strerror(c.error));
    absl::Status status = FileError("cannot write out/p.html", c.error);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), absl::StrCat("cannot write out/p.html: ", strerror(c.error)));
    EXPECT_EQ(StopsTheRun(status), c.stops);
  }
}

// The empty listing after the successful call shows that the probe file was removed. In a folder
// that does not exist the probe cannot be created, and the system's reason ends the message.
TEST_F(PageFilesTest, TheFolderIsTriedForWriting) {
  EXPECT_TRUE(CheckFolderWritable(out_).ok());
  EXPECT_THAT(List(out_), ::testing::IsEmpty());
  absl::Status missing = CheckFolderWritable(out_ + "/none");
  EXPECT_EQ(missing.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(missing.message(), HasSubstr("cannot write into the output folder " + out_ +
                                           "/none: No such file or directory"));
}

}  // namespace
}  // namespace k27::tools::web_render
