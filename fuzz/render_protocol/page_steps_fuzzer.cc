// Step lists of any bytes: a list that is read writes out as JSON that reads back as the same
// steps, and a refusal is INVALID_ARGUMENT naming where the list went wrong.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "k27/json_codec.h"
#include "sdk/http/render/page_steps.h"

namespace rp = k27::sdk::http::render_protocol;

namespace {

void Fail(std::string_view what) {
  std::cerr << "page_steps_fuzzer: " << what << "\n";
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const k27::Json value = k27::Json::parse(reinterpret_cast<const char*>(data),
                                           reinterpret_cast<const char*>(data) + size, nullptr,
                                           /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  absl::StatusOr<std::vector<rp::PageStep>> steps = rp::ReadPageSteps(value);
  if (!steps.ok()) {
    if (!absl::IsInvalidArgument(steps.status())) Fail("a refusal of another code");
    if (steps.status().message().substr(0, 5) != "steps") Fail("a refusal that names no step");
    return 0;
  }
  const k27::Json encoded = rp::EncodePageSteps(*steps);
  absl::StatusOr<std::vector<rp::PageStep>> again = rp::ReadPageSteps(encoded);
  if (!again.ok()) Fail("the steps written do not read back");
  if (rp::EncodePageSteps(*again) != encoded) Fail("the steps read back differ");
  return 0;
}
