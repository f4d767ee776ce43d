/*
 * Finds where a request's body ends, first from the head's fields and then, for a chunked body,
 * from its bytes as they arrive. `FramingOf` holds a Content-Length to the limit but leaves a
 * chunked body's limit to the meter. `Take` passes over chunk data in blocks and hands the bytes
 * between to `TakeFramingByte`, which moves the state along. The position is kept in members, so a
 * piece may end anywhere.
 */
#include "tools/web_render/serve/request_framing.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace k27::tools::web_render {
namespace {

// kMaxLengthDigits is the most digits a Content-Length may have: 19 always fit in 64 bits.
constexpr size_t kMaxLengthDigits = 19;

absl::Status TooLarge(uint64_t max_body_bytes) {
  return absl::ResourceExhaustedError(
      absl::StrCat("the request body exceeds --max-request-bytes (", max_body_bytes, " bytes)"));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

absl::StatusOr<BodyFraming> FramingOf(const httplib::Headers& headers, uint64_t max_body_bytes) {
  const auto encodings = headers.equal_range("Transfer-Encoding");
  const auto lengths = headers.equal_range("Content-Length");
  BodyFraming framing;
  if (encodings.first != encodings.second) {
    if (lengths.first != lengths.second) {
      return absl::InvalidArgumentError(
          "the request has both a Content-Length and a Transfer-Encoding");
    }
    // A second field is refused even when both say "chunked".
    if (std::next(encodings.first) != encodings.second ||
        !absl::EqualsIgnoreCase(absl::StripAsciiWhitespace(encodings.first->second), "chunked")) {
      return absl::InvalidArgumentError("the only Transfer-Encoding taken is chunked");
    }
    framing.chunked = true;
    return framing;
  }
  std::optional<uint64_t> length;
  for (auto it = lengths.first; it != lengths.second; ++it) {
    const absl::string_view text = absl::StripAsciiWhitespace(it->second);
    uint64_t value = 0;
    // The digits are checked because `SimpleAtoi` alone would take the sign of "+5". Nineteen
    // nines stay below 2^64, about 1.8 * 10^19; twenty digits are refused whatever their value,
    // leading zeros included.
    if (text.empty() || text.size() > kMaxLengthDigits ||
        !std::all_of(text.begin(), text.end(), absl::ascii_isdigit) ||
        !absl::SimpleAtoi(text, &value)) {
      return absl::InvalidArgumentError("the request's Content-Length is not a number of bytes");
    }
    if (length.has_value() && *length != value) {
      return absl::InvalidArgumentError("the request has two different Content-Lengths");
    }
    length = value;
  }
  framing.length = length.value_or(0);
  if (framing.length > max_body_bytes) return TooLarge(max_body_bytes);
  return framing;
}

absl::Status ChunkedBodyMeter::Take(absl::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && state_ != State::kDone) {
    if (state_ == State::kData) {
      // `n` is at least 1, so the loop moves on: kData is entered with a size above 0 and left
      // when none remains. That 0 is also what the next size line builds on.
      const uint64_t n = std::min<uint64_t>(chunk_size_, bytes.size() - i);
      data_bytes_ += n;
      chunk_size_ -= n;
      i += static_cast<size_t>(n);
      if (chunk_size_ == 0) state_ = State::kDataEnd;
      continue;
    }
    if (absl::Status s = TakeFramingByte(bytes[i++]); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status ChunkedBodyMeter::TakeFramingByte(char c) {
  if (++line_bytes_ > kMaxFramingLine) {
    return absl::InvalidArgumentError("a line of the chunked body's framing is too long");
  }
  const bool line_end = c == '\n';
  switch (state_) {
    case State::kSizeLine:
      if (line_end) {
        // A size of 0 alone cannot tell the last chunk, "0", from a line without digits.
        if (!size_digits_) return absl::InvalidArgumentError("a chunk of the body has no size");
        line_bytes_ = 0;
        size_digits_ = false;
        size_ended_ = false;
        if (chunk_size_ == 0) {
          state_ = State::kTrailers;
          return absl::OkStatus();
        }
        // A chunk announced larger than what is left of the limit is refused before its data.
        if (chunk_size_ > max_body_bytes_ - data_bytes_) {
          // The subtraction cannot wrap, as no chunk is let in that would take `data_bytes_` past
          // the limit. With a limit of 1000 and 1000 bytes counted, a chunk of 1 is refused
          // because 1 > 0.
          return TooLarge(max_body_bytes_);
        }
        state_ = State::kData;
        return absl::OkStatus();
      }
      // Letters of an extension may be hex digits too: without this flag "5;a" would read as 0x5a,
      // 90 bytes, instead of 5.
      if (!size_ended_) {
        if (const int digit = HexValue(c); digit >= 0) {
          // Below 2^59 the next step gives at most 2^63 - 1, so the size never overflows. Of a run
          // of F digits, fifteen are taken and the sixteenth is refused.
          if (chunk_size_ >> 59 != 0) {
            return absl::InvalidArgumentError("a chunk of the body announces an impossible size");
          }
          chunk_size_ = chunk_size_ * 16 + static_cast<uint64_t>(digit);
          size_digits_ = true;
          return absl::OkStatus();
        }
        // An extension, white space or the line's CR: the decoder reads them; only the size
        // counts here.
        size_ended_ = true;
      }
      return absl::OkStatus();
    case State::kDataEnd:
      if (line_end) {
        line_bytes_ = 0;
        state_ = State::kSizeLine;
      }
      return absl::OkStatus();
    case State::kTrailers:
      if (++trailer_bytes_ > kMaxTrailerBytes) {
        return absl::InvalidArgumentError("the chunked body's trailer fields are too long");
      }
      if (line_end) {
        // An empty line ("\r\n" or "\n") ends the trailers and the body.
        if (line_bytes_ == 1 || (line_bytes_ == 2 && trailer_cr_)) state_ = State::kDone;
        line_bytes_ = 0;
      }
      // Set after the line-end test, which needs the byte before: in "\r\n" the LF is the line's
      // second byte and follows a CR, while in "a\n" it does not.
      trailer_cr_ = c == '\r';
      return absl::OkStatus();
    case State::kData:
    case State::kDone:
      return absl::OkStatus();
  }
  return absl::OkStatus();
}

}  // namespace k27::tools::web_render
