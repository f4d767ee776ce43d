// What a picture waits for at each screen, between scrolling the page there and photographing it:
// what a person scrolling would see arrive. Images that load as they come into view
// (`loading=lazy`, scripts that watch for it with an IntersectionObserver) start only once the
// page has drawn the screen, and a slow server or a loaded machine takes its time; a fixed pause
// cannot be right for both. So the screen is taken once
//
//   1. the page has drawn two frames since it was scrolled there (its observers have run: they
//      are told of what came into view at a frame, and their answers come before the next one);
//   2. every `<img>` in view is complete and decoded, the images that the page's background
//      styles name (of the elements in view) have loaded, and no font is loading;
//   3. no request that started since the scroll is still in flight (an image or background an
//      observer asked for, a frame loading lazily, the next part of an endless page);
//
// or once `bound` has passed, whatever is still missing:
//
//   ScreenWait wait(engine, &requests);
//   wait.Start(absl::Seconds(3), [] { take the snapshot; });   // once per screen
//   wait.Stop();                                              // the render ended first
//
// The conditions are asked every `kScreenPollInterval`; a check that fails (a page that broke
// what the script calls) counts as met: the screen is taken as it is. Background images are found
// by one pass over the document at the first screen; an element that gets one later is known by
// its request (3). Pseudo-elements' backgrounds are not looked at.
//
// Thread-safety: the engine's thread. The engine and the counter must outlive the wait; the wait
// must outlive the engine's completions and tasks (tear the engine down first).

#ifndef HELPERS_WEB_RENDER_SCREEN_WAIT_H_
#define HELPERS_WEB_RENDER_SCREEN_WAIT_H_

#include <cstdint>
#include <string_view>

#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"
#include "helpers/web_render/request_counter.h"
#include "helpers/web_render/web_engine.h"

namespace k27::web_render {

inline constexpr absl::Duration kScreenPollInterval = absl::Milliseconds(20);

// kScreenArmScript starts counting the page's frames from now; it gives 0.
extern const std::string_view kScreenArmScript;
// kInViewScript gives -1 while the page has drawn fewer than two frames since the arm, else the
// number of things in view still loading or decoding (0 when none is).
extern const std::string_view kInViewScript;

class ScreenWait {
 public:
  // `engine` and `requests` are not owned.
  ScreenWait(WebEngine* engine, const RequestCounter* requests)
      : engine_(engine), requests_(requests) {}
  ScreenWait(const ScreenWait&) = delete;
  ScreenWait& operator=(const ScreenWait&) = delete;

  // Start waits for the screen the page has just been scrolled to, then calls `ready` once, from
  // the engine's loop. A Start while a wait is under way replaces it (its `ready` is dropped).
  void Start(absl::Duration bound, absl::AnyInvocable<void()> ready);
  // Stop drops the wait under way, if any: nothing more is evaluated, `ready` is not called.
  void Stop() { ++generation_; }

 private:
  void Check(uint64_t generation);
  void Ready();

  WebEngine* engine_;
  const RequestCounter* requests_;
  absl::AnyInvocable<void()> ready_;
  uint64_t generation_ = 0;
  // The requests started before the screen's scroll, and whether its bound has passed.
  uint64_t mark_ = 0;
  bool bound_passed_ = false;
};

}  // namespace k27::web_render

#endif  // HELPERS_WEB_RENDER_SCREEN_WAIT_H_
