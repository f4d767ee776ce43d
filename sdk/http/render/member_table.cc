/*
 * Looks up rows of the constant member table by exact, case-sensitive name in a linear scan; the
 * returned pointers stay valid for the whole program.
 */
#include "sdk/http/render/member_table.h"

namespace k27::sdk::http::render_protocol {

const RenderMember* FindMember(std::string_view name) {
  for (const RenderMember& member : kRenderMembers) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

const RenderMember* FindUserMember(std::string_view name) {
  const RenderMember* member = FindMember(name);
  return member != nullptr && !member->set_by_client ? member : nullptr;
}

}  // namespace k27::sdk::http::render_protocol
