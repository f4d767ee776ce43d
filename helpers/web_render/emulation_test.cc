/*
 * Fills in render requests by hand and checks what EmulationFor makes of them: first the choice of
 * the locale among its three sources, then the members that pass through unchanged.
 */
#include "helpers/web_render/emulation.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace k27::web_render {
namespace {

using ::k27::sdk::http::render_protocol::HeaderFields;
using ::k27::sdk::http::render_protocol::RenderRequest;

// The page's language: the request's, else its Accept-Language's first, else a browser's.
TEST(EmulationFor, TheLocaleComesFromTheRequestItsHeaderOrTheDefault) {
  struct Case {
    std::string locale;
    HeaderFields headers;
    std::string page_locale;
  };
  // The header rows follow FirstLanguage: " pt-BR ; q=1, en" is split at the comma, cut at the
  // semicolon and trimmed, which leaves pt-BR. The asterisk is no language tag, so it is passed
  // over for en-GB, or for the default when nothing follows it.
  for (const Case& c : std::vector<Case>{
           {"", {}, "en-US"},
           {"fr-FR", {}, "fr-FR"},
           {"fr-FR", {{"Accept-Language", "de-DE"}}, "fr-FR"},
           {"", {{"accept-language", "de-DE,de;q=0.9"}}, "de-DE"},
           {"", {{"Accept-Language", " pt-BR ; q=1, en"}}, "pt-BR"},
           {"", {{"Accept-Language", "*, en-GB"}}, "en-GB"},
           {"", {{"Accept-Language", "*"}}, "en-US"},
           {"", {{"X-Language", "de"}}, "en-US"},
       }) {
    SCOPED_TRACE(c.page_locale);
    RenderRequest options;
    options.locale = c.locale;
    options.headers = c.headers;
    EXPECT_EQ(EmulationFor(options).locale, c.page_locale);
  }
}

TEST(EmulationFor, ThePreferencesAndTheMediumAreTheRequests) {
  RenderRequest options;
  // An untouched request gives empty strings and false; no default is filled in here as it is for
  // the locale.
  EXPECT_EQ(EmulationFor(options).color_scheme, "");
  EXPECT_EQ(EmulationFor(options).media, "");
  EXPECT_FALSE(EmulationFor(options).reduced_motion);
  EXPECT_FALSE(EmulationFor(options).transparent);
  options.color_scheme = "dark";
  options.media = "print";
  options.reduced_motion = true;
  options.transparent = true;
  const PageEmulation emulation = EmulationFor(options);
  EXPECT_EQ(emulation.color_scheme, "dark");
  EXPECT_EQ(emulation.media, "print");
  EXPECT_TRUE(emulation.reduced_motion);
  EXPECT_TRUE(emulation.transparent);
}

}  // namespace
}  // namespace k27::web_render
