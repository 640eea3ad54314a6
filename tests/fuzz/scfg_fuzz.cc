// Any input either parses into a tree of valid UTF-8 words no deeper than
// scfg::kMaxDepth or fails with a message naming a line; nothing else may
// happen.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/text.h"
#include "lib/scfg/scfg.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Walks the tree with a stack of its own, so that the walk cannot overflow
// the call stack whatever the parser lets through.
void CheckTree(const vellmoor::scfg::Block& root) {
  std::vector<std::pair<const vellmoor::scfg::Block*, std::size_t>> pending = {{&root, 0}};
  while (!pending.empty()) {
    const auto [block, depth] = pending.back();
    pending.pop_back();
    for (const vellmoor::scfg::Directive& d : *block) {
      Check(d.line >= 1);
      Check(vellmoor::text::IsValidUTF8(d.name));
      for (const std::string& p : d.params) Check(vellmoor::text::IsValidUTF8(p));
      Check(d.has_block || d.children.empty());
      if (d.has_block) {
        Check(depth < vellmoor::scfg::kMaxDepth);
        pending.emplace_back(&d.children, depth + 1);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vellmoor::Result<vellmoor::scfg::Block> block = vellmoor::scfg::Parse(text);
  if (!block) {
    Check(block.error().Message().starts_with("line "));
  } else {
    CheckTree(*block);
  }
  return 0;
}
