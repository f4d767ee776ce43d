/*
 * Exercises the logging macros in two ways. Messages that return are read back from a sink that
 * records them, while fatal ones run in death tests, which match the standard error of the dying
 * process. A sink lives only as long as its test, so recordings do not mix.
 */
#include "k27/logging.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27 {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class CapturingSink : public LogSink {
 public:
  CapturingSink() { AddLogSink(this); }
  ~CapturingSink() override { RemoveLogSink(this); }
  void Send(const LogEntry& entry) override {
    // The entry's views end with Send, so the strings are copied.
    texts.emplace_back(entry.text_message());
    formatted.emplace_back(entry.text_message_with_prefix_and_newline());
    files.emplace_back(entry.source_filename());
    severities.push_back(entry.log_severity());
  }
  std::vector<std::string> texts, formatted, files;
  std::vector<LogSeverity> severities;
};

TEST(Logging, SinkSeesTextAndAbseilPrefix) {
  CapturingSink sink;
  LOG(WARNING) << "two " << 2;
  LOG(ERROR).AtLocation("thread/thread/introspect.cc", 7) << "line one\nline two";
  // ASSERT stops the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(sink.texts.size(), 2u);
  EXPECT_EQ(sink.texts[0], "two 2");
  EXPECT_EQ(sink.severities[0], LogSeverity::kWarning);
  EXPECT_THAT(sink.formatted[0],
              MatchesRegex("W[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ "
                           "logging_test\\.cc:[0-9]+\\] two 2\n"));
  EXPECT_EQ(sink.files[1], "thread/thread/introspect.cc");
  EXPECT_EQ(sink.texts[1], "line one\nline two");
  // The space before the name shows that the folders were cut off, and the second line carries no
  // prefix of its own.
  EXPECT_THAT(sink.formatted[1], HasSubstr(" introspect.cc:7] line one\nline two\n"));
}

TEST(Logging, LogIfOnlyWhenTrue) {
  CapturingSink sink;
  LOG_IF(INFO, false) << "no";
  LOG_IF(INFO, true) << "yes";
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_EQ(sink.texts[0], "yes");
}

// With an eight-bit underlying type, an operand streamed as a character would be unreadable; the
// check must print FINISHED as 1.
enum State : uint8_t { RUNNING = 0, FINISHED = 1 };

TEST(LoggingDeathTest, CheckTextsMatchAbseil) {
  State state = FINISHED;
  EXPECT_DEATH(CHECK_EQ(state, RUNNING), "Check failed: state == RUNNING \\(1 vs\\. 0\\) ");
  EXPECT_DEATH(CHECK(state == RUNNING) << "because", "Check failed: state == RUNNING because");
  int* null = nullptr;
  EXPECT_DEATH(CHECK_NE(null, nullptr),
               "Check failed: null != nullptr \\(\\(null\\) vs\\. nullptr\\)");
  EXPECT_DEATH(CHECK_LT('b', 'a'), "Check failed: 'b' < 'a' \\('b' vs\\. 'a'\\)");
  EXPECT_DEATH(LOG(FATAL) << "the end", "F[0-9]{4} .*logging_test\\.cc:[0-9]+\\] the end");
}

TEST(Logging, PassingChecksDoNotEvaluateTheMessage) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // A passing check is a while loop whose body never runs, so count() is not called.
  CHECK(true) << count();
  CHECK_EQ(1, 1) << count();
  EXPECT_EQ(evaluated, 0);
}

}  // namespace
}  // namespace k27
