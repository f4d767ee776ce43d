#include "tools/web_render/serve/playground.h"

#include <regex>
#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/member_table.h"
#include "tools/web_render/member_flags.h"

namespace k27::tools::web_render {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;
using ::testing::HasSubstr;

// Attribute is the value of `name` in the element whose id is `id`, or "" when it has none.
std::string Attribute(const std::string& page, const std::string& id, const std::string& name) {
  std::smatch element;
  if (!std::regex_search(page, element, std::regex("<[a-z]+ [^>]*id=\"" + id + "\"[^>]*>"))) {
    return "<no element>";
  }
  std::smatch value;
  const std::string tag = element.str();
  if (!std::regex_search(tag, value, std::regex(" " + name + "=\"([^\"]*)\""))) return "";
  return value[1].str();
}

// The page offers what the service takes: a field per flag, under the flag's service name, with
// the bounds and the choices of its member's row.
TEST(PlaygroundPage, FieldsAreTheTables) {
  const std::string page = PlaygroundPage();
  for (const FlagRef& ref : MemberFlags()) {
    const std::string name(ServiceName(*ref.flag));
    const std::string id = "f-" + name;
    SCOPED_TRACE(id);
    EXPECT_EQ(Attribute(page, id, "data-param"), name);
    const render_protocol::Bounds bounds = render_protocol::BoundsOf(*ref.member, *ref.flag);
    switch (ref.flag->form) {
      case render_protocol::ValueForm::kSwitch:
        EXPECT_EQ(Attribute(page, id, "type"), "checkbox");
        break;
      case render_protocol::ValueForm::kInteger:
      case render_protocol::ValueForm::kNumber:
      case render_protocol::ValueForm::kSeconds: {
        const double scale = ref.flag->form == render_protocol::ValueForm::kSeconds ? 1000 : 1;
        EXPECT_EQ(Attribute(page, id, "type"), "number");
        EXPECT_EQ(Attribute(page, id, "min"), render_protocol::FormatNumber(bounds.min / scale));
        if (bounds.max < 1e12) {
          EXPECT_EQ(Attribute(page, id, "max"), render_protocol::FormatNumber(bounds.max / scale));
        }
        break;
      }
      case render_protocol::ValueForm::kChoice:
        for (std::string_view choice : render_protocol::ChoicesOf(*ref.member, *ref.flag)) {
          EXPECT_THAT(page, HasSubstr(absl::StrCat("<option>", std::string(choice), "</option>")));
        }
        break;
      default:
        break;
    }
  }
  // The label is the row's.
  EXPECT_THAT(page, HasSubstr("Settle (s) <input"));
}

}  // namespace
}  // namespace k27::tools::web_render
