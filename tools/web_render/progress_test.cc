#include "tools/web_render/progress.h"

#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "absl/strings/match.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::tools::web_render {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Captured is a FILE whose text the test reads back.
class Captured {
 public:
  Captured() : file_(open_memstream(&data_, &size_)) {}
  ~Captured() {
    // Closing comes first, since it may still write to the buffer; the buffer of open_memstream is
    // the caller's to free.
    fclose(file_);
    free(data_);
  }
  FILE* file() { return file_; }
  std::string text() {
    // `data_` and `size_` are only up to date after a flush.
    fflush(file_);
    return std::string(data_, size_);
  }
  // last_line is what the terminal shows last: the text after the last carriage return.
  std::string last_line() {
    std::string all = text();
    size_t cr = all.rfind("\r\x1b[K");
    // The marker is four bytes: the carriage return, ESC, `[` and `K`.
    return cr == std::string::npos ? all : all.substr(cr + 4);
  }

 private:
  // Both are declared before `file_`, so their initializers run before open_memstream stores into
  // them, not after.
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

TEST(ProgressTest, LiveLineShowsTheRendersInFlightFromTheStart) {
  Captured out;
  absl::Time now = absl::UnixEpoch();
  // The clock reads `now` by reference, so each `now +=` below moves the elapsed time.
  Progress progress(out.file(), 6, /*live=*/true, /*quiet=*/false, [&] { return now; });
  for (int i = 0; i < 6; ++i) progress.PageStarted();
  EXPECT_EQ(out.last_line(), "0/6 done, 6 rendering, 0 s");
  now += absl::Seconds(4.5);
  progress.Tick();
  // 4.5 s is cut to 4, and with no page done there is no rate or time left.
  EXPECT_EQ(out.last_line(), "0/6 done, 6 rendering, 4 s");
  now += absl::Seconds(0.5);
  progress.PageDone("a", "http://a/", absl::ResourceExhaustedError("too many"), "raise --x", 0,
                    absl::Seconds(1));
  EXPECT_THAT(out.text(), HasSubstr("FAIL a (http://a/): RESOURCE_EXHAUSTED: too many; hint: "
                                    "raise --x\n"));
  EXPECT_EQ(out.last_line(), "1/6 done, 5 rendering, 1 failed, 5 s, 0.2 pages/s, ~25 s left");
  progress.PageDone("b", "http://b/", absl::OkStatus(), "", 200, absl::Seconds(1));
  // 2 pages in 5 s are 0.4 pages/s; the 4 left take 4 / 0.4 = 10 s.
  EXPECT_EQ(out.last_line(), "2/6 done, 4 rendering, 1 failed, 5 s, 0.4 pages/s, ~10 s left");
  progress.Summary("out", false);
  EXPECT_THAT(out.text(), EndsWith("\r\x1b[Kweb-render: 2 of 6 pages done, 1 failed in 5.0s "
                                   "(0.40 pages/s); files in out/\n  FAILED a (http://a/): "
                                   "RESOURCE_EXHAUSTED: too many; hint: raise --x\n"));
}

TEST(ProgressTest, PlainLinesOnlyWhenPagesEnd) {
  Captured out;
  Progress progress(out.file(), 2, /*live=*/false, /*quiet=*/false);
  progress.StartTicking(absl::Milliseconds(1));
  progress.PageStarted();
  progress.Tick();
  EXPECT_THAT(out.text(), IsEmpty());
  progress.PageDone("a", "http://a/", absl::NotFoundError("HTTP 404"), "", 404, absl::Seconds(1));
  EXPECT_EQ(out.text(), "[1/2] FAIL a (http://a/): NOT_FOUND: HTTP 404\n");
  // A URL of a megabyte is shown by its start, on the line and in the summary.
  const std::string url = "http://b/" + std::string(1000000, 'b');
  progress.PageDone("b", url, absl::UnavailableError("gone"), "", 0, absl::Seconds(1));
  progress.Summary("out", false);
  EXPECT_LT(out.text().size(), 2000u);
  EXPECT_THAT(out.text(), HasSubstr("… (1000009 bytes)): UNAVAILABLE: gone"));
}

// The ticking redraws the line on its own while no page starts or ends.
TEST(ProgressTest, TickingRedrawsWithoutPageEvents) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  {
    Progress progress(out, 3, /*live=*/true, /*quiet=*/false);
    progress.PageStarted();
    progress.PageStarted();
    progress.StartTicking(absl::Milliseconds(5));
    std::string seen;
    // Two redraws of the same line after the two of PageStarted: those came from the ticking.
    absl::Time until = absl::Now() + absl::Seconds(30);
    // Only the second PageStarted draws this text, the first says "1 rendering"; four matches
    // therefore hold at least three from the ticking.
    auto redraws = [&] {
      size_t n = 0;
      for (size_t at = seen.find("0/3 done, 2 rendering"); at != std::string::npos;
           at = seen.find("0/3 done, 2 rendering", at + 1)) {
        ++n;
      }
      return n;
    };
    while (redraws() < 4 && absl::Now() < until) {
      pollfd entry = {fds[0], POLLIN, 0};
      // Waiting at most a second for data keeps `read` from blocking and lets the loop look at
      // `until` again.
      if (poll(&entry, 1, 1000) <= 0) continue;
      char buffer[512];
      ssize_t n = read(fds[0], buffer, sizeof(buffer));
      if (n > 0) seen.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_GE(redraws(), 4u) << seen;
    // Summary ends the ticking: the summary is the last thing written.
    progress.Summary("out", false);
  }
  // Closing the write end makes the loop below meet the end of the pipe instead of blocking.
  // Progress is gone by then, so nothing uses `out` any more.
  fclose(out);
  std::string rest;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) rest.append(buffer, n);
  close(fds[0]);
  EXPECT_THAT(rest, EndsWith("files in out/\n"));
}

}  // namespace
}  // namespace k27::tools::web_render
