// Cookies files and --cookie values of any bytes. A refusal is INVALID_ARGUMENT; every cookie read
// is one the render request takes, and written as JSON (what --save-cookies writes) it reads back
// as the same cookies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "k27/json_codec.h"
#include "sdk/http/render/session_options.h"
#include "tools/web_render/cookie_input.h"

namespace rp = k27::sdk::http::render_protocol;
namespace tool = k27::tools::web_render;

namespace {

void Fail(std::string_view what) {
  std::cerr << "cookie_file_fuzzer: " << what << "\n";
  std::abort();
}

void CheckRoundTrip(const std::vector<rp::Cookie>& cookies) {
  const k27::Json encoded = rp::EncodeCookies(cookies);
  if (!rp::ReadCookies(encoded).has_value()) Fail("a cookie read is one the request refuses");
  absl::StatusOr<std::string> text = k27::DumpJson(encoded, "cookies");
  // A cookies.txt line may hold bytes that are not UTF-8; the request cannot carry those at all.
  if (!text.ok()) return;
  absl::StatusOr<std::vector<rp::Cookie>> again = tool::ParseCookieFile(*text, "saved");
  if (!again.ok()) Fail("the JSON of cookies read does not read back");
  if (rp::EncodeCookies(*again) != encoded) Fail("the cookies read back differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<std::vector<rp::Cookie>> cookies = tool::ParseCookieFile(input, "f");
  if (cookies.ok()) {
    CheckRoundTrip(*cookies);
  } else if (!absl::IsInvalidArgument(cookies.status())) {
    Fail("a refusal of another code");
  }
  absl::StatusOr<rp::Cookie> option = tool::ParseCookieOption(input);
  if (option.ok()) {
    CheckRoundTrip({*option});
  } else if (!absl::IsInvalidArgument(option.status())) {
    Fail("a refusal of another code");
  }
  return 0;
}
