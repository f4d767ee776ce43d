// `pdf_options` values read from arbitrary JSON text. Whatever ReadPdfOptions accepts, written
// again with EncodePdfOptions, reads back as the same options; and the intake takes a render
// request with the value exactly when ReadPdfOptions does (the member's check is that reader).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include "k27/json_codec.h"
#include "sdk/http/render/messages.h"
#include "sdk/http/render/pdf_options.h"

namespace rp = k27::sdk::http::render_protocol;

namespace {

void Fail(std::string_view what, const k27::Json& value) {
  std::cerr << "pdf_options_fuzzer: " << what << ": " << value.dump() << "\n";
  std::abort();
}

bool Same(const rp::PdfOptions& a, const rp::PdfOptions& b) {
  return a.paper == b.paper && a.landscape == b.landscape &&
         a.print_background == b.print_background && a.margins_mm == b.margins_mm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const k27::Json value = k27::Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  const std::optional<rp::PdfOptions> options = rp::ReadPdfOptions(value);
  if (options.has_value()) {
    const std::optional<rp::PdfOptions> again = rp::ReadPdfOptions(rp::EncodePdfOptions(*options));
    if (!again.has_value() || !Same(*options, *again)) Fail("does not read back", value);
  }
  const k27::Json command = {
      {"type", "render"}, {"url", "http://127.0.0.1/"}, {"pdf_options", value}};
  const bool taken = rp::DecodeRender(command).ok();
  // Null is refused by the intake's type check, though it reads as the defaults.
  if (taken != (options.has_value() && !value.is_null())) Fail("the intake disagrees", value);
  return 0;
}
