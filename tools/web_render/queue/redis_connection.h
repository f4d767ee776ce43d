// One connection to Redis through hiredis' blocking API, for a thread of its own: the worker's
// reader and writer threads and the short commands (enqueue, queue-status, results) each hold
// one. A command that meets a broken connection closes it, and the next one connects again
// (logging in and choosing the database), so a caller retries by calling again.
//
//   RedisConnection redis(target);
//   ASSIGN_OR_RETURN(Reply length, redis.Command({"XLEN", stream}));
//   ASSIGN_OR_RETURN(std::vector<Reply> replies, redis.Pipeline({{"MULTI"}, ..., {"EXEC"}}));
//
// Errors: UNAVAILABLE for the connection (refused, broken, timed out, Redis still loading its
// data); FAILED_PRECONDITION with Redis' own text for an error reply ("NOGROUP ...",
// "BUSYGROUP ..."); the password never appears in either.
//
// Thread-safety: not thread-safe; one thread uses a connection at a time. The calls block that
// thread, so they must not run on a fiber of the worker pool.

#ifndef TOOLS_WEB_RENDER_QUEUE_REDIS_CONNECTION_H_
#define TOOLS_WEB_RENDER_QUEUE_REDIS_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "tools/web_render/queue/redis_target.h"

struct redisContext;
struct redisReply;

namespace k27::tools::web_render::queue {

// ReplyFree frees a reply hiredis made.
struct ReplyFree {
  void operator()(redisReply* reply) const;
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// The reply's shapes, read without touching hiredis' types at the call sites.
bool IsNil(const redisReply* reply);
bool IsArray(const redisReply* reply);
// Text is the bytes of a string or status reply, "" for anything else.
std::string Text(const redisReply* reply);
// Integer is an integer reply's value, or a string reply's read as one; -1 for anything else.
int64_t Integer(const redisReply* reply);
// Size is the number of elements of an array reply, 0 for anything else.
size_t Size(const redisReply* reply);
// At is element `i` of an array reply, or null.
const redisReply* At(const redisReply* reply, size_t i);
// ErrorOf is FAILED_PRECONDITION with the text of an error reply, OK for any other reply.
absl::Status ErrorOf(const redisReply* reply);

using Argv = std::vector<std::string>;

class RedisConnection {
 public:
  // `timeout` bounds connecting and each command's wait for its reply; a blocking command's own
  // BLOCK time must stay below it.
  explicit RedisConnection(RedisTarget target, absl::Duration timeout = absl::Seconds(10));
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Connect opens the connection if it is not open.
  absl::Status Connect();

  // Command sends one command and returns its reply; an error reply is returned as a status.
  absl::StatusOr<Reply> Command(const Argv& argv);

  // Pipeline sends every command of `commands` at once and returns their replies in order, error
  // replies among them (`ErrorOf` reads them): MULTI ... EXEC goes in one round trip.
  absl::StatusOr<std::vector<Reply>> Pipeline(const std::vector<Argv>& commands);

  // Close drops the connection; the next command connects again.
  void Close();

  const RedisTarget& target() const { return target_; }

 private:
  absl::Status Broken(absl::string_view what);

  const RedisTarget target_;
  const absl::Duration timeout_;
  redisContext* context_ = nullptr;
};

// IsConnectionFault tells a status that calling again (after a pause) may cure: the connection's
// (UNAVAILABLE), as opposed to a refusal by Redis.
bool IsConnectionFault(const absl::Status& status);

}  // namespace k27::tools::web_render::queue

#endif  // TOOLS_WEB_RENDER_QUEUE_REDIS_CONNECTION_H_
