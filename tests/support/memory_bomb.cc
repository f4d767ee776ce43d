#include "tests/support/memory_bomb.h"

#include "absl/strings/str_cat.h"

namespace k27::testing {

std::string_view MemoryBombName(MemoryBomb kind) {
  switch (kind) {
    case MemoryBomb::kTypedArrays:
      return "typed arrays";
    case MemoryBomb::kStrings:
      return "strings";
    case MemoryBomb::kCanvases:
      return "canvases";
    case MemoryBomb::kWebAssembly:
      return "WebAssembly";
  }
  return "";
}

std::string MemoryBombPage(MemoryBomb kind, bool yields, int64_t limit_mib) {
  const char* name = kind == MemoryBomb::kTypedArrays ? "typed"
                     : kind == MemoryBomb::kStrings   ? "strings"
                     : kind == MemoryBomb::kCanvases  ? "canvas"
                                                      : "wasm";
  return absl::StrCat(R"(<!doctype html><title>bomb</title><p>allocating</p><script>
const kind = ')",
                      name, "', yields = ", yields ? "true" : "false", ", limit = ", limit_mib,
                      R"(;
const keep = []; let total = 0, wasm = null, pages = 0;
function step() {
  const bytes = 32 << 20;
  if (kind === 'typed') { const a = new Uint8Array(bytes); a.fill(7); keep.push(a); }
  if (kind === 'strings') {
    const s = new Array(bytes / 2048).fill(String(total) + 'y'.repeat(1023)).join('');
    s.charCodeAt(s.length - 1); keep.push(s);
  }
  if (kind === 'canvas') {
    const side = Math.floor(Math.sqrt(bytes / 4)), c = document.createElement('canvas');
    c.width = side; c.height = side; const g = c.getContext('2d');
    g.fillStyle = '#' + (total % 4096).toString(16).padStart(3, '0');
    g.fillRect(0, 0, side, side); g.getImageData(0, 0, 1, 1); keep.push(c);
  }
  if (kind === 'wasm') {
    if (!wasm || pages + 512 >= 65536) {
      wasm = new WebAssembly.Memory({initial: 1, maximum: 65536}); keep.push(wasm); pages = 0;
    }
    const at = wasm.grow(512) * 65536; pages += 512; new Uint8Array(wasm.buffer, at, bytes).fill(9);
  }
  total += 32;
}
if (!yields) { while (total < limit) step(); }
(function tick() { if (total < limit) { step(); setTimeout(tick, 0); } })();
</script>)");
}

}  // namespace k27::testing
