/*
 * Checks and repairs UTF-8 by walking a text one sequence at a time. Validation and repair share
 * one decoder, so they agree on what is well formed: one stops at the first bad byte, the other
 * replaces it and goes on. The Latin-1 conversion needs no decoder, since each of its bytes is a
 * code point.
 */
#include "helpers/web_render/utf8.h"

#include <cstddef>
#include <cstdint>

namespace k27::web_render {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// SequenceLength returns the length of the well-formed sequence that starts at `text[i]`, or 0.
size_t SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t code_point;
  uint32_t smallest;
  // For E2 82 AC the lead leaves 2, and two continuation bytes of six bits each make it 0x20AC,
  // above the smallest value 0x800 for three bytes.
  if (lead >= 0xC0 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    length = 4, code_point = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  // Callers keep `i` below the size, so the subtraction cannot wrap.
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i + k) & 0x3F);
  }
  // C0 80 decodes to 0, below 0x80, and is refused as overlong; F4 90 80 80 gives 0x110000, just
  // past the end.
  if (code_point < smallest || code_point > 0x10FFFF) return 0;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = SequenceLength(text, i);
    if (length == 0) {
      result.append(kReplacement);
      // Skips one byte only, so the next is judged afresh: E2 41 becomes a replacement followed by
      // "A".
      ++i;
    } else {
      result.append(text.substr(i, length));
      i += length;
    }
  }
  return result;
}

std::string Latin1ToUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x80) {
      result.push_back(c);
    } else {
      // E9 becomes C3 A9: its top two bits go into the lead, the low six into the continuation
      // byte.
      result.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      result.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return result;
}

}  // namespace k27::web_render
