// Round trip of MessagePack: whatever UnpackMsgpack decodes, PackMsgpack encodes, and that decodes
// to the same value and encodes to the same bytes again. (Not always in fewer bytes: a float 32 NaN
// widens to a double that the writer cannot prove fits in 32 bits, so it comes back as a float 64.)
// The library's own reader is a second opinion: it must agree on every input, except that it has no
// depth limit.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "k27/json_codec.h"

namespace {

void Fail(std::string_view what, std::string_view detail) {
  std::cerr << "unpack_msgpack_fuzzer: " << what << ": " << detail << "\n";
  std::abort();
}

std::string_view View(absl::string_view s) { return {s.data(), s.size()}; }

// Same is ==, except that a NaN equals a NaN: the decoder keeps whatever float bits it reads.
bool Same(const k27::Json& a, const k27::Json& b) {
  if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>()) &&
      std::isnan(b.get<double>())) {
    return true;
  }
  if (a.type() != b.type()) return a == b;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !Same(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<k27::Json> decoded = k27::UnpackMsgpack(bytes, "fuzz input");

  k27::Json library = k27::Json::from_msgpack(bytes, /*strict=*/true, /*allow_exceptions=*/false);
  const bool library_ok = !library.is_discarded();

  if (!decoded.ok()) {
    const absl::StatusCode code = decoded.status().code();
    if ((code != absl::StatusCode::kInvalidArgument &&
         code != absl::StatusCode::kResourceExhausted) ||
        View(decoded.status().message()).substr(0, 37) != "Invalid fuzz input MessagePack data: ") {
      Fail("unexpected refusal", View(decoded.status().ToString()));
    }
    if (library_ok && code != absl::StatusCode::kResourceExhausted) {
      Fail("refused what the library reads", View(decoded.status().ToString()));
    }
    return 0;
  }
  if (!library_ok) Fail("decoded what the library refuses", library.dump());
  if (!Same(*decoded, library)) Fail("decoded to another value than the library", library.dump());

  absl::StatusOr<std::string> text = k27::DumpJson(*decoded, "fuzz value");
  std::string printed;
  bool printer_ok = true;
  try {
    printed = decoded->dump(-1, ' ', false, k27::Json::error_handler_t::strict);
  } catch (const k27::Json::type_error&) {
    printer_ok = false;
  }
  if (text.ok() != printer_ok)
    Fail("DumpJson and the printer disagree",
         library.dump(-1, ' ', true, k27::Json::error_handler_t::replace));
  if (text.ok() && *text != printed) Fail("DumpJson printed another text", printed);

  absl::StatusOr<std::string> packed = k27::PackMsgpack(*decoded, "fuzz value");
  if (!packed.ok()) Fail("a decoded value does not encode", View(packed.status().ToString()));
  absl::StatusOr<k27::Json> again = k27::UnpackMsgpack(*packed, "encoded fuzz value");
  if (!again.ok()) Fail("an encoding does not decode", View(again.status().ToString()));
  if (!Same(*again, *decoded)) Fail("the encoding decodes to another value", "");
  absl::StatusOr<std::string> packed_again = k27::PackMsgpack(*again, "fuzz value");
  if (!packed_again.ok() || *packed_again != *packed) Fail("the encoding is not stable", "");
  return 0;
}
