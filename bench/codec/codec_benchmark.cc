// The codec against the JSON library it wraps, on the same values in one run:
//   DumpJson      vs the library's dump alone (what the UTF-8 rule costs over printing);
//   UnpackMsgpack vs the library's from_msgpack on the same bytes;
// and, to see where the UTF-8 rule's time goes, the rule alone over the strings of a document
// (already in cache, no walk), in its vector and its scalar form.
// Each pair shares its second name part; bench/ratios.py turns a JSON report into ratios of
// medians.

#include <cstdint>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "k27/internal/utf8.h"
#include "k27/json_codec.h"
#include "k27/utf8.h"

namespace {

using k27::Json;

// Page-like text: mostly ASCII markup and prose, with the accented letters, symbols and emoji that
// real pages carry now and then.
std::string PageText(size_t size) {
  static const char* const kPieces[] = {
      "<div class=\"article-body\"><p>",
      "The quick brown fox jumps over the lazy dog. ",
      "Prices from 12,50 \xE2\x82\xAC per night. ",
      ("Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65 \xE2\x80\x94 na\xC3\xAFve "
       "r\xC3\xA9sum\xC3\xA9. "),
      "<a href=\"https://www.example.test/path/to/page?id=12345&amp;ref=home\">read more</a>",
      "\t\n",
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. ",
      "\xF0\x9F\x98\x80 \xE6\x9D\xB1\xE4\xBA\xAC ",
      "</p></div>\n",
  };
  std::string text;
  uint32_t state = 12345;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += kPieces[(state >> 16) % (sizeof(kPieces) / sizeof(kPieces[0]))];
  }
  return text;
}

// A render-like message of about 1 MiB: response metadata, headers, the page's text, its links.
Json RenderMessage() {
  Json headers = Json::object();
  for (int i = 0; i < 40; ++i) {
    headers["X-Header-" + std::to_string(i)] = "value " + std::to_string(i * 7919) + "; q=0.9";
  }
  Json links = Json::array();
  for (int i = 0; i < 2000; ++i) {
    links.push_back("https://www.example.test/section/" + std::to_string(i) + "/article-" +
                    std::to_string(i * 31) + ".html");
  }
  return {{"type", "response"},
          {"status", 200},
          {"url", "https://www.example.test/"},
          {"final_url", "https://www.example.test/home"},
          {"headers", headers},
          {"links", links},
          {"text", PageText(900 * 1024)},
          {"elapsed_ms", 1234.5}};
}

static const char* const kWords[] = {
    "M\xC3\xBCller",
    "\xC3\x85ngstr\xC3\xB6m",
    "\xE6\x9D\xB1\xE4\xBA\xAC",
    "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
    "S\xC3\xA3o Paulo",
    "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1",
    "\xF0\x9F\x98\x80 ok",
    "Z\xC3\xBCrich",
    "Krak\xC3\xB3w",
    "\xE0\xA4\xA6\xE0\xA4\xBF\xE0\xA4\xB2\xE0\xA5\x8D\xE0\xA4\xB2\xE0\xA5\x80",
};

// Many short strings, nearly all of them with non-ASCII letters: the UTF-8 check's worst case,
// where the ASCII fast path rarely applies and each string costs a visit of its own.
Json ShortNonAsciiStrings() {
  Json strings = Json::array();
  for (int i = 0; i < 100000; ++i) {
    strings.push_back(std::string(kWords[i % 10]) + " " + kWords[(i / 10) % 10]);
  }
  return strings;
}

// The same kind of strings in many small objects: each string also costs a map node to reach.
Json ShortNonAsciiRows() {
  Json rows = Json::array();
  for (int i = 0; i < 20000; ++i) {
    rows.push_back({{"city", kWords[i % 10]},
                    {"name", std::string(kWords[(i / 10) % 10]) + " " + std::to_string(i)},
                    {"tags", {kWords[(i + 3) % 10], kWords[(i + 7) % 10]}}});
  }
  return rows;
}

const Json& Document(int which) {
  static const Json* const kDocuments[] = {
      new Json(RenderMessage()), new Json(ShortNonAsciiStrings()), new Json(ShortNonAsciiRows())};
  return *kDocuments[which];
}

const std::string& Packed(int which) {
  static const std::string* const kPacked[] = {
      new std::string(*k27::PackMsgpack(Document(0), "benchmark")),
      new std::string(*k27::PackMsgpack(Document(1), "benchmark")),
      new std::string(*k27::PackMsgpack(Document(2), "benchmark"))};
  return *kPacked[which];
}

void DumpJson(benchmark::State& state, int which) {
  const Json& value = Document(which);
  size_t bytes = 0;
  for (auto _ : state) {
    absl::StatusOr<std::string> text = k27::DumpJson(value, "benchmark");
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

void LibraryDump(benchmark::State& state, int which) {
  const Json& value = Document(which);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

void UnpackMsgpack(benchmark::State& state, int which) {
  const std::string& bytes = Packed(which);
  for (auto _ : state) {
    absl::StatusOr<Json> value = k27::UnpackMsgpack(bytes, "benchmark");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes.size() * state.iterations()));
}

void LibraryFromMsgpack(benchmark::State& state, int which) {
  const std::string& bytes = Packed(which);
  for (auto _ : state) {
    Json value = Json::from_msgpack(bytes);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes.size() * state.iterations()));
}

// Utf8Rule applies `check` to every string of the array document `which`.
void Utf8Rule(benchmark::State& state, int which, bool (*check)(std::string_view)) {
  std::vector<std::string> strings;
  size_t bytes = 0;
  for (const Json& element : Document(which)) {
    strings.push_back(element.get<std::string>());
    bytes += strings.back().size();
  }
  for (auto _ : state) {
    bool ok = true;
    for (const std::string& text : strings) ok &= check(text);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["time_per_string"] =
      benchmark::Counter(static_cast<double>(strings.size() * state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Utf8Vector(benchmark::State& state, int which) {
  Utf8Rule(state, which, k27::IsWellFormedUtf8);
}
void Utf8Scalar(benchmark::State& state, int which) {
  Utf8Rule(state, which, k27::internal::IsWellFormedUtf8Scalar);
}

BENCHMARK_CAPTURE(DumpJson, render_message, 0);
BENCHMARK_CAPTURE(LibraryDump, render_message, 0);
BENCHMARK_CAPTURE(DumpJson, short_non_ascii, 1);
BENCHMARK_CAPTURE(LibraryDump, short_non_ascii, 1);
BENCHMARK_CAPTURE(DumpJson, short_non_ascii_rows, 2);
BENCHMARK_CAPTURE(LibraryDump, short_non_ascii_rows, 2);
BENCHMARK_CAPTURE(Utf8Vector, short_non_ascii, 1);
BENCHMARK_CAPTURE(Utf8Scalar, short_non_ascii, 1);
BENCHMARK_CAPTURE(UnpackMsgpack, render_message, 0);
BENCHMARK_CAPTURE(LibraryFromMsgpack, render_message, 0);
BENCHMARK_CAPTURE(UnpackMsgpack, short_non_ascii, 1);
BENCHMARK_CAPTURE(LibraryFromMsgpack, short_non_ascii, 1);
BENCHMARK_CAPTURE(UnpackMsgpack, short_non_ascii_rows, 2);
BENCHMARK_CAPTURE(LibraryFromMsgpack, short_non_ascii_rows, 2);

}  // namespace

BENCHMARK_MAIN();
