// Events that fibers wait for.
//
// `PermanentEvent` is an event that, once notified, stays notified for the rest of its life.
//
// Thread-safety: `Notify` and `HasBeenNotified` may be called from any thread or fiber at any time.

#ifndef THREAD_THREAD_SELECT_H_
#define THREAD_THREAD_SELECT_H_

#include <atomic>

namespace thread {

class PermanentEvent {
 public:
  PermanentEvent() = default;
  PermanentEvent(const PermanentEvent&) = delete;
  PermanentEvent& operator=(const PermanentEvent&) = delete;

  // Notify marks the event notified; later calls do nothing.
  void Notify() { notified_.store(true, std::memory_order_release); }

  // HasBeenNotified reads the notified flag without taking any lock.
  bool HasBeenNotified() const { return notified_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> notified_{false};
};

}  // namespace thread

#endif  // THREAD_THREAD_SELECT_H_
