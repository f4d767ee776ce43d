/*
 * Converts page steps between JSON and typed values with the help of two tables: one ties each
 * member's wire name to the field that holds it, the other says which members each action requires
 * or may take. ReadPageSteps checks the list as a whole and passes each element to ReadStep, and
 * the first failure ends the read with a message that carries the step's index. EncodePageSteps
 * consults the same tables, so the reader and the writer agree on names and members. CheckSteps
 * runs the reader only for its verdict and answers with a general description of the format.
 */
#include "sdk/http/render/page_steps.h"

#include <cmath>
#include <optional>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "sdk/http/render/messages.h"

namespace k27::sdk::http::render_protocol {
namespace {

// The members a step may hold besides `action` and `timeout_ms`.
enum class Member { kSelector, kText, kKey, kValue, kExpression, kSource, kUrl, kMs };

// The pointer to member lets one line read or write whichever string field a row names, as
// `step.*(text)`.
struct MemberSpec {
  Member member;
  const char* name;
  std::string PageStep::*text;  // null for `ms`
};

// The rows must stand in the order of the Member enumerators, because MemberOf uses the
// enumerator's number as the index.
constexpr MemberSpec kMembers[] = {
    {Member::kSelector, "selector", &PageStep::selector},
    {Member::kText, "text", &PageStep::text},
    {Member::kKey, "key", &PageStep::key},
    {Member::kValue, "value", &PageStep::value},
    {Member::kExpression, "expression", &PageStep::expression},
    {Member::kSource, "source", &PageStep::source},
    {Member::kUrl, "url", &PageStep::url},
    {Member::kMs, "ms", nullptr},
};

// ActionSpec is one action: the members it requires, and the one it may hold besides them.
struct ActionSpec {
  StepAction action;
  const char* name;
  std::vector<Member> required;
  std::optional<Member> optional;
};

// The table is built on first use and never freed, so references and pointers into it, such as the
// one ReadStep holds, stay valid until the process ends.
const std::vector<ActionSpec>& Actions() {
  static const auto* actions = new std::vector<ActionSpec>{
      {StepAction::kClick, "click", {Member::kSelector}, std::nullopt},
      {StepAction::kType, "type", {Member::kSelector, Member::kText}, std::nullopt},
      {StepAction::kPress, "press", {Member::kKey}, Member::kSelector},
      {StepAction::kSelect, "select", {Member::kSelector, Member::kValue}, std::nullopt},
      {StepAction::kHover, "hover", {Member::kSelector}, std::nullopt},
      {StepAction::kScrollIntoView, "scroll_into_view", {Member::kSelector}, std::nullopt},
      {StepAction::kWaitForSelector, "wait_for_selector", {Member::kSelector}, std::nullopt},
      {StepAction::kWaitForFunction, "wait_for_function", {Member::kExpression}, std::nullopt},
      {StepAction::kWait, "wait", {Member::kMs}, std::nullopt},
      {StepAction::kWaitForNetworkIdle, "wait_for_network_idle", {}, std::nullopt},
      {StepAction::kScript, "script", {Member::kSource}, std::nullopt},
      {StepAction::kGoto, "goto", {Member::kUrl}, std::nullopt},
  };
  return *actions;
}

// An action without a row gets the first one, click, since a reference has to be returned.
const ActionSpec& SpecOf(StepAction action) {
  for (const ActionSpec& spec : Actions()) {
    if (spec.action == action) return spec;
  }
  return Actions().front();
}

const MemberSpec& MemberOf(Member member) { return kMembers[static_cast<int>(member)]; }

bool Takes(const ActionSpec& spec, Member member) {
  for (Member m : spec.required) {
    if (m == member) return true;
  }
  // An empty optional never equals a member, so an action without an optional one takes just what
  // it requires.
  return spec.optional == member;
}

// ReadStep reads step `index`; `refuse` words the failure.
absl::StatusOr<PageStep> ReadStep(size_t index, const Json& value) {
  const std::string at = absl::StrCat("steps[", index, "]");
  if (!value.is_object()) return absl::InvalidArgumentError(absl::StrCat(at, " is not an object"));
  auto action = value.find("action");
  if (action == value.end() || !action->is_string()) {
    return absl::InvalidArgumentError(absl::StrCat(at, " needs an action"));
  }
  const ActionSpec* spec = nullptr;
  for (const ActionSpec& candidate : Actions()) {
    if (action->get_ref<const std::string&>() == candidate.name) spec = &candidate;
  }
  if (spec == nullptr) {
    std::vector<std::string> names;
    for (const ActionSpec& candidate : Actions()) names.push_back(candidate.name);
    return absl::InvalidArgumentError(
        absl::StrCat(at, " has an action that is not one of ", absl::StrJoin(names, ", ")));
  }
  // From here on the messages name the action too, as in "steps[1] (click)".
  const std::string named = absl::StrCat(at, " (", spec->name, ")");
  PageStep step;
  step.action = spec->action;
  for (const auto& [key, member] : value.items()) {
    if (key == "action") continue;
    if (key == "timeout_ms") {
      // A whole number: 1.5 ms is a typing slip, not a time-out.
      if (!member.is_number() || !(member.get<double>() >= 1) ||
          member.get<double>() != std::floor(member.get<double>()) ||
          member.get<double>() > static_cast<double>(kLargestTimeoutMs)) {
        return absl::InvalidArgumentError(
            absl::StrCat(named, " has a timeout_ms that is not a whole number of at least 1"));
      }
      // The value is known to be whole by now, so the conversion drops no fraction: 5.0 becomes 5.
      step.timeout_ms = member.get<int64_t>();
      continue;
    }
    const MemberSpec* found = nullptr;
    for (const MemberSpec& m : kMembers) {
      if (key == m.name) found = &m;
    }
    // A key no action knows and a key that belongs to another action are refused alike: `text` on
    // a click gives "takes no text".
    if (found == nullptr || !Takes(*spec, found->member)) {
      return absl::InvalidArgumentError(absl::StrCat(named, " takes no ", key));
    }
    if (found->member == Member::kMs) {
      // The comparisons are negated so that NaN, which fails every ordering test, is refused as
      // well.
      if (!member.is_number() || !(member.get<double>() >= 0) ||
          !(member.get<double>() <= kLargestStepWaitMs)) {
        return absl::InvalidArgumentError(
            absl::StrCat(named, " needs ms from 0 to ", kLargestStepWaitMs));
      }
      // Unlike `timeout_ms`, a fraction is accepted here and cut off: 1.9 becomes 1.
      step.ms = static_cast<int64_t>(member.get<double>());
      continue;
    }
    // Refusing "" lets an empty field mean "not given", which EncodePageSteps relies on.
    if (!member.is_string() || member.get_ref<const std::string&>().empty()) {
      return absl::InvalidArgumentError(absl::StrCat(named, " needs ", key, " as a string"));
    }
    // The pointer is not null here: `ms`, the one row without a field, was dealt with above.
    step.*(found->text) = member.get<std::string>();
  }
  // Missing members can only be known once all keys are seen. Presence is enough to test, since
  // the loop has already refused empty or mistyped values.
  for (Member required : spec->required) {
    const MemberSpec& m = MemberOf(required);
    if (!value.contains(m.name)) {
      return absl::InvalidArgumentError(absl::StrCat(named, " needs a ", m.name));
    }
  }
  // Done after the required members are checked, so the url is present and not empty.
  if (step.action == StepAction::kGoto) {
    const std::string scheme = UrlScheme(step.url);
    if (scheme != "http" && scheme != "https") {
      return absl::InvalidArgumentError(absl::StrCat(named, " needs an http or https url"));
    }
  }
  return step;
}

}  // namespace

namespace internal {

// Gives "" for a good list, else the words that follow "steps must be" in a refusal. The action
// names are spelt out by hand, so a new row in Actions() needs adding here too.
std::string_view CheckSteps(const RenderRequest& request) {
  if (ReadPageSteps(request.steps).ok()) return "";
  return "an array of steps, each an object of an action (click, type, press, select, hover, "
         "scroll_into_view, wait_for_selector, wait_for_function, wait, wait_for_network_idle, "
         "script or goto) and the members it takes";
}

}  // namespace internal

std::string_view StepActionName(StepAction action) { return SpecOf(action).name; }

absl::StatusOr<std::vector<PageStep>> ReadPageSteps(const Json& value) {
  std::vector<PageStep> steps;
  if (value.is_null()) return steps;
  if (!value.is_array()) return absl::InvalidArgumentError("steps is not an array");
  // Counted before any element is read, so an overlong list is refused without parsing its steps.
  if (value.size() > kMostPageSteps) {
    return absl::InvalidArgumentError(absl::StrCat("steps holds more than ", kMostPageSteps));
  }
  for (size_t i = 0; i < value.size(); ++i) {
    absl::StatusOr<PageStep> step = ReadStep(i, value[i]);
    if (!step.ok()) return step.status();
    steps.push_back(*std::move(step));
  }
  return steps;
}

Json EncodePageSteps(const std::vector<PageStep>& steps) {
  Json array = Json::array();
  for (const PageStep& step : steps) {
    const ActionSpec& spec = SpecOf(step.action);
    Json object = {{"action", std::string(spec.name)}};
    for (const MemberSpec& m : kMembers) {
      // Fields the action does not take are dropped even when set, since ReadStep would refuse
      // their keys.
      if (!Takes(spec, m.member)) continue;
      if (m.member == Member::kMs) {
        // Written even when 0, because `wait` requires the key.
        object["ms"] = step.ms;
      } else if (!(step.*(m.text)).empty()) {
        // Reached only for a non-empty field, so a press without a selector is written with its
        // `key` alone.
        object[m.name] = step.*(m.text);
      }
    }
    object["timeout_ms"] = step.timeout_ms;
    array.push_back(std::move(object));
  }
  return array;
}

}  // namespace k27::sdk::http::render_protocol
