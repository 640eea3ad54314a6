// Sets of message UIDs in the protocol's notation ("3:5,9", "1:*").
//
// A set is a list of ranges kept in the order they were added. "*", the
// highest UID in use in the mailbox (which the client does not know), is the
// bound kStar: a value of its own above every UID, so that no number can ever
// be taken for it. 0 is no UID: a set may hold it (it reads "0") but is then
// not Valid(), and commands refuse to send it. Values are plain data: copy and
// read them from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace vellmoor::imapclient {

// One end of a range: a UID (1 to 2^32-1) or kStar.
using UidBound = std::uint64_t;
// "*": the highest UID in use in the mailbox.
inline constexpr UidBound kStar = UidBound{1} << 32;

// One range, `start` <= `stop`; "n:*" is {n, kStar}, "*" alone {kStar, kStar}.
struct UidRange {
  UidBound start = 1;
  UidBound stop = 1;

  bool operator==(const UidRange&) const = default;
};

class UidSet {
 public:
  UidSet() = default;

  static UidSet Single(std::uint32_t uid);
  // start:stop, in either order; either may be kStar.
  static UidSet Range(UidBound start, UidBound stop);

  // Parses "1", "3:5", "7:*", "*", "3:5,9" (a range may be written high to low).
  // Nothing for anything else, including a 0 and numbers above 2^32-1.
  static std::optional<UidSet> Parse(std::string_view text);

  void AddRange(UidBound start, UidBound stop);
  void Add(std::uint32_t uid) { AddRange(uid, uid); }
  // Appends every range of `other`.
  void Merge(const UidSet& other);

  bool empty() const { return ranges_.empty(); }
  const std::vector<UidRange>& ranges() const { return ranges_; }

  // Whether every bound is a UID or kStar (no 0, nothing above kStar): what a
  // command may send.
  bool Valid() const;

  // True when the set names "*", whose value the client does not know.
  bool Dynamic() const;

  // Whether `uid` is in the set. "*" is read as "the highest UID", so "n:*"
  // holds every UID from n on and "*" alone holds any UID.
  bool Contains(std::uint32_t uid) const;

  // How many UIDs the set names, counting repetitions; a range that ends in
  // "*" counts as reaching the highest possible UID.
  std::uint64_t Count() const;

  // The protocol text: "3:5,9".
  std::string String() const;

  // Every UID of the set, ascending and without repetitions. Fails for a
  // dynamic set, and when the set holds more than `limit` UIDs (a server can
  // name four billion of them in a few bytes).
  [[nodiscard]] Result<std::vector<std::uint32_t>> Expand(std::size_t limit) const;

  bool operator==(const UidSet&) const = default;

 private:
  std::vector<UidRange> ranges_;
};

}  // namespace vellmoor::imapclient
