#include "sdk/http/render/member_schema.h"

#include <cmath>
#include <type_traits>

#include "absl/strings/str_cat.h"

namespace k27::sdk::http::render_protocol {
namespace {

// Value is the member's value in `request` as JSON, or its number.
template <typename T>
Json AsJson(const T& value) {
  if constexpr (std::is_same_v<T, HeaderFields>) {
    Json array = Json::array();
    for (const auto& [name, text] : value) array.push_back(Json::array({name, text}));
    return array;
  } else {
    return value;
  }
}

}  // namespace

std::string_view GroupTitle(MemberGroup group) {
  switch (group) {
    case MemberGroup::kPage:
      return "The page";
    case MemberGroup::kPicture:
      return "What the picture shows";
    case MemberGroup::kWaits:
      return "When the page is read";
    case MemberGroup::kActing:
      return "Acting on the page";
    case MemberGroup::kPrinting:
      return "Printing";
    case MemberGroup::kActivity:
      return "What the page did";
    case MemberGroup::kSession:
      return "The page's session";
    case MemberGroup::kEmulation:
      return "Who the page is shown to";
  }
  return "";
}

std::vector<const MemberFlag*> FlagsOf(const RenderMember& member) {
  std::vector<const MemberFlag*> flags;
  if (!member.flag.name.empty()) flags.push_back(&member.flag);
  for (const MemberFlag& flag : member.more_flags) flags.push_back(&flag);
  return flags;
}

std::span<const std::string_view> ChoicesOf(const RenderMember& member, const MemberFlag& flag) {
  return flag.key.empty() ? member.choices : flag.choices;
}

Bounds BoundsOf(const RenderMember& member, const MemberFlag& flag) {
  return flag.key.empty() ? member.bounds : flag.bounds;
}

std::string DescribeChoices(std::span<const std::string_view> choices, bool quoted) {
  std::string words;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) words += i + 1 == choices.size() ? " or " : ", ";
    if (quoted) {
      absl::StrAppend(&words, "\"", std::string(choices[i]), "\"");
    } else {
      words += choices[i];
    }
  }
  return words;
}

std::string FormatNumber(double value) {
  if (value == std::floor(value) && std::abs(value) < 1e15) {
    return absl::StrCat(static_cast<int64_t>(value));
  }
  return absl::StrCat(value);
}

double NumberOf(const RenderMember& member, const RenderRequest& request) {
  return std::visit(
      [&](auto field) -> double {
        using T = std::decay_t<decltype(request.*field)>;
        if constexpr (std::is_arithmetic_v<T>) {
          return static_cast<double>(request.*field);
        } else {
          return 0;
        }
      },
      member.field);
}

std::string MemberMust(const RenderMember& member, const RenderRequest& request) {
  if (member.bounds.intake) {
    const double value = NumberOf(member, request);
    if (!(value >= member.bounds.min && value <= member.bounds.max)) {
      return absl::StrCat("from ", FormatNumber(member.bounds.min), " to ",
                          FormatNumber(member.bounds.max));
    }
  }
  if (!member.choices.empty()) {
    const std::string* text = nullptr;
    if (auto field = std::get_if<std::string RenderRequest::*>(&member.field)) {
      text = &(request.**field);
    }
    // A member whose default is empty is not set while it stays empty.
    bool known = text != nullptr && text->empty() && DefaultOf(member) == Json("");
    for (std::string_view choice : member.choices) known = known || (text && *text == choice);
    if (!known) return DescribeChoices(member.choices, /*quoted=*/true);
  }
  if (member.check != nullptr) return std::string(member.check(request));
  return "";
}

Json DefaultOf(const RenderMember& member) {
  static const RenderRequest* const kDefaults = new RenderRequest();
  return std::visit([&](auto field) { return AsJson(kDefaults->*field); }, member.field);
}

}  // namespace k27::sdk::http::render_protocol
