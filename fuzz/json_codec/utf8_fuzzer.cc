// The UTF-8 rule and its repairs on any bytes: the vector and the scalar check agree; the repair
// of a well-formed text is the text itself, of any other text a well-formed text in which each
// byte it replaced became one U+FFFD (three bytes for one), and repairing that again changes
// nothing; Latin-1 read as UTF-8 is well-formed, with two bytes for each byte of 0x80 or more;
// reading the text one sequence at a time and writing each code point again gives the repair.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "k27/internal/utf8.h"
#include "k27/utf8.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void Fail(std::string_view what) {
  std::cerr << "utf8_fuzzer: " << what << "\n";
  std::abort();
}

// Count returns how often `piece` occurs in `text`. A U+FFFD can only be whole sequences of the
// repair's result (its first byte is a lead byte), so counting them finds the replacements added.
size_t Count(std::string_view text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = k27::IsWellFormedUtf8(text);
  if (valid != k27::internal::IsWellFormedUtf8Scalar(text)) Fail("the two checks disagree");

  const std::string repaired = k27::ReplaceInvalidUtf8(text);
  if (!k27::IsWellFormedUtf8(repaired)) Fail("a repaired text is not well-formed");
  if (valid != (repaired == text)) Fail("the repair changed a well-formed text, or kept a bad one");
  const size_t added = Count(repaired, kReplacement) - Count(text, kReplacement);
  if (repaired.size() - 2 * added != text.size()) Fail("not one U+FFFD per byte replaced");
  if (k27::ReplaceInvalidUtf8(repaired) != repaired) Fail("a second repair changed the text");

  const std::string latin1 = k27::Latin1ToUtf8(text);
  if (!k27::IsWellFormedUtf8(latin1)) Fail("Latin-1 as UTF-8 is not well-formed");
  size_t high = 0;
  for (const unsigned char byte : text) high += byte >= 0x80;
  if (latin1.size() != text.size() + high) Fail("Latin-1 as UTF-8 has the wrong length");

  std::string rewritten;
  for (std::string_view rest = text; !rest.empty();) {
    char32_t code_point = 0;
    const size_t length = k27::DecodeUtf8(rest, &code_point);
    if (length == 0) {
      rewritten += kReplacement;
      rest.remove_prefix(1);
      continue;
    }
    const size_t before = rewritten.size();
    k27::AppendUtf8(code_point, &rewritten);
    if (std::string_view(rewritten).substr(before) != rest.substr(0, length)) {
      Fail("a decoded code point encodes to other bytes");
    }
    rest.remove_prefix(length);
  }
  if (rewritten != repaired) Fail("decoding one sequence at a time disagrees with the repair");
  return 0;
}
