/*
 * Rewrites a PDF by slicing it into whole objects and swapping some of them, without a general
 * parser. Xref yields the offsets; SubsetPdfFonts turns them into spans and gathers the glyphs for
 * a font file through Reference and WidthGlyphs; SubsetFontObject then inflates, cuts and packs
 * the font. The helpers answer nullopt or false for a shape they do not read, and the font or the
 * whole file then stays as it was. A swapped object changes the offsets after it, so the table is
 * written last, from the new positions.
 */
#include "helpers/web_render/pdf_fonts.h"

#include <hb-subset.h>
#include <hb.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace k27::web_render {
namespace {

// Av: this abseil's string_view is its own type, which its functions take and std's is not.
absl::string_view Av(std::string_view text) { return {text.data(), text.size()}; }

// kMostGlyphs bounds a font's glyph ids, as TrueType does.
constexpr int64_t kMostGlyphs = 65536;

// An object of the file: where it starts and ends.
struct Span {
  // The range is half open: end is where the next object, or the table, begins.
  size_t begin = 0;
  size_t end = 0;
};

// Xref reads the classic cross-reference table that `startxref` names: each object number's
// offset. nullopt for any other shape (a cross-reference stream, several sections, an update).
std::optional<std::map<int64_t, size_t>> Xref(std::string_view pdf, size_t* xref_at) {
  const size_t start = pdf.rfind("startxref");
  if (start == std::string_view::npos) return std::nullopt;
  size_t at = 0;
  {
    std::string_view rest = pdf.substr(start + 9);
    // With nothing but white space left the search gives npos, for which substr would throw; min
    // makes the rest empty instead, and SimpleAtoi refuses that.
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(" \t\r\n")));
    const size_t digits = rest.find_first_not_of("0123456789");
    if (!absl::SimpleAtoi(Av(rest.substr(0, digits)), &at) || at >= pdf.size()) return std::nullopt;
  }
  if (pdf.substr(at, 4) != "xref") return std::nullopt;
  // "xref\n0 N\n" then N entries of 20 bytes: "oooooooooo ggggg n\r\n".
  size_t line = pdf.find('\n', at);
  if (line == std::string_view::npos) return std::nullopt;
  int64_t first = 0, count = 0;
  {
    const size_t end = pdf.find('\n', line + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string header(absl::StripAsciiWhitespace(Av(pdf.substr(line + 1, end - line - 1))));
    // One section that starts at object 0 is accepted. The cap keeps count * 20 at 200000000 or
    // less, so the size check below cannot overflow.
    if (sscanf(header.c_str(), "%ld %ld", &first, &count) != 2 || first != 0 || count <= 0 ||
        count > 10000000) {
      return std::nullopt;
    }
    line = end + 1;
  }
  if (line + static_cast<size_t>(count) * 20 > pdf.size()) return std::nullopt;
  std::map<int64_t, size_t> offsets;
  for (int64_t i = 0; i < count; ++i) {
    const std::string_view entry = pdf.substr(line + static_cast<size_t>(i) * 20, 20);
    // Ten digits, a space, five digits and a space put the entry's type at byte 17. Free entries
    // get no offset, and so no span later.
    if (entry[17] != 'n') continue;
    size_t offset = 0;
    // Another generation refuses the whole file, because the new table gives 00000 to the objects
    // it lists.
    if (!absl::SimpleAtoi(Av(entry.substr(0, 10)), &offset) || entry.substr(11, 5) != "00000") {
      return std::nullopt;
    }
    offsets[i] = offset;
  }
  // After the table, the trailer and nothing that updates it.
  const std::string_view after = pdf.substr(line + static_cast<size_t>(count) * 20);
  // The "xref" inside "startxref" is the one allowed here, so the first and the last match must be
  // the same; a second one means another table.
  if (!after.starts_with("trailer") || after.find("xref") != after.rfind("xref") ||
      after.find("/Prev") != std::string_view::npos) {
    return std::nullopt;
  }
  *xref_at = at;
  return offsets;
}

// Reference is the object number of "/Key N 0 R" in `object`.
std::optional<int64_t> Reference(std::string_view object, std::string_view key) {
  const size_t at = object.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  int64_t number = 0, generation = 0;
  char r = 0;
  // The copy gives sscanf the terminating zero that a string_view lacks. For "/FontFile2 3 0 R" it
  // starts with " 3 0 R" and the result is 3; a value written in place, such as "<<", fails the
  // scan.
  const std::string rest(object.substr(at + key.size(), 32));
  if (sscanf(rest.c_str(), " %ld %ld %c", &number, &generation, &r) != 3 || generation != 0 ||
      r != 'R') {
    return std::nullopt;
  }
  return number;
}

// WidthGlyphs adds the glyph ids of a `/W` array to `glyphs`: "c [w1 w2 ...]" names c, c+1, ...;
// "c1 c2 w" names c1 to c2.
bool WidthGlyphs(std::string_view object, std::set<uint32_t>* glyphs) {
  const size_t at = object.find("/W [");
  if (at == std::string_view::npos) return false;
  size_t i = at + 4;
  // Numbers not yet claimed by either form: one before '[' opens a list, three make a range. In
  // "/W [3 [500 600] 10 12 700]" the list adds 3 and 4, the range 10, 11 and 12.
  std::vector<double> pending;
  while (i < object.size() && object[i] != ']') {
    const char c = object[i];
    if (absl::ascii_isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '[') {
      if (pending.size() != 1) return false;
      int64_t cid = static_cast<int64_t>(pending[0]);
      pending.clear();
      const size_t close = object.find(']', i);
      if (close == std::string_view::npos) return false;
      int64_t widths = 0;
      bool in_number = false;
      for (size_t k = i + 1; k < close; ++k) {
        const bool digit = !absl::ascii_isspace(static_cast<unsigned char>(object[k]));
        // The widths are counted, not read: a run of characters without white space is one width,
        // so "500 600.5" counts two.
        if (digit && !in_number) ++widths;
        in_number = digit;
      }
      for (int64_t k = 0; k < widths; ++k) {
        // A false here can leave glyphs partly filled, so the caller must drop the set.
        if (cid + k < 0 || cid + k >= kMostGlyphs) return false;
        glyphs->insert(static_cast<uint32_t>(cid + k));
      }
      i = close + 1;
    } else {
      const size_t end = object.find_first_of(" \t\r\n[]", i);
      double number = 0;
      if (end == std::string_view::npos ||
          !absl::SimpleAtod(Av(object.substr(i, end - i)), &number)) {
        return false;
      }
      pending.push_back(number);
      if (pending.size() == 3) {
        const int64_t from = static_cast<int64_t>(pending[0]);
        const int64_t to = static_cast<int64_t>(pending[1]);
        // Checked before the loop, so that one range adds at most kMostGlyphs ids however large
        // its numbers are.
        if (from < 0 || to < from || to >= kMostGlyphs) return false;
        for (int64_t g = from; g <= to; ++g) glyphs->insert(static_cast<uint32_t>(g));
        pending.clear();
      }
      i = end;
    }
  }
  // One or two numbers left over mean an entry cut short, and the glyphs it was to name are
  // unknown.
  return pending.empty();
}

// The data must unpack to exactly `expected` bytes. More makes uncompress fail for want of room;
// fewer shows in `size`, which uncompress sets to what it wrote.
std::optional<std::string> Inflate(std::string_view data, size_t expected) {
  std::string out(expected, '\0');
  uLongf size = static_cast<uLongf>(expected);
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                 reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK ||
      size != expected) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> Deflate(std::string_view data) {
  // Room for the worst case, so the buffer cannot be too small; compress2 puts the real length in
  // `size`, and the string is cut to it.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), data.size(), 9) != Z_OK) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Subset is the TrueType font `font` cut down to `glyphs`, each keeping its id.
std::optional<std::string> Subset(const std::string& font, const std::set<uint32_t>& glyphs) {
  // The blob points into `font` without a copy, so `font` must outlive the face. The face holds
  // its own reference, which is why the blob can be released right after.
  hb_blob_t* blob = hb_blob_create(font.data(), static_cast<unsigned>(font.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_blob_destroy(blob);
  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  std::optional<std::string> out;
  if (input != nullptr) {
    // The set belongs to `input` and goes away with it, so it is not destroyed here.
    hb_set_t* set = hb_subset_input_glyph_set(input);
    hb_set_add(set, 0);  // .notdef
    for (uint32_t glyph : glyphs) hb_set_add(set, glyph);
    // Kept ids are what let page content and widths stay untouched: if 3 and 40 are the glyphs
    // wanted, 40 is still 40 and not 2.
    hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_RETAIN_GIDS | HB_SUBSET_FLAGS_NO_HINTING);
    // The PDF places glyphs by id: shaping and the character map are no use in it.
    hb_set_t* drop = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (const char* tag : {"GSUB", "GPOS", "GDEF", "morx", "kern"}) {
      hb_set_add(drop, hb_tag_from_string(tag, 4));
    }
    if (hb_face_t* subset = hb_subset_or_fail(face, input)) {
      hb_blob_t* result = hb_face_reference_blob(subset);
      unsigned length = 0;
      const char* data = hb_blob_get_data(result, &length);
      // Copied out here because the bytes belong to `result`, which is released next.
      if (data != nullptr && length > 0) out.emplace(data, length);
      hb_blob_destroy(result);
      hb_face_destroy(subset);
    }
    hb_subset_input_destroy(input);
  }
  hb_face_destroy(face);
  return out;
}

// SubsetFontObject is the object `number` (a FontFile2 stream) with its font subset to `glyphs`.
std::optional<std::string> SubsetFontObject(int64_t number, std::string_view object,
                                            const std::set<uint32_t>& glyphs) {
  const size_t dict_end = object.find(">> stream");
  if (dict_end == std::string_view::npos) return std::nullopt;
  const std::string_view dict = object.substr(0, dict_end);
  // Decode parameters can put a predictor on top of the compression, which Inflate does not undo.
  if (dict.find("/FlateDecode") == std::string_view::npos ||
      dict.find("/DecodeParms") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t length = 0, length1 = 0;
  // The space at the end of "/Length " keeps it from matching "/Length1 ", whichever of the two
  // comes first.
  for (auto [key, out] : {std::pair<const char*, int64_t*>{"/Length ", &length},
                          std::pair<const char*, int64_t*>{"/Length1 ", &length1}}) {
    const size_t at = dict.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string rest(dict.substr(at + strlen(key), 20));
    if (sscanf(rest.c_str(), "%ld", out) != 1 || *out <= 0) return std::nullopt;
  }
  // Nine is the length of ">> stream". A line end, LF or CR LF, must follow, and the data starts
  // right after it.
  size_t data_at = dict_end + 9;
  if (data_at < object.size() && object[data_at] == '\r') ++data_at;
  if (data_at >= object.size() || object[data_at] != '\n') return std::nullopt;
  ++data_at;
  if (data_at + static_cast<size_t>(length) > object.size()) return std::nullopt;
  std::optional<std::string> font =
      Inflate(object.substr(data_at, static_cast<size_t>(length)), static_cast<size_t>(length1));
  if (!font.has_value()) return std::nullopt;
  std::optional<std::string> subset = Subset(*font, glyphs);
  if (!subset.has_value()) return std::nullopt;
  std::optional<std::string> packed = Deflate(*subset);
  if (!packed.has_value()) return std::nullopt;
  // The new dictionary has these three keys and no other from the old one. Length1 is the size
  // before packing, Length the size after; the newline before "endstream" counts in neither.
  return absl::StrCat(number, " 0 obj\n<</Length1 ", subset->size(),
                      "\n/Filter /FlateDecode\n/Length ", packed->size(), ">> stream\n", *packed,
                      "\nendstream\nendobj\n");
}

}  // namespace

std::string SubsetPdfFonts(std::string_view pdf) {
  size_t xref_at = 0;
  std::optional<std::map<int64_t, size_t>> offsets = Xref(pdf, &xref_at);
  // An empty map is turned away too, as order.front() and offsets->rbegin() below need an entry.
  if (!offsets.has_value() || offsets->empty()) return std::string(pdf);
  // Each object runs from its offset to the next one's, the last to the table.
  std::vector<std::pair<size_t, int64_t>> order;
  for (const auto& [number, offset] : *offsets) order.emplace_back(offset, number);
  // Object numbers need not follow their order in the file; sorting by offset is what makes the
  // next entry the end of this one.
  std::sort(order.begin(), order.end());
  std::map<int64_t, Span> spans;
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t end = i + 1 < order.size() ? order[i + 1].first : xref_at;
    // Catches two objects at one offset and an object at or past the table, and keeps the substr
    // below in range.
    if (order[i].first >= end || end > pdf.size()) return std::string(pdf);
    const std::string_view object = pdf.substr(order[i].first, end - order[i].first);
    if (!object.starts_with(absl::StrCat(order[i].second, " 0 obj"))) return std::string(pdf);
    spans[order[i].second] = {order[i].first, end};
  }
  auto text = [&](int64_t number) -> std::string_view {
    auto it = spans.find(number);
    // An empty text makes Reference answer nullopt, so a reference to an object not in the table
    // just skips the font.
    if (it == spans.end()) return {};
    return pdf.substr(it->second.begin, it->second.end - it->second.begin);
  };
  // The glyphs of each embedded font, from the widths of the fonts that use it.
  std::map<int64_t, std::set<uint32_t>> fonts;
  std::set<int64_t> unusable;
  for (const auto& [number, span] : spans) {
    const std::string_view object = text(number);
    // Stream data is cut off, since its bytes could look like a key by chance. Without a stream,
    // npos keeps the whole object.
    const size_t stream = object.find("stream");
    const std::string_view dict = object.substr(0, stream);
    if (dict.find("/CIDFontType2") == std::string_view::npos) continue;
    std::optional<int64_t> descriptor = Reference(dict, "/FontDescriptor");
    std::optional<int64_t> file =
        descriptor.has_value() ? Reference(text(*descriptor), "/FontFile2") : std::nullopt;
    if (!file.has_value()) continue;
    std::set<uint32_t> glyphs;
    if (dict.find("/CIDToGIDMap /Identity") == std::string_view::npos ||
        !WidthGlyphs(dict, &glyphs)) {
      // One user whose glyphs cannot be told bars the file, even if others were read: a subset
      // made from their ids could lack what this one shows.
      unusable.insert(*file);
      continue;
    }
    // Fonts that share a file add up: {3, 4} and {4, 9} keep 3, 4 and 9.
    fonts[*file].insert(glyphs.begin(), glyphs.end());
  }
  std::map<int64_t, std::string> replaced;
  for (const auto& [file, glyphs] : fonts) {
    if (unusable.contains(file)) continue;
    if (std::optional<std::string> object = SubsetFontObject(file, text(file), glyphs)) {
      replaced[file] = *std::move(object);
    }
  }
  if (replaced.empty()) return std::string(pdf);
  // The file again: what comes before the first object, the objects in their order with the
  // subset fonts in place, a new table of their offsets, and the trailer as it was.
  std::string out(pdf.substr(0, order.front().first));
  std::map<int64_t, size_t> new_offsets;
  for (const auto& [offset, number] : order) {
    // Noted before the object is appended, so it is where the object begins in the new file.
    new_offsets[number] = out.size();
    if (auto it = replaced.find(number); it != replaced.end()) {
      out += it->second;
    } else {
      out.append(text(number));
    }
  }
  const size_t new_xref = out.size();
  // The table has a line for each number from 0 to the highest in use: with objects 1, 2 and 4 the
  // size is 5, and 3 gets a free entry.
  const int64_t size = offsets->rbegin()->first + 1;
  absl::StrAppend(&out, "xref\n0 ", size, "\n");
  for (int64_t number = 0; number < size; ++number) {
    auto it = new_offsets.find(number);
    if (it == new_offsets.end()) {
      out += number == 0 ? "0000000000 65535 f \n" : "0000000000 00000 f \n";
    } else {
      // The space before the newline brings the line to the 20 bytes an entry must have.
      absl::StrAppend(&out, absl::StrFormat("%010d 00000 n \n", it->second));
    }
  }
  // Searching from the table on passes over any "trailer" inside an object. The text up to
  // "startxref" is kept, and the offset after it is written anew.
  std::string_view trailer = pdf.substr(pdf.find("trailer", xref_at));
  trailer = trailer.substr(0, trailer.find("startxref"));
  absl::StrAppend(&out, Av(trailer), "startxref\n", new_xref, "\n%%EOF\n");
  if (out.size() >= pdf.size()) return std::string(pdf);
  return out;
}

}  // namespace k27::web_render
