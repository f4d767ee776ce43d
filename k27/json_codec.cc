#include "k27/json_codec.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "k27/utf8.h"

namespace k27 {
namespace {

// The codec refuses values nested deeper than this below the root. The MessagePack decoder
// recurses, and so do the library's printer and MessagePack writer: a value a few thousand levels
// deep overflows a fiber's 512 KiB stack in them. One limit for all four directions also means
// that whatever the codec writes, it can read back.
constexpr int kMaxDepth = 256;

// Debian's Abseil has its own string_view, which std::string_view does not convert to, so messages
// are put together here rather than with absl::StrCat.
std::string Concat(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

std::string_view WhatOf(const std::exception& e) {
  const char* what = e.what();
  return what == nullptr ? std::string_view() : std::string_view(what);
}

// ---------------------------------------------------------------------------------------------
// UTF-8

// Once decoding is fast, the walk is bound by memory latency: a document of many short strings
// keeps each string, each map node and each container in a heap block of its own, and visiting
// them one after the other waits on one cache miss after another. So the walk asks for memory ahead
// of its use: a container's block when it is queued and again shortly before it is visited, its
// first elements just before, and strings in batches whose objects and bytes are requested before
// the batch is checked.
inline void Prefetch(const void* address) { __builtin_prefetch(address); }

void PrefetchContainer(const Json& value) {
  if (value.is_object()) {
    Prefetch(value.get_ptr<const Json::object_t*>());
  } else {
    Prefetch(value.get_ptr<const Json::array_t*>());
  }
}

// PrefetchFirstElements asks for the first member or elements of a container whose own block has
// been requested earlier.
void PrefetchFirstElements(const Json& value) {
  if (value.is_object()) {
    const Json::object_t& members = value.get_ref<const Json::object_t&>();
    if (!members.empty()) Prefetch(&*members.begin());
  } else {
    const Json::array_t& elements = value.get_ref<const Json::array_t&>();
    if (!elements.empty()) Prefetch(elements.data());
  }
}

// StringBatch collects strings to check and checks them together once enough are known.
class StringBatch {
 public:
  // Add queues `text` and requests its object; returns false if a check of a full batch failed.
  bool Add(const Json::string_t* text) {
    Prefetch(text);
    strings_[size_++] = text;
    return size_ < kCapacity || Flush();
  }

  // Flush checks every queued string and empties the batch.
  bool Flush() {
    constexpr size_t kAhead = 8;
    const size_t size = size_;
    size_ = 0;
    for (size_t i = 0; i < size; ++i) {
      if (i + kAhead < size) Prefetch(strings_[i + kAhead]->data());
      if (!IsWellFormedUtf8(*strings_[i])) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kCapacity = 64;
  const Json::string_t* strings_[kCapacity];
  size_t size_ = 0;
};

// What a walk of a value found that keeps it from being written.
struct WalkVerdict {
  bool strings_are_utf8 = true;
  bool too_deep = false;
};

// CheckValue checks every string value in the tree for UTF-8 (keys are left to the printer) and
// whether anything lies deeper than `kMaxDepth`. It keeps its own stack of containers still to
// visit, so a deeply nested value cannot overflow the call stack. A bad string ends the walk; depth
// alone does not, because a bad string deeper down is the more useful thing to report.
WalkVerdict CheckValue(const Json& root, bool check_strings) {
  WalkVerdict verdict;
  if (root.is_string()) {
    verdict.strings_are_utf8 =
        !check_strings || IsWellFormedUtf8(root.get_ref<const Json::string_t&>());
    return verdict;
  }
  if (!root.is_structured()) return verdict;
  struct Pending {
    const Json* value;
    int depth;
  };
  std::vector<Pending> pending;
  pending.push_back({&root, 0});
  StringBatch strings;
  int child_depth = 0;
  auto visit = [&](const Json& child) {
    switch (child.type()) {
      case Json::value_t::string:
        return !check_strings || strings.Add(child.get_ptr<const Json::string_t*>());
      case Json::value_t::array:
      case Json::value_t::object:
        PrefetchContainer(child);
        pending.push_back({&child, child_depth});
        return true;
      default:
        return true;
    }
  };
  while (!pending.empty()) {
    const Pending current = pending.back();
    pending.pop_back();
    // The stack is visited from its top: look a few containers down it.
    const size_t n = pending.size();
    if (n >= 4) PrefetchContainer(*pending[n - 4].value);
    if (n >= 2) PrefetchFirstElements(*pending[n - 2].value);
    child_depth = current.depth + 1;
    if (child_depth > kMaxDepth && !current.value->empty()) {
      verdict.too_deep = true;
      if (!check_strings) return verdict;
    }
    if (current.value->is_array()) {
      for (const Json& element : current.value->get_ref<const Json::array_t&>()) {
        if (!visit(element)) {
          verdict.strings_are_utf8 = false;
          return verdict;
        }
      }
    } else {
      for (const auto& [key, member] : current.value->get_ref<const Json::object_t&>()) {
        if (!visit(member)) {
          verdict.strings_are_utf8 = false;
          return verdict;
        }
      }
    }
  }
  verdict.strings_are_utf8 = strings.Flush();
  return verdict;
}

// ---------------------------------------------------------------------------------------------
// MessagePack decoding

// MsgpackDecoder reads one value from a byte view in a single forward pass. It owns nothing: the
// input must outlive it, and strings and binary payloads are copied out into the result. Every
// defect is reported as a status with a short reason; the caller adds the label.
class MsgpackDecoder {
 public:
  explicit MsgpackDecoder(std::string_view input)
      : data_(reinterpret_cast<const uint8_t*>(input.data())), size_(input.size()) {}

  // Decode reads the value at the position into `*out`, which is a value at `depth` (0 for the
  // root).
  absl::Status Decode(int depth, Json* out);

  // remaining is the number of bytes after the position.
  size_t remaining() const { return size_ - position_; }

 private:
  // Need succeeds when at least `n` bytes remain. Comparing with what remains, rather than adding
  // to the position, keeps a huge announced length from overflowing.
  absl::Status Need(uint64_t n) const {
    if (ABSL_PREDICT_FALSE(n > remaining())) return absl::InvalidArgumentError("truncated");
    return absl::OkStatus();
  }

  template <typename Unsigned>
  absl::Status ReadBigEndian(Unsigned* out) {
    if (absl::Status s = Need(sizeof(Unsigned)); ABSL_PREDICT_FALSE(!s.ok())) return s;
    Unsigned value = 0;
    for (size_t i = 0; i < sizeof(Unsigned); ++i) {
      value = static_cast<Unsigned>((value << 8) | data_[position_ + i]);
    }
    position_ += sizeof(Unsigned);
    *out = value;
    return absl::OkStatus();
  }

  // ReadPayload returns a view of the next `size` bytes and advances past them.
  absl::Status ReadPayload(uint64_t size, const uint8_t** out) {
    if (absl::Status s = Need(size); ABSL_PREDICT_FALSE(!s.ok())) return s;
    *out = data_ + position_;
    position_ += size;
    return absl::OkStatus();
  }

  // ReadLength reads the length or count that follows a marker, as a big-endian `Unsigned`.
  template <typename Unsigned>
  absl::Status ReadLength(uint64_t* out) {
    Unsigned value = 0;
    if (absl::Status s = ReadBigEndian(&value); ABSL_PREDICT_FALSE(!s.ok())) return s;
    *out = value;
    return absl::OkStatus();
  }

  // DecodeInteger reads a big-endian `Wire` (the marker's width and signedness) into a number of
  // the value's kind `Stored`.
  template <typename Wire, typename Stored>
  absl::Status DecodeInteger(Json* out) {
    std::make_unsigned_t<Wire> bits = 0;
    if (absl::Status s = ReadBigEndian(&bits); !s.ok()) return s;
    *out = static_cast<Stored>(static_cast<Wire>(bits));
    return absl::OkStatus();
  }

  // DecodeFloat reads the big-endian bits of a `Float` and stores it as a double.
  template <typename Bits, typename Float>
  absl::Status DecodeFloat(Json* out) {
    static_assert(sizeof(Bits) == sizeof(Float));
    Bits bits = 0;
    if (absl::Status s = ReadBigEndian(&bits); !s.ok()) return s;
    Float value;
    std::memcpy(&value, &bits, sizeof(value));
    *out = static_cast<double>(value);
    return absl::OkStatus();
  }

  // DecodeTyped reads a value whose marker (0xc0 to 0xdf) names its type and, but for nil and the
  // booleans, is followed by its bytes or their length.
  absl::Status DecodeTyped(uint8_t marker, int depth, Json* out);
  absl::Status ReadStringLength(uint8_t marker, uint64_t* length);
  absl::Status DecodeString(uint8_t marker, Json::string_t* out);
  absl::Status DecodeArray(uint64_t count, int depth, Json* out);
  absl::Status DecodeObject(uint64_t count, int depth, Json* out);
  absl::Status DecodeBinary(uint8_t marker, Json* out);

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

absl::Status MsgpackDecoder::Decode(int depth, Json* out) {
  if (ABSL_PREDICT_FALSE(depth > kMaxDepth)) {
    return absl::ResourceExhaustedError("nesting is too deep");
  }
  if (absl::Status s = Need(1); ABSL_PREDICT_FALSE(!s.ok())) return s;
  const uint8_t marker = data_[position_++];

  // The fixed forms, which carry their value or length in the marker itself.
  if (marker <= 0x7F) {
    *out = static_cast<Json::number_unsigned_t>(marker);
    return absl::OkStatus();
  }
  if (marker >= 0xE0) {
    *out = static_cast<Json::number_integer_t>(static_cast<int8_t>(marker));
    return absl::OkStatus();
  }
  if (marker <= 0x8F) return DecodeObject(marker & 0x0F, depth, out);
  if (marker <= 0x9F) return DecodeArray(marker & 0x0F, depth, out);
  if (marker <= 0xBF) {
    Json::string_t text;
    if (absl::Status s = DecodeString(marker, &text); ABSL_PREDICT_FALSE(!s.ok())) return s;
    *out = std::move(text);
    return absl::OkStatus();
  }
  return DecodeTyped(marker, depth, out);
}

absl::Status MsgpackDecoder::DecodeTyped(uint8_t marker, int depth, Json* out) {
  uint64_t count = 0;
  switch (marker) {
    case 0xC0:
      *out = nullptr;
      return absl::OkStatus();
    case 0xC2:
      *out = false;
      return absl::OkStatus();
    case 0xC3:
      *out = true;
      return absl::OkStatus();
    case 0xC4:
    case 0xC5:
    case 0xC6:
    case 0xC7:
    case 0xC8:
    case 0xC9:
    case 0xD4:
    case 0xD5:
    case 0xD6:
    case 0xD7:
    case 0xD8:
      return DecodeBinary(marker, out);
    case 0xCA:
      return DecodeFloat<uint32_t, float>(out);
    case 0xCB:
      return DecodeFloat<uint64_t, double>(out);
    case 0xCC:
      return DecodeInteger<uint8_t, Json::number_unsigned_t>(out);
    case 0xCD:
      return DecodeInteger<uint16_t, Json::number_unsigned_t>(out);
    case 0xCE:
      return DecodeInteger<uint32_t, Json::number_unsigned_t>(out);
    case 0xCF:
      return DecodeInteger<uint64_t, Json::number_unsigned_t>(out);
    case 0xD0:
      return DecodeInteger<int8_t, Json::number_integer_t>(out);
    case 0xD1:
      return DecodeInteger<int16_t, Json::number_integer_t>(out);
    case 0xD2:
      return DecodeInteger<int32_t, Json::number_integer_t>(out);
    case 0xD3:
      return DecodeInteger<int64_t, Json::number_integer_t>(out);
    case 0xD9:
    case 0xDA:
    case 0xDB: {
      Json::string_t text;
      if (absl::Status s = DecodeString(marker, &text); !s.ok()) return s;
      *out = std::move(text);
      return absl::OkStatus();
    }
    case 0xDC:
      if (absl::Status s = ReadLength<uint16_t>(&count); !s.ok()) return s;
      return DecodeArray(count, depth, out);
    case 0xDD:
      if (absl::Status s = ReadLength<uint32_t>(&count); !s.ok()) return s;
      return DecodeArray(count, depth, out);
    case 0xDE:
      if (absl::Status s = ReadLength<uint16_t>(&count); !s.ok()) return s;
      return DecodeObject(count, depth, out);
    case 0xDF:
      if (absl::Status s = ReadLength<uint32_t>(&count); !s.ok()) return s;
      return DecodeObject(count, depth, out);
    default:
      // Only 0xc1 is left: the one marker MessagePack never assigned.
      return absl::InvalidArgumentError(absl::StrFormat("unsupported marker 0x%02x", marker));
  }
}

absl::Status MsgpackDecoder::ReadStringLength(uint8_t marker, uint64_t* length) {
  if (marker >= 0xA0 && marker <= 0xBF) {
    *length = marker & 0x1F;
    return absl::OkStatus();
  }
  switch (marker) {
    case 0xD9:
      return ReadLength<uint8_t>(length);
    case 0xDA:
      return ReadLength<uint16_t>(length);
    case 0xDB:
      return ReadLength<uint32_t>(length);
    default:
      return absl::InvalidArgumentError(
          absl::StrFormat("expected a string, found marker 0x%02x", marker));
  }
}

absl::Status MsgpackDecoder::DecodeString(uint8_t marker, Json::string_t* out) {
  uint64_t length = 0;
  if (absl::Status s = ReadStringLength(marker, &length); !s.ok()) return s;
  const uint8_t* bytes = nullptr;
  if (absl::Status s = ReadPayload(length, &bytes); !s.ok()) return s;
  out->assign(reinterpret_cast<const char*>(bytes), length);
  return absl::OkStatus();
}

// The containers are not reserved from the announced count: a count larger than the input can hold
// then fails with "truncated" after at most one element per input byte, instead of allocating for
// elements that never come.
absl::Status MsgpackDecoder::DecodeArray(uint64_t count, int depth, Json* out) {
  Json::array_t elements;
  for (uint64_t i = 0; i < count; ++i) {
    Json& element = elements.emplace_back();
    if (absl::Status s = Decode(depth + 1, &element); ABSL_PREDICT_FALSE(!s.ok())) return s;
  }
  *out = Json(std::move(elements));
  return absl::OkStatus();
}

absl::Status MsgpackDecoder::DecodeObject(uint64_t count, int depth, Json* out) {
  Json::object_t members;
  for (uint64_t i = 0; i < count; ++i) {
    if (absl::Status s = Need(1); ABSL_PREDICT_FALSE(!s.ok())) return s;
    const uint8_t key_marker = data_[position_++];
    Json::string_t key;
    if (absl::Status s = DecodeString(key_marker, &key); ABSL_PREDICT_FALSE(!s.ok())) return s;
    Json value;
    if (absl::Status s = Decode(depth + 1, &value); ABSL_PREDICT_FALSE(!s.ok())) return s;
    // Writers emit keys in ascending order more often than not, so the end is the likely spot; a
    // repeated key replaces the earlier value.
    members.insert_or_assign(members.end(), std::move(key), std::move(value));
  }
  *out = Json(std::move(members));
  return absl::OkStatus();
}

absl::Status MsgpackDecoder::DecodeBinary(uint8_t marker, Json* out) {
  uint64_t length = 0;
  bool has_subtype = true;
  absl::Status status;
  switch (marker) {
    case 0xC4:
    case 0xC7:
      status = ReadLength<uint8_t>(&length);
      has_subtype = marker == 0xC7;
      break;
    case 0xC5:
    case 0xC8:
      status = ReadLength<uint16_t>(&length);
      has_subtype = marker == 0xC8;
      break;
    case 0xC6:
    case 0xC9:
      status = ReadLength<uint32_t>(&length);
      has_subtype = marker == 0xC9;
      break;
    case 0xD4:
      length = 1;
      break;
    case 0xD5:
      length = 2;
      break;
    case 0xD6:
      length = 4;
      break;
    case 0xD7:
      length = 8;
      break;
    case 0xD8:
      length = 16;
      break;
    default:
      return absl::InternalError("Unreachable MessagePack binary marker");
  }
  if (!status.ok()) return status;
  uint8_t subtype = 0;
  if (has_subtype) {
    if (absl::Status s = ReadBigEndian(&subtype); !s.ok()) return s;
  }
  const uint8_t* bytes = nullptr;
  if (absl::Status s = ReadPayload(length, &bytes); !s.ok()) return s;
  Json::binary_t::container_type payload(bytes, bytes + length);
  *out = has_subtype ? Json::binary(std::move(payload), subtype) : Json::binary(std::move(payload));
  return absl::OkStatus();
}

// NulAfterValue is the refusal of a text whose value the library accepted although a NUL byte
// follows it at `nul`; the position is given as the library gives its own.
absl::Status NulAfterValue(std::string_view text, size_t nul, std::string_view label) {
  const std::string_view before = text.substr(0, nul);
  const size_t line_start = before.rfind('\n') + 1;  // 0 when there is no newline
  size_t line = 1;
  for (const char c : before) line += c == '\n';
  return absl::InvalidArgumentError(
      Concat({"Failed to parse ", label, ": syntax error at line ", std::to_string(line),
              ", column ", std::to_string(nul - line_start + 1),
              ": a NUL byte after the value, where only whitespace may follow"}));
}

}  // namespace

absl::StatusOr<Json> ParseJson(std::string_view text, std::string_view label) {
  try {
    // The quiet parse is the fast path; only a failure pays for a second parse that explains it.
    Json value = Json::parse(text, /*cb=*/nullptr, /*allow_exceptions=*/false,
                             /*ignore_comments=*/false);
    if (!value.is_discarded()) {
      // The library takes a NUL byte for the end of its input and ignores whatever follows. JSON
      // has no place for a raw NUL (it is not whitespace, and a string must escape it), so when
      // the library accepted a text with one, the NUL came after the value.
      if (const size_t nul = text.find('\0'); ABSL_PREDICT_FALSE(nul != std::string_view::npos)) {
        return NulAfterValue(text, nul, label);
      }
      return value;
    }
    return Json::parse(text, /*cb=*/nullptr, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(Concat({"Failed to parse ", label, ": ", WhatOf(e)}));
  } catch (...) {
    return absl::InvalidArgumentError(
        Concat({"Failed to parse ", label, " with a non-standard exception"}));
  }
}

absl::StatusOr<std::string> DumpJson(const Json& value, std::string_view label) {
  const WalkVerdict verdict = CheckValue(value, /*check_strings=*/true);
  if (!verdict.strings_are_utf8) {
    return absl::InvalidArgumentError(Concat(
        {"Failed to serialize ", label,
         ": it holds bytes that are not valid UTF-8, which JSON has no spelling for. MessagePack "
         "carries them exactly, and base64 carries them through JSON."}));
  }
  if (verdict.too_deep) {
    return absl::InvalidArgumentError(
        Concat({"Failed to serialize ", label, ": nesting is too deep"}));
  }
  try {
    return value.dump(/*indent=*/-1, /*indent_char=*/' ', /*ensure_ascii=*/false,
                      Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(Concat({"Failed to serialize ", label, ": ", WhatOf(e)}));
  } catch (...) {
    return absl::InvalidArgumentError(
        Concat({"Failed to serialize ", label, " with a non-standard exception"}));
  }
}

absl::StatusOr<std::string> PackMsgpack(const Json& value, std::string_view label) {
  if (CheckValue(value, /*check_strings=*/false).too_deep) {
    return absl::InvalidArgumentError(
        Concat({"Failed to encode ", label, " as MessagePack: nesting is too deep"}));
  }
  std::string bytes;
  try {
    Json::to_msgpack(value, nlohmann::detail::output_adapter<char>(bytes));
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(
        Concat({"Failed to encode ", label, " as MessagePack: ", WhatOf(e)}));
  } catch (...) {
    return absl::InvalidArgumentError(
        Concat({"Failed to encode ", label, " as MessagePack with a non-standard exception"}));
  }
  return bytes;
}

absl::StatusOr<Json> UnpackMsgpack(std::string_view bytes, std::string_view label) {
  MsgpackDecoder decoder(bytes);
  Json value;
  if (absl::Status s = decoder.Decode(0, &value); !s.ok()) {
    return absl::Status(s.code(),
                        Concat({"Invalid ", label, " MessagePack data: ",
                                std::string_view(s.message().data(), s.message().size())}));
  }
  if (const size_t trailing = decoder.remaining(); trailing > 0) {
    return absl::InvalidArgumentError(Concat(
        {"Invalid ", label, " MessagePack data: ", std::to_string(trailing), " trailing bytes"}));
  }
  return value;
}

}  // namespace k27
