// Sets of message UIDs in the protocol's notation ("3:5,9", "1:*").
//
// A set is a list of ranges kept in the order they were added. "*" (the
// highest UID of the mailbox, unknown to the client) is stored as 0, which is
// never a UID. Values are plain data: copy and read them from any thread.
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

// One range; `start` <= `stop` unless `stop` is 0 ("*").
struct UidRange {
  std::uint32_t start = 0;
  std::uint32_t stop = 0;

  bool operator==(const UidRange&) const = default;
};

class UidSet {
 public:
  UidSet() = default;

  static UidSet Single(std::uint32_t uid);
  // start:stop; 0 stands for "*".
  static UidSet Range(std::uint32_t start, std::uint32_t stop);

  // Parses "1", "3:5", "7:*", "*", "3:5,9" (a range may be written high to low).
  // Nothing for anything else, including a 0 and numbers above 2^32-1.
  static std::optional<UidSet> Parse(std::string_view text);

  void AddRange(std::uint32_t start, std::uint32_t stop);
  void Add(std::uint32_t uid) { AddRange(uid, uid); }
  // Appends every range of `other`.
  void Merge(const UidSet& other);

  bool empty() const { return ranges_.empty(); }
  const std::vector<UidRange>& ranges() const { return ranges_; }

  // True when the set names "*", whose value the client does not know.
  bool Dynamic() const;

  // Whether `uid` is in the set. "*" is read as "the highest UID", so "n:*"
  // holds every UID from n on and "*" alone holds any UID.
  bool Contains(std::uint32_t uid) const;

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
