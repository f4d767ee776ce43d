// Logging and fatal checks for the toolkit, with Abseil's names and formats.
//
// Debian 12's Abseil predates Abseil's own `LOG`/`CHECK` library, so this unit provides the subset
// the toolkit uses with the same spelling and the same output: moving to the real thing is a change
// of include and of the sink's namespace.
//
//   LOG(INFO) << "pool started with " << n << " workers";
//   LOG(ERROR).AtLocation("thread/thread/introspect.cc", 1) << report_part;
//   CHECK(ptr != nullptr) << "what went wrong";
//   CHECK_EQ(state_, RUNNING);   // "Check failed: state_ == RUNNING (1 vs. 0) "
//
// Every message goes to standard error as one write, prefixed the way Abseil prefixes it:
//   E1218 09:52:01.123456   12345 introspect.cc:42] message
// and to every registered `LogSink`. `LOG(FATAL)` and failed checks write their message and abort.
//
// Thread-safety: everything here may be used from any thread at any time. Sinks are called on the
// logging thread while the sink list's lock is held, so a sink must not log or add/remove sinks.

#ifndef K27_LOGGING_H_
#define K27_LOGGING_H_

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/time/time.h"

namespace k27 {

enum class LogSeverity : int { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// LogSeverityName returns "INFO", "WARNING", "ERROR" or "FATAL".
std::string_view LogSeverityName(LogSeverity severity);

namespace log_internal {
class LogMessage;
}  // namespace log_internal

// LogEntry is one message as a sink sees it. Its views are valid only during `LogSink::Send`.
class LogEntry {
 public:
  LogSeverity log_severity() const { return severity_; }
  // source_filename is the file as given to the macro or to `AtLocation`.
  std::string_view source_filename() const { return file_; }
  // source_basename is the file name without its folders, as it appears in the prefix.
  std::string_view source_basename() const;
  int source_line() const { return line_; }
  absl::Time timestamp() const { return timestamp_; }
  int64_t tid() const { return tid_; }
  // text_message is the message without prefix and without a final line end.
  std::string_view text_message() const { return text_; }
  // text_message_with_prefix_and_newline is exactly what went to standard error.
  std::string_view text_message_with_prefix_and_newline() const { return formatted_; }

 private:
  friend class log_internal::LogMessage;
  LogSeverity severity_ = LogSeverity::kInfo;
  std::string_view file_;
  int line_ = 0;
  absl::Time timestamp_;
  int64_t tid_ = 0;
  std::string_view text_;
  std::string_view formatted_;
};

// LogSink receives every message logged after `AddLogSink` and before `RemoveLogSink`.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Send(const LogEntry& entry) = 0;
};

// AddLogSink registers `sink`, which must stay alive until `RemoveLogSink(sink)` returns.
void AddLogSink(LogSink* sink);
void RemoveLogSink(LogSink* sink);

namespace log_internal {

// LogMessage collects one message and emits it when destroyed.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  // AtLocation attributes the message to another source unit and line.
  LogMessage& AtLocation(std::string_view file, int line);

  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  LogMessage& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    stream_ << manipulator;
    return *this;
  }

 protected:
  void Emit();

 private:
  std::string file_;
  int line_;
  LogSeverity severity_;
  std::ostringstream stream_;
  bool emitted_ = false;
};

// LogMessageFatal is a LogMessage that aborts the process once it has been emitted.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  // The failure text of a check, written as "Check failed: <failure> ".
  LogMessageFatal(const char* file, int line, std::string_view failure);
  [[noreturn]] ~LogMessageFatal();
};

// Voidify lets a conditional log statement be one expression of type void.
struct Voidify {
  void operator&&(const LogMessage&) const {}
};

// MakeCheckOpValueString prints an operand of a failed comparison the way Abseil does: characters
// quoted or by value, enumerations by their number, null pointers as nullptr.
template <typename T>
void MakeCheckOpValueString(std::ostream& os, const T& value) {
  if constexpr (std::is_enum_v<T>) {
    os << static_cast<long long>(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, char>) {
    if (value >= 32 && value <= 126) {
      os << "'" << value << "'";
    } else {
      os << "char value " << static_cast<int>(value);
    }
  } else if constexpr (std::is_same_v<T, signed char>) {
    os << "signed char value " << static_cast<int>(value);
  } else if constexpr (std::is_same_v<T, unsigned char>) {
    os << "unsigned char value " << static_cast<int>(value);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    os << "nullptr";
  } else if constexpr (std::is_pointer_v<T>) {
    if (value == nullptr) {
      os << "(null)";
    } else {
      os << static_cast<const void*>(value);
    }
  } else {
    os << value;
  }
}

template <typename A, typename B>
std::string* MakeCheckOpString(const A& a, const B& b, const char* expression) {
  std::ostringstream os;
  os << expression << " (";
  MakeCheckOpValueString(os, a);
  os << " vs. ";
  MakeCheckOpValueString(os, b);
  os << ")";
  return new std::string(os.str());  // Leaked on purpose: the process is about to abort.
}

#define K27_LOG_INTERNAL_DEFINE_CHECK_OP(name, op)                          \
  template <typename A, typename B>                                         \
  std::string* name##Impl(const A& a, const B& b, const char* expression) { \
    if (ABSL_PREDICT_TRUE(a op b)) return nullptr;                          \
    return MakeCheckOpString(a, b, expression);                             \
  }
K27_LOG_INTERNAL_DEFINE_CHECK_OP(Check_EQ, ==)
K27_LOG_INTERNAL_DEFINE_CHECK_OP(Check_NE, !=)
K27_LOG_INTERNAL_DEFINE_CHECK_OP(Check_LT, <)
K27_LOG_INTERNAL_DEFINE_CHECK_OP(Check_LE, <=)
K27_LOG_INTERNAL_DEFINE_CHECK_OP(Check_GT, >)
K27_LOG_INTERNAL_DEFINE_CHECK_OP(Check_GE, >=)
#undef K27_LOG_INTERNAL_DEFINE_CHECK_OP

}  // namespace log_internal
}  // namespace k27

#define K27_LOG_INTERNAL_INFO \
  ::k27::log_internal::LogMessage(__FILE__, __LINE__, ::k27::LogSeverity::kInfo)
#define K27_LOG_INTERNAL_WARNING \
  ::k27::log_internal::LogMessage(__FILE__, __LINE__, ::k27::LogSeverity::kWarning)
#define K27_LOG_INTERNAL_ERROR \
  ::k27::log_internal::LogMessage(__FILE__, __LINE__, ::k27::LogSeverity::kError)
#define K27_LOG_INTERNAL_FATAL ::k27::log_internal::LogMessageFatal(__FILE__, __LINE__)

#define LOG(severity) K27_LOG_INTERNAL_##severity
#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::k27::log_internal::Voidify() && LOG(severity)

#define CHECK(condition)                   \
  while (ABSL_PREDICT_FALSE(!(condition))) \
  ::k27::log_internal::LogMessageFatal(__FILE__, __LINE__, #condition)

#define K27_CHECK_OP(name, op, a, b)                                       \
  while (::std::string* k27_check_op_result =                              \
             ::k27::log_internal::name##Impl((a), (b), #a " " #op " " #b)) \
  ::k27::log_internal::LogMessageFatal(__FILE__, __LINE__, *k27_check_op_result)

#define CHECK_EQ(a, b) K27_CHECK_OP(Check_EQ, ==, a, b)
#define CHECK_NE(a, b) K27_CHECK_OP(Check_NE, !=, a, b)
#define CHECK_LT(a, b) K27_CHECK_OP(Check_LT, <, a, b)
#define CHECK_LE(a, b) K27_CHECK_OP(Check_LE, <=, a, b)
#define CHECK_GT(a, b) K27_CHECK_OP(Check_GT, >, a, b)
#define CHECK_GE(a, b) K27_CHECK_OP(Check_GE, >=, a, b)

#ifdef NDEBUG
#define K27_DCHECK_NOP(condition) \
  while (false && (condition)) CHECK(true)
#define DCHECK(condition) K27_DCHECK_NOP(condition)
#define DCHECK_EQ(a, b) K27_DCHECK_NOP((a) == (b))
#define DCHECK_NE(a, b) K27_DCHECK_NOP((a) != (b))
#define DCHECK_LT(a, b) K27_DCHECK_NOP((a) < (b))
#define DCHECK_LE(a, b) K27_DCHECK_NOP((a) <= (b))
#define DCHECK_GT(a, b) K27_DCHECK_NOP((a) > (b))
#define DCHECK_GE(a, b) K27_DCHECK_NOP((a) >= (b))
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#endif

#endif  // K27_LOGGING_H_
