// The UTF-8 rule of the JSON codec (k27/json_codec.h): is a byte string well-formed UTF-8 as
// Unicode defines it? Private to the codec; open to its tests and benchmarks.
//
// Thread-safety: pure functions.

#ifndef K27_INTERNAL_UTF8_H_
#define K27_INTERNAL_UTF8_H_

#include <string_view>

namespace k27::internal {

// IsWellFormedUtf8 tells whether `text` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms (which also excludes C0 and C1), no surrogates U+D800..U+DFFF, nothing above
// U+10FFFF, no sequence cut short by the end. The empty string is well-formed. Uses the fastest
// implementation this processor runs.
bool IsWellFormedUtf8(std::string_view text);

// IsWellFormedUtf8Scalar is the same rule, one sequence at a time, on any processor.
bool IsWellFormedUtf8Scalar(std::string_view text);

}  // namespace k27::internal

#endif  // K27_INTERNAL_UTF8_H_
