// The queue's operations on Redis Streams, each a few commands on one connection: joining the
// consumer group, reading new jobs and a consumer's own pending ones, claiming jobs another
// consumer left pending, and ending a job one of three ways, each a WATCH/MULTI/EXEC transaction
// or a single command so that no crash between two commands leaves half of it done:
//
//   Commit      the job's result entry, its acknowledgement and its count, at once
//   DeadLetter  the job copied to the dead-letter stream, acknowledged and counted, at once
//   HandBack    the job left pending with its idle time set past any --claim-after, so that the
//               next consumer with room claims it at once; its error kept in NAME:errors
//
// A job may be claimed from a consumer that only seemed dead (it lost Redis for longer than
// --claim-after and comes back). Commit and DeadLetter therefore first check that the job is
// still pending and still this consumer's, inside a WATCH of NAME:claims, which every claim
// raises: a claim between the check and EXEC aborts the transaction, and the check runs again.
// So a job gets one result entry, whoever renders it how often.
//
//   QueueStore store(&redis, KeysFor("pages"), "host-1234");
//   RETURN_IF_ERROR(store.EnsureGroup());
//   ASSIGN_OR_RETURN(std::vector<Delivery> jobs, store.ReadNew(4, absl::Seconds(1)));
//   ASSIGN_OR_RETURN(bool mine, store.Commit(jobs[0], record_json, /*ok=*/true));
//
// Thread-safety: as the connection it uses: one thread at a time.

#ifndef TOOLS_WEB_RENDER_QUEUE_QUEUE_STORE_H_
#define TOOLS_WEB_RENDER_QUEUE_QUEUE_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "tools/web_render/queue/job.h"
#include "tools/web_render/queue/redis_connection.h"

namespace k27::tools::web_render::queue {

// Delivery is one job entry as this consumer received it.
struct Delivery {
  // entry is the stream entry's id ("1700000000000-0").
  std::string entry;
  // fields are empty for an entry deleted from the stream while it was pending.
  Fields fields;
  // deliveries counts how often the group delivered the entry, this time included.
  int64_t deliveries = 1;
};

// ConsumerState is one consumer of the group.
struct ConsumerState {
  std::string name;
  int64_t pending = 0;
  absl::Duration idle;
};

// QueueCounts is what `queue-status` shows.
struct QueueCounts {
  // length is the jobs stream's; waiting the entries the group has not delivered yet (unknown
  // when Redis cannot tell, after entries were deleted).
  int64_t length = 0;
  std::optional<int64_t> waiting;
  bool group_exists = false;
  int64_t pending = 0;
  std::vector<ConsumerState> consumers;
  int64_t done = 0, failed = 0, dead = 0;
  int64_t results_length = 0, dead_length = 0;
  // rate is results per second over the last minute by Redis' clock (of the newest 1000).
  double rate = 0;
};

class QueueStore {
 public:
  // `redis` must outlive the store.
  QueueStore(RedisConnection* redis, QueueKeys keys, std::string consumer);

  const QueueKeys& keys() const { return keys_; }
  const std::string& consumer() const { return consumer_; }

  // EnsureGroup makes the consumer group at the stream's start (and the stream) unless it exists.
  absl::Status EnsureGroup();

  // ReadNew takes up to `count` jobs no consumer has had, waiting up to `block` for one.
  absl::StatusOr<std::vector<Delivery>> ReadNew(int count, absl::Duration block);

  // ReadOwnPending returns the jobs pending with this consumer that are not in `held`: those it
  // lost track of (a reply lost with the connection, a restart under the same name), each
  // delivered again (its count raised), up to `count`. The ones in `held` are left as they are.
  absl::StatusOr<std::vector<Delivery>> ReadOwnPending(
      int count, const absl::flat_hash_set<std::string>& held);

  // ClaimIdle takes up to `count` jobs that have been pending with any consumer for `min_idle` or
  // longer.
  absl::StatusOr<std::vector<Delivery>> ClaimIdle(absl::Duration min_idle, int count);

  // Commit ends `job` with its result entry (`record` is the record's JSON text, `ok` whether it
  // counts as done or failed). False when the job is no longer pending with this consumer (it
  // was claimed, or already ended): nothing is written then.
  absl::StatusOr<bool> Commit(const Delivery& job, const std::string& record, bool ok);

  // DeadLetter ends `job` in the dead-letter stream with `error`, or with the last error a
  // consumer handed it back with when `error` is empty. False as for `Commit`.
  absl::StatusOr<bool> DeadLetter(const Delivery& job, const std::string& error);

  // HandBack leaves `job` for the next consumer, noting `error`. Does nothing to a job that is no
  // longer this consumer's.
  absl::Status HandBack(const Delivery& job, const std::string& error);

  // Refresh resets the idle time of those of `entries` that are still this consumer's, so that
  // no other consumer claims the jobs this one is working on.
  absl::Status Refresh(const std::vector<std::string>& entries);

  // Leave removes this consumer from the group when nothing is pending with it.
  absl::Status Leave();

 private:
  absl::StatusOr<std::vector<Delivery>> WithDeliveries(std::vector<Delivery> jobs);
  // StillMine looks whether `entry` is pending with this consumer.
  absl::StatusOr<bool> StillMine(const std::string& entry);
  // Transact runs `commands` in MULTI/EXEC under a WATCH of NAME:claims once `entry` is seen to
  // be this consumer's; false when it is not.
  absl::StatusOr<bool> Transact(const std::string& entry, const std::vector<Argv>& commands);

  RedisConnection* const redis_;
  const QueueKeys keys_;
  const std::string consumer_;
};

// ReadCounts reads the state of the queue `keys` names.
absl::StatusOr<QueueCounts> ReadCounts(RedisConnection& redis, const QueueKeys& keys);

// ParseEntries reads an array of stream entries ([id, [field, value, ...]] each).
std::vector<Delivery> ParseEntries(const redisReply* entries);

}  // namespace k27::tools::web_render::queue

#endif  // TOOLS_WEB_RENDER_QUEUE_QUEUE_STORE_H_
