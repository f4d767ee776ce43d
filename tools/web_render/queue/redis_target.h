// Where the queue's Redis is and how to log in: a `redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]`
// URL, with the password from the URL, a file, a named environment variable or REDIS_PASSWORD.
// The password is never part of what is printed: `Display()` leaves it out, and no error repeats
// the URL as given.
//
//   ASSIGN_OR_RETURN(RedisTarget target, ParseRedisUrl(flag));
//   RETURN_IF_ERROR(ResolvePassword({.file = password_file}, getenv, &target));
//   fprintf(stderr, "connecting to %s\n", target.Display().c_str());
//
// `rediss://` (TLS) is refused: Debian 12's hiredis is 0.14, which has no TLS (hiredis_ssl came
// with 1.0).
//
// Thread-safety: plain functions and values.

#ifndef TOOLS_WEB_RENDER_QUEUE_REDIS_TARGET_H_
#define TOOLS_WEB_RENDER_QUEUE_REDIS_TARGET_H_

#include <functional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace k27::tools::web_render::queue {

inline constexpr int kDefaultRedisPort = 6379;
// kPasswordVariable is read when no other source names a password.
inline constexpr absl::string_view kPasswordVariable = "REDIS_PASSWORD";

struct RedisTarget {
  std::string host = "127.0.0.1";
  int port = kDefaultRedisPort;
  int db = 0;
  // username is the ACL user; empty logs in as the default user.
  std::string username;
  // password is empty for none. Never print it.
  std::string password;

  // Display is the URL without the password: "redis://HOST:PORT/DB", with "USER@" for a user.
  std::string Display() const;
};

// ParseRedisUrl reads `url`. INVALID_ARGUMENT for anything but redis://; UNIMPLEMENTED for
// rediss://, naming the reason. No message repeats the URL, which may hold a password.
absl::StatusOr<RedisTarget> ParseRedisUrl(absl::string_view url);

struct PasswordSources {
  // file names a file whose first line is the password.
  std::string file;
  // variable names an environment variable that holds it.
  std::string variable;
};

// ResolvePassword sets `target->password` from `sources`, else keeps the URL's, else takes
// REDIS_PASSWORD's (looked up through `getenv`). Two explicit sources (the URL's password, the
// file, the variable) are INVALID_ARGUMENT, as are a file that cannot be read and a named
// variable that is not set.
absl::Status ResolvePassword(const PasswordSources& sources,
                             const std::function<const char*(const char*)>& getenv,
                             RedisTarget* target);

}  // namespace k27::tools::web_render::queue

#endif  // TOOLS_WEB_RENDER_QUEUE_REDIS_TARGET_H_
