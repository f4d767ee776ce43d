/*
 * Waits until the visible part of a page has been drawn and has loaded what it shows, or until a
 * time bound has passed, and then calls `ready`. Start runs a script that restarts a count of
 * animation frames; Check then polls a second script until it reports nothing pending and no
 * request begun since Start is in flight. Callbacks carry the generation they were made for, and a
 * new Start or the end of the wait moves it on, so late ones do nothing.
 */
#include "helpers/web_render/screen_wait.h"

#include <utility>

namespace k27::web_render {

// The scripts keep their state on the page's window under a symbol of their own, so that the
// decodes asked at one check are known at the next.
const std::string_view kScreenArmScript = R"JS((function() {
  var key = Symbol.for('k27.screen');
  var s = window[key] || (window[key] = {decoded: new WeakMap(), decoding: new WeakMap(),
                                         probes: new Map(), backgrounds: null});
  s.frames = 0;
  var count = function() { if (++s.frames < 2) requestAnimationFrame(count); };
  requestAnimationFrame(count);
  return 0;
})())JS";

// Answers -1 until two frames have passed since arming, then the number of things still pending:
// an image in view being decoded, an unfinished background in view and loading fonts make 3. A
// failed decode counts as done, so a broken picture does not hold the wait. Decodes are remembered
// by source, so an image whose source changes is decoded again. The list of backgrounds is
// collected once per window and reused, as asking every element for its style is costly.
const std::string_view kInViewScript = R"JS((function() {
  var s = window[Symbol.for('k27.screen')];
  if (!s || s.frames < 2) return -1;
  var width = innerWidth, height = innerHeight, pending = 0;
  var inView = function(e) {
    var r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < height &&
        r.left < width;
  };
  var images = document.images;
  for (var i = 0; i < images.length; i++) {
    var image = images[i];
    if (!inView(image)) continue;
    if (!image.complete) { pending++; continue; }
    var source = image.currentSrc || image.src;
    if (!image.naturalWidth || s.decoded.get(image) === source) continue;
    pending++;
    if (s.decoding.get(image) !== source) {
      s.decoding.set(image, source);
      var done = (function(image, source) {
        return function() { s.decoded.set(image, source); };
      })(image, source);
      image.decode().then(done, done);
    }
  }
  if (s.backgrounds === null) {
    s.backgrounds = [];
    var all = document.getElementsByTagName('*');
    for (var j = 0; j < all.length; j++) {
      var named = getComputedStyle(all[j]).backgroundImage;
      if (!named || named.indexOf('url(') < 0) continue;
      var urls = [], pattern = /url\(\s*(?:"([^"]*)"|'([^']*)'|([^)]*))\s*\)/g, match;
      while ((match = pattern.exec(named)) !== null) {
        var url = match[1] || match[2] || match[3];
        if (url && url.indexOf('data:') !== 0) urls.push(url);
      }
      if (urls.length) s.backgrounds.push([all[j], urls]);
    }
  }
  for (var k = 0; k < s.backgrounds.length; k++) {
    if (!inView(s.backgrounds[k][0])) continue;
    s.backgrounds[k][1].forEach(function(url) {
      var probe = s.probes.get(url);
      if (probe === undefined) {
        probe = {done: false};
        s.probes.set(url, probe);
        var picture = new Image();
        var done = function() { probe.done = true; };
        picture.src = url;
        picture.decode().then(done, done);
      }
      if (!probe.done) pending++;
    });
  }
  if (document.fonts && document.fonts.status === 'loading') pending++;
  return pending;
})())JS";

void ScreenWait::Start(absl::Duration bound, absl::AnyInvocable<void()> ready) {
  const uint64_t generation = ++generation_;
  // A Start made before the last wait ended replaces its callback, which is then never called.
  ready_ = std::move(ready);
  // Loads begun earlier do not hold the wait: with starts() at 5, only the sixth and later ones
  // count.
  mark_ = requests_->starts();
  bound_passed_ = false;
  engine_->PostDelayed(bound, [this, generation] {
    // The bound only sets a flag, which is read when the in-view script next answers, so `ready`
    // comes somewhat after the bound.
    if (generation == generation_) bound_passed_ = true;
  });
  engine_->EvaluateJavaScript(kScreenArmScript, [this, generation](ScriptResult result) {
    if (generation != generation_) return;
    // A page that cannot count its frames is taken as it is.
    if (result.kind != ScriptResult::Kind::kNumber) {
      Ready();
      return;
    }
    Check(generation);
  });
}

void ScreenWait::Check(uint64_t generation) {
  engine_->EvaluateJavaScript(kInViewScript, [this, generation](ScriptResult result) {
    if (generation != generation_) return;
    // An answer that is not a number counts as loaded, so a failing script cannot hold the wait;
    // -1 is a number other than 0 and keeps it polling.
    const bool drawn_and_loaded =
        result.kind != ScriptResult::Kind::kNumber || result.number_value == 0;
    if (bound_passed_ || (drawn_and_loaded && requests_->in_flight_since(mark_) == 0)) {
      Ready();
      return;
    }
    engine_->PostDelayed(kScreenPollInterval, [this, generation] {
      if (generation == generation_) Check(generation);
    });
  });
}

void ScreenWait::Ready() {
  // The bound's task and any poll still out find a generation that is no longer theirs.
  ++generation_;
  // Moved to a local first, so that the callback may call Start again, which assigns ready_,
  // without replacing the function that is running.
  auto ready = std::move(ready_);
  ready();
}

}  // namespace k27::web_render
