// The queue's operations against a redis-server of the test's own: each way a job ends, and the
// ownership rules that keep a job to one result however its consumers come and go.

#include "tools/web_render/queue/queue_store.h"

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/web_render/queue/test_redis_server.h"

namespace k27::tools::web_render::queue {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class QueueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = absl::StrCat(::testing::TempDir(), "/queue_store_XXXXXX");
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    server_ = std::make_unique<testing::TestRedisServer>(dir_, /*aof=*/false);
    ASSERT_TRUE(server_->Start()) << "cannot start " << testing::kRedisServer;
    redis_ = std::make_unique<RedisConnection>(server_->target());
    a_ = std::make_unique<QueueStore>(redis_.get(), KeysFor("q"), "a");
    b_ = std::make_unique<QueueStore>(redis_.get(), KeysFor("q"), "b");
    ASSERT_TRUE(a_->EnsureGroup().ok());
  }
  void TearDown() override {
    server_.reset();
    ASSERT_EQ(system(absl::StrCat("rm -rf '", dir_, "'").c_str()), 0);
  }

  void Add(const std::string& id) {
    Argv add = {"XADD", "q", "*"};
    for (const std::string& part : JobFields({id, "http://127.0.0.1/" + id, Json::object()})) {
      add.push_back(part);
    }
    ASSERT_TRUE(redis_->Command(add).ok());
  }
  int64_t Length(const std::string& key) { return Integer(redis_->Command({"XLEN", key})->get()); }
  // Age sets how long `entry` has been pending, as if that much time had passed.
  void Age(const std::string& consumer, const std::string& entry, absl::Duration idle) {
    ASSERT_TRUE(redis_
                    ->Command({"XCLAIM", "q", "web-render", consumer, "0", entry, "IDLE",
                               absl::StrCat(absl::ToInt64Milliseconds(idle)), "JUSTID"})
                    .ok());
  }
  std::vector<std::string> Ids(const std::vector<Delivery>& jobs) {
    std::vector<std::string> ids;
    for (const Delivery& job : jobs) ids.push_back(*Field(job.fields, kIdField));
    return ids;
  }

  std::string dir_;
  std::unique_ptr<testing::TestRedisServer> server_;
  std::unique_ptr<RedisConnection> redis_;
  std::unique_ptr<QueueStore> a_, b_;
};

TEST_F(QueueStoreTest, EachJobIsDeliveredOnceAndEndsOnce) {
  Add("j1");
  Add("j2");
  Add("j3");
  ASSERT_TRUE(a_->EnsureGroup().ok()) << "a second EnsureGroup is no error";
  absl::StatusOr<std::vector<Delivery>> to_a = a_->ReadNew(2, absl::Milliseconds(10));
  absl::StatusOr<std::vector<Delivery>> to_b = b_->ReadNew(5, absl::Milliseconds(10));
  ASSERT_TRUE(to_a.ok() && to_b.ok());
  EXPECT_THAT(Ids(*to_a), ElementsAre("j1", "j2"));
  EXPECT_THAT(Ids(*to_b), ElementsAre("j3"));
  EXPECT_EQ((*to_a)[0].deliveries, 1);

  EXPECT_TRUE(*a_->Commit((*to_a)[0], R"({"ok":true})", true));
  EXPECT_TRUE(*a_->Commit((*to_a)[1], R"({"ok":false})", false));
  EXPECT_FALSE(*a_->Commit((*to_a)[0], R"({"ok":true})", true)) << "ended already";
  EXPECT_FALSE(*a_->Commit((*to_b)[0], R"({"ok":true})", true)) << "b's job";
  EXPECT_EQ(Length("q:results"), 2);
  absl::StatusOr<QueueCounts> counts = ReadCounts(*redis_, a_->keys());
  ASSERT_TRUE(counts.ok()) << counts.status();
  EXPECT_EQ(counts->done, 1);
  EXPECT_EQ(counts->failed, 1);
  EXPECT_EQ(counts->pending, 1);
  EXPECT_EQ(counts->waiting, 0);
  ASSERT_THAT(counts->consumers, SizeIs(2));
  EXPECT_GT(counts->rate, 0);
}

TEST_F(QueueStoreTest, AJobClaimedAwayIsEndedOnlyByItsNewHolder) {
  Add("j1");
  absl::StatusOr<std::vector<Delivery>> to_a = a_->ReadNew(1, absl::Milliseconds(10));
  ASSERT_TRUE(to_a.ok() && to_a->size() == 1);
  // A idles past the claim time (it lost Redis, say); B takes the job over.
  EXPECT_THAT(*b_->ClaimIdle(absl::Minutes(1), 5), IsEmpty()) << "not idle yet";
  Age("a", (*to_a)[0].entry, absl::Minutes(2));
  absl::StatusOr<std::vector<Delivery>> to_b = b_->ClaimIdle(absl::Minutes(1), 5);
  ASSERT_TRUE(to_b.ok() && to_b->size() == 1);
  EXPECT_EQ((*to_b)[0].deliveries, 2);
  // A comes back with its result: it is dropped, and B's stands alone.
  EXPECT_FALSE(*a_->Commit((*to_a)[0], R"({"by":"a"})", true));
  EXPECT_FALSE(*a_->DeadLetter((*to_a)[0], "late"));
  ASSERT_TRUE(a_->HandBack((*to_a)[0], "late").ok());
  EXPECT_TRUE(*b_->Commit((*to_b)[0], R"({"by":"b"})", true));
  absl::StatusOr<Reply> results = redis_->Command({"XRANGE", "q:results", "-", "+"});
  std::vector<Delivery> entries = ParseEntries(results->get());
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(*Field(entries[0].fields, kRecordField), R"({"by":"b"})");
  EXPECT_EQ(Length("q:dead"), 0);
}

TEST_F(QueueStoreTest, AClaimBetweenTheLookAndExecAbortsTheCommit) {
  Add("j1");
  absl::StatusOr<std::vector<Delivery>> to_a = a_->ReadNew(1, absl::Milliseconds(10));
  ASSERT_TRUE(to_a.ok() && to_a->size() == 1);
  // B claims the job (on a connection of its own) while A's transaction is queued: the claim
  // raises the counter that A's WATCH guards, so A's EXEC does nothing.
  RedisConnection other(server_->target());
  QueueStore b_elsewhere(&other, KeysFor("q"), "b");
  ASSERT_TRUE(redis_->Command({"WATCH", "q:claims"}).ok());
  Age("a", (*to_a)[0].entry, absl::Minutes(2));
  absl::StatusOr<std::vector<Delivery>> to_b = b_elsewhere.ClaimIdle(absl::Minutes(1), 5);
  ASSERT_TRUE(to_b.ok() && to_b->size() == 1);
  absl::StatusOr<std::vector<Reply>> replies =
      redis_->Pipeline({{"MULTI"}, {"XADD", "q:results", "*", "job", "j1"}, {"EXEC"}});
  ASSERT_TRUE(replies.ok());
  EXPECT_TRUE(IsNil(replies->back().get()));
  EXPECT_EQ(Length("q:results"), 0);
  // A's commit looks again and finds the job B's; B's goes through.
  EXPECT_FALSE(*a_->Commit((*to_a)[0], "{}", true));
  EXPECT_TRUE(*b_elsewhere.Commit((*to_b)[0], "{}", true));
  EXPECT_EQ(Length("q:results"), 1);
}

TEST_F(QueueStoreTest, AHandedBackJobGoesToTheNextClaimWithItsError) {
  Add("j1");
  absl::StatusOr<std::vector<Delivery>> first = a_->ReadNew(1, absl::Milliseconds(10));
  ASSERT_TRUE(first.ok() && first->size() == 1);
  ASSERT_TRUE(a_->HandBack((*first)[0], "UNAVAILABLE: no server").ok());
  // However long --claim-after is, a handed-back job is claimable at once.
  absl::StatusOr<std::vector<Delivery>> second = b_->ClaimIdle(absl::Hours(24), 5);
  ASSERT_TRUE(second.ok() && second->size() == 1) << second.status();
  EXPECT_EQ((*second)[0].deliveries, 2);
  EXPECT_THAT(Ids(*second), ElementsAre("j1"));
  EXPECT_TRUE(*b_->DeadLetter((*second)[0], ""));
  absl::StatusOr<Reply> dead = redis_->Command({"XRANGE", "q:dead", "-", "+"});
  std::vector<Delivery> entries = ParseEntries(dead->get());
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(*Field(entries[0].fields, "error"), "UNAVAILABLE: no server");
  EXPECT_EQ(*Field(entries[0].fields, "deliveries"), "2");
  EXPECT_EQ(*Field(entries[0].fields, kUrlField), "http://127.0.0.1/j1");
  absl::StatusOr<QueueCounts> counts = ReadCounts(*redis_, a_->keys());
  EXPECT_EQ(counts->dead, 1);
  EXPECT_EQ(counts->pending, 0);
}

TEST_F(QueueStoreTest, ARefreshedJobIsNotClaimedAndOwnPendingComesBack) {
  Add("j1");
  Add("j2");
  absl::StatusOr<std::vector<Delivery>> to_a = a_->ReadNew(2, absl::Milliseconds(10));
  ASSERT_TRUE(to_a.ok() && to_a->size() == 2);
  Age("a", (*to_a)[0].entry, absl::Minutes(2));
  Age("a", (*to_a)[1].entry, absl::Minutes(2));
  // A still works on j1 and refreshes it; j2 it has silently lost.
  ASSERT_TRUE(a_->Refresh({(*to_a)[0].entry}).ok());
  absl::StatusOr<std::vector<Delivery>> to_b = b_->ClaimIdle(absl::Minutes(1), 5);
  ASSERT_TRUE(to_b.ok());
  EXPECT_THAT(Ids(*to_b), ElementsAre("j2"));
  // A refresh never takes back what another consumer claimed.
  ASSERT_TRUE(a_->Refresh({(*to_a)[1].entry}).ok());
  EXPECT_FALSE(*a_->Commit((*to_a)[1], "{}", true));
  // After a reconnection A finds j1 among its own pending jobs: again, when it lost track of
  // it, and delivered once more; not at all while it holds it.
  absl::StatusOr<std::vector<Delivery>> own = a_->ReadOwnPending(10, {});
  ASSERT_TRUE(own.ok());
  EXPECT_THAT(Ids(*own), ElementsAre("j1"));
  EXPECT_EQ((*own)[0].deliveries, 2);
  own = a_->ReadOwnPending(10, {(*to_a)[0].entry});
  ASSERT_TRUE(own.ok());
  EXPECT_THAT(*own, IsEmpty());
  // A consumer with jobs pending stays in the group; one without leaves it.
  ASSERT_TRUE(a_->Leave().ok());
  EXPECT_TRUE(*b_->Commit((*to_b)[0], "{}", true));
  ASSERT_TRUE(b_->Leave().ok());
  absl::StatusOr<QueueCounts> counts = ReadCounts(*redis_, a_->keys());
  ASSERT_THAT(counts->consumers, SizeIs(1));
  EXPECT_EQ(counts->consumers[0].name, "a");
}

TEST_F(QueueStoreTest, ConnectionFaultsAreToldFromRefusals) {
  ASSERT_TRUE(redis_->Command({"SET", "q:counts", "not a hash"}).ok());
  absl::StatusOr<QueueCounts> counts = ReadCounts(*redis_, a_->keys());
  ASSERT_FALSE(counts.ok());
  EXPECT_THAT(counts.status().message(), HasSubstr("WRONGTYPE"));
  absl::StatusOr<Reply> wrong = redis_->Command({"XLEN", "q:counts"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_FALSE(IsConnectionFault(wrong.status()));
  EXPECT_THAT(wrong.status().message(), HasSubstr("WRONGTYPE"));
  server_->Stop();
  absl::StatusOr<Reply> gone = redis_->Command({"PING"});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsConnectionFault(gone.status())) << gone.status();
  // The next command connects again once Redis is back.
  ASSERT_TRUE(server_->Restart());
  EXPECT_TRUE(redis_->Command({"PING"}).ok());
}

TEST_F(QueueStoreTest, APasswordIsAskedForAndNeverShown) {
  ASSERT_TRUE(redis_->Command({"CONFIG", "SET", "requirepass", "s3cret-pw"}).ok());
  RedisTarget wrong = server_->target();
  wrong.password = "not-it";
  RedisConnection refused(wrong);
  absl::Status status = refused.Connect();
  EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied) << status;
  EXPECT_THAT(status.message(), ::testing::Not(HasSubstr("not-it")));
  RedisTarget right = server_->target();
  right.password = "s3cret-pw";
  RedisConnection admitted(right);
  EXPECT_TRUE(admitted.Command({"PING"}).ok());
}

}  // namespace
}  // namespace k27::tools::web_render::queue
