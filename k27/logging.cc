/*
 * A temporary LogMessage gathers text in a stream, and its destructor calls Emit, which builds one
 * prefixed line, writes it to standard error and then passes it to the registered sinks. The
 * emitted_ flag makes a second Emit do nothing. The sink list is shared between threads, so
 * adding, removing and sending take its lock.
 */
#include "k27/logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "k27/mutex.h"

namespace k27 {
namespace {

// The sink list, created on first use and never destroyed so that logging keeps working while
// other static objects are torn down at exit. The lock is k27::Mutex rather than absl::Mutex so
// that ThreadSanitizer sees it (k27/mutex.h says why): every thread logs.
struct SinkRegistry {
  Mutex mu;
  std::vector<LogSink*> sinks ABSL_GUARDED_BY(mu);
};

SinkRegistry& Sinks() {
  // Initialisation of a local static is thread-safe, so threads that log first at the same moment
  // still share one registry.
  static SinkRegistry* registry = new SinkRegistry;
  return *registry;
}

char SeverityLetter(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kInfo:
      return 'I';
    case LogSeverity::kWarning:
      return 'W';
    case LogSeverity::kError:
      return 'E';
    case LogSeverity::kFatal:
      return 'F';
  }
  return 'U';
}

std::string_view Basename(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void WriteAllToStderr(std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop goes on with the rest. An interrupting
    // signal leads to a retry; another error drops what remains.
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view LogSeverityName(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kInfo:
      return "INFO";
    case LogSeverity::kWarning:
      return "WARNING";
    case LogSeverity::kError:
      return "ERROR";
    case LogSeverity::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

std::string_view LogEntry::source_basename() const { return Basename(file_); }

void AddLogSink(LogSink* sink) {
  SinkRegistry& registry = Sinks();
  MutexLock lock(&registry.mu);
  registry.sinks.push_back(sink);
}

void RemoveLogSink(LogSink* sink) {
  SinkRegistry& registry = Sinks();
  MutexLock lock(&registry.mu);
  auto it = std::find(registry.sinks.begin(), registry.sinks.end(), sink);
  // Removes one registration: a sink added twice needs two removals, and an unknown one is
  // ignored.
  if (it != registry.sinks.end()) registry.sinks.erase(it);
}

namespace log_internal {

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::~LogMessage() { Emit(); }

LogMessage& LogMessage::AtLocation(std::string_view file, int line) {
  file_ = std::string(file);
  line_ = line;
  return *this;
}

void LogMessage::Emit() {
  if (emitted_) return;
  emitted_ = true;
  const absl::Time now = absl::Now();
  const int64_t tid = static_cast<int64_t>(::syscall(SYS_gettid));
  const std::string text = stream_.str();

  const timespec ts = absl::ToTimespec(now);
  struct tm local;
  localtime_r(&ts.tv_sec, &local);
  // tm_mon counts from 0, so December's 11 prints as 12; 123456789 ns divided by 1000 prints as
  // 123456.
  std::string formatted =
      absl::StrFormat("%c%02d%02d %02d:%02d:%02d.%06d %7d %s:%d] ", SeverityLetter(severity_),
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(ts.tv_nsec / 1000), tid, Basename(file_), line_);
  formatted += text;
  formatted += '\n';

  WriteAllToStderr(formatted);

  // The entry holds views into file_, text and formatted, which outlive the last Send because they
  // live until Emit returns.
  LogEntry entry;
  entry.severity_ = severity_;
  entry.file_ = file_;
  entry.line_ = line_;
  entry.timestamp_ = now;
  entry.tid_ = tid;
  entry.text_ = text;
  entry.formatted_ = formatted;
  SinkRegistry& registry = Sinks();
  MutexLock lock(&registry.mu);
  for (LogSink* sink : registry.sinks) sink->Send(entry);
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, LogSeverity::kFatal) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, std::string_view failure)
    : LogMessage(file, line, LogSeverity::kFatal) {
  *this << "Check failed: " << failure << " ";
}

LogMessageFatal::~LogMessageFatal() {
  // The message must go out here: abort does not return, so the base destructor that would
  // otherwise emit it never runs.
  Emit();
  std::abort();
}

}  // namespace log_internal
}  // namespace k27
