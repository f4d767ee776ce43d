// Round trip of JSON text: whatever ParseJson accepts, DumpJson prints (the parser lets only UTF-8
// strings and keys through), and the print parses back to an equal value and prints the same again.
// Whatever it refuses is refused with its labelled INVALID_ARGUMENT. Values nested deeper than the
// codec writes are refused by DumpJson with its depth message instead.
//
// Nothing after the value is ignored: a text that ParseJson accepts holds no NUL byte (JSON has no
// place for one, and the library would stop reading at it), and with another value after it, it
// is refused.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "k27/json_codec.h"

namespace {

void Fail(std::string_view what, std::string_view detail) {
  std::cerr << "parse_json_fuzzer: " << what << ": " << detail << "\n";
  std::abort();
}

std::string_view View(absl::string_view s) { return {s.data(), s.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<k27::Json> parsed = k27::ParseJson(text, "fuzz input");
  if (!parsed.ok()) {
    if (parsed.status().code() != absl::StatusCode::kInvalidArgument ||
        View(parsed.status().message()).substr(0, 26) != "Failed to parse fuzz input") {
      Fail("unexpected refusal", View(parsed.status().ToString()));
    }
    return 0;
  }
  if (text.find('\0') != std::string_view::npos) Fail("a text with a NUL byte parses", text);
  absl::StatusOr<k27::Json> extended = k27::ParseJson(std::string(text) + " 0", "fuzz input");
  if (extended.ok()) Fail("a second value after the first is ignored", text);
  if (View(extended.status().message()).substr(0, 26) != "Failed to parse fuzz input") {
    Fail("unexpected refusal", View(extended.status().ToString()));
  }
  absl::StatusOr<std::string> dumped = k27::DumpJson(*parsed, "fuzz value");
  if (!dumped.ok()) {
    if (View(dumped.status().message()) == "Failed to serialize fuzz value: nesting is too deep") {
      return 0;
    }
    Fail("a parsed value does not dump", View(dumped.status().ToString()));
  }
  absl::StatusOr<k27::Json> again = k27::ParseJson(*dumped, "dumped fuzz value");
  if (!again.ok()) Fail("a dump does not parse", View(again.status().ToString()));
  if (*again != *parsed) Fail("the dump parses to another value", *dumped);
  absl::StatusOr<std::string> dumped_again = k27::DumpJson(*again, "fuzz value");
  if (!dumped_again.ok() || *dumped_again != *dumped) Fail("the dump is not stable", *dumped);
  return 0;
}
