// Pages that allocate until they are stopped, for the tests and benchmarks of the memory cap: 32
// MiB at a time, of one kind (typed arrays filled, flat strings, 2D canvases painted and read,
// WebAssembly memories grown and written), yielding to the engine between steps or in a loop that
// never yields. Each stops by itself at `limit_mib`, so that a cap that fails cannot take the
// machine: the test sees a page that holds its memory and is not ended, and fails.
//
//   server.Hang("/bomb", MemoryBombPage(MemoryBomb::kTypedArrays, /*yields=*/true, 2048));
//
// Serve the page so that its load never finishes (TestHttpServer::Hang): the render then waits,
// and only the cap or the time-out can end it.
//
// Thread-safety: plain functions.

#ifndef TESTS_SUPPORT_MEMORY_BOMB_H_
#define TESTS_SUPPORT_MEMORY_BOMB_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace k27::testing {

enum class MemoryBomb { kTypedArrays, kStrings, kCanvases, kWebAssembly };

// kMemoryBombs are every kind, for tables of cases.
inline constexpr MemoryBomb kMemoryBombs[] = {MemoryBomb::kTypedArrays, MemoryBomb::kStrings,
                                              MemoryBomb::kCanvases, MemoryBomb::kWebAssembly};

// MemoryBombName is "typed arrays", "strings", "canvases" or "WebAssembly".
std::string_view MemoryBombName(MemoryBomb kind);

// MemoryBombPage is the HTML of a page that allocates `kind` until it holds `limit_mib` MiB.
std::string MemoryBombPage(MemoryBomb kind, bool yields, int64_t limit_mib);

}  // namespace k27::testing

#endif  // TESTS_SUPPORT_MEMORY_BOMB_H_
