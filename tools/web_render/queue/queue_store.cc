/*
 * Moves jobs through a Redis Streams consumer group: ReadNew, ReadOwnPending and ClaimIdle deliver
 * a job, which then stays in the group's pending list until Commit or DeadLetter acknowledges it,
 * while HandBack keeps it there for a later claim. That list in Redis is the record of who owns a
 * job, so ending one starts by asking XPENDING instead of relying on local memory. EnsureGroup has
 * to come before the reads, which name the group. Refresh has to be repeated during long work, or
 * the job's idle time grows until another consumer's ClaimIdle takes it.
 */
#include "tools/web_render/queue/queue_store.h"

#include <algorithm>
#include <map>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "k27/status_macros.h"

namespace k27::tools::web_render::queue {
namespace {

// kHandBackIdle is the idle time a handed-back job gets: beyond the longest --claim-after, so
// that any consumer's next claim takes it.
constexpr absl::Duration kHandBackIdle = absl::Hours(24 * 30);
// kTransactionTries bounds the re-checks of a commit that claims kept aborting.
constexpr int kTransactionTries = 16;

// Fractions of a millisecond are cut off, so 2.5 s gives "2500" but 0.4 ms gives "0".
std::string Millis(absl::Duration d) { return absl::StrCat(absl::ToInt64Milliseconds(d)); }

// EntryMillis is the time part of a stream entry id, in milliseconds.
int64_t EntryMillis(const std::string& id) {
  int64_t ms = 0;
  (void)absl::SimpleAtoi(id.substr(0, id.find('-')), &ms);
  return ms;
}

// Pairs reads a flat array of names and values (XINFO's replies, HGETALL's) into a map.
std::map<std::string, const redisReply*> Pairs(const redisReply* reply) {
  // The values point into `reply` and are not copies, so the map must not be used after the reply
  // is freed. A name without a value at the end is left out.
  std::map<std::string, const redisReply*> out;
  for (size_t i = 0; i + 1 < Size(reply); i += 2) out[Text(At(reply, i))] = At(reply, i + 1);
  return out;
}

// Matches the error text XINFO gives for a stream that does not exist.
bool IsNoSuchKey(const absl::Status& status) {
  return absl::StrContains(status.message(), "no such key");
}

}  // namespace

std::vector<Delivery> ParseEntries(const redisReply* entries) {
  std::vector<Delivery> out;
  for (size_t i = 0; i < Size(entries); ++i) {
    const redisReply* entry = At(entries, i);
    Delivery delivery;
    delivery.entry = Text(At(entry, 0));
    // An element without an id cannot be acknowledged or claimed, so it is dropped. An entry with
    // an id but no fields is kept.
    if (delivery.entry.empty()) continue;
    const redisReply* fields = At(entry, 1);
    for (size_t k = 0; k + 1 < Size(fields); k += 2) {
      delivery.fields.emplace_back(Text(At(fields, k)), Text(At(fields, k + 1)));
    }
    out.push_back(std::move(delivery));
  }
  return out;
}

QueueStore::QueueStore(RedisConnection* redis, QueueKeys keys, std::string consumer)
    : redis_(redis), keys_(std::move(keys)), consumer_(std::move(consumer)) {}

absl::Status QueueStore::EnsureGroup() {
  // Starting at "0" instead of "$" lets the group deliver jobs that were enqueued before the first
  // worker came up. BUSYGROUP means another worker made the group first, which is as good as
  // having made it here.
  absl::StatusOr<Reply> reply =
      redis_->Command({"XGROUP", "CREATE", keys_.jobs, keys_.group, "0", "MKSTREAM"});
  if (!reply.ok() && absl::StrContains(reply.status().message(), "BUSYGROUP")) {
    return absl::OkStatus();
  }
  return reply.status();
}

// The ">" asks for entries never delivered to the group, so each one keeps the default delivery
// count of 1 and needs no lookup. Redis takes BLOCK 0 as waiting without limit, so `block` must be
// at least a millisecond for the wait to end by itself.
absl::StatusOr<std::vector<Delivery>> QueueStore::ReadNew(int count, absl::Duration block) {
  ASSIGN_OR_RETURN(Reply reply, redis_->Command({"XREADGROUP", "GROUP", keys_.group, consumer_,
                                                 "COUNT", absl::StrCat(count), "BLOCK",
                                                 Millis(block), "STREAMS", keys_.jobs, ">"}));
  // [[stream, [entries]]], or nil when the wait ended without one.
  return ParseEntries(At(At(reply.get(), 0), 1));
}

absl::StatusOr<std::vector<Delivery>> QueueStore::ReadOwnPending(
    int count, const absl::flat_hash_set<std::string>& held) {
  // Up to held.size() of the listed entries may have to be skipped, so that many more are asked
  // for: with a count of 2 and 3 held, 5 rows are listed and 2 can still be new.
  ASSIGN_OR_RETURN(Reply pending, redis_->Command({"XPENDING", keys_.jobs, keys_.group, "-", "+",
                                                   absl::StrCat(count + held.size()), consumer_}));
  Argv claim = {"XCLAIM", keys_.jobs, keys_.group, consumer_, "0"};
  // The command starts with five fixed words, so its size less five is the number of entries
  // chosen so far. A size of exactly five below means there is nothing to claim, and XCLAIM
  // without an id would be an error.
  for (size_t i = 0; i < Size(pending.get()) && claim.size() < 5 + static_cast<size_t>(count);
       ++i) {
    std::string entry = Text(At(At(pending.get(), i), 0));
    if (!held.contains(entry)) claim.push_back(std::move(entry));
  }
  if (claim.size() == 5) return std::vector<Delivery>();
  // Claimed from itself: delivered again, so that a worker that dies on a job at every start
  // under the same name still runs out of deliveries.
  ASSIGN_OR_RETURN(Reply claimed, redis_->Command(claim));
  return WithDeliveries(ParseEntries(claimed.get()));
}

absl::StatusOr<std::vector<Delivery>> QueueStore::ClaimIdle(absl::Duration min_idle, int count) {
  ASSIGN_OR_RETURN(Reply reply,
                   redis_->Command({"XAUTOCLAIM", keys_.jobs, keys_.group, consumer_,
                                    Millis(min_idle), "0-0", "COUNT", absl::StrCat(count)}));
  // [next cursor, [entries], [ids of entries deleted while pending]].
  std::vector<Delivery> claimed = ParseEntries(At(reply.get(), 1));
  std::vector<Argv> after;
  for (size_t i = 0; i < Size(At(reply.get(), 2)); ++i) {
    // An entry deleted while pending cannot be rendered: it only leaves the pending list.
    after.push_back({"XACK", keys_.jobs, keys_.group, Text(At(At(reply.get(), 2), i))});
  }
  // Changing this key makes EXEC fail for transactions that watch it, which sends them back to
  // check their owner. One increment serves the whole batch, and an empty claim leaves the key
  // alone so that it does not abort commits for nothing.
  if (!claimed.empty()) after.push_back({"INCR", keys_.claims});
  if (!after.empty()) RETURN_IF_ERROR(redis_->Pipeline(after).status());
  return WithDeliveries(std::move(claimed));
}

absl::StatusOr<std::vector<Delivery>> QueueStore::WithDeliveries(std::vector<Delivery> jobs) {
  if (jobs.empty()) return jobs;
  // Stream entries as Redis returns them carry no delivery count, so each is looked up by an
  // XPENDING range that starts and ends at its own id. XPENDING only reads and does not raise the
  // count.
  std::vector<Argv> asks;
  for (const Delivery& job : jobs) {
    asks.push_back({"XPENDING", keys_.jobs, keys_.group, job.entry, job.entry, "1"});
  }
  ASSIGN_OR_RETURN(std::vector<Reply> replies, redis_->Pipeline(asks));
  for (size_t i = 0; i < jobs.size(); ++i) {
    // [[id, consumer, idle, deliveries]]
    const int64_t deliveries = Integer(At(At(replies[i].get(), 0), 3));
    // A job that left the pending list in the meantime has no row here, and keeps the count it
    // had.
    if (deliveries > 0) jobs[i].deliveries = deliveries;
  }
  return jobs;
}

absl::StatusOr<bool> QueueStore::StillMine(const std::string& entry) {
  ASSIGN_OR_RETURN(Reply reply,
                   redis_->Command({"XPENDING", keys_.jobs, keys_.group, entry, entry, "1"}));
  // The second column of the row is the owner. An acknowledged entry has no row, so it compares
  // unequal just like one owned by another consumer.
  return Text(At(At(reply.get(), 0), 1)) == consumer_;
}

absl::StatusOr<bool> QueueStore::Transact(const std::string& entry,
                                          const std::vector<Argv>& commands) {
  for (int attempt = 0; attempt < kTransactionTries; ++attempt) {
    // WATCH must come before XPENDING: a claim counted after the look then aborts EXEC, whereas
    // with the order turned round one falling between the two would go unnoticed.
    ASSIGN_OR_RETURN(std::vector<Reply> looked,
                     redis_->Pipeline({{"WATCH", keys_.claims},
                                       {"XPENDING", keys_.jobs, keys_.group, entry, entry, "1"}}));
    RETURN_IF_ERROR(ErrorOf(looked[1].get()));
    if (Text(At(At(looked[1].get(), 0), 1)) != consumer_) {
      // The connection is used again for other commands, so the watch is dropped here; in the
      // other path EXEC ends it, whether or not the transaction ran.
      RETURN_IF_ERROR(redis_->Command({"UNWATCH"}).status());
      return false;
    }
    std::vector<Argv> transaction = {{"MULTI"}};
    transaction.insert(transaction.end(), commands.begin(), commands.end());
    transaction.push_back({"EXEC"});
    ASSIGN_OR_RETURN(std::vector<Reply> replies, redis_->Pipeline(transaction));
    // These are the replies to MULTI, to each queued command and to EXEC, so a command Redis
    // refuses to queue shows up here.
    for (const Reply& reply : replies) RETURN_IF_ERROR(ErrorOf(reply.get()));
    const redisReply* exec = replies.back().get();
    // nil: a claim came between the look and EXEC; look again.
    if (IsNil(exec)) continue;
    // Commands can also fail while EXEC runs them, and those errors sit inside its array. Redis
    // does not undo the commands around a failed one.
    for (size_t i = 0; i < Size(exec); ++i) RETURN_IF_ERROR(ErrorOf(At(exec, i)));
    return true;
  }
  return absl::AbortedError("claims kept aborting the transaction");
}

absl::StatusOr<bool> QueueStore::Commit(const Delivery& job, const std::string& record, bool ok) {
  // The result names the job by its own id field, or by the stream entry's id when it has none.
  // The HDEL in the transaction clears an error left by an earlier HandBack.
  const std::string* id = Field(job.fields, kIdField);
  return Transact(job.entry,
                  {{"XADD", keys_.results, "*", std::string(kJobField),
                    id != nullptr ? *id : job.entry, std::string(kRecordField), record},
                   {"XACK", keys_.jobs, keys_.group, job.entry},
                   {"HINCRBY", keys_.counts, std::string(ok ? kDoneCount : kFailedCount), "1"},
                   {"HDEL", keys_.errors, job.entry}});
}

absl::StatusOr<bool> QueueStore::DeadLetter(const Delivery& job, const std::string& error) {
  // The reason is the caller's error, else the one HandBack stored, else a sentence built from the
  // delivery count, such as "delivered 5 times without a result". It has to be read before
  // Transact, whose HDEL removes the stored one.
  std::string why = error;
  if (why.empty()) {
    ASSIGN_OR_RETURN(Reply last, redis_->Command({"HGET", keys_.errors, job.entry}));
    why = Text(last.get());
    if (why.empty()) {
      why = absl::StrCat("delivered ", job.deliveries,
                         " times without a result: its workers ended or lost Redis each time");
    }
  }
  Argv add = {"XADD", keys_.dead, "*"};
  // The job's own fields go first and in their order, followed by four pairs telling where it came
  // from, how often it was delivered, why it failed and who gave it up.
  for (const auto& [name, value] : job.fields) {
    add.push_back(name);
    add.push_back(value);
  }
  for (const std::string& part :
       {std::string("entry"), job.entry, std::string("deliveries"), absl::StrCat(job.deliveries),
        std::string("error"), why, std::string("worker"), consumer_}) {
    add.push_back(part);
  }
  return Transact(job.entry, {add,
                              {"XACK", keys_.jobs, keys_.group, job.entry},
                              {"HINCRBY", keys_.counts, std::string(kDeadCount), "1"},
                              {"HDEL", keys_.errors, job.entry}});
}

absl::Status QueueStore::HandBack(const Delivery& job, const std::string& error) {
  ASSIGN_OR_RETURN(bool mine, StillMine(job.entry));
  if (!mine) return absl::OkStatus();
  // The error is stored before the idle time is raised, so a consumer that claims the job can
  // already find it. JUSTID keeps the delivery count as it is, so handing back does not use up a
  // delivery. The job stays pending under this consumer's name until claimed.
  ASSIGN_OR_RETURN(std::vector<Reply> replies,
                   redis_->Pipeline({{"HSET", keys_.errors, job.entry, error},
                                     {"XCLAIM", keys_.jobs, keys_.group, consumer_, "0", job.entry,
                                      "IDLE", Millis(kHandBackIdle), "JUSTID"}}));
  for (const Reply& reply : replies) RETURN_IF_ERROR(ErrorOf(reply.get()));
  return absl::OkStatus();
}

absl::Status QueueStore::Refresh(const std::vector<std::string>& entries) {
  if (entries.empty()) return absl::OkStatus();
  // Rows are asked for at four times the number of entries, counted as at least 100: 3 entries
  // list up to 400 rows, 150 list up to 600.
  ASSIGN_OR_RETURN(
      Reply pending,
      redis_->Command({"XPENDING", keys_.jobs, keys_.group, "-", "+",
                       absl::StrCat(std::max<size_t>(entries.size(), 100) * 4), consumer_}));
  absl::flat_hash_set<std::string> mine;
  for (size_t i = 0; i < Size(pending.get()); ++i) mine.insert(Text(At(At(pending.get(), i), 0)));
  Argv claim = {"XCLAIM", keys_.jobs, keys_.group, consumer_, "0"};
  // XCLAIM with a minimum idle time of 0 would also take jobs that now belong to others, so only
  // entries just listed as this consumer's are named.
  for (const std::string& entry : entries) {
    if (mine.contains(entry)) claim.push_back(entry);
  }
  if (claim.size() == 5) return absl::OkStatus();
  // Without JUSTID each refresh would count as a delivery, and a long render would run out of them
  // while still in progress.
  claim.push_back("JUSTID");
  return redis_->Command(claim).status();
}

absl::Status QueueStore::Leave() {
  // DELCONSUMER throws away the consumer's pending list along with it, and those jobs could then
  // no longer be claimed. One row is enough to know that the consumer must stay.
  ASSIGN_OR_RETURN(Reply pending, redis_->Command({"XPENDING", keys_.jobs, keys_.group, "-", "+",
                                                   "1", consumer_}));
  if (Size(pending.get()) != 0) return absl::OkStatus();
  return redis_->Command({"XGROUP", "DELCONSUMER", keys_.jobs, keys_.group, consumer_}).status();
}

absl::StatusOr<QueueCounts> ReadCounts(RedisConnection& redis, const QueueKeys& keys) {
  QueueCounts counts;
  // The replies are used by position below, so a command added or moved here shifts the indexes
  // that follow, including the 1 and 2 whose errors are tolerated.
  ASSIGN_OR_RETURN(std::vector<Reply> replies,
                   redis.Pipeline({{"XLEN", keys.jobs},
                                   {"XINFO", "GROUPS", keys.jobs},
                                   {"XINFO", "CONSUMERS", keys.jobs, keys.group},
                                   {"HGETALL", keys.counts},
                                   {"XLEN", keys.results},
                                   {"XLEN", keys.dead},
                                   {"TIME"},
                                   {"XREVRANGE", keys.results, "+", "-", "COUNT", "1000"}}));
  for (size_t i = 0; i < replies.size(); ++i) {
    // No stream or no group yet is a queue nobody used: zero.
    absl::Status status = ErrorOf(replies[i].get());
    if (!status.ok() && !((i == 1 || i == 2) && (IsNoSuchKey(status) ||
                                                 absl::StrContains(status.message(), "NOGROUP")))) {
      return status;
    }
  }
  counts.length = std::max<int64_t>(0, Integer(replies[0].get()));
  for (size_t i = 0; i < Size(replies[1].get()); ++i) {
    std::map<std::string, const redisReply*> group = Pairs(At(replies[1].get(), i));
    if (Text(group["name"]) != keys.group) continue;
    counts.group_exists = true;
    counts.pending = Integer(group["pending"]);
    // A nil lag leaves `waiting` unset, which keeps "unknown" apart from zero.
    if (!IsNil(group["lag"])) counts.waiting = Integer(group["lag"]);
  }
  // Without a group nothing has been delivered, so every entry in the stream is waiting.
  if (!counts.group_exists) counts.waiting = counts.length;
  for (size_t i = 0; i < Size(replies[2].get()); ++i) {
    std::map<std::string, const redisReply*> consumer = Pairs(At(replies[2].get(), i));
    counts.consumers.push_back({Text(consumer["name"]), Integer(consumer["pending"]),
                                absl::Milliseconds(Integer(consumer["idle"]))});
  }
  std::map<std::string, const redisReply*> tally = Pairs(replies[3].get());
  auto count = [&](absl::string_view name) {
    auto it = tally.find(std::string(name));
    return it == tally.end() ? 0 : std::max<int64_t>(0, Integer(it->second));
  };
  counts.done = count(kDoneCount);
  counts.failed = count(kFailedCount);
  counts.dead = count(kDeadCount);
  counts.results_length = std::max<int64_t>(0, Integer(replies[4].get()));
  counts.dead_length = std::max<int64_t>(0, Integer(replies[5].get()));
  // TIME gives seconds and microseconds; only the seconds are used, so now_ms can lie up to a
  // second behind the newest entries. Using Redis' clock keeps it comparable with the entry ids,
  // which XADD takes from the same clock.
  const int64_t now_ms = Integer(At(replies[6].get(), 0)) * 1000;
  const std::vector<Delivery> newest = ParseEntries(replies[7].get());
  int64_t in_minute = 0;
  for (const Delivery& entry : newest) {
    if (EntryMillis(entry.entry) >= now_ms - 60000) ++in_minute;
  }
  // XREVRANGE lists newest first, so back() is the oldest of them. With fewer than 1000 entries
  // the list is the whole stream, and the full minute is the right span.
  if (in_minute > 0) {
    // Over the last minute, or over the span of the newest 1000 when they all fall within it.
    const int64_t oldest = in_minute == static_cast<int64_t>(newest.size()) && newest.size() == 1000
                               ? EntryMillis(newest.back().entry)
                               : now_ms - 60000;
    // 30 results in the minute give 30 * 1000 / 60000 = 0.5 per second; 1000 results within 20 s
    // give 50. The span is at least one second, which prevents division by zero or a negative span
    // when the entries are newer than the truncated clock.
    counts.rate = static_cast<double>(in_minute) * 1000.0 /
                  static_cast<double>(std::max<int64_t>(1000, now_ms - oldest));
  }
  return counts;
}

}  // namespace k27::tools::web_render::queue
