/*
 * Purely lexical path handling: Clean splits on "/" and rebuilds from a stack of components, and
 * Join and Dir both finish through Clean.
 */
#include "lib/base/path.h"

#include <vector>

namespace vellmoor::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." pops a real component; with nothing to pop, a relative path keeps it ("../../a"
      // stays) and a rooted one drops it ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Parts that carry their own slashes are tidied by Clean, e.g. {"a", "", "/b"} joins to "a//b"
  // and cleans to "a/b".
  return joined.empty() ? std::string() : Clean(joined);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string Dir(std::string_view p) {
  std::size_t slash = p.rfind('/');
  // Keeping the slash makes "/a" give "/" rather than ""; a path with no slash gives "", which
  // cleans to ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

}  // namespace vellmoor::path
