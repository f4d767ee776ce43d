/*
 * Checks the serve command line parser by what it returns: option values on success, a fragment of
 * the error message on failure. The tests go through Parse, which supplies the leading "serve",
 * except the help test, which compares the help text with the formats in ArtifactFormats. No
 * service is started, so the listen rules are checked on the address text alone.
 */
#include "tools/web_render/serve/serve_options.h"

#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/web_render/serve/render_query.h"

namespace k27::tools::web_render {
namespace {

using ::testing::HasSubstr;

// Takes the vector by value, so the insertion changes only this copy. The strings behind the
// pointers stay the caller's and must outlive the call.
absl::StatusOr<ServeOptions> Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "serve");
  return ParseServeCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(ServeOptions, Defaults) {
  absl::StatusOr<ServeOptions> options = Parse({});
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->host, "127.0.0.1");
  EXPECT_EQ(options->port, 8080);
  EXPECT_FALSE(options->allow_private_networks);
  EXPECT_TRUE(options->token.empty());
  // The default comes from the render client's kPagesPerKeptHelper, so changing that constant
  // fails here too.
  EXPECT_EQ(options->pages_per_helper, 100);
}

TEST(ServeOptions, ListenAddressRule) {
  const std::string token_file = ::testing::TempDir() + "/serve_token";
  // The temporary stream closes at the end of this statement, so the token is on disk before a
  // case reads it.
  std::ofstream(token_file) << "s3cret\n";
  // Kept in a named string because the cases store its c_str().
  const std::string token_arg = "--token-file=" + token_file;
  struct Case {
    std::vector<const char*> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"--listen", "127.0.0.1:9000"}, ""},
      {{"--listen", "127.8.9.1:9000"}, ""},
      {{"--listen", "[::1]:9000"}, ""},
      {{"--listen", "localhost:0"}, ""},
      {{"--listen", "0.0.0.0:9000"}, "needs --token-file FILE or --no-auth"},
      {{"--listen", "[::]:9000"}, "needs --token-file FILE or --no-auth"},
      {{"--listen", "192.168.1.4:9000"}, "needs --token-file FILE or --no-auth"},
      {{"--listen", "0.0.0.0:9000", "--no-auth"}, ""},
      {{"--listen", "0.0.0.0:9000", token_arg.c_str()}, ""},
      {{token_arg.c_str(), "--no-auth"}, "contradict"},
      {{"--token-file", "/nonexistent/token"}, "cannot read --token-file"},
      {{"--listen", "127.0.0.1"}, "ADDR:PORT"},
      {{"--listen", "127.0.0.1:70000"}, "from 0 to 65535"},
      {{"-j0"}, "-j wants a whole number from 1 to 256"},
      {{"--jobs", "0"}, "--jobs wants a whole number from 1 to 256"},
      {{"page.html"}, "takes no arguments"},
      {{"--pages-per-helper", "1"}, ""},
      {{"--pages-per-helper", "0"}, "--pages-per-helper wants a whole number from 1 to 100000"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--no-auth=1"}, "takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    absl::StatusOr<ServeOptions> options = Parse(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(options.ok()) << options.status();
    } else {
      // An OK status has an empty message, so a command line wrongly accepted fails here as well.
      EXPECT_THAT(options.status().message(), HasSubstr(c.error));
    }
  }
  absl::StatusOr<ServeOptions> with_token = Parse({token_arg.c_str(), "-j3", "--queue=0"});
  ASSERT_TRUE(with_token.ok());
  // The file ends in a newline, which must not become part of the token.
  EXPECT_EQ(with_token->token, "s3cret");
  EXPECT_EQ(with_token->jobs, 3);
  EXPECT_EQ(with_token->queue, 0);
}

// The help names every path the service answers, and no line is wider than a terminal's 100.
TEST(ServeOptions, HelpNamesEveryPath) {
  const std::string help = ServeHelpText();
  for (const ArtifactFormat& format : ArtifactFormats()) {
    if (format.extension.empty()) continue;
    SCOPED_TRACE(format.extension);
    // The class before the extension admits only lowercase letters and commas, which keeps the
    // match inside one brace list: txt is found in render.{pdf,txt}, but not in render.{pdf,txtx}.
    // A digit in an earlier entry would stop the match.
    EXPECT_THAT(help, ::testing::ContainsRegex(
                          absl::StrCat("render\\.\\{[a-z,]*\\b", format.extension, "\\b")));
  }
  EXPECT_THAT(help, HasSubstr("/openapi.json"));
  // size() counts bytes, so a non-ASCII character uses up more than one of the 100.
  for (absl::string_view line : absl::StrSplit(help, '\n')) EXPECT_LE(line.size(), 100u) << line;
}

}  // namespace
}  // namespace k27::tools::web_render
