// k27-memory-bomb-page KIND YIELDS LIMIT_MIB: prints the page of memory_bomb.h (KIND "typed",
// "strings", "canvas" or "wasm"; YIELDS 1 or 0), for the benchmarks that serve it themselves.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/memory_bomb.h"

int main(int argc, char** argv) {
  using k27::testing::MemoryBomb;
  if (argc != 4) {
    fprintf(stderr, "usage: %s typed|strings|canvas|wasm 1|0 LIMIT_MIB\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const MemoryBomb bomb = kind == "strings"  ? MemoryBomb::kStrings
                          : kind == "canvas" ? MemoryBomb::kCanvases
                          : kind == "wasm"   ? MemoryBomb::kWebAssembly
                                             : MemoryBomb::kTypedArrays;
  fputs(k27::testing::MemoryBombPage(bomb, std::string(argv[2]) == "1", atoll(argv[3])).c_str(),
        stdout);
  return 0;
}
