/*
 * Takes one small object through the text and MessagePack codecs, then tries malformed input,
 * adding up the failed expectations.
 */
#include "k27/json_codec.h"

#include "checks.h"
#include "k27/utf8.h"

int CheckJsonCodec() {
  int failures = 0;
  absl::StatusOr<k27::Json> parsed = k27::ParseJson(R"({"b":[1,2],"a":"x"})", "a test text");
  failures += Expect(parsed.ok(), "ParseJson of an object");
  // The steps below dereference `parsed`, so a failed parse ends the check with the count so far.
  if (!parsed.ok()) return failures;
  absl::StatusOr<std::string> text = k27::DumpJson(*parsed, "a test value");
  failures += Expect(text.ok() && *text == R"({"a":"x","b":[1,2]})", "DumpJson sorts and compacts");
  absl::StatusOr<std::string> packed = k27::PackMsgpack(*parsed, "a test value");
  failures += Expect(packed.ok(), "PackMsgpack");
  if (packed.ok()) {
    absl::StatusOr<k27::Json> unpacked = k27::UnpackMsgpack(*packed, "a test value");
    failures += Expect(unpacked.ok() && *unpacked == *parsed, "UnpackMsgpack round trip");
  }
  failures += Expect(!k27::ParseJson("[1,]", "a test text").ok(), "ParseJson refuses [1,]");
  // C0 80 is a two-byte overlong form of NUL; each byte is replaced by its own U+FFFD (EF BF BD),
  // giving two marks, not one.
  failures += Expect(k27::ReplaceInvalidUtf8("a\xC0\x80") == "a\xEF\xBF\xBD\xEF\xBF\xBD",
                     "ReplaceInvalidUtf8 of an overlong form");
  return failures;
}
