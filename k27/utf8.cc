#include "k27/utf8.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "k27/internal/utf8.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace k27 {
namespace {

// What a lead byte asks of the bytes after it, after Unicode's table of well-formed sequences:
// the sequence's length (0: the byte cannot start one), the range of the second byte (narrower
// than 80..BF after E0, ED, F0 and F4, which is what excludes overlong forms, surrogates and code
// points above U+10FFFF), and, for the third and fourth bytes, a mask and value that test their
// 10xxxxxx form in a little-endian load of the sequence.
struct LeadByte {
  uint8_t length;
  uint8_t second_low;
  uint8_t second_high;
  uint32_t rest_mask;
  uint32_t rest_value;
};

constexpr LeadByte MakeLeadByte(unsigned lead) {
  if (lead < 0x80) return {1, 0, 0, 0, 0};
  if (lead < 0xC2 || lead > 0xF4) return {0, 0, 0, 0, 0};
  if (lead <= 0xDF) return {2, 0x80, 0xBF, 0, 0};
  if (lead <= 0xEF) {
    const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
    const uint8_t high = lead == 0xED ? 0x9F : 0xBF;
    return {3, low, high, 0x00C00000u, 0x00800000u};
  }
  const uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
  const uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
  return {4, low, high, 0xC0C00000u, 0x80800000u};
}

constexpr auto kLeadBytes = [] {
  std::array<LeadByte, 256> table{};
  for (unsigned b = 0; b < 256; ++b) table[b] = MakeLeadByte(b);
  return table;
}();

#if defined(__x86_64__)

// The vector check looks at every byte together with the one, two and three bytes before it, 16
// positions at a time, after the lookup method of Keiser and Lemire ("Validating UTF-8 in less
// than one instruction per byte", 2021). Three table look-ups classify each pair of neighbouring
// bytes into the error kinds below; a position is in error when all three agree on a kind. Third
// and fourth bytes of long sequences are recognised apart: they are the positions two or three
// after a lead of E0 or more (F0 or more), and must be continuations; the pair classes mark each
// continuation that follows a continuation (kTwoContinuations), so the two marks must coincide.
constexpr uint8_t kTooShort = 1 << 0;          // lead followed by ASCII or another lead
constexpr uint8_t kTooLong = 1 << 1;           // ASCII followed by a continuation
constexpr uint8_t kOverlong3 = 1 << 2;         // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;          // F4 90..BF, F5..FF 90..BF
constexpr uint8_t kSurrogate = 1 << 4;         // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;         // C0..C1 followed by a continuation
constexpr uint8_t kTooLarge1000 = 1 << 6;      // F5..FF 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;         // F0 80..8F (the same bit: both need 1000____)
constexpr uint8_t kTwoContinuations = 1 << 7;  // continuation followed by a continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoContinuations;

__attribute__((target("ssse3"))) inline __m128i Lookup(__m128i nibbles, const uint8_t* table) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)), nibbles);
}

// By the high nibble of the earlier byte of a pair.
alignas(16) constexpr uint8_t kFirstHigh[16] = {kTooLong,
                                                kTooLong,
                                                kTooLong,
                                                kTooLong,
                                                kTooLong,
                                                kTooLong,
                                                kTooLong,
                                                kTooLong,
                                                kTwoContinuations,
                                                kTwoContinuations,
                                                kTwoContinuations,
                                                kTwoContinuations,
                                                kTooShort | kOverlong2,
                                                kTooShort,
                                                kTooShort | kOverlong3 | kSurrogate,
                                                kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
// By the low nibble of the earlier byte.
alignas(16) constexpr uint8_t kFirstLow[16] = {kCarry | kOverlong3 | kOverlong2 | kOverlong4,
                                               kCarry | kOverlong2,
                                               kCarry,
                                               kCarry,
                                               kCarry | kTooLarge,
                                               kCarry | kTooLarge | kTooLarge1000,
                                               kCarry | kTooLarge | kTooLarge1000,
                                               kCarry | kTooLarge | kTooLarge1000,
                                               kCarry | kTooLarge | kTooLarge1000,
                                               kCarry | kTooLarge | kTooLarge1000,
                                               kCarry | kTooLarge | kTooLarge1000,
                                               kCarry | kTooLarge | kTooLarge1000,
                                               kCarry | kTooLarge | kTooLarge1000,
                                               kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
                                               kCarry | kTooLarge | kTooLarge1000,
                                               kCarry | kTooLarge | kTooLarge1000};
// By the high nibble of the later byte.
alignas(16) constexpr uint8_t kSecondHigh[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort};

// Nonzero lanes where the bytes of a block that ends the input would leave a sequence unfinished:
// a lead of two or more bytes in the last lane, of three or more in the one before, of four in
// the one before that.
alignas(16) constexpr uint8_t kIncompleteLimit[16] = {0xFF, 0xFF,     0xFF,     0xFF,    0xFF, 0xFF,
                                                      0xFF, 0xFF,     0xFF,     0xFF,    0xFF, 0xFF,
                                                      0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};

__attribute__((target("ssse3"))) inline __m128i HighNibbles(__m128i bytes) {
  return _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
}

// BlockErrors returns nonzero lanes where `input`, read after `previous`, breaks the rule.
__attribute__((target("ssse3"))) inline __m128i BlockErrors(__m128i input, __m128i previous) {
  const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
  const __m128i special =
      _mm_and_si128(_mm_and_si128(Lookup(HighNibbles(prev1), kFirstHigh),
                                  Lookup(_mm_and_si128(prev1, _mm_set1_epi8(0x0F)), kFirstLow)),
                    Lookup(HighNibbles(input), kSecondHigh));
  const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
  const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
  // Only E0..FF two lanes back, or F0..FF three lanes back, reach 0x80 or more.
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i must_continue =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(must_continue, special);
}

struct VectorState {
  __m128i previous = _mm_setzero_si128();
  __m128i incomplete = _mm_setzero_si128();
  __m128i errors = _mm_setzero_si128();
};

__attribute__((target("ssse3"))) inline void CheckBlock(VectorState& state, __m128i input,
                                                        __m128i limit) {
  if (_mm_movemask_epi8(input) == 0) {
    // All ASCII: only a sequence left open by the block before can be wrong here.
    state.errors = _mm_or_si128(state.errors, state.incomplete);
    state.incomplete = _mm_setzero_si128();
  } else {
    state.errors = _mm_or_si128(state.errors, BlockErrors(input, state.previous));
    state.incomplete = _mm_subs_epu8(input, limit);
  }
  state.previous = input;
}

// The tail of a string is loaded straight into a register: copying it into a padded buffer and
// loading that would stall on store forwarding, which costs a short string more than its check.

// kTailShuffle[t] moves the last t bytes of a 16-byte load to the front and zeroes the rest.
constexpr auto kTailShuffle = [] {
  std::array<std::array<uint8_t, 16>, 16> table{};
  for (int t = 0; t < 16; ++t) {
    for (int lane = 0; lane < 16; ++lane) {
      table[t][lane] = lane < t ? static_cast<uint8_t>(16 - t + lane) : 0x80;
    }
  }
  return table;
}();

// LastBytes returns the `count` (1 to 15) bytes before `end` in the first lanes, zeros after; the
// 16 bytes before `end` must be readable.
__attribute__((target("ssse3"))) inline __m128i LastBytes(const uint8_t* end, size_t count) {
  const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
  return _mm_shuffle_epi8(
      last, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailShuffle[count].data())));
}

// LoadLow returns the `size` (0 to 8) bytes at `p` in the low bytes of a word, zeros above,
// reading no byte outside them.
inline uint64_t LoadLow(const uint8_t* p, size_t size) {
  if (size >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + size - 4, 4);
    // The two loads overlap when size < 8; the second one's bytes go above the first four.
    return uint64_t{first} | (uint64_t{last} << (8 * (size - 4)));
  }
  uint64_t word = 0;
  for (size_t k = 0; k < size; ++k) word |= uint64_t{p[k]} << (8 * k);
  return word;
}

// ShortString returns a string of fewer than 16 bytes in the first lanes, zeros after.
__attribute__((target("ssse3"))) inline __m128i ShortString(const uint8_t* p, size_t size) {
  const uint64_t low = LoadLow(p, size < 8 ? size : 8);
  const uint64_t high = size > 8 ? LoadLow(p + 8, size - 8) : 0;
  return _mm_set_epi64x(static_cast<int64_t>(high), static_cast<int64_t>(low));
}

__attribute__((target("ssse3"))) bool IsWellFormedUtf8Ssse3(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  const __m128i limit = _mm_load_si128(reinterpret_cast<const __m128i*>(kIncompleteLimit));
  VectorState state;
  size_t i = 0;
  // Long ASCII runs, the usual case, go 64 bytes a step.
  for (; i + 64 <= size; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
      state.errors = _mm_or_si128(state.errors, state.incomplete);
      state.incomplete = _mm_setzero_si128();
      state.previous = d;
      continue;
    }
    CheckBlock(state, a, limit);
    CheckBlock(state, b, limit);
    CheckBlock(state, c, limit);
    CheckBlock(state, d, limit);
  }
  for (; i + 16 <= size; i += 16) {
    CheckBlock(state, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), limit);
  }
  if (i < size) {
    // The tail, padded with ASCII zeros: a sequence it leaves open fails against the padding.
    CheckBlock(state, size >= 16 ? LastBytes(p + size, size - i) : ShortString(p, size), limit);
  }
  const __m128i errors = _mm_or_si128(state.errors, state.incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) == 0xFFFF;
}

#endif  // defined(__x86_64__)

// SequenceLength returns the length of the well-formed sequence that starts at `p`, or 0 when none
// does (a byte that cannot lead, a wrong second or later byte, or too few bytes before `end`).
inline size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  const LeadByte& lead = kLeadBytes[*p];
  if (lead.length == 0 || end - p < lead.length) return 0;
  if (lead.length > 1) {
    if (p[1] < lead.second_low || p[1] > lead.second_high) return 0;
    for (int i = 2; i < lead.length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return 0;
    }
  }
  return lead.length;
}

using Checker = bool (*)(std::string_view);

Checker ChooseChecker() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("ssse3")) return IsWellFormedUtf8Ssse3;
#endif
  return internal::IsWellFormedUtf8Scalar;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

namespace internal {

// Text from people and pages is mostly ASCII, so it is skipped eight bytes at a time up to the
// first byte that is not; a sequence is then tested with one table look-up and no branch that
// depends on its length.
bool IsWellFormedUtf8Scalar(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    const uint64_t high_bits = word & 0x8080808080808080ull;
    if (high_bits == 0) {
      p += 8;
      continue;
    }
    p += __builtin_ctzll(high_bits) / 8;
    // The masked load below reads four bytes; a sequence that starts closer to the end is left
    // to the careful loop.
    if (end - p < 4) break;
    const LeadByte& lead = kLeadBytes[*p];
    uint32_t sequence;
    std::memcpy(&sequence, p, sizeof(sequence));
    if (lead.length == 0 || p[1] < lead.second_low || p[1] > lead.second_high ||
        (sequence & lead.rest_mask) != lead.rest_value) {
      return false;
    }
    p += lead.length;
  }
  while (p < end) {
    const size_t length = SequenceLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace internal

bool IsWellFormedUtf8(std::string_view text) {
  static const Checker checker = ChooseChecker();
  return checker(text);
}

// One U+FFFD per byte that belongs to no well-formed sequence, not one per maximal ill-formed
// subsequence as WHATWG's decoder writes: the count of replacements is the count of bytes lost.
std::string ReplaceInvalidUtf8(std::string_view text) {
  // Nearly every text is well-formed already; the vector check finds that out cheaply.
  if (IsWellFormedUtf8(text)) return std::string(text);
  std::string result;
  result.reserve(text.size() + text.size() / 2);
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = begin + text.size();
  for (const unsigned char* p = begin; p < end;) {
    const size_t length = SequenceLength(p, end);
    if (length == 0) {
      result.append(kReplacement);
      ++p;
    } else {
      result.append(text.substr(p - begin, length));
      p += length;
    }
  }
  return result;
}

std::string Latin1ToUtf8(std::string_view text) {
  std::string result;
  result.reserve(text.size() * 2);
  for (const char c : text) AppendUtf8(static_cast<unsigned char>(c), &result);
  return result;
}

size_t DecodeUtf8(std::string_view text, char32_t* code_point) {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t length = SequenceLength(p, p + text.size());
  if (length == 0) return 0;
  // The lead byte keeps 7, 5, 4 or 3 payload bits; each continuation adds six.
  static constexpr unsigned char kLeadPayload[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = p[0] & kLeadPayload[length];
  for (size_t i = 1; i < length; ++i) code = (code << 6) | (p[i] & 0x3F);
  *code_point = code;
  return length;
}

void AppendUtf8(char32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
    out->append(kReplacement);
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace k27
