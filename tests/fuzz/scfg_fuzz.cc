// Any input either parses into a tree of valid UTF-8 words or fails with a
// message naming a line; nothing else may happen.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/base/text.h"
#include "lib/scfg/scfg.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckBlock(const vellmoor::scfg::Block& block, int min_line) {
  for (const vellmoor::scfg::Directive& d : block) {
    Check(d.line >= min_line);
    Check(vellmoor::text::IsValidUTF8(d.name));
    for (const std::string& p : d.params) Check(vellmoor::text::IsValidUTF8(p));
    Check(d.has_block || d.children.empty());
    CheckBlock(d.children, 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vellmoor::scfg::Block block;
  vellmoor::Error err = vellmoor::scfg::Parse(text, &block);
  if (err) {
    Check(err.Message().starts_with("line "));
  } else {
    CheckBlock(block, 1);
  }
  return 0;
}
