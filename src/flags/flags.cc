/*
 * Implements the flag-list operations with linear scans and hash sets of string views, plus a
 * five-bit set of system flags. Diff builds both halves from Difference, and Apply uses a diff in
 * two passes: it removes first, then appends. SystemFlags gives each system flag the bit of its
 * position in a table ordered by Maildir letter, so Of, OfLetter and List all agree on what each
 * bit means.
 */
#include "src/flags/flags.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace vellmoor::flags {
namespace {

// Views into the list; valid while the list lives.
std::unordered_set<std::string_view> SetOf(const FlagList& list) {
  // Repeated flags collapse into one entry, which is what lets SameSet ignore repetitions.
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
    // Every occurrence goes, so [\Seen \Seen] with \Seen in ToRemove leaves nothing; a flag also
    // in ToAdd comes back at the end in the next loop.
    if (!Contains(diff.ToRemove, f)) out.push_back(f);
  }
  for (const Flag& f : diff.ToAdd) {
    // Checking against the output rather than `current` keeps a flag repeated in ToAdd, or already
    // kept, from being appended twice.
    if (!Contains(out, f)) out.push_back(f);
  }
  return out;
}

bool SameSet(const FlagList& a, const FlagList& b) { return SetOf(a) == SetOf(b); }

FlagList Filter(const FlagList& list) {
  FlagList out;
  for (const Flag& f : list) {
    if (std::find(kSystemFlags.begin(), kSystemFlags.end(), f) != kSystemFlags.end()) {
      out.push_back(f);
    }
  }
  return out;
}

namespace {

// The system flags in the order of their letters, bit i for entry i.
constexpr std::array<std::pair<char, std::string_view>, 5> kByLetter = {
    {{'D', kDraft}, {'F', kFlagged}, {'R', kAnswered}, {'S', kSeen}, {'T', kDeleted}}};

}  // namespace

SystemFlags SystemFlags::Of(const FlagList& list, bool* others) {
  std::uint8_t bits = 0;
  bool other = false;
  for (const Flag& f : list) {
    bool known = false;
    for (std::size_t i = 0; i < kByLetter.size(); ++i) {
      if (f == kByLetter[i].second) {
        // \Seen sits at index 3, so it sets bit 1 << 3 = 8.
        bits |= static_cast<std::uint8_t>(1u << i);
        known = true;
      }
    }
    // Once any flag matches no table entry, this stays true for the rest of the list.
    other = other || !known;
  }
  if (others != nullptr) *others = other;
  return SystemFlags(bits);
}

SystemFlags SystemFlags::OfLetter(char letter) {
  for (std::size_t i = 0; i < kByLetter.size(); ++i) {
    if (letter == kByLetter[i].first) return SystemFlags(static_cast<std::uint8_t>(1u << i));
  }
  // A character outside D F R S T gives the empty set.
  return SystemFlags();
}

FlagList SystemFlags::List() const {
  FlagList out;
  for (std::size_t i = 0; i < kByLetter.size(); ++i) {
    if ((bits_ & (1u << i)) != 0) out.emplace_back(kByLetter[i].second);
  }
  return out;
}

}  // namespace vellmoor::flags
