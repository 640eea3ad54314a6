/*
 * Parses, builds and expands sets of UIDs written as comma-separated ranges. Parse splits the text
 * at commas and each item at its first colon, turns each side into a bound with ParseValue, and
 * appends the range through AddRange, which orders the two ends but never merges or sorts ranges;
 * Merge likewise only appends. The queries walk that raw list, so overlaps are counted twice by
 * Count and removed only by Expand, which checks Dynamic and Valid before producing anything.
 */
#include "lib/imapclient/uidset.h"

#include <algorithm>

namespace vellmoor::imapclient {
namespace {

// One set element: a UID or "*".
std::optional<UidBound> ParseValue(std::string_view s) {
  if (s == "*") return kStar;
  // More than ten digits is refused before the loop, so the accumulator cannot overflow; leading
  // zeros pass, so "007" gives 7.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Zero and values above 2^32-1 are refused here, so a parsed bound is always a UID or kStar.
  if (v == 0 || v > UINT32_MAX) return std::nullopt;
  return v;
}

bool IsUid(UidBound v) { return v != 0 && v < kStar; }

}  // namespace

UidSet UidSet::Single(std::uint32_t uid) {
  UidSet s;
  s.Add(uid);
  return s;
}

UidSet UidSet::Range(UidBound start, UidBound stop) {
  UidSet s;
  s.AddRange(start, stop);
  return s;
}

void UidSet::AddRange(UidBound start, UidBound stop) {
  // "*" is the highest value, so as kStar it sorts last like any other.
  if (start > stop) std::swap(start, stop);
  ranges_.push_back({start, stop});
}

void UidSet::Merge(const UidSet& other) {
  ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end());
}

std::optional<UidSet> UidSet::Parse(std::string_view text) {
  UidSet set;
  if (text.empty()) return std::nullopt;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    std::size_t colon = item.find(':');
    std::optional<UidBound> a = ParseValue(item.substr(0, colon));
    std::optional<UidBound> b =
        colon == std::string_view::npos ? a : ParseValue(item.substr(colon + 1));
    if (!a || !b) return std::nullopt;
    set.AddRange(*a, *b);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return set;
}

bool UidSet::Valid() const {
  return std::all_of(ranges_.begin(), ranges_.end(), [](const UidRange& r) {
    return (IsUid(r.start) || r.start == kStar) && (IsUid(r.stop) || r.stop == kStar);
  });
}

bool UidSet::Dynamic() const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [](const UidRange& r) { return r.stop == kStar; });
}

bool UidSet::Contains(std::uint32_t uid) const {
  for (const UidRange& r : ranges_) {
    // "*" alone is whichever UID is the highest: possibly this one.
    if (r.start == kStar || (uid >= r.start && uid <= r.stop)) return true;
  }
  return false;
}

std::uint64_t UidSet::Count() const {
  std::uint64_t total = 0;
  for (const UidRange& r : ranges_) {
    // Each end is capped at 2^32-1, so "1:*" counts 2^32-1 UIDs and "*" alone counts 1.
    total += std::min(r.stop, kStar - 1) - std::min(r.start, kStar - 1) + 1;
  }
  return total;
}

std::string UidSet::String() const {
  std::string out;
  auto value = [&](UidBound v) { out += v == kStar ? std::string("*") : std::to_string(v); };
  for (const UidRange& r : ranges_) {
    if (!out.empty()) out += ',';
    value(r.start);
    if (r.stop != r.start) {
      out += ':';
      value(r.stop);
    }
  }
  return out;
}

Result<std::vector<std::uint32_t>> UidSet::Expand(std::size_t limit) const {
  if (Dynamic()) return Fail(NewError("UID set " + String() + " has no fixed end"));
  if (!Valid()) return Fail(NewError("UID set " + String() + " holds a value that is no UID"));
  std::uint64_t total = Count();
  if (total > limit) {
    return Fail(Errorf("UID set names {} UIDs, more than the limit of {}", total, limit));
  }
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(total));
  for (const UidRange& r : ranges_) {
    for (UidBound v = r.start; v <= r.stop; ++v) out.push_back(static_cast<std::uint32_t>(v));
  }
  // Ranges may overlap or come in any order: "5:7,6" yields 5,6,7,6 here and 5,6,7 after sorting
  // and removing repeats, though Count and the limit saw 4.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vellmoor::imapclient
