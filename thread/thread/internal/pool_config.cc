/*
 * Turns environment variables into the pool's size, tuning and CPU list, and sets a thread's CPU
 * affinity. Integer settings go through one strict parser, so a malformed value counts as unset
 * and leaves the default in place, while a number that parses but is too low is raised to a floor.
 * The pin setting is matched against yes and no words first, then read as CPU numbers and ranges,
 * limited to the CPUs the process may use.
 */
#include "thread/thread/internal/pool_config.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "k27/logging.h"
#include "thread/thread/internal/pool.h"

namespace thread {
namespace internal {
namespace {

std::string NormalizedWord(absl::string_view text) {
  return absl::AsciiStrToLower(absl::StripAsciiWhitespace(text));
}

}  // namespace

// ParseWholeInt reads the entire text as a base-10 int; anything else gives false.
bool ParseWholeInt(const char* text, int* out) {
  if (text == nullptr) return false;
  const char* end = text + std::strlen(text);
  int value = 0;
  const std::from_chars_result r = std::from_chars(text, end, value);
  // from_chars skips no blanks and takes no plus sign, so " 8", "+8" and "8x" all fail, as does a
  // number too large for int. `out` is left untouched on failure.
  if (r.ec != std::errc() || r.ptr != end || r.ptr == text) return false;
  *out = value;
  return true;
}

bool FalseLike(absl::string_view text) {
  const std::string word = NormalizedWord(text);
  return word.empty() || word == "0" || word == "no" || word == "off" || word == "false";
}

bool TrueLike(absl::string_view text) {
  const std::string word = NormalizedWord(text);
  return word == "1" || word == "on" || word == "yes" || word == "all" || word == "true";
}

size_t ConfiguredWorkerCount() {
  size_t n = std::thread::hardware_concurrency();
  int requested = 0;
  if (ParseWholeInt(std::getenv("K27_POOL_THREADS"), &requested)) {
    // A negative request becomes 0 before the cast to an unsigned type, where -1 would turn into a
    // huge count. Zero, whether requested or returned by hardware_concurrency() when it cannot
    // tell, then becomes 1: K27_POOL_THREADS=-3 gives one worker.
    n = static_cast<size_t>(std::max(requested, 0));
  }
  if (n == 0) n = 1;
  if (n > kMaxWorkers) {
    LOG(WARNING) << "Worker pool clamped from " << n << " to " << kMaxWorkers << " threads.";
    n = kMaxWorkers;
  }
  return n;
}

void ReadPoolConfiguration(WorkerPool* pool) {
  int value = 0;
  if (ParseWholeInt(std::getenv("K27_POOL_SPINNERS"), &value)) {
    pool->max_spinners = static_cast<uint32_t>(std::max(value, 0));
  }
  if (ParseWholeInt(std::getenv("K27_POOL_RECRUIT"), &value)) {
    pool->recruit_below = static_cast<uint32_t>(std::max(value, 0));
  }
  if (ParseWholeInt(std::getenv("K27_POOL_HOT"), &value)) {
    pool->hot_workers = static_cast<uint32_t>(std::max(value, 1));
  }
  // Only the presence of these two variables counts, so K27_POOL_NO_STEAL=0 turns the option on
  // too.
  pool->always_wake = std::getenv("K27_POOL_ALWAYS_WAKE") != nullptr;
  pool->no_steal = std::getenv("K27_POOL_NO_STEAL") != nullptr;
  if (const char* pin = std::getenv("K27_POOL_PIN"); pin != nullptr && !FalseLike(pin)) {
    pool->pin_cpus = ParseAffinitySpec(pin, AllowedCpus());
    if (pool->pin_cpus.empty()) {
      LOG(WARNING) << "K27_POOL_PIN=" << pin
                   << " asked the worker pool to pin its threads, and it will not: "
                   << "none of the requested CPUs is available to this process"
                   << ". The pool runs unpinned.";
    }
  }
  if (ParseWholeInt(std::getenv("K27_POOL_STATS"), &value)) pool->stats_enabled = value != 0;
}

absl::Duration SpinTime() {
  // The static's initializer runs once even when several threads arrive together, so later changes
  // to the variable have no effect. A negative value gives a spin of zero.
  static const absl::Duration spin = [] {
    int us = 30;
    if (int value = 0; ParseWholeInt(std::getenv("K27_POOL_SPIN_US"), &value)) {
      us = std::max(value, 0);
    }
    return absl::Microseconds(us);
  }();
  return spin;
}

void PinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // The pthread call returns its error code instead of setting errno, so the message is made from
  // the result.
  const int error = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  if (error != 0) {
    LOG(WARNING) << "Worker pool thread could not be pinned to CPU " << cpu << ": "
                 << std::strerror(error);
  }
}

std::vector<int> ParseAffinitySpec(const char* spec, const std::vector<int>& allowed) {
  // The words are tested before the numbers: "0" means no pinning and "1" means every allowed CPU.
  // A range such as "1-1" names CPU 1 alone.
  if (spec == nullptr || FalseLike(spec)) return {};
  if (TrueLike(spec)) return allowed;
  std::vector<int> result;
  for (absl::string_view piece : absl::StrSplit(spec, ',', absl::SkipEmpty())) {
    piece = absl::StripAsciiWhitespace(piece);
    absl::string_view first_text = piece, last_text = piece;
    // The search starts at the second character so that a leading minus stays with its number:
    // "2-5" splits into 2 and 5, while "-2" is parsed whole and refused below as negative.
    const size_t dash = piece.size() > 1 ? piece.find('-', 1) : absl::string_view::npos;
    if (dash != absl::string_view::npos) {
      first_text = absl::StripAsciiWhitespace(piece.substr(0, dash));
      last_text = absl::StripAsciiWhitespace(piece.substr(dash + 1));
    }
    int first = 0, last = 0;
    if (!absl::SimpleAtoi(first_text, &first) || !absl::SimpleAtoi(last_text, &last) || first < 0 ||
        last < first) {
      // One bad piece drops the CPUs already collected as well: "0-1,x" gives an empty list, not 0
      // and 1.
      return {};
    }
    for (int cpu = first; cpu <= last; ++cpu) {
      // The order of the spec is kept, and duplicates are skipped: "4-6,5,2" with CPUs 0 to 5
      // allowed gives 4, 5, 2.
      if (std::find(allowed.begin(), allowed.end(), cpu) != allowed.end() &&
          std::find(result.begin(), result.end(), cpu) == result.end()) {
        result.push_back(cpu);
      }
    }
  }
  return result;
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // Pid 0 means the calling thread, so the mask read is that thread's own. On failure the list is
  // empty, which leaves a pin request with no CPU to match.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace internal
}  // namespace thread
