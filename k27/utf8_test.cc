#include "k27/utf8.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "k27/internal/utf8.h"

namespace k27 {
namespace {

using internal::IsWellFormedUtf8Scalar;

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// ReferenceLength decodes the sequence at `text[i]` the way the rule is written: a lead byte gives
// the length and the payload bits, continuation bytes add six bits each, and the code point must be
// at least the smallest of its length, outside the surrogates and at most U+10FFFF. It returns the
// length of the well-formed sequence there, or 0.
size_t ReferenceLength(std::string_view text, size_t i) {
  const auto lead = static_cast<uint8_t>(text[i]);
  size_t length;
  uint32_t code_point;
  uint32_t smallest;
  if (lead < 0x80) {
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<uint8_t>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  if (code_point < smallest || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
      code_point > 0x10FFFF) {
    return 0;
  }
  return length;
}

bool Reference(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = ReferenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// ReferenceRepair keeps each well-formed sequence and puts one U+FFFD for every other byte.
std::string ReferenceRepair(std::string_view text) {
  std::string repaired;
  for (size_t i = 0; i < text.size();) {
    const size_t length = ReferenceLength(text, i);
    if (length == 0) {
      repaired += kReplacement;
      ++i;
    } else {
      repaired += text.substr(i, length);
      i += length;
    }
  }
  return repaired;
}

// Agree returns a failure naming the string if the check, in either form, or the repair differs
// from the reference.
::testing::AssertionResult Agree(std::string_view text) {
  const bool expected = Reference(text);
  if (IsWellFormedUtf8(text) != expected || IsWellFormedUtf8Scalar(text) != expected) {
    return ::testing::AssertionFailure()
           << absl::CEscape(std::string(text)) << ": reference says " << expected << ", fast "
           << IsWellFormedUtf8(text) << ", scalar " << IsWellFormedUtf8Scalar(text);
  }
  if (const std::string repaired = ReplaceInvalidUtf8(text); repaired != ReferenceRepair(text)) {
    return ::testing::AssertionFailure()
           << absl::CEscape(std::string(text)) << " is repaired as " << absl::CEscape(repaired)
           << ", the reference as " << absl::CEscape(ReferenceRepair(text));
  }
  return ::testing::AssertionSuccess();
}

TEST(Utf8Test, EveryStringOfUpToThreeBytes) {
  std::string text;
  ASSERT_TRUE(Agree(""));
  for (int a = 0; a < 256; ++a) {
    ASSERT_TRUE(Agree(std::string(1, static_cast<char>(a))));
    for (int b = 0; b < 256; ++b) {
      const char two[] = {static_cast<char>(a), static_cast<char>(b)};
      ASSERT_TRUE(Agree(std::string_view(two, 2)));
      for (int c = 0; c < 256; ++c) {
        const char three[] = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        ASSERT_TRUE(Agree(std::string_view(three, 3)));
      }
    }
  }
}

TEST(Utf8Test, EveryFourByteSequenceOfTheLongLeads) {
  const int thirds[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0xBF, 0xC0, 0xFF};
  for (int lead = 0xF0; lead <= 0xFF; ++lead) {
    for (int second = 0; second < 256; ++second) {
      for (int third : thirds) {
        for (int fourth = 0; fourth < 256; ++fourth) {
          const char four[] = {static_cast<char>(lead), static_cast<char>(second),
                               static_cast<char>(third), static_cast<char>(fourth)};
          ASSERT_TRUE(Agree(std::string_view(four, 4)));
        }
      }
    }
  }
}

// The vector check works on 16-byte blocks and 64-byte steps; sequences that straddle them, and
// a context of ASCII or of other sequences on both sides, must not change the answer.
TEST(Utf8Test, SequencesAtEveryAlignmentAndInEveryContext) {
  const uint8_t bytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                           0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> sequences;
  for (uint8_t a : bytes) {
    for (uint8_t b : bytes) {
      sequences.push_back({static_cast<char>(a), static_cast<char>(b)});
      for (uint8_t c : bytes) {
        sequences.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (uint8_t d : {0x80, 0xBF, 0x41}) {
          sequences.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                               static_cast<char>(d)});
        }
      }
    }
  }
  const std::string contexts[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (const std::string& before : contexts) {
    for (const std::string& after : {std::string(), std::string("b"), std::string("\xC3\xA9")}) {
      for (size_t offset : {0, 1, 13, 14, 15, 16, 47, 62, 63, 64}) {
        std::string prefix;
        while (prefix.size() < offset) prefix += before;
        for (const std::string& sequence : sequences) {
          ASSERT_TRUE(Agree(prefix + sequence + after)) << "offset " << offset;
        }
      }
    }
  }
}

TEST(Utf8Test, LongRandomTexts) {
  const std::string pieces[] = {"a",
                                "abcdefghijklmnop",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80",
                                "\xED\x9F\xBF",
                                "\xF4\x8F\xBF\xBF"};
  std::mt19937 random(8);
  int valid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const size_t size = random() % 300;
    while (text.size() < size) text += pieces[random() % std::size(pieces)];
    // Half of the texts get one byte changed somewhere.
    if (i % 2 == 1 && !text.empty()) text[random() % text.size()] = static_cast<char>(random());
    valid += Reference(text);
    ASSERT_TRUE(Agree(text));
  }
  EXPECT_GT(valid, 10000);
  EXPECT_LT(valid, 19000);
}

// Replacements returns `n` times U+FFFD.
std::string Replacements(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kReplacement;
  return out;
}

// The rule of the repair, where one might expect another: every byte outside a well-formed sequence
// becomes one U+FFFD, also each byte of a sequence cut short or broken after a valid start.
TEST(Utf8Test, ValidityAndRepair) {
  struct Case {
    std::string text;
    bool valid;
    std::string repaired;
  };
  const auto r = Replacements;
  for (const Case& c : std::vector<Case>{
           {"", true, ""},
           {"plain", true, "plain"},
           {"\xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xE2\x82\xAC \xF0\x9F\x98\x80"},
           // Next to the surrogates, and the last code point.
           {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", true,
            "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
           {std::string("nul\0inside", 10), true, std::string("nul\0inside", 10)},
           {"a\xFF"
            "b",
            false, "a" + r(1) + "b"},
           {"\x80", false, r(1)},                       // stray continuation
           {"\xC0\x80", false, r(2)},                   // overlong NUL
           {"\xC1\xBF", false, r(2)},                   // overlong
           {"\xE0\x80\x80", false, r(3)},               // overlong
           {"\xF0\x8F\xBF\xBF", false, r(4)},           // overlong
           {"\xED\xA0\x80", false, r(3)},               // surrogate
           {"\xED\xBF\xBF", false, r(3)},               // surrogate
           {"\xF4\x90\x80\x80", false, r(4)},           // above U+10FFFF
           {"\xF5\x80\x80\x80", false, r(4)},           // lead byte of no sequence
           {"\xF7\xBF\xBF\xBF", false, r(4)},           // lead byte of no sequence
           {"\xF8\x88\x80\x80\x80", false, r(5)},       // a five-byte form
           {"end\xE2\x82", false, "end" + r(2)},        // cut short
           {"end\xF0\x9F\x98", false, "end" + r(3)},    // cut short
           {"\xE1\x80\x41", false, r(2) + "A"},         // broken by ASCII
           {"\xC3\xC3\xA9", false, r(1) + "\xC3\xA9"},  // broken by another lead
           {"\xC0\x80\xED\xA0\x80\xF5\x80\x80\x80", false, r(9)},
       }) {
    SCOPED_TRACE(absl::CEscape(c.text));
    EXPECT_EQ(IsWellFormedUtf8(c.text), c.valid);
    EXPECT_EQ(IsWellFormedUtf8Scalar(c.text), c.valid);
    EXPECT_EQ(ReplaceInvalidUtf8(c.text), c.repaired);
    EXPECT_TRUE(IsWellFormedUtf8(ReplaceInvalidUtf8(c.text)));
  }
}

TEST(Utf8Test, Latin1) {
  struct Case {
    std::string latin1;
    std::string utf8;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"ascii", "ascii"},
           {"caf\xE9 \xFF", "caf\xC3\xA9 \xC3\xBF"},
           {"\x80\xA0", "\xC2\x80\xC2\xA0"},
           {"\xC3\xA9", "\xC3\x83\xC2\xA9"},  // already UTF-8 is read as two characters
       }) {
    SCOPED_TRACE(absl::CEscape(c.latin1));
    EXPECT_EQ(Latin1ToUtf8(c.latin1), c.utf8);
  }
  // Every byte is the code point of its value.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string utf8 = Latin1ToUtf8(std::string(1, static_cast<char>(byte)));
    SCOPED_TRACE(absl::CEscape(utf8));
    ASSERT_TRUE(IsWellFormedUtf8(utf8));
    ASSERT_EQ(utf8.size(), byte < 0x80 ? 1u : 2u);
    const int decoded = utf8.size() == 1 ? static_cast<uint8_t>(utf8[0])
                                         : ((utf8[0] & 0x1F) << 6) | (utf8[1] & 0x3F);
    EXPECT_EQ(decoded, byte);
  }
}

// Every scalar value goes out and comes back as itself, in the shortest form the reference reads;
// what has no UTF-8 form goes out as U+FFFD.
TEST(Utf8Test, EveryCodePointRoundTrips) {
  for (char32_t c = 0; c <= 0x110001; ++c) {
    std::string encoded = "x";
    AppendUtf8(c, &encoded);
    const std::string_view sequence = std::string_view(encoded).substr(1);
    const bool scalar = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    if (!scalar) {
      ASSERT_EQ(sequence, kReplacement) << std::hex << static_cast<uint32_t>(c);
      continue;
    }
    const size_t expected_length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    ASSERT_EQ(sequence.size(), expected_length) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(ReferenceLength(sequence, 0), expected_length)
        << std::hex << static_cast<uint32_t>(c);
    char32_t decoded = 0xFFFFFFFF;
    ASSERT_EQ(DecodeUtf8(encoded, &decoded), 1u);  // the "x" before it
    ASSERT_EQ(decoded, U'x');
    ASSERT_EQ(DecodeUtf8(sequence, &decoded), expected_length);
    ASSERT_EQ(decoded, c);
  }
}

// DecodeUtf8 reads one sequence, whatever follows it, and agrees with the check on every start:
// the sequences of every string of two bytes and of the long leads' four-byte forms.
TEST(Utf8Test, DecodeReadsOneSequenceOrNone) {
  auto check = [](std::string_view text) -> ::testing::AssertionResult {
    char32_t decoded = 0x12345678;
    const size_t length = DecodeUtf8(text, &decoded);
    const size_t expected = text.empty() ? 0 : ReferenceLength(text, 0);
    if (length != expected) {
      return ::testing::AssertionFailure() << absl::CEscape(std::string(text)) << ": length "
                                           << length << ", expected " << expected;
    }
    if (length == 0 && decoded != 0x12345678) {
      return ::testing::AssertionFailure() << absl::CEscape(std::string(text)) << ": changed";
    }
    if (length > 0) {
      std::string again;
      AppendUtf8(decoded, &again);
      if (again != text.substr(0, length)) {
        return ::testing::AssertionFailure()
               << absl::CEscape(std::string(text)) << " decodes to U+" << std::hex
               << static_cast<uint32_t>(decoded) << ", which encodes as " << absl::CEscape(again);
      }
    }
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(check(""));
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char two[] = {static_cast<char>(a), static_cast<char>(b), 'z'};
      ASSERT_TRUE(check(std::string_view(two, 1)));
      ASSERT_TRUE(check(std::string_view(two, 2)));
      ASSERT_TRUE(check(std::string_view(two, 3)));
    }
  }
  for (int lead = 0xE0; lead <= 0xF7; ++lead) {
    for (int second = 0x70; second < 0xD0; ++second) {
      for (int third : {0x41, 0x80, 0xBF, 0xC0}) {
        for (int fourth : {0x41, 0x80, 0x9F, 0xBF, 0xC0}) {
          const char four[] = {static_cast<char>(lead), static_cast<char>(second),
                               static_cast<char>(third), static_cast<char>(fourth)};
          ASSERT_TRUE(check(std::string_view(four, 3)));
          ASSERT_TRUE(check(std::string_view(four, 4)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace k27
