#include "tools/web_render/serve/render_slots.h"

#include <atomic>
#include <thread>

#include "gtest/gtest.h"
#include "tests/support/test_util.h"

namespace k27::tools::web_render {
namespace {

using ::k27::testing::WaitFor;

TEST(RenderSlots, GrantsQueuesThenTurnsAway) {
  RenderSlots slots(/*running=*/2, /*waiting=*/1);
  EXPECT_EQ(slots.Acquire(), RenderSlots::kGranted);
  EXPECT_EQ(slots.Acquire(), RenderSlots::kGranted);
  std::atomic<int> queued_outcome{-1};
  std::thread queued([&] { queued_outcome = slots.Acquire(); });
  ASSERT_TRUE(WaitFor([&] { return slots.waiting() == 1; }));
  // Two running and one waiting: the next is turned away at once.
  EXPECT_EQ(slots.Acquire(), RenderSlots::kFull);
  slots.Release();
  queued.join();
  EXPECT_EQ(queued_outcome, RenderSlots::kGranted);
  EXPECT_EQ(slots.running(), 2);
  EXPECT_EQ(slots.waiting(), 0);
}

TEST(RenderSlots, DrainAnswersTheWaitingAndEveryLaterRequest) {
  RenderSlots slots(/*running=*/1, /*waiting=*/4);
  ASSERT_EQ(slots.Acquire(), RenderSlots::kGranted);
  std::atomic<int> outcome{-1};
  std::thread waiting([&] { outcome = slots.Acquire(); });
  ASSERT_TRUE(WaitFor([&] { return slots.waiting() == 1; }));
  slots.Drain();
  waiting.join();
  EXPECT_EQ(outcome, RenderSlots::kDraining);
  EXPECT_EQ(slots.Acquire(), RenderSlots::kDraining);
  // The render in flight keeps its slot until it ends.
  EXPECT_EQ(slots.running(), 1);
  slots.Release();
  EXPECT_EQ(slots.running(), 0);
}

}  // namespace
}  // namespace k27::tools::web_render
