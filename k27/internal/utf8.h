// The portable form of the UTF-8 check of k27/utf8.h, one sequence at a time. `IsWellFormedUtf8`
// runs it where the processor has no vector form; it is open here to the tests, which compare the
// two forms, and to the benchmarks, which time them.
//
// Thread-safety: a pure function.

#ifndef K27_INTERNAL_UTF8_H_
#define K27_INTERNAL_UTF8_H_

#include <string_view>

namespace k27::internal {

// IsWellFormedUtf8Scalar is `k27::IsWellFormedUtf8` on any processor.
bool IsWellFormedUtf8Scalar(std::string_view text);

}  // namespace k27::internal

#endif  // K27_INTERNAL_UTF8_H_
