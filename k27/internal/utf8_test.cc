#include "k27/internal/utf8.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace k27::internal {
namespace {

// Reference decodes code points the way the rule is written: a lead byte gives the length and the
// payload bits, continuation bytes add six bits each, and the code point must be at least the
// smallest of its length, outside the surrogates and at most U+10FFFF.
bool Reference(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length;
    uint32_t code_point;
    uint32_t smallest;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code_point = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code_point = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code_point = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < smallest || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
        code_point > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

// Agree returns a failure naming the string if an implementation differs from the reference.
::testing::AssertionResult Agree(std::string_view text) {
  const bool expected = Reference(text);
  if (IsWellFormedUtf8(text) != expected || IsWellFormedUtf8Scalar(text) != expected) {
    return ::testing::AssertionFailure()
           << absl::CEscape(std::string(text)) << ": reference says " << expected << ", fast "
           << IsWellFormedUtf8(text) << ", scalar " << IsWellFormedUtf8Scalar(text);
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

}  // namespace
}  // namespace k27::internal
