/*
 * Sends argument lists to Redis over one blocking hiredis context and hands the replies back as
 * owned pointers or statuses. Command is a one-element Pipeline; Pipeline first calls Connect,
 * which in turn sends its login through Pipeline. The state they share is context_: null means
 * closed, and a failure to connect, send or read goes through Broken, which nulls it, so the next
 * call opens a new connection and logs in again. The free functions that read replies accept null,
 * so lookups can be nested.
 */
#include "tools/web_render/queue/redis_connection.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace k27::tools::web_render::queue {

void ReplyFree::operator()(redisReply* reply) const { freeReplyObject(reply); }

bool IsNil(const redisReply* reply) { return reply == nullptr || reply->type == REDIS_REPLY_NIL; }
bool IsArray(const redisReply* reply) {
  return reply != nullptr && reply->type == REDIS_REPLY_ARRAY;
}

std::string Text(const redisReply* reply) {
  if (reply == nullptr) return "";
  if (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS) return "";
  return std::string(reply->str, reply->len);
}

// A string reply "12" gives 12 and "1x" gives -1, so a genuine -1 cannot be told from a reply of
// the wrong shape.
int64_t Integer(const redisReply* reply) {
  if (reply == nullptr) return -1;
  if (reply->type == REDIS_REPLY_INTEGER) return reply->integer;
  int64_t value;
  if (reply->type == REDIS_REPLY_STRING && absl::SimpleAtoi(Text(reply), &value)) return value;
  return -1;
}

size_t Size(const redisReply* reply) { return IsArray(reply) ? reply->elements : 0; }

// Size is 0 for null and for non-arrays, so this one bounds check covers them too: At(At(r, 0), 1)
// is null when r is null.
const redisReply* At(const redisReply* reply, size_t i) {
  return i < Size(reply) ? reply->element[i] : nullptr;
}

absl::Status ErrorOf(const redisReply* reply) {
  if (reply == nullptr || reply->type != REDIS_REPLY_ERROR) return absl::OkStatus();
  return absl::FailedPreconditionError(
      absl::StrCat("redis: ", absl::string_view(reply->str, reply->len)));
}

bool IsConnectionFault(const absl::Status& status) { return absl::IsUnavailable(status); }

RedisConnection::RedisConnection(RedisTarget target, absl::Duration timeout)
    : target_(std::move(target)), timeout_(timeout) {}

RedisConnection::~RedisConnection() { Close(); }

void RedisConnection::Close() {
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
}

absl::Status RedisConnection::Broken(absl::string_view what) {
  // The reason is copied out before Close, because errstr lives inside the context that Close
  // frees.
  std::string reason = context_ != nullptr && context_->err != 0 ? context_->errstr : "no reply";
  Close();
  return absl::UnavailableError(
      absl::StrCat("redis at ", target_.Display(), ": ", what, ": ", reason));
}

absl::Status RedisConnection::Connect() {
  // This return also ends the recursion: the login below runs through Pipeline, which calls
  // Connect again with context_ already set.
  if (context_ != nullptr) return absl::OkStatus();
  context_ = redisConnectWithTimeout(target_.host.c_str(), target_.port, absl::ToTimeval(timeout_));
  if (context_ == nullptr || context_->err != 0) return Broken("cannot connect");
  // The timeout given to the connect call covers connecting only; this one bounds the later reads
  // and writes.
  if (redisSetTimeout(context_, absl::ToTimeval(timeout_)) != REDIS_OK)
    return Broken("cannot connect");
  redisEnableKeepAlive(context_);
  // AUTH goes first because a server with a password refuses SELECT until the login. PING is sent
  // even with no password and database 0, so that a refusal or LOADING shows up here and not in
  // the caller's first command.
  std::vector<Argv> hello;
  if (!target_.password.empty()) {
    hello.push_back(target_.username.empty() ? Argv{"AUTH", target_.password}
                                             : Argv{"AUTH", target_.username, target_.password});
  }
  if (target_.db != 0) hello.push_back({"SELECT", absl::StrCat(target_.db)});
  hello.push_back({"PING"});
  absl::StatusOr<std::vector<Reply>> replies = Pipeline(hello);
  if (!replies.ok()) return replies.status();
  for (const Reply& reply : *replies) {
    absl::Status status = ErrorOf(reply.get());
    if (status.ok()) continue;
    // An open context counts as connected, so keeping this one would let the next call skip the
    // login that just failed.
    Close();
    // A server that is loading its data set answers LOADING until it is done: come back later.
    if (absl::StrContains(status.message(), "LOADING")) {
      return absl::UnavailableError(
          absl::StrCat("redis at ", target_.Display(), " is loading its data set"));
    }
    // Redis' answer to AUTH never holds the password.
    return absl::PermissionDeniedError(
        absl::StrCat("redis at ", target_.Display(), " refused the login: ", status.message()));
  }
  return absl::OkStatus();
}

absl::StatusOr<Reply> RedisConnection::Command(const Argv& argv) {
  absl::StatusOr<std::vector<Reply>> replies = Pipeline({argv});
  if (!replies.ok()) return replies.status();
  Reply reply = std::move(replies->front());
  absl::Status status = ErrorOf(reply.get());
  if (!status.ok()) {
    // Turning LOADING into UNAVAILABLE makes IsConnectionFault true for it, so callers treat it as
    // worth another try. The connection itself stays open here.
    if (absl::StrContains(status.message(), "LOADING")) {
      return absl::UnavailableError(
          absl::StrCat("redis at ", target_.Display(), " is loading its data set"));
    }
    return status;
  }
  return reply;
}

absl::StatusOr<std::vector<Reply>> RedisConnection::Pipeline(const std::vector<Argv>& commands) {
  if (absl::Status status = Connect(); !status.ok()) return status;
  // Appending only fills hiredis' output buffer. Lengths are passed along with the pointers, so
  // arguments may hold spaces or zero bytes.
  for (const Argv& argv : commands) {
    std::vector<const char*> parts;
    std::vector<size_t> lengths;
    for (const std::string& part : argv) {
      parts.push_back(part.data());
      lengths.push_back(part.size());
    }
    if (redisAppendCommandArgv(context_, static_cast<int>(parts.size()), parts.data(),
                               lengths.data()) != REDIS_OK) {
      return Broken("cannot send");
    }
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  // The first redisGetReply flushes the buffer. Exactly one reply is read per command, which keeps
  // later calls in step with the stream. A break partway discards the replies already read, though
  // Redis may have run those commands.
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
      return Broken("the connection broke");
    }
    replies.emplace_back(static_cast<redisReply*>(raw));
  }
  return replies;
}

}  // namespace k27::tools::web_render::queue
