#include "src/flags/flags.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace vellmoor::flags {
namespace {

// Views into the list; valid while the list lives.
std::unordered_set<std::string_view> SetOf(const FlagList& list) {
  return std::unordered_set<std::string_view>(list.begin(), list.end());
}

bool Contains(const FlagList& list, std::string_view flag) {
  return std::find(list.begin(), list.end(), flag) != list.end();
}

constexpr std::array<std::string_view, 5> kSystemFlags = {kSeen, kAnswered, kFlagged, kDeleted,
                                                          kDraft};

}  // namespace

FlagList Difference(const FlagList& a, const FlagList& b) {
  const auto in_b = SetOf(b);
  FlagList out;
  for (const Flag& f : a) {
    if (!in_b.contains(f)) out.push_back(f);
  }
  return out;
}

FlagDiff Diff(const FlagList& old_flags, const FlagList& new_flags) {
  return FlagDiff{.ToAdd = Difference(new_flags, old_flags),
                  .ToRemove = Difference(old_flags, new_flags)};
}

FlagList Apply(const FlagList& current, const FlagDiff& diff) {
  FlagList out;
  out.reserve(current.size());
  for (const Flag& f : current) {
    if (!Contains(diff.ToRemove, f)) out.push_back(f);
  }
  for (const Flag& f : diff.ToAdd) {
    if (!Contains(out, f)) out.push_back(f);
  }
  return out;
}

bool Equal(const FlagList& a, const FlagList& b) {
  if (a.size() != b.size()) return false;
  const auto in_a = SetOf(a);
  return std::all_of(b.begin(), b.end(), [&](const Flag& f) { return in_a.contains(f); });
}

FlagList Filter(const FlagList& list) {
  FlagList out;
  for (const Flag& f : list) {
    if (std::find(kSystemFlags.begin(), kSystemFlags.end(), f) != kSystemFlags.end()) {
      out.push_back(f);
    }
  }
  return out;
}

}  // namespace vellmoor::flags
