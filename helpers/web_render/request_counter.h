// The page's requests in flight, counted from the engine's reports of resource loads
// (`WebEngineClient::didStartResourceLoad` and `didFinishResourceLoad`). It is the one account of
// the page's network that the helper's steps read: "networkidle" waits on it (page_waits.h).
//
//   RequestCounter requests;
//   requests.Started(7);
//   requests.Finished(7);
//   bool quiet = requests.in_flight() == 0;
//
// Two readings with nothing in flight and the same `starts()` mean that no request began between
// them, however short it was.
//
// Thread-safety: not thread-safe; it lives on the engine's thread, like the reports it counts.

#ifndef HELPERS_WEB_RENDER_REQUEST_COUNTER_H_
#define HELPERS_WEB_RENDER_REQUEST_COUNTER_H_

#include <cstddef>
#include <cstdint>
#include <map>

namespace k27::web_render {

class RequestCounter {
 public:
  // Started counts the load `id` as in flight; an id already in flight is not counted twice.
  void Started(uint64_t id) {
    if (in_flight_.emplace(id, starts_ + 1).second) ++starts_;
  }
  // Finished ends the load `id`; an id that is not in flight is ignored.
  void Finished(uint64_t id) { in_flight_.erase(id); }

  // in_flight is the number of loads started and not yet finished.
  size_t in_flight() const { return in_flight_.size(); }
  // starts is the number of loads ever started.
  uint64_t starts() const { return starts_; }
  // in_flight_since is the number of loads in flight that started after `starts()` was `mark`.
  size_t in_flight_since(uint64_t mark) const {
    size_t count = 0;
    for (const auto& [id, start] : in_flight_) count += start > mark;
    return count;
  }

 private:
  // The loads in flight, each with its place in the order of starts (1 for the first).
  std::map<uint64_t, uint64_t> in_flight_;
  uint64_t starts_ = 0;
};

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_REQUEST_COUNTER_H_
