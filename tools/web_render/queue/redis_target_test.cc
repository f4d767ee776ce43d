/*
 * Checks URL parsing and the choice of password source without a Redis server. The parsing tests
 * walk tables of URLs, one for accepted forms and one for refusals. The password tests share a
 * fixture that writes a real password file but replaces the process environment with a map, so the
 * outcome does not depend on the variables of the machine running them.
 */
#include "tools/web_render/queue/redis_target.h"

#include <map>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::tools::web_render::queue {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseRedisUrlTest, ReadsEachPart) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    int db;
    const char* username;
    const char* password;
    const char* display;
  };
  // The rows cover defaults, an explicit port and database, a bare trailing slash, escapes and
  // IPv6. In the fourth, %40 and %3A decode to '@' and ':' only after the URL has been split, and
  // Display keeps the user but leaves out the password.
  const Case cases[] = {
      {"redis://localhost", "localhost", 6379, 0, "", "", "redis://localhost:6379/0"},
      {"redis://10.0.0.5:6380/3", "10.0.0.5", 6380, 3, "", "", "redis://10.0.0.5:6380/3"},
      {"redis://:s3cret@h:1/", "h", 1, 0, "", "s3cret", "redis://h:1/0"},
      {"redis://app:p%40ss%3Aw@h/2", "h", 6379, 2, "app", "p@ss:w", "redis://app@h:6379/2"},
      {"redis://[::1]:7000/1", "::1", 7000, 1, "", "", "redis://[::1]:7000/1"},
  };
  for (const Case& c : cases) {
    // Names the URL in any failure below, since the rows share the same assertions.
    SCOPED_TRACE(c.url);
    absl::StatusOr<RedisTarget> target = ParseRedisUrl(c.url);
    ASSERT_TRUE(target.ok()) << target.status();
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->db, c.db);
    EXPECT_EQ(target->username, c.username);
    EXPECT_EQ(target->password, c.password);
    EXPECT_EQ(target->Display(), c.display);
  }
}

// The refused URLs carry the same marker password, so one check per row shows that the message
// does not leak it, whichever step refused the URL.
TEST(ParseRedisUrlTest, RefusesWithoutRepeatingThePassword) {
  struct Case {
    const char* url;
    absl::StatusCode code;
    const char* says;
  };
  // Ports 0 and 99999 lie on either side of the range 1 to 65535. Each row's last column is a
  // fragment of the message, which tells apart the refusals that share INVALID_ARGUMENT.
  const Case cases[] = {
      {"rediss://:hunter2@h:6380", absl::StatusCode::kUnimplemented, "hiredis (0.14"},
      {"http://:hunter2@h", absl::StatusCode::kInvalidArgument, "redis://"},
      {"redis://:hunter2@", absl::StatusCode::kInvalidArgument, "no host"},
      {"redis://:hunter2@h:0", absl::StatusCode::kInvalidArgument, "port"},
      {"redis://:hunter2@h:99999", absl::StatusCode::kInvalidArgument, "port"},
      {"redis://:hunter2@h/x", absl::StatusCode::kInvalidArgument, "database"},
      {"redis://:hunter2%zz@h", absl::StatusCode::kInvalidArgument, "escape"},
      {"redis://:hunter2@[::1", absl::StatusCode::kInvalidArgument, "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    absl::StatusOr<RedisTarget> target = ParseRedisUrl(c.url);
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.status().code(), c.code);
    EXPECT_THAT(target.status().message(), HasSubstr(c.says));
    EXPECT_THAT(target.status().message(), Not(HasSubstr("hunter2")));
  }
}

// Resolve runs the same two steps as a real caller, parse and then resolve, and returns the
// resulting password or the first error. Tests vary the URL, the sources and env_.
class ResolvePasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = ::testing::TempDir() + "/redis_password";
    FILE* f = fopen(file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The newline is part of the test: the password must come back as "from-file" without it.
    fputs("from-file\n", f);
    fclose(f);
  }
  absl::StatusOr<std::string> Resolve(const char* url, PasswordSources sources) {
    absl::StatusOr<RedisTarget> target = ParseRedisUrl(url);
    if (!target.ok()) return target.status();
    // Follows the contract of getenv: null for an unknown name, else a pointer into the string
    // held by env_, which outlives the call.
    auto getenv = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    absl::Status status = ResolvePassword(sources, getenv, &*target);
    if (!status.ok()) return status;
    return target->password;
  }
  std::string file_;
  // REDIS_PASSWORD is set from the start, so the tests of explicit sources also show that it
  // neither wins over them nor counts as a second source.
  std::map<std::string, std::string> env_ = {{"REDIS_PASSWORD", "ambient"}, {"MY_PW", "from-var"}};
};

TEST_F(ResolvePasswordTest, EachSourceAndTheAmbientOneLast) {
  EXPECT_EQ(*Resolve("redis://h", {}), "ambient");
  EXPECT_EQ(*Resolve("redis://:url-pw@h", {}), "url-pw");
  EXPECT_EQ(*Resolve("redis://h", {.file = file_, .variable = ""}), "from-file");
  EXPECT_EQ(*Resolve("redis://h", {.file = "", .variable = "MY_PW"}), "from-var");
  // With the fallback gone as well, resolving still succeeds and yields an empty password, meaning
  // no login.
  env_.clear();
  EXPECT_EQ(*Resolve("redis://h", {}), "");
}

TEST_F(ResolvePasswordTest, RefusesTwoSourcesAndMissingOnes) {
  EXPECT_FALSE(Resolve("redis://:pw@h", {.file = file_, .variable = ""}).ok());
  EXPECT_FALSE(Resolve("redis://h", {.file = file_, .variable = "MY_PW"}).ok());
  // The suffix makes a path next to the fixture's file that is expected not to exist, so opening
  // it fails.
  EXPECT_FALSE(Resolve("redis://h", {.file = file_ + ".missing", .variable = ""}).ok());
  // The map has no such name, so the lookup gives null. REDIS_PASSWORD is still set, which shows
  // that a named but missing variable is an error and does not fall back to it.
  absl::StatusOr<std::string> unset = Resolve("redis://h", {.file = "", .variable = "NOT_SET"});
  ASSERT_FALSE(unset.ok());
  EXPECT_THAT(unset.status().message(), HasSubstr("NOT_SET"));
}

}  // namespace
}  // namespace k27::tools::web_render::queue
