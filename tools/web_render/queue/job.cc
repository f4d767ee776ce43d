/*
 * Carries render options from the command that enqueues a page to the worker that renders it, by
 * way of a stream entry's name-value pairs. JobOptions reduces a parsed command line to what
 * differs from a bare one, and JobFields writes the job out. DecodeJob then checks the shape of an
 * entry, and PrepareJob checks each option while laying it over the worker's own.
 */
#include "tools/web_render/queue/job.h"

#include "absl/strings/str_cat.h"
#include "k27/status_macros.h"
#include "sdk/http/render/messages.h"
#include "tools/web_render/output.h"

namespace k27::tools::web_render::queue {
namespace {

namespace render_protocol = ::k27::sdk::http::render_protocol;

constexpr size_t kLongestId = 120;

// PageMember is an option of the command that is not a `render` member but changes what becomes
// of a page: its verdict and which files it gets.
struct PageMember {
  absl::string_view name;
  bool ToolOptions::*field;
};

// JobOptions writes these names into Redis and PrepareJob looks them up again, so after a rename
// workers would refuse jobs already queued under the old name.
constexpr PageMember kPageMembers[] = {
    {"fail_on_http_error", &ToolOptions::fail_on_http_error},
    {"fail_on_js_error", &ToolOptions::fail_on_js_error},
    {"write_network", &ToolOptions::write_network},
    {"write_har", &ToolOptions::write_har},
    {"write_console", &ToolOptions::write_console},
};

const PageMember* FindPageMember(absl::string_view name) {
  for (const PageMember& member : kPageMembers) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

bool IsRenderMember(absl::string_view name) {
  return render_protocol::FindUserMember(std::string_view(name.data(), name.size())) != nullptr;
}

absl::Status Invalid(absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat("invalid job: ", what));
}

// Members is the render command of `request` without its url and type.
Json Members(const render_client::RenderRequest& request) {
  Json members = render_protocol::EncodeRender(request);
  // DecodeJob takes the URL from a field of its own and PrepareJob refuses both names among the
  // options, so neither may slip into what JobOptions writes.
  members.erase("url");
  members.erase("type");
  return members;
}

}  // namespace

QueueKeys KeysFor(absl::string_view stream, absl::string_view group) {
  const std::string name(stream);
  return {name,
          absl::StrCat(name, ":results"),
          absl::StrCat(name, ":dead"),
          absl::StrCat(name, ":counts"),
          absl::StrCat(name, ":errors"),
          absl::StrCat(name, ":claims"),
          std::string(group)};
}

const std::string* Field(const Fields& fields, absl::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool IsJobId(absl::string_view id) {
  return !id.empty() && id.size() <= kLongestId && SafeName(id) == id;
}

Argv JobFields(const Job& job) {
  return {std::string(kIdField),      job.id,
          std::string(kUrlField),     job.url,
          std::string(kOptionsField), job.options.dump()};
}

absl::StatusOr<Job> DecodeJob(const Fields& fields) {
  const std::string* id = Field(fields, kIdField);
  const std::string* url = Field(fields, kUrlField);
  const std::string* options = Field(fields, kOptionsField);
  if (id == nullptr || url == nullptr) return Invalid("an entry without an id or a url");
  if (!IsJobId(*id)) {
    return Invalid("the id must be a plain file name of letters, digits, '.', '-' and '_'");
  }
  Job job{*id, *url, Json::object()};
  const std::string scheme = render_protocol::UrlScheme(job.url);
  if (scheme != "http" && scheme != "https") return Invalid("the url must be http or https");
  // Unlike id and url, this field may be absent: the job then keeps the empty object and runs on
  // the worker's own options.
  if (options != nullptr) {
    absl::StatusOr<Json> parsed = ParseJson(*options, "a job's options");
    if (!parsed.ok() || !parsed->is_object()) return Invalid("the options must be a JSON object");
    job.options = *std::move(parsed);
  }
  return job;
}

absl::StatusOr<Json> JobOptions(const ToolOptions& options) {
  const char* const bare[] = {"web-render"};
  ASSIGN_OR_RETURN(ToolOptions defaults, ParseRenderOptions(1, bare));
  if (!options.request.http_credentials.is_null()) {
    return absl::InvalidArgumentError(
        "--user would leave the password in Redis in the clear; give --user to the workers");
  }
  const Json given = Members(options.request);
  const Json usual = Members(defaults.request);
  Json out = Json::object();
  for (const auto& [name, value] : given.items()) {
    // Presence is tested first because `usual` is const, and [] on a const object needs the key to
    // exist. With --timeout 20 the job gets timeout_ms 20000; a flag that repeats its default is
    // left out, so the worker's setting applies.
    if (!usual.contains(name) || usual[name] != value) out[name] = value;
  }
  for (const PageMember& member : kPageMembers) {
    // Only true is written, so a job made here can switch a page member on but not off, though
    // PrepareJob accepts false too.
    if (options.*member.field) out[std::string(member.name)] = true;
  }
  return out;
}

absl::StatusOr<PreparedJob> PrepareJob(const ToolOptions& local, const Job& job) {
  // Works on a copy, so one job's options do not carry over to the next. The merged request ends
  // up in prepared.request, while options.request stays the worker's.
  PreparedJob prepared{local, {}};
  Json command = render_protocol::EncodeRender(local.request);
  for (const auto& [name, value] : job.options.items()) {
    if (const PageMember* member = FindPageMember(name)) {
      if (!value.is_boolean()) return Invalid(absl::StrCat(name, " must be a boolean"));
      prepared.options.*member->field = value.get<bool>();
    } else if (name == "url" || name == "type" || !IsRenderMember(name)) {
      return Invalid(absl::StrCat("the options name ", name, ", which is no member of a render"));
    } else {
      // Replaces the worker's value whole, even a list or an object; a value of the wrong type is
      // left for DecodeRender to refuse.
      command[name] = value;
    }
  }
  command["url"] = job.url;
  command["type"] = std::string(render_protocol::kRenderType);
  absl::StatusOr<render_client::RenderRequest> request = render_protocol::DecodeRender(command);
  if (!request.ok()) return Invalid(request.status().message());
  prepared.request = *std::move(request);
  return prepared;
}

}  // namespace k27::tools::web_render::queue
