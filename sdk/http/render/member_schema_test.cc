#include "sdk/http/render/member_schema.h"

#include <set>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/http/render/member_table.h"
#include "sdk/http/render/messages.h"

namespace k27::sdk::http::render_protocol {
namespace {

using ::testing::HasSubstr;

// A row whose default lies outside its own range or choices would make every request that leaves
// the member out one the intake refuses.
TEST(MemberSchema, EveryDefaultPassesItsOwnRow) {
  const RenderRequest defaults;
  for (const RenderMember& member : kRenderMembers) {
    SCOPED_TRACE(member.name);
    // A member whose default is null is absent unless given: its check sees only a value.
    if (member.accepts == JsonTypes::kHttpUrl || DefaultOf(member).is_null()) continue;
    EXPECT_EQ(MemberMust(member, defaults), "");
    const double value = NumberOf(member, defaults);
    EXPECT_GE(value, member.bounds.min);
    EXPECT_LE(value, member.bounds.max);
  }
}

TEST(MemberSchema, BoundsAndChoicesSayWhatTheValueMustBe) {
  struct Case {
    std::string member;
    Json value;
    std::string must;
  } cases[] = {
      {"settle_ms", 10001, "from 0 to 10000"},
      {"settle_ms", -1, "from 0 to 10000"},
      {"viewport_height", 99, "from 100 to 10000"},
      {"device_scale_factor", 4.5, "from 1 to 4"},
      {"image_quality", 0, "from 1 to 100"},
      {"delay_ms", 600001, "from 0 to 600000"},
      {"image_format", "gif", "\"png\", \"jpeg\" or \"webp\""},
      {"wait_until", "idle", "\"load\", \"domcontentloaded\" or \"networkidle\""},
      {"on_timeout", "ignore", "\"error\" or \"capture\""},
      {"headers_scope", "some", "\"main\" or \"all\""},
      {"settle_ms", 10000, ""},
      {"device_scale_factor", 1.5, ""},
      {"image_format", "webp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member + " " + c.value.dump());
    absl::StatusOr<RenderRequest> request = DecodeRenderOptions(Json{{c.member, c.value}});
    if (c.must.empty()) {
      EXPECT_TRUE(request.ok()) << request.status();
    } else {
      EXPECT_EQ(request.status().message(),
                "invalid render request: " + c.member + " must be " + c.must);
    }
  }
}

// Bounds without `intake` bind the edges only: the protocol takes any number there, as it always
// has, so that an older parent's requests still pass.
TEST(MemberSchema, EdgeOnlyBoundsLeaveTheIntakeAlone) {
  for (const RenderMember& member : kRenderMembers) {
    if (member.bounds.intake || !member.bounds.bounded()) continue;
    SCOPED_TRACE(member.name);
    Json below = Json::object();
    below[std::string(member.name)] = member.bounds.min - 1;
    EXPECT_TRUE(DecodeRenderOptions(below).ok());
  }
}

// The flags are the names of the command line and of the service: two rows spelling the same flag
// would make one of them unreachable.
TEST(MemberSchema, FlagsAreUniqueAndDescribed) {
  std::set<std::string> names;
  for (const RenderMember& member : kRenderMembers) {
    for (const MemberFlag* flag : FlagsOf(member)) {
      SCOPED_TRACE(flag->name);
      EXPECT_TRUE(names.insert(std::string(flag->name)).second);
      EXPECT_EQ(flag->name.substr(0, 2), "--");
      EXPECT_FALSE(flag->help.empty());
      EXPECT_FALSE(flag->label.empty());
      EXPECT_FALSE(flag->example.empty());
      EXPECT_EQ(flag->value_name.empty(), flag->form == ValueForm::kSwitch);
      if (flag->form == ValueForm::kChoice) {
        EXPECT_FALSE(ChoicesOf(member, *flag).empty());
      }
      if (flag->form == ValueForm::kSize) {
        EXPECT_NE(FindMember(flag->sets), nullptr);
      }
      if (!flag->key.empty()) {
        EXPECT_EQ(member.accepts, JsonTypes::kObject);
      }
    }
  }
}

TEST(MemberSchema, WordsOfChoicesAndNumbers) {
  EXPECT_EQ(DescribeChoices(internal::kImageFormats, false), "png, jpeg or webp");
  EXPECT_EQ(DescribeChoices(internal::kWaitUntils, true),
            "\"load\", \"domcontentloaded\" or \"networkidle\"");
  EXPECT_EQ(FormatNumber(10000), "10000");
  EXPECT_EQ(FormatNumber(0.5), "0.5");
  EXPECT_EQ(FormatNumber(-1), "-1");
  EXPECT_EQ(DefaultOf(*FindMember("settle_ms")), 500);
  EXPECT_EQ(DefaultOf(*FindMember("image_format")), "png");
  EXPECT_THAT(DefaultOf(*FindMember("headers")).dump(), HasSubstr("[]"));
  EXPECT_EQ(FindMember("no_such_member"), nullptr);
}

}  // namespace
}  // namespace k27::sdk::http::render_protocol
