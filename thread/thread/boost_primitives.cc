#include "thread/thread/boost_primitives.h"

#include <chrono>

#include <boost/fiber/operations.hpp>

namespace thread {

void SleepFor(absl::Duration d) {
  if (d <= absl::ZeroDuration()) {
    boost::this_fiber::yield();
    return;
  }
  if (d == absl::InfiniteDuration()) {
    boost::this_fiber::sleep_until(std::chrono::steady_clock::time_point::max());
    return;
  }
  boost::this_fiber::sleep_for(absl::ToChronoNanoseconds(d));
}

}  // namespace thread
