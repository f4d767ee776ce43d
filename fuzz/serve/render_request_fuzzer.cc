// The render service's reading of a request from any bytes: the first byte chooses a GET of one
// artifact (its query string is the rest, split and decoded as the service splits a raw query) or
// a POST (its body is the rest). A refusal is INVALID_ARGUMENT; what is taken asks for exactly the
// artifacts it returns (a picture and a PDF only when they are among them), within the service's
// time-out, each artifact once; and its `render` command, sent again as a POST body with the same
// artifacts, is taken as the same request, answered with those artifacts and any its members ask
// for besides.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "k27/json_codec.h"
#include "sdk/http/render/messages.h"
#include "tools/web_render/serve/render_query.h"

namespace rp = k27::sdk::http::render_protocol;
namespace tool = k27::tools::web_render;

namespace {

constexpr tool::Artifact kArtifacts[] = {
    tool::Artifact::kHtml,    tool::Artifact::kText,          tool::Artifact::kPng,
    tool::Artifact::kJpeg,    tool::Artifact::kWebp,          tool::Artifact::kPdf,
    tool::Artifact::kNetwork, tool::Artifact::kHar,           tool::Artifact::kConsole,
    tool::Artifact::kCookies, tool::Artifact::kScriptResults, tool::Artifact::kStorageState,
    tool::Artifact::kJson};

void Fail(std::string_view what, std::string_view input) {
  std::cerr << "render_request_fuzzer: " << what << ": " << k27::Json(std::string(input)).dump()
            << "\n";
  std::abort();
}

bool Among(const std::vector<tool::Artifact>& artifacts, tool::Artifact artifact) {
  return std::find(artifacts.begin(), artifacts.end(), artifact) != artifacts.end();
}

// Check tests what is true of every request the service takes, and its round trip.
void Check(const tool::ServiceRequest& wanted, const tool::RequestLimits& limits,
           std::string_view input) {
  const std::vector<tool::Artifact>& artifacts = wanted.artifacts;
  for (size_t i = 0; i < artifacts.size(); ++i) {
    if (artifacts[i] == tool::Artifact::kJson) Fail("the record is named as an artifact", input);
    if (std::count(artifacts.begin(), artifacts.end(), artifacts[i]) != 1) {
      Fail("an artifact is asked for twice", input);
    }
  }
  const rp::RenderRequest& request = wanted.request;
  const bool png = Among(artifacts, tool::Artifact::kPng);
  const bool jpeg = Among(artifacts, tool::Artifact::kJpeg);
  const bool webp = Among(artifacts, tool::Artifact::kWebp);
  if (request.include_image != (png || jpeg || webp)) {
    Fail("a picture made for nothing, or none", input);
  }
  if (int{png} + int{jpeg} + int{webp} > 1) Fail("two formats of one picture", input);
  if ((png && request.image_format != "png") || (jpeg && request.image_format != "jpeg") ||
      (webp && request.image_format != "webp")) {
    Fail("the picture's format is not the artifact's", input);
  }
  if (request.pdf != Among(artifacts, tool::Artifact::kPdf))
    Fail("a PDF for nothing, or none", input);
  if (request.timeout_ms < 1 || request.timeout_ms > limits.default_timeout_ms) {
    Fail("a time-out beyond the service's", input);
  }

  k27::Json body = rp::EncodeRender(request);
  body.erase("type");
  body["artifacts"] = k27::Json::array();
  for (tool::Artifact artifact : artifacts) {
    body["artifacts"].push_back(std::string(tool::FormatOf(artifact).name));
  }
  absl::StatusOr<std::string> text = k27::DumpJson(body, "the body");
  // A member of bytes that are not UTF-8 cannot travel as JSON text at all.
  if (!text.ok()) return;
  absl::StatusOr<tool::ServiceRequest> again = tool::RequestFromBody(*text, limits);
  if (!again.ok())
    Fail(std::string("the request sent again is refused: ") + std::string(again.status().message()),
         input);
  if (rp::EncodeRender(again->request) != rp::EncodeRender(request) ||
      !std::includes(again->artifacts.begin(), again->artifacts.end(), artifacts.begin(),
                     artifacts.end())) {
    Fail("the request sent again is another", input);
  }
}

void CheckRefusal(const absl::Status& status, std::string_view input) {
  if (!absl::IsInvalidArgument(status)) Fail("a refusal of another code", input);
  if (status.message().empty()) Fail("a refusal without a reason", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t choice = data[0] % (std::size(kArtifacts) + 1);
  const tool::RequestLimits limits{.default_timeout_ms = 30000};
  absl::StatusOr<tool::ServiceRequest> wanted;
  if (choice == std::size(kArtifacts)) {
    wanted = tool::RequestFromBody(input, limits);
  } else {
    wanted = tool::RequestFromQuery(tool::ParseQueryString(input), kArtifacts[choice], limits);
    if (wanted.ok() && wanted->artifacts != std::vector<tool::Artifact>{} &&
        wanted->artifacts != std::vector<tool::Artifact>{kArtifacts[choice]}) {
      Fail("a GET returns another artifact than its own", input);
    }
  }
  if (wanted.ok()) {
    Check(*wanted, limits, input);
  } else {
    CheckRefusal(wanted.status(), input);
  }
  return 0;
}
