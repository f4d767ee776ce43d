/*
 * Tests the codec between `Json` and its text and MessagePack forms, mostly by running tables of
 * inputs through it and comparing values, status codes and whole messages. Where it can, a test
 * asks nlohmann/json the same question and uses its answer as the expectation, so the two may not
 * drift apart. Round trips feed what the writer produced back to the reader. The depth tests hold
 * writers and reader to the same limit of 256 levels. Tests share only constants and stateless
 * helpers, and the random ones use fixed seeds, so they can run in any order and a failure
 * repeats.
 */
#include "k27/json_codec.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace k27 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::string_literals::operator""s;

// The label goes into messages verbatim, article included, which is why expected texts further
// down read "Invalid a test document MessagePack data".
constexpr char kLabel[] = "a test document";
// Compared in full, not by substring, so a change of wording in the codec has to be made here too.
// The wording differs from the printer's own, so a match also shows which of the two checks
// refused the value.
constexpr char kUtf8Message[] =
    "Failed to serialize a test document: it holds bytes that are not valid UTF-8, which JSON has "
    "no spelling for. MessagePack carries them exactly, and base64 carries them through JSON.";

// The library's own reason for refusing `text`, which ParseJson must pass on word for word.
std::string LibraryParseError(std::string_view text) {
  // Parsing with the library's defaults gives strict JSON, the same rules ParseJson is held to.
  try {
    const Json parsed = Json::parse(text);
    // Reached if the library accepts the text after all. The marker cannot equal an error reason,
    // so the caller's comparison fails and shows what was parsed.
    return "<parsed " + parsed.dump() + ">";
  } catch (const std::exception& e) {
    // Catches the common base class because the library reports bad syntax and number overflow
    // with different exception types.
    return e.what();
  }
}

// SameValue compares like ==, but also tells signed from unsigned integers and a binary value with
// a subtype from one without, which == partly hides.
::testing::AssertionResult SameValue(const Json& expected, const Json& actual) {
  // Under == the library treats 5 and 5u as equal, so the kind has to be compared before the
  // value.
  if (expected.type() != actual.type() ||
      expected.is_number_unsigned() != actual.is_number_unsigned() ||
      expected.is_number_integer() != actual.is_number_integer()) {
    return ::testing::AssertionFailure()
           << "kind differs: expected " << expected.type_name() << " " << expected.dump()
           << ", got " << actual.type_name() << " " << actual.dump();
  }
  // Containers are walked by hand because == on a whole container would let a signed and an
  // unsigned member match further down.
  if (expected.is_structured()) {
    if (expected.size() != actual.size()) {
      return ::testing::AssertionFailure()
             << "size differs: " << expected.dump() << " vs " << actual.dump();
    }
    // Sizes are equal by now, so finding each expected key in `actual` also proves that `actual`
    // has no extra ones.
    if (expected.is_object()) {
      for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!actual.contains(it.key())) {
          return ::testing::AssertionFailure() << "missing key " << it.key();
        }
        // Hands up the innermost failure unchanged, so the message names the member that differs
        // and not the whole tree.
        if (auto r = SameValue(it.value(), actual.at(it.key())); !r) return r;
      }
    } else {
      for (size_t i = 0; i < expected.size(); ++i) {
        if (auto r = SameValue(expected[i], actual[i]); !r) return r;
      }
    }
    return ::testing::AssertionSuccess();
  }
  // Only leaves of the same kind get here, so == decides on the value alone.
  if (expected != actual) {
    return ::testing::AssertionFailure() << expected.dump() << " vs " << actual.dump();
  }
  return ::testing::AssertionSuccess();
}

// Takes ints so that a table can mix 0xFF with 'a'; a list of char would reject 0xFF as a
// narrowing conversion where char is signed. Appending byte by byte also keeps 0x00, at which a
// plain string literal would end.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// ---------------------------------------------------------------------------------------------
// ParseJson

TEST(ParseJsonTest, AcceptsWellFormedText) {
  struct Case {
    std::string text;
    Json expected;
  };
  const Case cases[] = {
      {"0", 0u},
      {"-0", 0},
      {"-12", -12},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"1.5e3", 1500.0},
      {"-2.5E-1", -0.25},
      {"true", true},
      {"false", false},
      {"null", nullptr},
      {R"("")", ""},
      {"[]", Json::array()},
      {"{}", Json::object()},
      {" \t\r\n{\"a\":1} \t\r\n", {{"a", 1u}}},
      {"\xEF\xBB\xBF{\"a\":1}", {{"a", 1u}}},
      {R"(["\"\\\/\b\f\n\r\t"])", {"\"\\/\b\f\n\r\t"}},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"([1,[2,[3,{"k":[]}]]])", Json::parse(R"([1,[2,[3,{"k":[]}]]])")},
      {R"({"a":1,"a":2})", {{"a", 2u}}},
      {R"({"b":[true,null],"a":{}})", {{"a", Json::object()}, {"b", {true, nullptr}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::CEscape(c.text));
    absl::StatusOr<Json> parsed = ParseJson(c.text, kLabel);
    // ASSERT leaves the test at this point; reading the value of a failed StatusOr on the next
    // line would end the whole process.
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_TRUE(SameValue(c.expected, *parsed));
  }
}

TEST(ParseJsonTest, RefusesMalformedTextWithTheParsersReason) {
  // Among the encoding cases, C0 80 is an overlong NUL, ED A0 80 a surrogate, F4 90 80 80 the
  // first code point above U+10FFFF, and E2 82 a cut sequence. The string with a raw NUL is given
  // its length, 5, because conversion from a bare literal would stop at that NUL and test an
  // unterminated string instead.
  const std::string cases[] = {
      "",
      " \n",
      "\xEF\xBB\xBF",
      "\xEF\xBB{}",
      "[1,]",
      "{\"a\":1,}",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "{'a':1}",
      "[",
      "]",
      "{\"a\":1",
      "// comment\n1",
      "/* comment */ 1",
      "1 // comment",
      "{}a",
      "{} x",
      "1 2",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "1e+",
      "0x10",
      "NaN",
      "Infinity",
      "tru",
      "nul",
      "True",
      "\"abc",
      "\"a\tb\"",
      std::string("\"a\0b\"", 5),
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\xFF\"",
      "\"\xC0\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xE2\x82\"",
      "1e400",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(absl::CEscape(text));
    absl::StatusOr<Json> parsed = ParseJson(text, kLabel);
    ASSERT_FALSE(parsed.ok()) << parsed->dump();
    EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
    // The reason is computed from the library at run time, so a library upgrade that rewords its
    // errors does not break this test, while any rewording by ParseJson does.
    EXPECT_EQ(parsed.status().message(),
              absl::StrCat("Failed to parse a test document: ", LibraryParseError(text)));
  }
}

// The library stops reading at a NUL byte and would take the value before it, ignoring the rest.
TEST(ParseJsonTest, RefusesANulByteAfterTheValue) {
  struct Case {
    std::string text;
    std::string position;
  };
  const Case cases[] = {
      {"123\0"s, "line 1, column 4"},
      {"{}\0x"s, "line 1, column 3"},
      {"\"a\"\0\0"s, "line 1, column 4"},
      {"[1,\n 2]\n\t\0 garbage"s, "line 3, column 2"},
      {"\xEF\xBB\xBFnull\0"s, "line 1, column 8"},
      {"{\"type\":\"render\"}\0{\"type\":\"other\"}"s, "line 1, column 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::CEscape(c.text));
    absl::StatusOr<Json> parsed = ParseJson(c.text, kLabel);
    ASSERT_FALSE(parsed.ok()) << parsed->dump();
    EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(parsed.status().message(),
              absl::StrCat("Failed to parse a test document: syntax error at ", c.position,
                           ": a NUL byte after the value, where only whitespace may follow"));
  }
}

TEST(ParseJsonTest, ReasonsNameWhatWentWrong) {
  EXPECT_THAT(std::string(ParseJson("", kLabel).status().message()),
              StartsWith("Failed to parse a test document: [json.exception.parse_error"));
  // Overflow is not a syntax error to the library and comes as another exception type, so this
  // covers a separate path to the same kind of status.
  EXPECT_THAT(std::string(ParseJson("[1e400]", kLabel).status().message()),
              HasSubstr("number overflow"));
  // The stray x follows one newline, so the reported line shows that position information survives
  // into the status.
  EXPECT_THAT(std::string(ParseJson("{\n  \"a\": x}", kLabel).status().message()),
              HasSubstr("line 2"));
}

// ---------------------------------------------------------------------------------------------
// DumpJson

TEST(DumpJsonTest, PrintsCompactSortedRawUtf8) {
  struct Case {
    Json value;
    std::string expected;
  };
  // Keys are given out of order to show the sorting: b is inserted before a and printed after it.
  // Control characters are escaped even though other text goes out raw. A binary value prints as
  // an object with `bytes` and `subtype`, so parsing that text yields an ordinary object, not a
  // binary value.
  const Case cases[] = {
      {{{"b", 1}, {"a", {1, 2.5, "x"}}}, R"({"a":[1,2.5,"x"],"b":1})"},
      {{{"z", {{"y", nullptr}, {"x", false}}}}, R"({"z":{"x":false,"y":null}})"},
      {"\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9", "\"\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9\""},
      {"q\"b\\c\x01\n", R"("q\"b\\c\u0001\n")"},
      {"", R"("")"},
      {-3, "-3"},
      {Json::binary({1, 2}), R"({"bytes":[1,2],"subtype":null})"},
      {Json::binary({7}, 3), R"({"bytes":[7],"subtype":3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    absl::StatusOr<std::string> text = DumpJson(c.value, kLabel);
    ASSERT_TRUE(text.ok()) << text.status();
    EXPECT_EQ(*text, c.expected);
  }
}

// Sequences that the UTF-8 rule must refuse and accept, each tried alone, at every alignment within
// ASCII text (so that the word-at-a-time skip meets it at every offset), and nested in containers.
TEST(DumpJsonTest, AppliesTheUtf8RuleAtEveryPosition) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Refused and accepted entries meet at the range edges: E0 9F BF is the last overlong three-byte
  // form and E0 A0 80 the first proper one; ED 9F BF is the last code point before the surrogates
  // and ED A0 80 the first surrogate; F4 8F BF BF is U+10FFFF and F4 90 80 80 is one past it. Keep
  // both sides when changing an entry, or an off-by-one in a bound goes unnoticed.
  const Case cases[] = {
      {"\xFF", false},
      {"\x80", false},
      {"\xBF", false},
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xC2", false},
      {"\xC2\x41", false},
      {"\xE0\x80\x80", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xE2\x82", false},
      {"\xE2\x28\xA1", false},
      {"\xF0\x80\x80\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\xF0\x9F\x98", false},
      {"\xF0\x9F\x98\x41", false},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xE2\x82\xAC", true},
      {"\xED\x9F\xBF", true},
      {"\xEE\x80\x80", true},
      {"\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
  };
  for (const Case& c : cases) {
    // Prefixes of 0 to 33 bytes place the sequence at each offset of an 8-byte word several times,
    // and also just past 16 and 32 bytes.
    for (size_t before = 0; before <= 33; ++before) {
      // With no suffix a cut sequence runs into the end of the string; with one, it runs into
      // ASCII. The 17 bytes leave room for whole words after the sequence.
      for (size_t after : {size_t{0}, size_t{1}, size_t{17}}) {
        const std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'b');
        SCOPED_TRACE(absl::StrCat(absl::CEscape(text), " valid=", c.valid));
        // The string is tried as the root, as the second element of an array, and two objects
        // down, so a scan that misses a kind of container or stops at the first element fails.
        for (const Json& value : {Json(text), Json::array({1, text}), Json{{"k", {{"j", text}}}}}) {
          absl::StatusOr<std::string> dumped = DumpJson(value, kLabel);
          if (c.valid) {
            ASSERT_TRUE(dumped.ok()) << dumped.status();
            // The text can be searched for as it stands because none of the sequences holds a
            // quote, backslash or control character that the printer would escape.
            EXPECT_THAT(*dumped, HasSubstr(text));
          } else {
            ASSERT_FALSE(dumped.ok());
            EXPECT_EQ(dumped.status().code(), absl::StatusCode::kInvalidArgument);
            EXPECT_EQ(dumped.status().message(), kUtf8Message);
          }
        }
      }
    }
  }
}

// The printer has its own strict UTF-8 decoder; on string values the two must always agree. The
// strings are runs of a lead byte followed by as many continuation bytes as the lead asks for, all
// taken from the edges of their ranges, with a byte now and then dropped or added, so that overlong
// forms, surrogates, the top of the code space and cut sequences all come up often.
TEST(DumpJsonTest, Utf8RuleAgreesWithThePrinterOnRandomBytes) {
  // Holds both neighbours of most bounds, such as 0x7F and 0x80 or 0xF4 and 0xF5, as well as bytes
  // that can never start a sequence.
  const unsigned char leads[] = {'a',  0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
                                 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
  const unsigned char continuations[] = {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF};
  // The standard fixes the output of this engine for a given seed, so the same strings come up on
  // each platform.
  std::mt19937 random(27);
  // Captures the engine by reference so that each pick advances it. Plain modulo is used because
  // the results of the standard distributions differ between library implementations.
  auto pick = [&random](const auto& from) {
    return static_cast<char>(from[random() % std::size(from)]);
  };
  int valid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string bytes;
    // Zero to four runs; zero leaves an empty string, which both sides must accept.
    for (int run = random() % 5; run > 0; --run) {
      const char lead = pick(leads);
      bytes.push_back(lead);
      const auto u = static_cast<unsigned char>(lead);
      // Leads from 0xF5 up are invalid but still get three continuation bytes, so the refusal has
      // to come from the lead and not from a missing byte. A lone 0x80 or 0xBF gets none.
      int following = u >= 0xF0 ? 3 : u >= 0xE0 ? 2 : u >= 0xC0 ? 1 : 0;
      // About one run in eight is one byte off: after 0xE1, which asks for 2, it gets 1 (cut) or 3
      // (a stray continuation). For a lead that asks for 0, the count of -1 simply makes the loop
      // below run zero times.
      if (random() % 8 == 0) following += random() % 2 == 0 ? -1 : 1;
      for (int k = 0; k < following; ++k) bytes.push_back(pick(continuations));
    }
    bool printer_accepts = true;
    // The strict handler makes the printer throw on bad UTF-8, where the others would replace or
    // drop the bytes and hide the verdict.
    try {
      (void)Json(bytes).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
      printer_accepts = false;
    }
    // Adds 1 for an accepted string and 0 for a refused one.
    valid += printer_accepts;
    absl::StatusOr<std::string> dumped = DumpJson(Json(bytes), kLabel);
    ASSERT_EQ(dumped.ok(), printer_accepts) << absl::CEscape(bytes);
  }
  // Both outcomes must come up often, or the comparison proves little.
  EXPECT_GT(valid, 2000);
  // The bounds are a tenth and nine tenths of the 20000 rounds; they have to move with the loop
  // count, and a change to the byte tables may shift the share.
  EXPECT_LT(valid, 18000);
}

TEST(DumpJsonTest, FindsABadStringTenThousandLevelsDeep) {
  // Built by moving only: copying a value this deep would recurse in the library.
  Json value = Json::array({"ok", "\xFF"});
  // Arrays and objects alternate, so the search has to descend through both. At this depth the
  // value also breaks the nesting limit, yet the UTF-8 message is expected, so the search for bad
  // strings must go on below level 256.
  for (int i = 0; i < 10000; ++i) {
    value = i % 2 == 0 ? Json::array({1, std::move(value)}) : Json{{"k", std::move(value)}};
  }
  absl::StatusOr<std::string> dumped = DumpJson(value, kLabel);
  ASSERT_FALSE(dumped.ok());
  EXPECT_EQ(dumped.status().message(), kUtf8Message);
}

// Nested builds `arrays` arrays (objects on odd levels when `mixed`) around `innermost`, by moving
// only: copying a value this deep would recurse in the library.
Json Nested(int arrays, Json innermost, bool mixed) {
  Json value = std::move(innermost);
  for (int i = 0; i < arrays; ++i) {
    // The right side is complete before it is assigned, so moving out of `value` inside it is
    // fine. Json::array is spelled out because braces around a single value may be taken as that
    // value itself. With `mixed`, Nested(3, null) yields [{"k":[null]}].
    value = mixed && i % 2 == 1 ? Json{{"k", std::move(value)}} : Json::array({std::move(value)});
  }
  return value;
}

TEST(CodecDepthTest, WritersRefuseWhatTheDecoderWouldRefuse) {
  struct Case {
    int levels;
    bool innermost_is_empty_array;
    bool mixed;
    bool ok;
  };
  // The root is at depth 0, so `levels` is also the depth of the innermost value, and 256 is the
  // last one allowed. An empty array as innermost adds a container but no further depth.
  const Case cases[] = {
      {256, false, false, true},   // the null sits at depth 256
      {257, false, false, false},  // ... and here at 257
      {256, true, false, true},    // 257 arrays, but nothing lives at depth 257
      {257, true, true, false},
      {256, false, true, true},
      // Deep enough to overflow any stack in the library's recursive writers.
      {500000, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.levels << " levels, empty " << c.innermost_is_empty_array
                                    << ", mixed " << c.mixed);
    // Json() is null, the smallest leaf that still occupies a depth of its own.
    Json value = Nested(c.levels, c.innermost_is_empty_array ? Json::array() : Json(), c.mixed);
    absl::StatusOr<std::string> text = DumpJson(value, kLabel);
    absl::StatusOr<std::string> packed = PackMsgpack(value, kLabel);
    if (c.ok) {
      ASSERT_TRUE(text.ok()) << text.status();
      ASSERT_TRUE(packed.ok()) << packed.status();
      absl::StatusOr<Json> unpacked = UnpackMsgpack(*packed, kLabel);
      ASSERT_TRUE(unpacked.ok()) << unpacked.status();
      // Compares bytes and not values, so the check covers the writer a second time: what the
      // decoder accepted at the limit can be written again without loss.
      EXPECT_EQ(*packed, *PackMsgpack(*unpacked, kLabel));
    } else {
      // Comparing whole statuses pins the code too. Writers answer INVALID_ARGUMENT for excessive
      // depth, whereas UnpackMsgpack answers RESOURCE_EXHAUSTED.
      EXPECT_EQ(text.status(), absl::InvalidArgumentError(
                                   "Failed to serialize a test document: nesting is too deep"));
      EXPECT_EQ(packed.status(),
                absl::InvalidArgumentError(
                    "Failed to encode a test document as MessagePack: nesting is too deep"));
    }
  }
}

TEST(CodecDepthTest, ABadStringIsReportedBeforeTheDepth) {
  // Carries both defects, 300 levels and a bad string, so the message tells which check comes
  // first.
  Json value = Nested(300, Json("\xFF"), /*mixed=*/true);
  absl::StatusOr<std::string> dumped = DumpJson(value, kLabel);
  ASSERT_FALSE(dumped.ok());
  EXPECT_EQ(dumped.status().message(), kUtf8Message);
}

TEST(DumpJsonTest, BadKeyIsRefusedInThePrintersWords) {
  const Json value = {{"\xFF", 1}};
  std::string library_reason;
  // The expected reason is taken from the printer itself, which throws here because of the key.
  try {
    value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    library_reason = e.what();
  }
  // Without this, a printer that no longer threw would leave the reason empty, and the final
  // comparison would fail without showing why.
  ASSERT_THAT(library_reason, HasSubstr("0xFF"));
  absl::StatusOr<std::string> dumped = DumpJson(value, kLabel);
  ASSERT_FALSE(dumped.ok());
  EXPECT_EQ(dumped.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(dumped.status().message(), "Failed to serialize a test document: " + library_reason);
}

// ---------------------------------------------------------------------------------------------
// MessagePack

// One value per marker family, spelled as another encoder would write it. Several forms are longer
// than needed on purpose: our writer never produces them, but other writers do.
struct DecodeCase {
  // The encoded input, which need not be the shortest spelling of `expected`.
  std::string bytes;
  Json expected;
};

std::vector<DecodeCase> ForeignEncodings() {
  const std::string abc = "abc";
  // Multi-byte numbers are big-endian: CE 01 02 03 04 is 0x01020304. The marker decides the kind,
  // so 05 gives 5u but D0 05 gives a signed 5. A 32-bit float is widened, so CA 3D CC CC CD equals
  // 0.1f as a double, not 0.1. Ext types are read as unsigned subtypes, FF being 255 and not -1. A
  // repeated map key keeps its last value.
  return {
      {Bytes({0x00}), 0u},
      {Bytes({0x05}), 5u},
      {Bytes({0x7F}), 127u},
      {Bytes({0xE0}), -32},
      {Bytes({0xFF}), -1},
      {Bytes({0xC0}), nullptr},
      {Bytes({0xC2}), false},
      {Bytes({0xC3}), true},
      {Bytes({0xCC, 0xFF}), 255u},
      {Bytes({0xCC, 0x01}), 1u},
      {Bytes({0xCD, 0xFF, 0xFE}), 65534u},
      {Bytes({0xCE, 0x01, 0x02, 0x03, 0x04}), 0x01020304u},
      {Bytes({0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       std::numeric_limits<uint64_t>::max()},
      {Bytes({0xD0, 0x05}), 5},
      {Bytes({0xD0, 0xFF}), -1},
      {Bytes({0xD1, 0x80, 0x00}), -32768},
      {Bytes({0xD1, 0x00, 0x07}), 7},
      {Bytes({0xD2, 0xFF, 0xFF, 0xFF, 0xFE}), -2},
      {Bytes({0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0}), std::numeric_limits<int64_t>::min()},
      {Bytes({0xD3, 0, 0, 0, 0, 0, 0, 0x01, 0x00}), 256},
      {Bytes({0xCA, 0x3F, 0xC0, 0x00, 0x00}), 1.5},
      {Bytes({0xCA, 0x3D, 0xCC, 0xCC, 0xCD}), static_cast<double>(0.1f)},
      {Bytes({0xCB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}), 0.1},
      {Bytes({0xA0}), ""},
      {Bytes({0xA3, 'a', 'b', 'c'}), abc},
      {Bytes({0xA2, 0xFF, 0x00}), std::string("\xFF\x00", 2)},
      {Bytes({0xD9, 0x03, 'a', 'b', 'c'}), abc},
      {Bytes({0xDA, 0x00, 0x03, 'a', 'b', 'c'}), abc},
      {Bytes({0xDB, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'}), abc},
      {Bytes({0xC4, 0x00}), Json::binary({})},
      {Bytes({0xC4, 0x02, 0x01, 0x02}), Json::binary({1, 2})},
      {Bytes({0xC5, 0x00, 0x02, 0x01, 0x02}), Json::binary({1, 2})},
      {Bytes({0xC6, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02}), Json::binary({1, 2})},
      {Bytes({0xC7, 0x02, 0xFF, 'a', 'b'}), Json::binary({'a', 'b'}, 255)},
      {Bytes({0xC7, 0x00, 0x05}), Json::binary({}, 5)},
      {Bytes({0xC8, 0x00, 0x01, 0x07, 0x09}), Json::binary({9}, 7)},
      {Bytes({0xC9, 0x00, 0x00, 0x00, 0x01, 0x80, 0x09}), Json::binary({9}, 128)},
      {Bytes({0xD4, 0x01, 0xAA}), Json::binary({0xAA}, 1)},
      {Bytes({0xD5, 0xFE, 0x01, 0x02}), Json::binary({1, 2}, 254)},
      {Bytes({0xD6, 0x02, 1, 2, 3, 4}), Json::binary({1, 2, 3, 4}, 2)},
      {Bytes({0xD7, 0x03, 1, 2, 3, 4, 5, 6, 7, 8}), Json::binary({1, 2, 3, 4, 5, 6, 7, 8}, 3)},
      {Bytes({0xD8, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       Json::binary({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 4)},
      {Bytes({0x90}), Json::array()},
      {Bytes({0x92, 0x01, 0xA1, 'x'}), Json::array({1u, "x"})},
      {Bytes({0xDC, 0x00, 0x02, 0xC3, 0xC0}), Json::array({true, nullptr})},
      {Bytes({0xDD, 0x00, 0x00, 0x00, 0x01, 0x90}), Json::array({Json::array()})},
      {Bytes({0x80}), Json::object()},
      {Bytes({0x81, 0xA1, 'a', 0x01}), {{"a", 1u}}},
      {Bytes({0x82, 0xA1, 'b', 0x01, 0xA1, 'a', 0x02}), {{"a", 2u}, {"b", 1u}}},
      {Bytes({0x82, 0xA1, 'a', 0x01, 0xA1, 'a', 0x02}), {{"a", 2u}}},
      {Bytes({0x81, 0xD9, 0x01, 'k', 0x90}), {{"k", Json::array()}}},
      {Bytes({0xDE, 0x00, 0x01, 0xA0, 0xC2}), {{"", false}}},
      {Bytes({0xDF, 0x00, 0x00, 0x00, 0x01, 0xA1, 'a', 0x81, 0xA1, 'b', 0xFF}),
       {{"a", {{"b", -1}}}}},
  };
}

TEST(MsgpackTest, DecodesForeignEncodingsAndReencodesThem) {
  for (const DecodeCase& c : ForeignEncodings()) {
    SCOPED_TRACE(absl::BytesToHexString(c.bytes));
    absl::StatusOr<Json> decoded = UnpackMsgpack(c.bytes, kLabel);
    ASSERT_TRUE(decoded.ok()) << decoded.status();
    // SameValue is needed here because == would not notice a signed marker decoded as unsigned.
    EXPECT_TRUE(SameValue(c.expected, *decoded));
    // The library's own reader is an independent opinion on the same bytes.
    EXPECT_EQ(*decoded, Json::from_msgpack(c.bytes));

    absl::StatusOr<std::string> packed = PackMsgpack(*decoded, kLabel);
    ASSERT_TRUE(packed.ok()) << packed.status();
    absl::StatusOr<Json> again = UnpackMsgpack(*packed, kLabel);
    ASSERT_TRUE(again.ok()) << again.status();
    // Plain == on purpose: the signed 5 from D0 05 is packed again as 05 and comes back unsigned,
    // which SameValue would reject.
    EXPECT_EQ(*again, *decoded);
    // The input is a valid spelling, so the shortest one cannot be longer: D9 03 abc takes 5 bytes
    // and shrinks to 4. It also requires a double that fits a 32-bit float exactly to go out in 5
    // bytes, not 9.
    EXPECT_LE(packed->size(), c.bytes.size());
  }
}

TEST(MsgpackTest, RefusesDefectsWithTheirReasons) {
  struct Case {
    std::string bytes;
    absl::StatusCode code;
    std::string reason;
  };
  const absl::StatusCode kInvalid = absl::StatusCode::kInvalidArgument;
  // Trailing bytes are counted after the one complete value: 90 is a whole empty array, so 01 02
  // behind it makes two. Headers such as DD FF FF FF FF claim 4294967295 elements with two bytes
  // left, and the answer must still be "truncated". A bad map key is reported by its marker,
  // before its content is looked at.
  const Case cases[] = {
      {"", kInvalid, "truncated"},
      {Bytes({0xC0, 0xC0}), kInvalid, "1 trailing bytes"},
      {Bytes({0x90, 0x01, 0x02}), kInvalid, "2 trailing bytes"},
      {Bytes({0xC1}), kInvalid, "unsupported marker 0xc1"},
      {Bytes({0x91, 0xC1}), kInvalid, "unsupported marker 0xc1"},
      {Bytes({0x81, 0x01, 0x01}), kInvalid, "expected a string, found marker 0x01"},
      {Bytes({0x81, 0xC0, 0x01}), kInvalid, "expected a string, found marker 0xc0"},
      {Bytes({0x81, 0xC4, 0x00, 0x01}), kInvalid, "expected a string, found marker 0xc4"},
      {Bytes({0x81}), kInvalid, "truncated"},
      {Bytes({0x81, 0xA1, 'a'}), kInvalid, "truncated"},
      {Bytes({0x81, 0xA2, 'a'}), kInvalid, "truncated"},
      {Bytes({0x92, 0x01}), kInvalid, "truncated"},
      {Bytes({0xDC, 0xFF, 0xFF}), kInvalid, "truncated"},
      {Bytes({0xDC, 0x00}), kInvalid, "truncated"},
      {Bytes({0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0xC0}), kInvalid, "truncated"},
      {Bytes({0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA0, 0xC0}), kInvalid, "truncated"},
      {Bytes({0xDB, 0x00, 0x00, 0x00, 0x05, 'a', 'b'}), kInvalid, "truncated"},
      {Bytes({0xDB, 0xFF, 0xFF, 0xFF, 0xFF}), kInvalid, "truncated"},
      {Bytes({0xA3, 'a'}), kInvalid, "truncated"},
      {Bytes({0xD9}), kInvalid, "truncated"},
      {Bytes({0xCD, 0x01}), kInvalid, "truncated"},
      {Bytes({0xCF, 0, 0, 0, 0, 0, 0, 0}), kInvalid, "truncated"},
      {Bytes({0xD3, 0}), kInvalid, "truncated"},
      {Bytes({0xCA, 0x3F, 0xC0, 0x00}), kInvalid, "truncated"},
      {Bytes({0xCB}), kInvalid, "truncated"},
      {Bytes({0xC6, 0xFF, 0xFF, 0xFF, 0xFF}), kInvalid, "truncated"},
      {Bytes({0xC7, 0x02}), kInvalid, "truncated"},
      {Bytes({0xC7, 0x02, 0x01, 'a'}), kInvalid, "truncated"},
      {Bytes({0xD4}), kInvalid, "truncated"},
      {Bytes({0xD8, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), kInvalid,
       "truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::BytesToHexString(c.bytes));
    absl::StatusOr<Json> decoded = UnpackMsgpack(c.bytes, kLabel);
    ASSERT_FALSE(decoded.ok()) << decoded->dump();
    EXPECT_EQ(decoded.status().code(), c.code);
    EXPECT_EQ(decoded.status().message(),
              absl::StrCat("Invalid a test document MessagePack data: ", c.reason));
  }
}

TEST(MsgpackTest, LimitsNestingTo256LevelsBelowTheRoot) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  // Containers in MessagePack announce their count up front and have no closing byte, so repeating
  // the opening bytes and adding one value gives a complete document.
  auto nested = [](int levels, std::string open, std::string innermost) {
    std::string bytes;
    for (int i = 0; i < levels; ++i) bytes += open;
    return bytes + innermost;
  };
  // 81 A1 k opens a map of one pair whose key is "k". The key letter is chosen with care: a hex
  // digit such as a would be swallowed by the \xA1 escape before it.
  const Case cases[] = {
      // 256 arrays around a null put the null at depth 256; 257 put it at 257.
      {nested(256, "\x91", "\xC0"), true},
      {nested(257, "\x91", "\xC0"), false},
      // 257 arrays whose innermost is empty: nothing lives at depth 257.
      {nested(256, "\x91", "\x90"), true},
      {nested(257, "\x91", "\x90"), false},
      {nested(256, "\x81\xA1k", "\xC0"), true},
      {nested(257, "\x81\xA1k", "\xC0"), false},
      {nested(256, "\x81\xA1k", "\x80"), true},
      // Too deep wins over truncated: the depth is checked before the marker is read.
      {nested(257, "\x91", ""), false},
  };
  for (const Case& c : cases) {
    // Inputs reach 772 bytes, so the trace shows the first three and the size, which together tell
    // the cases apart.
    SCOPED_TRACE(absl::BytesToHexString(c.bytes.substr(0, 3)) + " size " +
                 std::to_string(c.bytes.size()));
    absl::StatusOr<Json> decoded = UnpackMsgpack(c.bytes, kLabel);
    if (c.ok) {
      ASSERT_TRUE(decoded.ok()) << decoded.status();
      EXPECT_EQ(*decoded, Json::from_msgpack(c.bytes));
    } else {
      ASSERT_FALSE(decoded.ok());
      // A code of its own lets callers tell a document over the limit from a malformed one; the
      // message prefix is the same for both.
      EXPECT_EQ(decoded.status().code(), absl::StatusCode::kResourceExhausted);
      EXPECT_EQ(decoded.status().message(),
                "Invalid a test document MessagePack data: nesting is too deep");
    }
  }
}

TEST(MsgpackTest, PacksShortestFormsAndKeepsBytesExactly) {
  struct Case {
    Json value;
    std::string bytes;
  };
  // Values sit at the edges between forms. -33 is one below the single-byte range and needs D0 DF
  // (0xDF - 256 = -33); 300 is 0x012C. Two bytes with a subtype have a fixed-size form, D5, while
  // three have none and need C7 with a length. The map is listed as b, a but packed as a, b.
  const Case cases[] = {
      {5, Bytes({0x05})},
      {-1, Bytes({0xFF})},
      {-33, Bytes({0xD0, 0xDF})},
      {300, Bytes({0xCD, 0x01, 0x2C})},
      {std::string("\xFF\x00", 2), Bytes({0xA2, 0xFF, 0x00})},
      {Json::binary({1, 2}), Bytes({0xC4, 0x02, 0x01, 0x02})},
      {Json::binary({'a', 'b'}, 255), Bytes({0xD5, 0xFF, 'a', 'b'})},
      {Json::binary({'a', 'b', 'c'}, 255), Bytes({0xC7, 0x03, 0xFF, 'a', 'b', 'c'})},
      {{{"b", nullptr}, {"a", true}}, Bytes({0x82, 0xA1, 'a', 0xC3, 0xA1, 'b', 0xC0})},
  };
  for (const Case& c : cases) {
    // One value holds the byte FF; the strict handler would throw from this trace line and end the
    // test before anything is checked.
    SCOPED_TRACE(c.value.dump(-1, ' ', false, Json::error_handler_t::replace));
    absl::StatusOr<std::string> packed = PackMsgpack(c.value, kLabel);
    ASSERT_TRUE(packed.ok()) << packed.status();
    // Hex on both sides keeps a mismatch readable, since the raw bytes are mostly unprintable.
    EXPECT_EQ(absl::BytesToHexString(*packed), absl::BytesToHexString(c.bytes));
    absl::StatusOr<Json> back = UnpackMsgpack(*packed, kLabel);
    ASSERT_TRUE(back.ok()) << back.status();
    EXPECT_EQ(*back, c.value);
  }
  // 5 packs as a positive fixint, so it comes back unsigned.
  EXPECT_TRUE(SameValue(Json(5u), *UnpackMsgpack(*PackMsgpack(Json(5), kLabel), kLabel)));
  // What JSON text refuses, MessagePack carries.
  EXPECT_EQ(DumpJson(Json("\xFF"), kLabel).status().message(), kUtf8Message);
}

// Random trees with every kind of value survive a round trip, including long strings and large
// containers that need the 16- and 32-bit forms.
TEST(MsgpackTest, RandomValuesRoundTrip) {
  std::mt19937_64 random(2027);
  // The return type is spelled out because the branches return different types, which the compiler
  // could not deduce into one.
  auto leaf = [&random]() -> Json {
    switch (random() % 9) {
      case 0:
        return nullptr;
      case 1:
        return random() % 2 == 0;
      case 2:
        return static_cast<int64_t>(random());
      case 3:
        return random();
      case 4:
        // The division gives fractions that need the full 64-bit form and stay finite; a NaN would
        // not compare equal to itself in the final check.
        return static_cast<double>(static_cast<int64_t>(random())) / 7.0;
      case 5: {
        // Lengths from 0 to 299 cover the short, 8-bit and 16-bit string headers, and the random
        // content is mostly not UTF-8.
        std::string s(random() % 300, '\0');
        for (char& c : s) c = static_cast<char>(random());
        return s;
      }
      case 6: {
        // About one in eight holds 65536 to 65545 bytes, just too long for a 16-bit length.
        std::vector<uint8_t> b(random() % 8 == 0 ? 65536 + random() % 10 : random() % 300);
        for (uint8_t& x : b) x = static_cast<uint8_t>(random());
        return random() % 2 ? Json::binary(std::move(b))
                            : Json::binary(std::move(b), random() % 256);
      }
      case 7:
        // Gives -32 to 31, small numbers that fit in a single byte with the sign at its lower
        // edge.
        return static_cast<int64_t>(random() % 64) - 32;
      default:
        // 256 is the first length beyond an 8-bit header, and 65536 the first beyond a 16-bit one.
        return Json(std::string(random() % 8 == 0 ? 65536 + random() % 10 : 256, 'x'));
    }
  };
  // A std::function, since a lambda held in an auto variable could not call itself by name.
  std::function<Json(int)> tree = [&](int depth) -> Json {
    if (depth == 0 || random() % 3 == 0) return leaf();
    // The large sizes run from 65530 to 65539 and so straddle 65535, the highest count a 16-bit
    // header can hold.
    const size_t n = random() % 32 == 0 ? 65530 + random() % 10 : random() % 20;
    if (random() % 2 == 0) {
      Json a = Json::array();
      // At most eight children per container grow further and the rest are plain indices;
      // otherwise one large container near the root would multiply into an enormous tree.
      for (size_t i = 0; i < n; ++i) a.push_back(depth > 1 && i < 8 ? tree(depth - 1) : Json(i));
      return a;
    }
    Json o = Json::object();
    for (size_t i = 0; i < n; ++i) {
      // Keys come from 100000 possible numbers and a repeat overwrites the earlier member, so an
      // object may end up with fewer than n members, while an array holds exactly n.
      o[std::to_string(random() % 100000)] = i < 8 ? tree(depth - 1) : Json(-1);
    }
    return o;
  };
  for (int i = 0; i < 12; ++i) {
    const Json value = tree(4);
    absl::StatusOr<std::string> packed = PackMsgpack(value, kLabel);
    ASSERT_TRUE(packed.ok()) << packed.status();
    absl::StatusOr<Json> back = UnpackMsgpack(*packed, kLabel);
    ASSERT_TRUE(back.ok()) << back.status();
    // Uses == because small positive signed numbers come back unsigned, and stops at the first
    // tree that differs.
    ASSERT_EQ(*back, value);
  }
}

}  // namespace
}  // namespace k27
