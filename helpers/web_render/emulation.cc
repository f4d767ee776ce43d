#include "helpers/web_render/emulation.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "helpers/web_render/page_waits.h"

namespace k27::web_render {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;

// FirstLanguage is the first language tag of an Accept-Language value ("fr-FR,fr;q=0.9" gives
// "fr-FR"), or empty when it names none.
std::string FirstLanguage(std::string_view value) {
  for (absl::string_view item :
       absl::StrSplit(absl::string_view(value.data(), value.size()), ',')) {
    std::string tag(absl::StripAsciiWhitespace(item.substr(0, item.find(';'))));
    if (render_protocol::IsLanguageTag(tag)) return tag;
  }
  return "";
}

// The rewriting of the page's media queries. A query of the medium wanted matches as `all`, one of
// the other medium as `not all`; `not` turns both round; other types and queries of features
// alone stay. Each style sheet is read once its rules can be; a MutationObserver and the load
// events bring the sheets that come later.
constexpr std::string_view kMediaScript = R"JS(
  var other = media === 'print' ? 'screen' : 'print';
  var query = function(text) {
    var m = /^(\s*)(only\s+|not\s+)?([a-zA-Z-]+)(.*)$/.exec(text);
    if (!m) return text;
    var type = m[3].toLowerCase();
    if (type !== media && type !== other) return text;
    var negated = (m[2] || '').trim().toLowerCase() === 'not';
    if (type === media) return m[1] + (negated ? 'not ' : '') + 'all' + m[4];
    return m[1] + (negated ? 'all' : 'not all');
  };
  var list = function(text) { return String(text).split(',').map(query).join(','); };
  var reread = function(mediaList) {
    if (!mediaList || !mediaList.mediaText) return;
    var text = list(mediaList.mediaText);
    if (text !== mediaList.mediaText) mediaList.mediaText = text;
  };
  var done = new WeakSet();
  var rules = function(all) {
    for (var i = 0; i < all.length; i++) {
      var rule = all[i];
      reread(rule.media);
      if (rule.styleSheet) sheet(rule.styleSheet);
      if (rule.cssRules) rules(rule.cssRules);
    }
  };
  var sheet = function(s) {
    if (!s || done.has(s)) return;
    reread(s.media);
    var all = null;
    try { all = s.cssRules; } catch (e) { return; }
    if (!all) return;
    done.add(s);
    rules(all);
  };
  var pending = false;
  var everySheet = function() {
    pending = false;
    var sheets = document.styleSheets;
    for (var i = 0; i < sheets.length; i++) sheet(sheets[i]);
  };
  var soon = function() {
    if (pending) return;
    pending = true;
    Promise.resolve().then(everySheet);
  };
  var matchMedia = window.matchMedia;
  window.matchMedia = function(text) { return matchMedia.call(window, list(text)); };
  new MutationObserver(soon).observe(document, {childList: true, subtree: true});
  document.addEventListener('load', soon, true);
  document.addEventListener('DOMContentLoaded', soon);
  window.addEventListener('load', everySheet);
)JS";

}  // namespace

PageEmulation EmulationFor(const render_protocol::RenderRequest& options) {
  PageEmulation emulation;
  emulation.locale = options.locale;
  if (emulation.locale.empty()) {
    for (const auto& [name, value] : options.headers) {
      if (absl::EqualsIgnoreCase(name, "accept-language")) emulation.locale = FirstLanguage(value);
      if (!emulation.locale.empty()) break;
    }
  }
  if (emulation.locale.empty()) emulation.locale = std::string(kDefaultLocale);
  emulation.color_scheme = options.color_scheme;
  emulation.reduced_motion = options.reduced_motion;
  emulation.media = options.media;
  emulation.transparent = options.transparent;
  return emulation;
}

std::string MediaScript(std::string_view media) {
  return absl::StrCat("(function(media) {", std::string(kMediaScript), "})(", JsString(media),
                      ");");
}

}  // namespace k27::web_render
