/*
 * Checks how a queue command line is divided between the queue's own options and the render
 * command's, which usage errors are refused, and that help can be had without naming a stream.
 * Each test goes through Parse, which calls the real parser, and then looks at the resulting
 * fields or at the error message, so no Redis server is involved.
 */
#include "tools/web_render/queue/queue_options.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27::tools::web_render::queue {
namespace {

using ::testing::HasSubstr;

// The first element plays the part of argv[0], so it has to be the command's name and not a
// program path.
absl::StatusOr<QueueOptions> Parse(std::vector<const char*> args) {
  return ParseQueueCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(QueueOptionsTest, SplitsTheQueuesOptionsFromTheRenderOnes) {
  // Mixes queue and render options in one line, with values given both after a space and after an
  // equals sign. Seconds may be fractional: 2.5 becomes 2500 ms, and the render option's 7 becomes
  // 7000.
  absl::StatusOr<QueueOptions> worker =
      Parse({"worker", "--stream", "s", "-j", "3", "--claim-after=2.5", "--image", "-o", "out",
             "--redis", "redis://h:1/2", "--max-deliveries", "2", "--timeout", "7"});
  ASSERT_TRUE(worker.ok()) << worker.status();
  EXPECT_EQ(worker->command, QueueCommand::kWorker);
  EXPECT_EQ(worker->stream, "s");
  EXPECT_EQ(worker->redis_url, "redis://h:1/2");
  EXPECT_EQ(worker->claim_after, absl::Milliseconds(2500));
  EXPECT_EQ(worker->max_deliveries, 2);
  EXPECT_EQ(worker->render.jobs, 3);
  EXPECT_EQ(worker->render.out_dir, "out");
  EXPECT_TRUE(worker->render.request.include_image);
  EXPECT_EQ(worker->render.request.timeout_ms, 7000);

  // One URL stands before --options-json and one after it, so inputs[1] shows that positional
  // arguments are collected in order around the options.
  absl::StatusOr<QueueOptions> enqueue =
      Parse({"enqueue", "--stream", "s", "--pdf", "http://a/", "--options-json",
             R"({"settle_ms":0})", "https://b/"});
  ASSERT_TRUE(enqueue.ok()) << enqueue.status();
  ASSERT_EQ(enqueue->render.inputs.size(), 2u);
  EXPECT_EQ(enqueue->render.inputs[1].text, "https://b/");
  EXPECT_TRUE(enqueue->render.request.pdf);
  EXPECT_EQ(enqueue->members["settle_ms"], 0);
}

TEST(QueueOptionsTest, RefusesWhatTheCommandCannotUse) {
  // `says` is only a fragment the message must contain, so messages can be reworded as long as it
  // survives.
  struct Case {
    std::vector<const char*> args;
    const char* says;
  };
  const Case cases[] = {
      {{"worker", "-j", "2"}, "--stream"},
      {{"worker", "--stream", "s", "http://a/"}, "from the stream"},
      {{"worker", "--stream", "s", "--user", "me"}, "terminal"},
      {{"enqueue", "--stream", "s"}, "no page"},
      {{"enqueue", "--stream", "s", "-j", "4", "http://a/"}, "worker's"},
      {{"enqueue", "--stream", "s", "-o", "x", "http://a/"}, "worker's"},
      {{"enqueue", "--stream", "s", "--options-json", "[1]", "http://a/"}, "JSON object"},
      {{"enqueue", "--stream", "s", "--claim-after", "3", "http://a/"}, "unknown option"},
      {{"queue-status", "--stream", "s", "--image"}, "unknown option --image"},
      {{"results", "--stream", "s", "--follow", "--trim"}, "do not go together"},
      {{"worker", "--stream", "s", "--claim-after", "0"}, "--claim-after"},
      {{"worker", "--stream", "s", "--max-deliveries", "0"}, "--max-deliveries"},
      {{"worker", "--stream", "s", "--metrics-port", "70000"}, "--metrics-port"},
      {{"worker", "--stream", "s", "--name", "a b"}, "white space"},
      {{"worker", "--stream"}, "needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    absl::StatusOr<QueueOptions> options = Parse(c.args);
    // ASSERT ends the whole test at the first command line that is wrongly accepted, leaving later
    // rows unchecked; a wrong message only fails its own row and the loop goes on.
    ASSERT_FALSE(options.ok());
    EXPECT_THAT(options.status().message(), HasSubstr(c.says));
  }
}

// The same commands without --help would need --stream, as the first refused row above shows for
// `worker`.
TEST(QueueOptionsTest, HelpNeedsNoStream) {
  for (const char* command : {"enqueue", "worker", "queue-status", "results"}) {
    SCOPED_TRACE(command);
    absl::StatusOr<QueueOptions> options = Parse({command, "--help"});
    ASSERT_TRUE(options.ok()) << options.status();
    EXPECT_TRUE(options->show_help);
    EXPECT_THAT(QueueHelpText(options->command), HasSubstr("--redis-password-file"));
  }
}

}  // namespace
}  // namespace k27::tools::web_render::queue
